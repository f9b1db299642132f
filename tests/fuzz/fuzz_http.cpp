// Whole HTTP requests from raw bytes: the server's parser, the router and every handler behind it,
// over a real server on a loopback socket with a temporary scope and database (core_fixture.hpp).
//
// Each input is written on a fresh connection, which is then half-closed; the response is read
// until the server closes, and the input ends only when the connection's thread has finished, so
// that nothing of one input runs on into the next. Several requests in one input ride one
// keep-alive connection. The text "@TOKEN@" in an input is replaced by a valid session token of
// the plain user "fuzz", which opens the API behind authentication to the fuzzer. Besides crashes,
// an exception that escapes a handler (which the server only logs) fails the input.
//
// The signed-in user is deliberately no administrator: an administrator may point a scope anywhere
// on the machine, and a fuzzer that found out how would then write and delete files outside the
// fixture. Administrative bodies are fuzzed in memory by fuzz_json instead.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "http/router.hpp"
#include "http/server.hpp"
#include "tests/fuzz/core_fixture.hpp"

namespace {

using vd::fuzz::failure;

// The number of threads of this process, from /proc.
int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
  return -1;
}

struct HttpFixture {
  vd::fuzz::CoreFixture core;
  std::unique_ptr<vd::http::Server> server;
  std::thread serving;
  std::uint16_t port = 0;
  int idle_threads = 0;

  HttpFixture() {
    vd::http::ServerOptions options;
    // A head that never completes ends with the half-close; this only bounds a stuck read.
    options.header_timeout = std::chrono::seconds(10);
    // The server's own log has only what no handler handled: an exception that escaped a handler
    // ("panic") or a thread that could not start. Both are faults.
    options.log = [](std::string_view line) { failure("server log", line); };
    auto listening =
        vd::http::Server::listen("127.0.0.1:0", vd::http::Handler(*core.core), options);
    if (!listening) failure("listen", listening.error().text());
    server = std::move(*listening);
    port = server->port();
    serving = std::thread([this] { (void)server->serve(); });
  }
  ~HttpFixture() {
    server->close();
    serving.join();
  }

  // Counts the threads at rest: called before the first input, once libFuzzer has started its
  // own threads too.
  void note_idle() {
    if (idle_threads == 0) idle_threads = thread_count();
  }
  // Waits until every connection thread has ended (the count of threads is back at rest).
  void wait_idle() const {
    while (thread_count() > idle_threads) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

HttpFixture* fixture = nullptr;

std::string with_token(std::string_view input, const std::string& token) {
  static constexpr std::string_view kPlaceholder = "@TOKEN@";
  std::string out;
  out.reserve(input.size());
  for (;;) {
    size_t at = input.find(kPlaceholder);
    out.append(input.substr(0, at));
    if (at == std::string_view::npos) return out;
    out += token;
    input.remove_prefix(at + kPlaceholder.size());
  }
}

void send_and_drain(std::uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) failure("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) failure("connect");
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a malformed head): fine
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  char buffer[64 * 1024];
  while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
  }
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixture = new HttpFixture();
  std::atexit([] { delete fixture; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  fixture->note_idle();
  send_and_drain(fixture->port, with_token(input, fixture->core.token));
  fixture->wait_idle();
  return 0;
}
