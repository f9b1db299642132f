// The request a handler receives: method, paths, query, header fields, cookies, peer address and a
// body that is read on demand, chunk by chunk, straight from the connection (an upload never sits
// whole in memory).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.hpp"
#include "util/error.hpp"

namespace vd::http {

// Where a request body comes from: the connection, or a string in tests.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to out.size() bytes into `out`; 0 means the body has ended.
  virtual Result<std::size_t> read(std::span<char> out) = 0;
};

// A body held in memory (tests, internal requests).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> read(std::span<char> out) override;

 private:
  std::string data_;
  std::size_t offset_ = 0;
};

using QueryValues = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  std::string method;     // "GET", exactly as sent
  std::string path;       // decoded path; routing rewrites it
  std::string raw_path;   // the path as sent, escapes kept
  std::string raw_query;  // after "?", undecoded
  int version = 11;       // 10 or 11
  Headers headers;
  std::string host;         // the Host header (or the host of an absolute request target)
  std::string remote_addr;  // "ip:port", "[v6]:port" for IPv6
  std::optional<std::uint64_t> content_length;  // when the request declared one

  // First value of the query parameter `name` ("" when absent).
  std::string query(std::string_view name) const;
  bool has_query(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;

  // The value of the cookie `name`, when the request carries it.
  std::optional<std::string> cookie(std::string_view name) const;
  std::vector<std::pair<std::string, std::string>> cookies() const;

  // Reads the next part of the body into `out`; 0 at the end (and for requests without a body).
  Result<std::size_t> read_body(std::span<char> out);

  // The body source; the server sets it for every request, tests may set a StringBody.
  void set_body(BodyReader* body) { body_ = body; }
  void set_body(std::unique_ptr<BodyReader> body) {
    owned_body_ = std::move(body);
    body_ = owned_body_.get();
  }

 private:
  BodyReader* body_ = nullptr;
  std::unique_ptr<BodyReader> owned_body_;
};

// Splits "a=1&b=2" into decoded pairs; pairs with malformed escapes are left out.
QueryValues parse_query(std::string_view raw_query);

}  // namespace vd::http
