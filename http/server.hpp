// The HTTP/1.1 server: listens on one address and serves every connection on a thread of its own
// with synchronous I/O (keep-alive, HEAD, request bodies streamed on demand, responses streamed
// through a ResponseWriter). A request head must arrive whole within the header timeout and stay
// under the header limit (else 431); bodies, downloads and websockets have no time limit.
//
// This header is free of Boost; http/server_access.hpp hands the raw connection to protocols that
// take it over (websockets).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/content_type.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"

namespace vd::http {

using RequestHandler = std::function<void(ResponseWriter&, Request&)>;

struct ServerOptions {
  // Time for a request head to arrive, counted from the moment the connection is ready for it.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(60)};
  std::size_t max_header_bytes = 64 * 1024;
  // Content type of a response whose handler set none, from its first bytes.
  SniffContentType sniff = sniff_content_type;
  // Problems of connections that no handler sees (a handler that threw, a failed thread start).
  LogLine log;
};

class Server {
 public:
  // Binds and listens. `address` is "host:port", ":port" (all interfaces), "[v6]:port"; port 0
  // lets the system choose.
  static Result<std::unique_ptr<Server>> listen(std::string_view address, RequestHandler handler,
                                                ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address as the system reports it: "[::]:8080", "127.0.0.1:40123".
  const std::string& address() const;
  std::uint16_t port() const;

  // Accepts connections until close(); returns an error only when accepting fails for good.
  Error serve();
  // Stops accepting, shuts every open connection down and waits for their threads to end.
  void close();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vd::http
