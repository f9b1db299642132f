// The server over real sockets: framing, keep-alive, HEAD, streaming both ways, limits, timeouts.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/write.hpp>

#include "http/server.hpp"
#include "http/server_access.hpp"
#include "http/testing.hpp"

namespace vd::http {
namespace {

using testing::RawClient;
using testing::round_trip;
using testing::TestServer;

// Builds a minimal GET head that carries the Host field the server insists on (a request without
// Host is refused with 400 below). `extra` must be whole header lines, each ending in CRLF,
// because the CRLF appended here closes the head. For example, get("/a") gives "GET /a
// HTTP/1.1\r\nHost: test\r\n\r\n".
std::string get(std::string_view target, std::string_view extra = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: test\r\n" + std::string(extra) + "\r\n";
}

TEST(ServerListen, ReportsTheBoundAddress) {
  auto noop = [](ResponseWriter&, Request&) {};
  // Port 0 lets the kernel pick a free port, so the check is that port() and address() report the
  // port actually bound, not the 0 that was asked for.
  auto local = Server::listen("127.0.0.1:0", noop);
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_NE((*local)->port(), 0);
  EXPECT_EQ((*local)->address(), "127.0.0.1:" + std::to_string((*local)->port()));

  int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  bool has_v6 = probe >= 0;
  if (probe >= 0) ::close(probe);
  for (const char* all : {":0", "[::]:0"}) {
    auto any = Server::listen(all, noop);
    ASSERT_TRUE(any) << all << ": " << any.error().text();
    std::string port = std::to_string((*any)->port());
    EXPECT_EQ((*any)->address(), (has_v6 ? "[::]:" : "0.0.0.0:") + port) << all;
    if (std::string(all) == "[::]:0") break;
  }
}

TEST(ServerListen, RefusesMalformedAddresses) {
  auto noop = [](ResponseWriter&, Request&) {};
  // Each address is refused for a different reason: no host separator, too many colons, a
  // non-numeric port, a port above 65535, an empty port, and an unclosed bracket.
  for (const char* address :
       {"8080", "a:b:1", "127.0.0.1:x", "127.0.0.1:70000", "127.0.0.1:", "[::1:80"}) {
    auto server = Server::listen(address, noop);
    EXPECT_FALSE(server) << address;
  }
  auto first = Server::listen("127.0.0.1:0", noop);
  ASSERT_TRUE(first);
  // Binding the port that `first` still holds must fail with EADDRINUSE visible as an errno, which
  // separates a bind failure from an address the parser refused.
  auto second = Server::listen("127.0.0.1:" + std::to_string((*first)->port()), noop);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is_errno(EADDRINUSE)) << second.error().text();
}

TEST(Server, KeepAliveServesRequestsInOrderOnOneConnection) {
  std::atomic<int> calls = 0;
  TestServer server([&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.write(r.path + " from " + r.remote_addr.substr(0, r.remote_addr.find(':')));
  });
  RawClient client(server.port());
  // Both requests go out in a single send. The server must find the second head among the bytes
  // left over after the first and must answer the two in order.
  ASSERT_TRUE(client.send(get("/one") + get("/two")));  // pipelined
  for (const char* path : {"/one", "/two"}) {
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(response->body, std::string(path) + " from 127.0.0.1");
    // The body was complete when the handler returned, so a plain Content-Length is expected here
    // rather than chunked framing.
    EXPECT_EQ(response->headers.get("Content-Length"), std::to_string(response->body.size()));
    EXPECT_FALSE(response->headers.get("Date").empty());
    EXPECT_EQ(response->headers.get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  }
  ASSERT_TRUE(client.send(get("/three")));
  auto third = client.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, "/three from 127.0.0.1");
  // The count is three: the two pipelined requests plus "/three". The "/last" request comes after
  // this check.
  EXPECT_EQ(calls, 3);

  // "Connection: close" ends the connection after the answer.
  ASSERT_TRUE(client.send(get("/last", "Connection: close\r\n")));
  auto last = client.read_response();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->headers.get("Connection"), "close");
  // An empty result means the server closed the socket without sending any byte after the
  // "Connection: close" answer.
  EXPECT_EQ(client.read_until_close(), "");
}

TEST(Server, ParsesTheRequest) {
  std::mutex mu;
  Request seen;
  // The handler runs on a server thread, so it copies the request under the mutex for the test
  // thread to inspect after round_trip returns.
  TestServer server([&](ResponseWriter&, Request& r) {
    std::lock_guard lock(mu);
    seen.method = r.method;
    seen.path = r.path;
    seen.raw_path = r.raw_path;
    seen.raw_query = r.raw_query;
    seen.headers = r.headers;
    seen.host = r.host;
    seen.remote_addr = r.remote_addr;
  });
  // The request covers several cases at once: encoded space and slash in the path, a repeated
  // query key, '+' in a value, an invalid escape, a quoted cookie, a cookie name with a space, and
  // a lower-case header name.
  auto response =
      round_trip(server.port(),
                 "DELETE /a%20b/c%2Fd?x=1&y=a+b&x=2&bad=%zz HTTP/1.1\r\nHost: example.org:8080\r\n"
                 "cookie: auth=tok; sort=\"name\"; bad cookie=1\r\nX-Custom: v\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "");
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.method, "DELETE");
  // %2F is decoded into a real slash in `path`, so only `raw_path` still tells "/c%2Fd" apart from
  // "/c/d".
  EXPECT_EQ(seen.path, "/a b/c/d");
  EXPECT_EQ(seen.raw_path, "/a%20b/c%2Fd");
  EXPECT_EQ(seen.raw_query, "x=1&y=a+b&x=2&bad=%zz");
  EXPECT_EQ(seen.query("x"), "1");
  EXPECT_EQ(seen.query_values("x"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(seen.query("y"), "a b");
  // The pair with the invalid escape %zz is dropped entirely rather than kept undecoded. It still
  // appears in raw_query above.
  EXPECT_FALSE(seen.has_query("bad"));
  EXPECT_EQ(seen.query("missing"), "");
  EXPECT_EQ(seen.cookie("auth"), "tok");
  EXPECT_EQ(seen.cookie("sort"), "name");
  // The cookie whose name contains a space is skipped, while the valid cookies in the same header
  // still parse.
  EXPECT_EQ(seen.cookie("bad cookie"), std::nullopt);
  EXPECT_EQ(seen.headers.get("x-custom"), "v");
  EXPECT_EQ(seen.host, "example.org:8080");
  EXPECT_TRUE(seen.remote_addr.starts_with("127.0.0.1:")) << seen.remote_addr;
}

TEST(Server, ErrorCodesGoOutWithTheirReasonPhrase) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // The status code comes from the path, e.g. "/404" gives 404. It is passed on with no error
    // and no logger.
    int code = std::stoi(r.path.substr(1));
    finish_handler_result(w, {code, {}}, r.path, nullptr);
  });
  RawClient client(server.port());
  for (int code : {403, 404, 405, 501}) {
    ASSERT_TRUE(client.send(get("/" + std::to_string(code))));
    auto response = client.read_response();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, code);
    // The error body is the reason phrase plus a newline, e.g. 404 gives "Not Found\n". The 400
    // and 431 answers below carry no trailing newline.
    EXPECT_EQ(response->body, std::string(status_text(code)) + "\n");
    EXPECT_EQ(response->headers.get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(response->headers.get("X-Content-Type-Options"), "nosniff");
  }
  // A code below 400 with nothing written answers 200 with an empty body.
  ASSERT_TRUE(client.send(get("/201")));
  auto ok = client.read_response();
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "");
}

TEST(Server, AnswersMalformedRequestsWith400) {
  std::atomic<int> calls = 0;
  TestServer server([&](ResponseWriter&, Request&) { ++calls; });
  // The four malformed requests are: an invalid escape in the path, a missing Host, a duplicated
  // Host, and a request line that is not HTTP. None of them may reach the handler.
  for (const char* request : {"GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
                              "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "NOT HTTP\r\n\r\n"}) {
    // A fresh connection is needed per case because the server closes the socket after each 400.
    RawClient client(server.port());
    ASSERT_TRUE(client.send(request));
    std::string answer = client.read_until_close();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << request;
    EXPECT_TRUE(answer.ends_with("\r\n\r\n400 Bad Request")) << request;
  }
  EXPECT_EQ(calls, 0);
}

TEST(Server, HeadSendsTheHeadOnly) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("hello world"); });
  RawClient client(server.port());
  ASSERT_TRUE(client.send("HEAD / HTTP/1.1\r\nHost: t\r\n\r\n"));
  auto head = client.read_response(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // The Content-Length reports the 11 bytes that a GET for the same resource would carry, even
  // though no body follows this head.
  EXPECT_EQ(head->headers.get("Content-Length"), "11");
  // Had a body followed, it would be read as the next response's head.
  ASSERT_TRUE(client.send(get("/")));
  auto next = client.read_response();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "hello world");
}

TEST(Server, StreamsResponsesAsTheHandlerWrites) {
  // The cases cover the framing choices. With no length set, writes of unknown total go chunked,
  // and so does a flush before the end. A declared length is kept. A 204 carries neither a body
  // nor a length. Answers complete at return get an exact Content-Length.
  const std::string piece(10000, 'x');
  struct Case {
    const char* name;
    std::function<void(ResponseWriter&)> handler;
    int status;
    std::string body;
    bool chunked;
    std::string length;
  };
  std::vector<Case> cases = {
      {"long body of unknown length",
       [&](ResponseWriter& w) {
         for (int i = 0; i < 10; ++i) (void)w.write(piece);
       },
       200, std::string(100000, 'x'), true, ""},
      {"declared length",
       [&](ResponseWriter& w) {
         w.header().set("Content-Length", "100000");
         for (int i = 0; i < 10; ++i) (void)w.write(piece);
       },
       200, std::string(100000, 'x'), false, "100000"},
      {"flushed early",
       [&](ResponseWriter& w) {
         (void)w.write("ab");
         (void)w.flush();
         (void)w.write("cd");
       },
       200, "abcd", true, ""},
      {"status without body", [](ResponseWriter& w) { w.write_header(204); }, 204, "", false, ""},
      {"empty 200", [](ResponseWriter&) {}, 200, "", false, "0"},
      {"created then body",
       [](ResponseWriter& w) {
         w.write_header(201);
         (void)w.write("made");
       },
       201, "made", false, "4"},
  };
  // `index` is atomic because the test thread sets it and the handler thread reads it. Each
  // round_trip finishes before the next index is stored, so every request sees its own case.
  std::atomic<std::size_t> index = 0;
  TestServer server([&](ResponseWriter& w, Request&) { cases[index].handler(w); });
  for (std::size_t i = 0; i < cases.size(); ++i) {
    index = i;
    auto response = round_trip(server.port(), get("/"));
    ASSERT_TRUE(response) << cases[i].name;
    EXPECT_EQ(response->status, cases[i].status) << cases[i].name;
    EXPECT_EQ(response->body, cases[i].body) << cases[i].name;
    EXPECT_EQ(response->headers.get("Transfer-Encoding") == "chunked", cases[i].chunked)
        << cases[i].name;
    EXPECT_EQ(response->headers.get("Content-Length"), cases[i].length) << cases[i].name;
  }
}

TEST(Server, RefusesWritesBeyondWhatTheResponseAllows) {
  std::promise<std::vector<bool>> results;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/304") {
      w.write_header(304);
      // A 304 answer may carry no body, so this write is expected to be refused (it converts to
      // true).
      results.set_value({static_cast<bool>(w.write("body"))});
      return;
    }
    w.header().set("Content-Length", "3");
    // A write result converts to true when the write is refused. "abc" exactly fills the declared
    // 3 bytes and succeeds, while "d" would exceed them. Only "abc" reaches the client.
    bool first = static_cast<bool>(w.write("abc"));
    bool second = static_cast<bool>(w.write("d"));
    results.set_value({first, second});
  });
  auto response = round_trip(server.port(), get("/"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "abc");
  EXPECT_EQ(results.get_future().get(), (std::vector<bool>{false, true}));

  // The promise is replaced because a std::promise can be set only once, and the /304 request sets
  // it again.
  results = {};
  auto not_modified = round_trip(server.port(), get("/304"));
  ASSERT_TRUE(not_modified);
  EXPECT_EQ(not_modified->status, 304);
  EXPECT_EQ(results.get_future().get(), (std::vector<bool>{true}));
}

TEST(Server, SniffsTheTypeOnlyWhenTheHandlerSetNone) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // Only the "/typed" request sets a type. The other request leaves it empty, so the body's HTML
    // start selects text/html.
    if (r.path == "/typed") w.header().set("Content-Type", "text/x-mine");
    (void)w.write("<html><body>hi</body></html>");
  });
  auto sniffed = round_trip(server.port(), get("/"));
  ASSERT_TRUE(sniffed);
  EXPECT_EQ(sniffed->headers.get("Content-Type"), "text/html; charset=utf-8");
  auto typed = round_trip(server.port(), get("/typed"));
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->headers.get("Content-Type"), "text/x-mine");
}

// The handler must see the first part of an upload while the client still holds the rest: proof
// that the body goes to the handler as it arrives instead of being gathered first.
TEST(Server, StreamsALargeUploadToTheHandler) {
  // The sizes are a 50 MiB upload sent in 1 MiB blocks and read through a 64 KiB buffer.
  constexpr std::size_t kTotal = 50 * 1024 * 1024;
  constexpr std::size_t kFirst = 1024 * 1024;
  constexpr std::size_t kReadChunk = 64 * 1024;
  // byte_at gives a position-dependent pattern with period 251. Because 251 does not divide the 1
  // MiB block size (1048576 / 251 is not whole), a block that is repeated, skipped or shifted
  // shows up as mismatches.
  auto byte_at = [](std::size_t i) { return static_cast<char>((i * 31) % 251); };

  std::promise<void> first_read;
  TestServer server([&](ResponseWriter& w, Request& r) {
    std::vector<char> chunk(kReadChunk);
    std::size_t total = 0;
    std::size_t peak = 0;
    std::size_t mismatches = 0;
    for (;;) {
      auto n = r.read_body(chunk);
      // An error (empty optional) or a zero-length read both end the loop. Zero marks the end of
      // the body.
      if (!n || *n == 0) break;
      // This is set only on the first non-empty read, so the promise is fulfilled exactly once.
      if (total == 0) first_read.set_value();
      for (std::size_t i = 0; i < *n; ++i) mismatches += chunk[i] != byte_at(total + i);
      total += *n;
      // `peak` records the largest single read, to show that read_body never returns more than the
      // 64 KiB buffer holds.
      peak = std::max(peak, *n);
    }
    (void)w.write(std::to_string(total) + " " + (peak <= kReadChunk ? "bounded" : "unbounded") +
                  " " + std::to_string(mismatches));
  });

  RawClient client(server.port());
  std::string block(kFirst, '\0');
  auto fill_block = [&](std::size_t offset) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = byte_at(offset + i);
  };
  // The head announces all 50 MiB, but only one block follows before the test waits. A server that
  // gathered the whole body before calling the handler would never signal `first_read`.
  ASSERT_TRUE(client.send(
      "PUT /up HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(kTotal) + "\r\n\r\n"));
  fill_block(0);
  ASSERT_TRUE(client.send(block));
  // A generous bound that only a server holding the body back would reach.
  ASSERT_EQ(first_read.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  // The remaining 49 blocks are sent, each filled with the pattern continuing from its offset so
  // the handler's check lines up.
  for (std::size_t offset = kFirst; offset < kTotal; offset += kFirst) {
    fill_block(offset);
    ASSERT_TRUE(client.send(block));
  }
  auto response = client.read_response();
  ASSERT_TRUE(response);
  // The expected answer is 52428800 bytes received, no read larger than the buffer, and zero
  // mismatches.
  EXPECT_EQ(response->body, std::to_string(kTotal) + " bounded 0");
}

TEST(Server, ReadsChunkedRequestBodies) {
  TestServer server([](ResponseWriter& w, Request& r) {
    std::string body;
    // The 3-byte buffer forces many reads. The 5-byte and 6-byte chunks each need at least two
    // reads, which checks that the chunk framing is removed across read boundaries.
    char chunk[3];
    while (auto n = r.read_body(chunk)) {
      if (*n == 0) break;
      body.append(chunk, *n);
    }
    (void)w.write("got " + body);
  });
  auto response = round_trip(server.port(),
                             "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "got hello world");
}

TEST(Server, UnreadBodiesAreDrainedOrEndTheConnection) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // No request reads its body. Only "/refuse" sets a status, and every other request answers an
    // empty 200.
    if (r.path == "/refuse") w.write_header(403);
  });
  // A small unread body is read away and the connection serves the next request.
  RawClient client(server.port());
  // The 5-byte body and the next request share one send. The server must skip exactly those 5
  // unread bytes to find the "/next" head.
  ASSERT_TRUE(
      client.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" + get("/next")));
  auto first = client.read_response();
  auto second = client.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(second->status, 200);

  // A large one that nobody reads closes the connection after the answer.
  RawClient big(server.port());
  // The head announces 10,000,000 bytes but only 400 KiB is sent. Rather than reading the rest
  // away, the server answers 403 and closes.
  ASSERT_TRUE(big.send("POST /refuse HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n"));
  ASSERT_TRUE(big.send(std::string(400 * 1024, 'z')));
  auto refused = big.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->headers.get("Connection"), "close");
  EXPECT_EQ(big.read_until_close(), "");
}

TEST(Server, SendsContinueWhenTheHandlerReadsTheBody) {
  TestServer server([](ResponseWriter& w, Request& r) {
    if (r.path == "/ignore") return;
    char buf[16];
    // Reading the body is what makes the server send the interim 100 answer. For that reason the
    // client below sends the 4 bytes only after seeing it.
    auto n = r.read_body(buf);
    (void)w.write(n ? std::string(buf, *n) : "error");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(
      "POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.read_response();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send("body"));
  auto final_answer = client.read_response();
  ASSERT_TRUE(final_answer);
  EXPECT_EQ(final_answer->body, "body");

  // Never asked for, the body never comes: the answer goes out and the connection ends.
  RawClient ignored(server.port());
  ASSERT_TRUE(ignored.send(
      "POST /ignore HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto answer = ignored.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("Connection"), "close");
}

TEST(Server, AnswersOversizedHeadsWith431) {
  std::atomic<int> calls = 0;
  TestServer server([&](ResponseWriter&, Request&) { ++calls; });
  // Builds a complete head whose X-Big value is `size` bytes long. The rest of the head adds a few
  // dozen bytes.
  auto with_header = [](std::size_t size) {
    return "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(size, 'a') + "\r\n\r\n";
  };
  // 60 KiB of field value fits under the head limit measured in the next test, while 65 KiB does
  // not.
  auto fits = round_trip(server.port(), with_header(60 * 1024));
  ASSERT_TRUE(fits);
  EXPECT_EQ(fits->status, 200);

  RawClient client(server.port());
  ASSERT_TRUE(client.send(with_header(65 * 1024)));
  std::string answer = client.read_until_close();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 431 Request Header Fields Too Large\r\n"))
      << answer.substr(0, 80);
  EXPECT_TRUE(answer.ends_with("\r\n\r\n431 Request Header Fields Too Large"));
  // Only the request that fit reached the handler. The 431 answer closes the connection and
  // carries the phrase without a trailing newline, like the 400 answers.
  EXPECT_EQ(calls, 1);
}

TEST(Server, MeasuresTheWholeHeadAgainstItsLimit) {
  TestServer server([](ResponseWriter& w, Request&) { (void)w.write("served"); });
  // A head of exactly `size` bytes, its closing empty line included; `target` bytes of it in the
  // request line.
  auto head_of = [](std::size_t size, std::size_t target = 1) {
    // The prefix before the fill is 33 bytes when target is 1. `target` counts the path bytes,
    // including its leading '/'.
    std::string head = "GET /" + std::string(target - 1, 't') + " HTTP/1.1\r\nHost: t\r\nX-Fill: ";
    // The 4 subtracted is the closing "\r\n\r\n", so the result is exactly `size` bytes. `size`
    // must exceed the prefix length plus 4, or the unsigned subtraction wraps.
    head += std::string(size - head.size() - 4, 'f') + "\r\n\r\n";
    return head;
  };
  // 64 KiB is 65536 bytes, the largest head the server accepts. One byte more draws 431.
  constexpr std::size_t kLimit = 64 * 1024;
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  const Case cases[] = {
      {"exactly the limit", head_of(kLimit), 200},
      {"one byte over", head_of(kLimit + 1), 431},
      // Each part alone is under the limit; together they are over it.
      {"long request line and long fields", head_of(kLimit + 1000, 40 * 1024), 431},
      {"long request line, within the limit", head_of(kLimit, 40 * 1024), 200},
  };
  for (const auto& c : cases) {
    auto answer = round_trip(server.port(), c.head);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
  }
}

TEST(Server, DropsHeadsThatDoNotArriveInTime) {
  ServerOptions options;
  // Only the head is timed. The third case below shows that the body has no deadline.
  options.header_timeout = std::chrono::milliseconds(100);
  std::promise<void> body_wait;
  TestServer server(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/slow-body") body_wait.set_value();
        char buf[16];
        auto n = r.read_body(buf);
        (void)w.write(n ? "read " + std::string(buf, *n) : "error");
      },
      options);

  RawClient partial(server.port());
  // The head is left unfinished, with no closing empty line. After 100 ms the server drops the
  // connection without answering.
  ASSERT_TRUE(partial.send("GET / HTTP/1.1\r\nHost: t\r\n"));
  EXPECT_EQ(partial.read_until_close(), "");

  // An idle keep-alive connection waits for a head too.
  RawClient idle(server.port());
  ASSERT_TRUE(idle.send(get("/")));
  // After one answered request the connection sits idle. It is closed once a new head fails to
  // arrive within the timeout.
  ASSERT_TRUE(idle.read_response());
  EXPECT_EQ(idle.read_until_close(), "");

  // Bodies have no time limit: the client lets several header timeouts pass before sending one.
  RawClient slow(server.port());
  ASSERT_TRUE(slow.send("POST /slow-body HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n\r\n"));
  // The handler has started, so the head was read in time. The following sleep of 400 ms spans
  // four header timeouts before the body is sent.
  body_wait.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(slow.send("data"));
  auto answer = slow.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "read data");
}

TEST(Server, AHandlerThatThrowsLosesOnlyItsConnection) {
  std::mutex mu;
  std::vector<std::string> lines;
  ServerOptions options;
  // The server thread calls the logger, so the lines are collected under the mutex.
  options.log = [&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  };
  TestServer server(
      [](ResponseWriter& w, Request& r) {
        if (r.path == "/throw") throw std::runtime_error("boom");
        (void)w.write("fine");
      },
      options);
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/throw")));
  // The throwing handler's connection is closed with no response bytes. A new connection then
  // shows the server still serving.
  EXPECT_EQ(client.read_until_close(), "");
  auto next = round_trip(server.port(), get("/"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "fine");
  std::lock_guard lock(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("http: panic serving 127.0.0.1:")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(": boom")) << lines[0];
}

TEST(Server, HandsTheConnectionOverForOtherProtocols) {
  std::atomic<bool> refused_after_write = false;
  TestServer server([&](ResponseWriter& w, Request& r) {
    if (r.path == "/late") {
      w.write_header(200);
      // Once a status has been written, take_over fails.
      refused_after_write = !take_over(w).has_value();
      return;
    }
    // A successful take_over hands out the socket and the parsed request. The handler then writes
    // raw bytes that bypass HTTP framing.
    auto conn = take_over(w);
    if (!conn) return;
    std::string greeting = "raw " + std::string(conn->request.target());
    boost::system::error_code ec;
    boost::asio::write(conn->socket, boost::asio::buffer(greeting), ec);
    // Nothing the server would add may follow.
    (void)w.write("ignored");
  });
  RawClient client(server.port());
  ASSERT_TRUE(client.send(get("/ws")));
  // The client sees only the greeting and then the close. The later w.write("ignored") adds
  // nothing to the stream.
  EXPECT_EQ(client.read_until_close(), "raw /ws");

  auto late = round_trip(server.port(), get("/late"));
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_TRUE(refused_after_write);
  ResponseRecorder recorder;
  // A ResponseRecorder has no connection, so take_over on it fails.
  EXPECT_FALSE(take_over(recorder));
}

}  // namespace
}  // namespace vd::http
