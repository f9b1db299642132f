// The only translation unit of the server that includes Beast/Asio (besides the protocols that
// take a connection over): Beast parses request heads and bodies, Asio owns the sockets; responses
// are framed here by hand so that their exact form stays under our control.
#include "http/server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "http/http_date.hpp"
#include "http/server_access.hpp"
#include "util/escape.hpp"

namespace vd::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

// Response bytes gathered before they go out; a response that ends within it gets a length.
constexpr std::size_t kResponseBuffer = 16 * 1024;
// Unconsumed input (a request head must fit, with room to spare beyond the head limit).
constexpr std::size_t kReadBufferLimit = 256 * 1024;
// The size of one read from the socket.
constexpr std::size_t kReadChunk = 64 * 1024;
// Body left unread by a handler that is read away to keep the connection; more closes it.
constexpr std::uint64_t kMaxDrain = 256 * 1024;
// How long a closing connection waits for the client to stop sending, so that the last answer
// is not lost to a reset.
constexpr std::chrono::milliseconds kLingerTime{500};

Error to_error(const beast::error_code& ec, std::string_view what) {
  std::error_code code = ec.category() == boost::system::system_category() ||
                                 ec.category() == boost::system::generic_category()
                             ? std::error_code(ec.value(), std::system_category())
                             : std::make_error_code(std::errc::io_error);
  std::string text(what);
  text += ": ";
  text += ec.message();
  return Error(code, text);
}

Error usage_error(std::string_view text) {
  return Error(std::make_error_code(std::errc::invalid_argument), std::string(text));
}

std::string endpoint_text(const tcp::endpoint& ep) {
  asio::ip::address addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string port = std::to_string(ep.port());
  return addr.is_v6() ? "[" + addr.to_string() + "]:" + port : addr.to_string() + ":" + port;
}

// Blocking reads and writes on the socket; reads can be held to a deadline (for request heads).
class DeadlineStream {
 public:
  using executor_type = tcp::socket::executor_type;

  explicit DeadlineStream(tcp::socket& socket) : socket_(socket) {}
  executor_type get_executor() { return socket_.get_executor(); }
  void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    if (deadline_ && !wait_readable(ec)) return 0;
    return socket_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    return socket_.write_some(buffers, ec);
  }
  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    return socket_.write_some(buffers);
  }

 private:
  bool wait_readable(beast::error_code& ec) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now());
      if (left.count() <= 0) {
        ec = asio::error::timed_out;
        return false;
      }
      pollfd pfd{socket_.native_handle(), POLLIN, 0};
      int rc = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
      if (rc > 0) return true;
      if (rc < 0 && errno != EINTR) {
        ec = beast::error_code(errno, boost::system::system_category());
        return false;
      }
    }
  }

  tcp::socket& socket_;
  std::optional<Clock::time_point> deadline_;
};

struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), fd(socket.native_handle()) {
    // Reads fill what the buffer has room for: room for large reads keeps uploads fast.
    buffer.reserve(kReadChunk);
  }

  tcp::socket socket;
  const int fd;
  DeadlineStream stream{socket};
  beast::flat_buffer buffer{kReadBufferLimit};
  std::optional<Parser> parser;
  std::string remote;
};

class ConnectionWriter;

class ConnectionBody : public BodyReader {
 public:
  ConnectionBody(Connection& conn, ConnectionWriter& writer) : conn_(conn), writer_(writer) {}
  Result<std::size_t> read(std::span<char> out) override;
  bool done() const { return conn_.parser->is_done(); }

 private:
  Connection& conn_;
  ConnectionWriter& writer_;
  Error failed_;
};

class ConnectionWriter : public ResponseWriter {
 public:
  ConnectionWriter(Connection& conn, const Request& req, const ServerOptions& options)
      : conn_(conn),
        options_(options),
        is_head_(req.method == "HEAD"),
        http10_(req.version == 10),
        keep_alive_(conn.parser->get().keep_alive()),
        expect_continue_(req.version == 11 &&
                         equal_fold(req.headers.get("Expect"), "100-continue")),
        body_(conn, *this) {}

  ConnectionBody& body() { return body_; }

  Headers& header() override { return headers_; }
  void write_header(int status) override;
  Error write(std::string_view bytes) override;
  Error flush() override;
  bool written() const override { return status_ != 0; }
  int status() const override { return status_; }

  // Sends the interim answer a client that asked for it waits for before sending the body.
  Error send_continue();
  std::optional<TakenConnection> take_over();
  bool taken() const { return taken_; }
  // Completes the response once the handler has returned; true when the connection can serve
  // another request.
  bool finish();

 private:
  bool body_allowed() const { return status_ >= 200 && status_ != 204 && status_ != 304; }
  Error commit(bool final);
  void drain_request_body();
  Error send(std::string_view head, std::string_view a, std::string_view b);
  Error send_body(std::string_view a, std::string_view b = {}) { return send({}, a, b); }

  Connection& conn_;
  const ServerOptions& options_;
  const bool is_head_;
  const bool http10_;
  const bool keep_alive_;
  const bool expect_continue_;
  ConnectionBody body_;

  Headers headers_;
  Headers sent_;  // the fields as they were when the status was fixed
  int status_ = 0;
  std::optional<std::uint64_t> declared_length_;
  std::uint64_t body_bytes_ = 0;
  std::string pending_;
  bool committed_ = false;
  bool chunked_ = false;
  bool close_after_ = false;
  bool continue_sent_ = false;
  bool taken_ = false;
  Error broken_;
};

Result<std::size_t> ConnectionBody::read(std::span<char> out) {
  if (failed_) return fail(failed_);
  if (out.empty() || done()) return 0;
  if (Error e = writer_.send_continue()) return fail(e);
  Parser& parser = *conn_.parser;
  for (;;) {
    auto& body = parser.get().body();
    body.data = out.data();
    body.size = out.size();
    beast::error_code ec;
    bhttp::read_some(conn_.stream, conn_.buffer, parser, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t n = out.size() - parser.get().body().size;
    parser.get().body().data = nullptr;
    if (ec) {
      failed_ = to_error(ec, "read request body");
      return fail(failed_);
    }
    if (n > 0 || parser.is_done()) return n;
  }
}

void ConnectionWriter::write_header(int status) {
  if (status_ != 0 || taken_) return;
  status_ = status;
  sent_ = headers_;
  if (sent_.has("Content-Length")) {
    std::string_view text = sent_.get("Content-Length");
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) {
      declared_length_ = n;
    } else {
      sent_.del("Content-Length");
    }
  }
}

Error ConnectionWriter::write(std::string_view bytes) {
  if (taken_) return usage_error("http: connection has been taken over");
  if (status_ == 0) write_header(200);
  if (broken_) return broken_;
  if (!body_allowed()) {
    return usage_error("http: request method or response status code does not allow body");
  }
  if (declared_length_ && body_bytes_ + bytes.size() > *declared_length_) {
    return usage_error("http: wrote more than the declared Content-Length");
  }
  body_bytes_ += bytes.size();
  if (pending_.size() + bytes.size() <= kResponseBuffer) {
    pending_.append(bytes);
    return {};
  }
  if (!committed_) {
    if (Error e = commit(false)) return e;
    if (pending_.size() + bytes.size() <= kResponseBuffer) {
      pending_.append(bytes);
      return {};
    }
  }
  Error e = send_body(pending_, bytes);
  pending_.clear();
  return e;
}

Error ConnectionWriter::flush() {
  if (taken_) return usage_error("http: connection has been taken over");
  if (status_ == 0) write_header(200);
  if (!committed_) return commit(false);
  Error e = send_body(pending_);
  pending_.clear();
  return e;
}

Error ConnectionWriter::send_continue() {
  if (!expect_continue_ || continue_sent_ || committed_ || taken_) return {};
  continue_sent_ = true;
  return send("HTTP/1.1 100 Continue\r\n\r\n", {}, {});
}

void ConnectionWriter::drain_request_body() {
  if (body_.done()) return;
  // A client waiting for "100 Continue" has not sent its body: reading would wait for nothing.
  if (expect_continue_ && !continue_sent_) {
    close_after_ = true;
    return;
  }
  char scratch[16 * 1024];
  std::uint64_t drained = 0;
  while (!body_.done() && drained <= kMaxDrain) {
    auto n = body_.read(scratch);
    if (!n) {
      close_after_ = true;
      return;
    }
    drained += *n;
  }
  if (!body_.done()) close_after_ = true;
}

Error ConnectionWriter::commit(bool final) {
  committed_ = true;
  drain_request_body();

  Headers h = sent_;
  if (!h.has("Date")) h.set("Date", format_http_date(std::time(nullptr)));
  bool allowed = body_allowed();
  if (allowed && !h.has("Content-Type") && h.get("Content-Encoding").empty() && !pending_.empty()) {
    h.set("Content-Type", options_.sniff(pending_));
  }
  // A handler that ended before the buffer filled has told us the whole length.
  if (final && !declared_length_ && allowed && (!is_head_ || body_bytes_ > 0)) {
    declared_length_ = body_bytes_;
    h.set("Content-Length", std::to_string(body_bytes_));
  }
  if (is_head_ || !allowed || declared_length_) {
    h.del("Transfer-Encoding");
  } else if (!http10_) {
    chunked_ = true;
    h.set("Transfer-Encoding", "chunked");
  } else {
    close_after_ = true;  // the end of the body is the end of the connection
    h.del("Transfer-Encoding");
  }
  if (equal_fold(h.get("Connection"), "close")) close_after_ = true;
  if (close_after_ || !keep_alive_) {
    h.set("Connection", "close");
  } else if (http10_) {
    h.set("Connection", "keep-alive");
  }

  std::string head = "HTTP/1.1 " + std::to_string(status_) + " ";
  std::string_view text = status_text(status_);
  head += text.empty() ? "status code " + std::to_string(status_) : std::string(text);
  head += "\r\n";
  for (const auto& [name, value] : h) {
    if (name.empty() || name.find_first_of(" :\r\n") != std::string::npos) continue;
    head += name;
    head += ": ";
    // A line break inside a value would start a field of the value's choosing.
    for (char c : value) head.push_back(c == '\r' || c == '\n' ? ' ' : c);
    head += "\r\n";
  }
  head += "\r\n";
  Error e = send(head, pending_, {});
  pending_.clear();
  return e;
}

Error ConnectionWriter::send(std::string_view head, std::string_view a, std::string_view b) {
  if (broken_) return broken_;
  bool with_body = !is_head_ && body_allowed() && a.size() + b.size() > 0;
  if (head.empty() && !with_body) return {};
  char chunk_head[32];
  std::size_t chunk_head_size = 0;
  std::vector<asio::const_buffer> buffers;
  buffers.emplace_back(head.data(), head.size());
  if (with_body && chunked_) {
    auto [end, ec] = std::to_chars(chunk_head, chunk_head + 16, a.size() + b.size(), 16);
    (void)ec;
    end[0] = '\r';
    end[1] = '\n';
    chunk_head_size = static_cast<std::size_t>(end + 2 - chunk_head);
    buffers.emplace_back(chunk_head, chunk_head_size);
  }
  if (with_body) {
    buffers.emplace_back(a.data(), a.size());
    buffers.emplace_back(b.data(), b.size());
    if (chunked_) buffers.emplace_back("\r\n", 2);
  }
  beast::error_code ec;
  asio::write(conn_.socket, buffers, ec);
  if (ec) broken_ = to_error(ec, "write response");
  return broken_;
}

std::optional<TakenConnection> ConnectionWriter::take_over() {
  if (status_ != 0 || committed_ || taken_) return std::nullopt;
  taken_ = true;
  return TakenConnection{conn_.socket, conn_.buffer, conn_.parser->get()};
}

bool ConnectionWriter::finish() {
  if (status_ == 0) write_header(200);
  if (!committed_) {
    commit(true);
  } else {
    send_body(pending_);
    pending_.clear();
  }
  if (chunked_ && !broken_) send("0\r\n\r\n", {}, {});
  // The client still waits for bytes that the handler promised but never wrote.
  if (declared_length_ && body_bytes_ < *declared_length_ && body_allowed() && !is_head_) {
    close_after_ = true;
  }
  if (!body_.done()) close_after_ = true;
  return !broken_ && !close_after_ && keep_alive_;
}

std::string_view to_std(beast::string_view s) {
  return {s.data(), s.size()};
}

// Fills `req` from the parsed head; the text of a 400 answer when the head is unusable.
std::optional<std::string> build_request(const Parser& parser, Request& req) {
  const auto& msg = parser.get();
  req.method = std::string(to_std(msg.method_string()));
  req.version = msg.version() == 10 ? 10 : 11;
  for (const auto& field : msg) {
    req.headers.add(to_std(field.name_string()), to_std(field.value()));
  }
  if (auto length = parser.content_length()) req.content_length = *length;

  std::string_view target = to_std(msg.target());
  std::string_view host;
  if (target == "*") {
    req.raw_path = "*";
  } else {
    if (target.empty()) return "missing request target";
    if (target.front() != '/') {
      std::size_t scheme_end = target.find("://");
      if (scheme_end == std::string_view::npos) return "invalid request target";
      target.remove_prefix(scheme_end + 3);
      std::size_t path_start = target.find_first_of("/?");
      host = target.substr(0, path_start);
      target =
          path_start == std::string_view::npos ? std::string_view() : target.substr(path_start);
    }
    std::size_t q = target.find('?');
    req.raw_path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    if (req.raw_path.empty()) req.raw_path = "/";
  }
  auto path = unescape_path(req.raw_path);
  if (!path) return "invalid URL escape";
  req.path = std::move(*path);

  auto hosts = req.headers.values("Host");
  if (hosts.size() > 1) return "too many Host headers";
  if (hosts.empty() && req.version == 11 && host.empty()) return "missing required Host header";
  req.host = std::string(host.empty() && !hosts.empty() ? hosts.front() : host);
  return std::nullopt;
}

// Stops sending, then reads what the client still sends for a short while, so that closing does
// not reset the connection before the client has read our last answer.
void linger_close(Connection& conn) {
  beast::error_code ec;
  conn.socket.shutdown(tcp::socket::shutdown_send, ec);
  conn.stream.set_deadline(Clock::now() + kLingerTime);
  char scratch[16 * 1024];
  std::size_t total = 0;
  while (!ec && total < 1024 * 1024) total += conn.stream.read_some(asio::buffer(scratch), ec);
  conn.socket.close(ec);
}

// Reads the next request head into the parser; body bytes that arrived with it stay in the buffer
// until the handler asks for them. The head is measured exactly, from its first byte to the end of
// its closing empty line: the parser's own limit applies to the request line and the fields
// separately, so it alone would let a head of nearly twice the limit through.
beast::error_code read_head(Connection& conn, std::size_t limit) {
  Parser& parser = *conn.parser;
  beast::error_code ec;
  std::size_t parsed = 0;  // the parser takes the request line before the fields are complete
  for (;;) {
    if (conn.buffer.size() > 0) {
      std::size_t used = parser.put(conn.buffer.data(), ec);
      conn.buffer.consume(used);
      parsed += used;
      if (parser.is_header_done()) {
        return parsed > limit ? beast::error_code(bhttp::error::header_limit) : beast::error_code();
      }
      if (ec && ec != bhttp::error::need_more) return ec;
      // Everything buffered belongs to the unfinished head.
      if (parsed + conn.buffer.size() > limit) return bhttp::error::header_limit;
    }
    std::size_t room = std::min(kReadChunk, conn.buffer.max_size() - conn.buffer.size());
    if (room == 0) return bhttp::error::buffer_overflow;
    std::size_t n = conn.stream.read_some(conn.buffer.prepare(room), ec);
    conn.buffer.commit(n);
    if (ec == asio::error::eof) {
      return parser.got_some() || conn.buffer.size() > 0
                 ? beast::error_code(bhttp::error::partial_message)
                 : beast::error_code(bhttp::error::end_of_stream);
    }
    if (ec) return ec;
  }
}

void reply_raw(Connection& conn, int code) {
  std::string text = std::to_string(code) + " " + std::string(status_text(code));
  std::string out = "HTTP/1.1 " + text +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    text;
  beast::error_code ec;
  asio::write(conn.socket, asio::buffer(out), ec);
}

}  // namespace

std::optional<TakenConnection> take_over(ResponseWriter& w) {
  auto* writer = dynamic_cast<ConnectionWriter*>(&w);
  if (writer == nullptr) return std::nullopt;
  return writer->take_over();
}

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  RequestHandler handler;
  ServerOptions options;
  std::string address;

  std::mutex mu;
  std::condition_variable idle;
  std::set<Connection*> live;  // connections whose sockets are open
  std::size_t running = 0;     // connection threads not yet finished
  bool closing = false;

  void log(std::string_view line) const {
    if (options.log) options.log(line);
  }
  void start(tcp::socket socket);
  void run(Connection* conn);
  void serve_connection(Connection& conn);
};

void Server::Impl::start(tcp::socket socket) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
  auto remote = socket.remote_endpoint(ec);
  auto conn = std::make_unique<Connection>(std::move(socket));
  conn->remote = ec ? std::string() : endpoint_text(remote);
  {
    std::lock_guard lock(mu);
    if (closing) return;
    live.insert(conn.get());
    ++running;
  }
  Connection* raw = conn.release();
  try {
    std::thread([this, raw] { run(raw); }).detach();
  } catch (const std::system_error& e) {
    log(std::string("http: cannot start a connection thread: ") + e.what());
    std::lock_guard lock(mu);
    live.erase(raw);
    --running;
    delete raw;
  }
}

void Server::Impl::run(Connection* conn) {
  try {
    serve_connection(*conn);
  } catch (const std::exception& e) {
    log("http: panic serving " + conn->remote + ": " + e.what());
  } catch (...) {
    log("http: panic serving " + conn->remote);
  }
  {
    std::lock_guard lock(mu);
    live.erase(conn);
  }
  linger_close(*conn);
  delete conn;
  std::lock_guard lock(mu);
  --running;
  idle.notify_all();
}

void Server::Impl::serve_connection(Connection& conn) {
  for (;;) {
    conn.parser.emplace();
    conn.parser->header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
    // Bodies have no size limit of the server's own (uploads may be any size).
    conn.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
    conn.stream.set_deadline(Clock::now() + options.header_timeout);
    beast::error_code ec = read_head(conn, options.max_header_bytes);
    conn.stream.set_deadline(std::nullopt);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      reply_raw(conn, 431);
      return;
    }
    if (ec) {
      // A client that went away or never finished its head is dropped quietly; a malformed head
      // is told so.
      if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
          ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        reply_raw(conn, 400);
      }
      return;
    }

    Request req;
    if (build_request(*conn.parser, req)) {
      reply_raw(conn, 400);
      return;
    }
    req.remote_addr = conn.remote;
    ConnectionWriter writer(conn, req, options);
    req.set_body(&writer.body());
    handler(writer, req);
    if (writer.taken() || !writer.finish()) return;
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  close();
  beast::error_code ec;
  impl_->acceptor.close(ec);
}

const std::string& Server::address() const {
  return impl_->address;
}

std::uint16_t Server::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Result<std::unique_ptr<Server>> Server::listen(std::string_view address, RequestHandler handler,
                                               ServerOptions options) {
  std::string context = "listen tcp " + std::string(address);
  std::string_view host;
  std::string_view port_text;
  if (!address.empty() && address.front() == '[') {
    std::size_t close = address.find(']');
    if (close == std::string_view::npos || address.substr(close + 1, 1) != ":") {
      return fail(usage_error(context + ": missing port in address"));
    }
    host = address.substr(1, close - 1);
    port_text = address.substr(close + 2);
  } else {
    std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos)
      return fail(usage_error(context + ": missing port in address"));
    host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail(usage_error(context + ": too many colons in address"));
    }
    port_text = address.substr(colon + 1);
  }
  unsigned port = 0;
  auto [end, perr] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || perr != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return fail(usage_error(context + ": invalid port"));
  }

  auto impl = std::make_unique<Impl>();
  impl->handler = std::move(handler);
  impl->options = std::move(options);
  if (!impl->options.sniff) impl->options.sniff = sniff_content_type;

  beast::error_code ec;
  tcp::endpoint endpoint;
  if (host.empty()) {
    // All interfaces: one dual-stack socket when the machine has IPv6, else IPv4 only.
    impl->acceptor.open(tcp::v6(), ec);
    if (!ec) impl->acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {
      beast::error_code ignored;
      impl->acceptor.close(ignored);
      endpoint = tcp::endpoint(tcp::v4(), static_cast<std::uint16_t>(port));
    } else {
      endpoint = tcp::endpoint(tcp::v6(), static_cast<std::uint16_t>(port));
    }
  } else {
    auto addr = asio::ip::make_address(std::string(host), ec);
    if (ec) {
      tcp::resolver resolver(impl->io);
      auto results = resolver.resolve(std::string(host), std::string(port_text), ec);
      if (ec || results.empty())
        return fail(to_error(ec, context + ": lookup " + std::string(host)));
      endpoint = results.begin()->endpoint();
    } else {
      endpoint = tcp::endpoint(addr, static_cast<std::uint16_t>(port));
    }
  }
  if (!impl->acceptor.is_open()) {
    impl->acceptor.open(endpoint.protocol(), ec);
    if (ec) return fail(to_error(ec, context + ": socket"));
  }
  impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  impl->acceptor.bind(endpoint, ec);
  if (ec) return fail(to_error(ec, context + ": bind"));
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(to_error(ec, context + ": listen"));
  auto local = impl->acceptor.local_endpoint(ec);
  if (ec) return fail(to_error(ec, context));
  impl->address = endpoint_text(local);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Error Server::serve() {
  std::chrono::milliseconds backoff{0};
  for (;;) {
    tcp::socket socket(impl_->io);
    beast::error_code ec;
    impl_->acceptor.accept(socket, ec);
    {
      std::lock_guard lock(impl_->mu);
      if (impl_->closing) return {};
    }
    if (!ec) {
      backoff = std::chrono::milliseconds{0};
      impl_->start(std::move(socket));
      continue;
    }
    // Running out of descriptors or memory passes; wait a little and try again.
    int e = ec.value();
    bool temporary = ec.category() == boost::system::system_category() &&
                     (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM ||
                      e == ECONNABORTED || e == EINTR || e == EPROTO || e == EPERM);
    if (!temporary) return to_error(ec, "accept tcp " + impl_->address);
    backoff = backoff.count() == 0 ? std::chrono::milliseconds{5}
                                   : std::min(backoff * 2, std::chrono::milliseconds{1000});
    impl_->log("http: accept error: " + ec.message() + "; retrying in " +
               std::to_string(backoff.count()) + "ms");
    std::this_thread::sleep_for(backoff);
  }
}

void Server::close() {
  std::unique_lock lock(impl_->mu);
  if (!impl_->closing) {
    impl_->closing = true;
    // Wakes a thread blocked in accept(); the acceptor itself is closed by the destructor, once
    // nothing can be inside accept() any more.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (Connection* conn : impl_->live) ::shutdown(conn->fd, SHUT_RDWR);
  }
  impl_->idle.wait(lock, [&] { return impl_->running == 0; });
}

}  // namespace vd::http
