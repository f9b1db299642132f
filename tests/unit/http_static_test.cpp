// The content server over real sockets: types, conditionals, ranges, directories.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "http/static_files.hpp"
#include "http/testing.hpp"

namespace vd::http {
namespace {

using testing::round_trip;
using testing::TestServer;

constexpr std::int64_t kModified = 1577934245;  // Thu, 02 Jan 2020 03:04:05 GMT
constexpr const char* kModifiedText = "Thu, 02 Jan 2020 03:04:05 GMT";
constexpr const char* kHello = "Hello, world!\n";  // 14 bytes

class TempDir {
 public:
  // mkdtemp fills in the trailing X's in place, so the pattern must be a writable array; the
  // returned pointer points into that array and is copied into path_ before the array goes out of
  // scope.
  TempDir() {
    char pattern[] = "/tmp/vd-http-static-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  // Removes the whole tree, including every file and directory the fixture created, when the test
  // ends.
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // The ofstream is a temporary, so it is flushed and closed at the end of its statement; only
  // then are the times set, so a late flush cannot move the modification time away from kModified.
  void file(const std::string& name, const std::string& data) {
    std::filesystem::path p = path_ + "/" + name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
    // Element 0 is the access time and element 1 the modification time; both are set to whole
    // seconds so Last-Modified and If-Modified-Since compare exactly against kModifiedText.
    timespec times[2] = {{kModified, 0}, {kModified, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
  }
  void dir(const std::string& name) { std::filesystem::create_directories(path_ + "/" + name); }

 private:
  std::string path_;
};

// One row of a table-driven test: a request, the expected status and body, and the headers to
// check on the response.
struct Exchange {
  std::string name;
  std::string request_head;  // "GET /x" plus extra header lines
  int status;
  std::string body;                                          // "*" skips the body check
  std::vector<std::pair<std::string, std::string>> headers;  // expected; "" means absent
};

class ContentServer : public ::testing::Test {
 protected:
  // The tree covers the cases below: a file typed by extension, an extensionless page and a binary
  // whose contents must be sniffed, a directory with an index, and a directory to list whose names
  // need escaping (a space, a colon) plus a subdirectory.
  void SetUp() override {
    tmp_.file("hello.txt", kHello);
    tmp_.file("page", "<!DOCTYPE html><p>page</p>");
    // The explicit length 8 keeps the signature exact, and the zero padding follows it; the
    // "sniffed image" row expects these bytes to give image/png.
    tmp_.file("image.bin", std::string("\x89PNG\r\n\x1A\n", 8) + std::string(20, '\0'));
    tmp_.file("dir/index.html", "<p>index</p>");
    tmp_.file("list/a b.txt", "a");
    tmp_.file("list/x:y", "x");
    tmp_.dir("list/sub");
  }

  // Turns a short head into a full request, e.g. "GET /hello.txt\r\nRange: bytes=0-4" becomes "GET
  // /hello.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-4\r\n\r\n": the version goes before the first
  // CRLF, or at the end if there is none; Host goes right after the request line; the last header
  // gets its CRLF; then the blank line ends the head.
  void run(const std::vector<Exchange>& table) {
    // The tree is declared before the server, so it outlives the handler that captures it by
    // reference.
    DiskTree tree(tmp_.path());
    TestServer server([&](ResponseWriter& w, Request& r) { serve_files(w, r, tree); });
    for (const Exchange& e : table) {
      std::string request = e.request_head;
      std::size_t eol = request.find("\r\n");
      request.insert(eol == std::string::npos ? request.size() : eol, " HTTP/1.1");
      if (eol == std::string::npos) request += "\r\n";
      request.insert(request.find("\r\n") + 2, "Host: t\r\n");
      if (!request.ends_with("\r\n")) request += "\r\n";
      request += "\r\n";
      // The last argument is true only for HEAD requests, whose responses carry a Content-Length
      // but no body.
      auto response = round_trip(server.port(), request, e.request_head.starts_with("HEAD"));
      // A failed round trip returns from run, so the rows after it are not tried.
      ASSERT_TRUE(response) << e.name;
      EXPECT_EQ(response->status, e.status) << e.name;
      if (e.body != "*") {
        EXPECT_EQ(response->body, e.body) << e.name;
      }
      for (const auto& [name, value] : e.headers) {
        EXPECT_EQ(response->headers.get(name), value) << e.name << ": " << name;
      }
    }
  }

  TempDir tmp_;
};

// The ETag row expects no ETag header at all from files served off disk.
TEST_F(ContentServer, ServesFilesWithTypesAndDates) {
  run({
      {"by extension",
       "GET /hello.txt",
       200,
       kHello,
       {{"Content-Type", "text/plain; charset=utf-8"},
        {"Last-Modified", kModifiedText},
        {"Content-Length", "14"},
        {"Accept-Ranges", "bytes"},
        {"ETag", ""}}},
      {"sniffed markup",
       "GET /page",
       200,
       "<!DOCTYPE html><p>page</p>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"sniffed image", "GET /image.bin", 200, "*", {{"Content-Type", "image/png"}}},
      {"head", "HEAD /hello.txt", 200, "", {{"Content-Length", "14"}}},
      {"missing",
       "GET /nope.txt",
       404,
       "404 page not found\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
      {"missing below a file", "GET /hello.txt/x", 404, "404 page not found\n", {}},
  });
}

// The dates ending in :04 are one second before the file's time, and :06 one second after. The
// "tag list" row shows that a present If-None-Match that does not match makes the server ignore
// If-Modified-Since, even though that date alone would give 304. A 304 drops Content-Length and
// Content-Type but keeps Last-Modified.
TEST_F(ContentServer, AnswersConditionalRequests) {
  run({
      {"not modified since",
       "GET /hello.txt\r\nIf-Modified-Since: Thu, 02 Jan 2020 03:04:05 GMT",
       304,
       "",
       {{"Content-Length", ""}, {"Content-Type", ""}, {"Last-Modified", kModifiedText}}},
      {"modified since",
       "GET /hello.txt\r\nIf-Modified-Since: Thu, 02 Jan 2020 03:04:04 GMT",
       200,
       kHello,
       {}},
      {"unparsable date is ignored",
       "GET /hello.txt\r\nIf-Modified-Since: yesterday",
       200,
       kHello,
       {}},
      {"old style date",
       "GET /hello.txt\r\nIf-Modified-Since: Thursday, 02-Jan-20 03:04:05 GMT",
       304,
       "",
       {}},
      {"asctime date",
       "GET /hello.txt\r\nIf-Modified-Since: Thu Jan  2 03:04:05 2020",
       304,
       "",
       {}},
      {"modified after",
       "GET /hello.txt\r\nIf-Unmodified-Since: Thu, 02 Jan 2020 03:04:04 GMT",
       412,
       "",
       {}},
      {"unmodified",
       "GET /hello.txt\r\nIf-Unmodified-Since: Thu, 02 Jan 2020 03:04:05 GMT",
       200,
       kHello,
       {}},
      {"any tag matches", "GET /hello.txt\r\nIf-None-Match: *", 304, "", {}},
      {"a tag list without our tag",
       "GET /hello.txt\r\nIf-None-Match: \"abc\"\r\n"
       "If-Modified-Since: Thu, 02 Jan 2020 03:04:05 GMT",
       200,
       kHello,
       {}},
      {"if-match without tags", "GET /hello.txt\r\nIf-Match: \"abc\"", 412, "", {}},
      {"if-match any", "GET /hello.txt\r\nIf-Match: *", 200, kHello, {}},
  });
}

TEST_F(ContentServer, AnswersRanges) {
  run({
      {"first bytes",
       "GET /hello.txt\r\nRange: bytes=0-4",
       206,
       "Hello",
       {{"Content-Range", "bytes 0-4/14"},
        {"Content-Length", "5"},
        {"Content-Type", "text/plain; charset=utf-8"}}},
      {"open end",
       "GET /hello.txt\r\nRange: bytes=7-",
       206,
       "world!\n",
       {{"Content-Range", "bytes 7-13/14"}}},
      {"suffix",
       "GET /hello.txt\r\nRange: bytes=-3",
       206,
       "d!\n",
       {{"Content-Range", "bytes 11-13/14"}}},
      {"end beyond the size",
       "GET /hello.txt\r\nRange: bytes=10-99",
       206,
       "ld!\n",
       {{"Content-Range", "bytes 10-13/14"}}},
      {"suffix longer than the file", "GET /hello.txt\r\nRange: bytes=-99", 206, kHello, {}},
      {"head of a range",
       "HEAD /hello.txt\r\nRange: bytes=0-4",
       206,
       "",
       {{"Content-Length", "5"}}},
      {"start beyond the end",
       "GET /hello.txt\r\nRange: bytes=14-",
       416,
       "invalid range: failed to overlap\n",
       {{"Content-Range", "bytes */14"}}},
      {"one of two beyond the end", "GET /hello.txt\r\nRange: bytes=20-30,0-0", 206, "H", {}},
      {"malformed",
       "GET /hello.txt\r\nRange: bytes=abc",
       416,
       "invalid range\n",
       {{"Content-Range", ""}}},
      {"reversed", "GET /hello.txt\r\nRange: bytes=5-1", 416, "invalid range\n", {}},
      {"other unit", "GET /hello.txt\r\nRange: lines=1-2", 416, "invalid range\n", {}},
      {"overlapping beyond the size", "GET /hello.txt\r\nRange: bytes=0-10,5-13", 200, kHello, {}},
      {"range matching if-range",
       "GET /hello.txt\r\nRange: bytes=0-4\r\nIf-Range: Thu, 02 Jan 2020 03:04:05 GMT",
       206,
       "Hello",
       {}},
      {"range with stale if-range",
       "GET /hello.txt\r\nRange: bytes=0-4\r\nIf-Range: Thu, 02 Jan 2020 03:04:06 GMT",
       200,
       kHello,
       {}},
  });
}

// Two ranges give a multipart body: each part has its own Content-Range and the file's type, parts
// are separated by "--" and the boundary, and the body ends with the boundary followed by "--".
TEST_F(ContentServer, AnswersSeveralRangesAsMultipart) {
  DiskTree tree(tmp_.path());
  TestServer server([&](ResponseWriter& w, Request& r) { serve_files(w, r, tree); });
  auto response = round_trip(
      server.port(), "GET /hello.txt HTTP/1.1\r\nHost: t\r\nRange: bytes=0-1, 7-11\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 206);
  std::string type(response->headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  std::string expected =
      "--" + boundary +
      "\r\nContent-Range: bytes 0-1/14\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHe"
      "\r\n--" +
      boundary +
      "\r\nContent-Range: bytes 7-11/14\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nworld"
      "\r\n--" +
      boundary + "--\r\n";
  EXPECT_EQ(response->body, expected);
  // Content-Length must equal the exact size of the multipart body, boundaries and part headers
  // included.
  EXPECT_EQ(response->headers.get("Content-Length"), std::to_string(expected.size()));
}

// Redirect locations are relative to the request path: /dir keeps its query as dir/?x=1, an index
// named explicitly goes to ./, and a file requested with a trailing slash goes to ../hello.txt.
// The listing is sorted by name, escapes the space only in the href, marks directories with a
// slash, and prefixes x:y with ./ so the colon cannot be read as a scheme.
TEST_F(ContentServer, RedirectsAndListsDirectories) {
  run({
      {"directory without slash", "GET /dir?x=1", 301, "", {{"Location", "dir/?x=1"}}},
      {"directory index",
       "GET /dir/",
       200,
       "<p>index</p>",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"index by name", "GET /dir/index.html", 301, "", {{"Location", "./"}}},
      {"file with slash", "GET /hello.txt/", 301, "", {{"Location", "../hello.txt"}}},
      {"dot segments", "GET /dir/../hello.txt", 200, kHello, {}},
      {"listing",
       "GET /list/",
       200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\"a%20b.txt\">a b.txt</a>\n<a href=\"sub/\">sub/</a>\n<a "
       "href=\"./x:y\">x:y</a>\n</pre>\n",
       {{"Content-Type", "text/html; charset=utf-8"}}},
  });
}

// Paths are given with and without a leading slash, and the directories static, static/js and
// static/img are never listed on their own, yet they redirect and list like real ones. bytes=8- of
// the 14-character script yields "log(1)".
TEST(MemoryContentServer, ServesEmbeddedFilesWithTheirFixedTime) {
  const std::string app = "console.log(1)";
  MemoryTree tree(
      {{"static/js/app.js", app}, {"/static/img/logo.svg", "<svg/>"}, {"index.html", "<p>"}},
      Time{kModified, 0, 0});
  TestServer server([&](ResponseWriter& w, Request& r) { serve_files(w, r, tree); });
  auto js = round_trip(server.port(),
                       "GET /static/js/app.js HTTP/1.1\r\nHost: t\r\nRange: bytes=8-\r\n\r\n");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 206);
  EXPECT_EQ(js->body, "log(1)");
  EXPECT_EQ(js->headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js->headers.get("Last-Modified"), kModifiedText);

  auto dir = round_trip(server.port(), "GET /static HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(dir);
  EXPECT_EQ(dir->status, 301);
  EXPECT_EQ(dir->headers.get("Location"), "static/");
  auto listing = round_trip(server.port(), "GET /static/ HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->body.find("<a href=\"img/\">img/</a>\n<a href=\"js/\">js/</a>"),
            std::string::npos)
      << listing->body;
  auto missing = round_trip(server.port(), "GET /static/js/none.js HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
}

// The Content-Type set by the handler before serve_content must survive, and Time{} produces no
// Last-Modified. The repeating alphabet makes any dropped, repeated or reordered chunk of the
// 307200-byte body fail the comparison.
TEST(ServeContent, KeepsTheHandlersTypeAndStreamsLargeContent) {
  std::string big(300 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  TestServer server([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "application/x-mine");
    MemoryContent content(big);
    serve_content(w, r, "big.txt", Time{}, content);
  });
  auto response = round_trip(server.port(), "GET / HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.get("Content-Type"), "application/x-mine");
  EXPECT_EQ(response->headers.get("Last-Modified"), "");  // unknown time
  EXPECT_EQ(response->body, big);
}

}  // namespace
}  // namespace vd::http
