// Test support: a server on 127.0.0.1 with a system-chosen port, run on a thread of its own, and a
// raw socket client that writes requests byte for byte and reads responses as they arrive.
// Header-only; for tests.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "http/headers.hpp"
#include "http/server.hpp"

namespace vd::http::testing {

// Listens on port 0, so the system picks a free port. The constructor cannot return an error, so a
// failed listen aborts the process.
class TestServer {
 public:
  explicit TestServer(RequestHandler handler, ServerOptions options = {}) {
    auto server = Server::listen("127.0.0.1:0", std::move(handler), std::move(options));
    if (!server) {
      std::fprintf(stderr, "test server: %s\n", server.error().text().c_str());
      std::abort();
    }
    server_ = std::move(*server);
    // The thread keeps `this`, so server_ must be set before the thread starts.
    thread_ = std::thread([this] { (void)server_->serve(); });
  }
  // close comes before join; join waits for serve on the thread to return.
  ~TestServer() {
    server_->close();
    thread_.join();
  }
  // The port the system chose.
  std::uint16_t port() const { return server_->port(); }
  Server& server() { return *server_; }

 private:
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// Headers appear in the order they were received; a chunked body is stored already joined.
struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

class RawClient {
 public:
  // A failed connect leaves fd_ at -1, which connected() reports; nothing is thrown.
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }

  // Loops because one send may write only part of the data. MSG_NOSIGNAL makes a closed peer
  // return failure instead of raising SIGPIPE.
  bool send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // One response; `head_request` when it answers a HEAD (no body follows the head).
  std::optional<ClientResponse> read_response(bool head_request = false) {
    std::size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    std::string head = buffer_.substr(0, end);
    // Bytes after the blank line stay in buffer_ for the body or for the next response on this
    // connection.
    buffer_.erase(0, end + 4);
    ClientResponse response;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // "HTTP/1.1 200" is exactly 12 characters, and the code starts at offset 9, where atoi reads
    // it.
    if (status_line.size() < 12 || !status_line.starts_with("HTTP/1.")) return std::nullopt;
    response.status = std::atoi(status_line.c_str() + 9);
    std::string_view rest =
        line_end == std::string::npos ? "" : std::string_view(head).substr(line_end + 2);
    while (!rest.empty()) {
      std::size_t eol = rest.find("\r\n");
      std::string_view line = rest.substr(0, eol);
      rest = eol == std::string_view::npos ? "" : rest.substr(eol + 2);
      std::size_t colon = line.find(':');
      // A header line without a colon rejects the whole response. Only leading spaces are removed
      // from a value.
      if (colon == std::string_view::npos) return std::nullopt;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      response.headers.add(line.substr(0, colon), value);
    }
    int s = response.status;
    // HEAD answers, 1xx, 204 and 304 carry no body.
    if (head_request || (s >= 100 && s < 200) || s == 204 || s == 304) return response;
    // Each chunk is a hex size line, the data and an empty line: "1a" reads 26 bytes. strtoul
    // stops at ';', so chunk extensions are ignored. A trailer line after the zero-size chunk
    // makes the read fail.
    if (equal_fold(response.headers.get("Transfer-Encoding"), "chunked")) {
      for (;;) {
        std::string size_line;
        if (!read_line(size_line)) return std::nullopt;
        std::size_t size = std::strtoul(size_line.c_str(), nullptr, 16);
        if (!read_exact(size, response.body)) return std::nullopt;
        std::string crlf;
        if (!read_line(crlf) || !crlf.empty()) return std::nullopt;
        if (size == 0) return response;
      }
    }
    if (response.headers.has("Content-Length")) {
      std::size_t size =
          std::strtoul(std::string(response.headers.get("Content-Length")).c_str(), nullptr, 10);
      if (!read_exact(size, response.body)) return std::nullopt;
      return response;
    }
    // With neither framing header, the body runs until the server closes.
    response.body = read_until_close();
    return response;
  }

  // Everything until the server closes the connection.
  std::string read_until_close() {
    while (fill()) {
    }
    std::string out = std::move(buffer_);
    buffer_.clear();
    return out;
  }

 private:
  // One recv of up to 64 KiB is appended to buffer_; false means closed or failed.
  bool fill() {
    char chunk[64 * 1024];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  bool read_line(std::string& line) {
    std::size_t eol;
    while ((eol = buffer_.find("\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    line = buffer_.substr(0, eol);
    buffer_.erase(0, eol + 2);
    return true;
  }
  bool read_exact(std::size_t size, std::string& out) {
    while (buffer_.size() < size) {
      if (!fill()) return false;
    }
    out.append(buffer_, 0, size);
    buffer_.erase(0, size);
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// Sends one request on a fresh connection and reads its response.
inline std::optional<ClientResponse> round_trip(std::uint16_t port, std::string_view request,
                                                bool head_request = false) {
  // The client closes its connection when it goes out of scope after the read.
  RawClient client(port);
  if (!client.send(request)) return std::nullopt;
  return client.read_response(head_request);
}

}  // namespace vd::http::testing
