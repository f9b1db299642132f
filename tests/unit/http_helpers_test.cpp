// The pieces of the HTTP layer that need no socket: path helpers, error codes, the status
// convention, header fields, query and date parsing, sniffing, templates and JSON answers.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "http/content_type.hpp"
#include "http/headers.hpp"
#include "http/http_date.hpp"
#include "http/render.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router_helpers.hpp"
#include "http/status.hpp"
#include "http/templates.hpp"

namespace vd::http {
namespace {

TEST(RouterHelpers, SplitURL) {
  struct Case {
    std::string path, router, rest;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", ""},
           {"/", "", ""},
           {"/resource", "", "resource"},
           {"/resource/", "resource", "/"},
           {"/resource/a/b", "resource", "/a/b"},
           {"/users/", "users", "/"},
           {"users/1", "users", "/1"},
           {"//x", "", "/x"},
       }) {
    // splitURL takes the first path segment as the router name and returns the rest with its
    // leading slash. For example, "/resource/a/b" gives "resource" and "/a/b". A single segment
    // with no trailing slash, as in "/resource", lands in the rest.
    auto [router, rest] = splitURL(c.path);
    EXPECT_EQ(router, c.router) << c.path;
    EXPECT_EQ(rest, c.rest) << c.path;
  }
}

TEST(RouterHelpers, MatchURL) {
  struct Case {
    std::string path, prefix;
    bool match;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/js/a.js", "/static", true},
           {"/STATIC/x", "/static", true},
           {"/staticfoo", "/static", true},
           {"/apix", "/api", true},
           {"/API/resource", "/api", true},
           {"/ap", "/api", false},
           {"/other", "/api", false},
           {"", "/api", false},
           {"anything", "", true},
       }) {
    // The match is a case-insensitive plain prefix with no segment boundary, so "/staticfoo"
    // matches "/static". An empty prefix matches every path, and an empty path does not match a
    // non-empty prefix.
    EXPECT_EQ(matchURL(c.path, c.prefix), c.match) << c.path << " " << c.prefix;
  }
}

TEST(RouterHelpers, SanitizeURLAndCleanPath) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : std::vector<Case>{
           {"a//b/../c/", "/a/c/"},
           {"", "/"},
           {"/", "/"},
           {"/../..", "/"},
           {"/../../", "/"},
           {"/a/./b", "/a/b"},
           {"/a/b/", "/a/b/"},
           {"a/b/..", "/a"},
           {"/..a/b", "/..a/b"},
       }) {
    // sanitizeURL always adds a leading slash, keeps a trailing one, resolves "." and "..", and
    // cannot climb above the root. A segment that only begins with dots, such as "..a", is an
    // ordinary name.
    EXPECT_EQ(sanitizeURL(c.in), c.out) << c.in;
  }
  for (const Case& c : std::vector<Case>{
           {"", "."},
           {"a/../..", ".."},
           {"../../a", "../../a"},
           {"/a/", "/a"},
           {"a//b", "a/b"},
           {"./", "."},
           {"/..", "/"},
       }) {
    // clean_path keeps relative paths relative and keeps ".." segments that cannot be resolved.
    // For example, in "a/../.." the "a" cancels one "..", leaving "..". An empty path gives ".",
    // and "/.." stops at "/".
    EXPECT_EQ(clean_path(c.in), c.out) << c.in;
  }
}

TEST(RouterHelpers, ErrorToHTTP) {
  // The category is static, so it lives for the whole test run along with the Errors built from
  // its code 1.
  static TextCategory own("test", {"the resource does not exist"});
  struct Case {
    Error err;
    bool gone;
    int code;
  };
  for (const Case& c : std::vector<Case>{
           {Error(), false, 200},
           {os_error(EACCES, "open", "/x"), false, 403},
           {os_error(EPERM, "rename", "/a /b"), true, 403},
           {os_error(ENOENT, "stat", "/x"), false, 404},
           {os_error(ENOENT, "stat", "/x").wrap("outer"), true, 410},
           {Error(std::make_error_code(std::errc::no_such_file_or_directory)), false, 404},
           {os_error(EEXIST, "mkdir", "/x"), false, 409},
           {os_error(ENOTEMPTY, "remove", "/x"), false, 409},
           {os_error(EIO, "read", "/x"), false, 500},
           {Error(own.code(1)), false, 500},
           {Error(own.code(1)), true, 500},
       }) {
    // Errno values map to 403, 404, 409 or 500, and wrapping keeps the errno visible. The `gone`
    // flag only turns not-found into 410, and a code from another category gives 500 whatever
    // `gone` is. An empty Error gives 200.
    EXPECT_EQ(ErrorToHTTP(c.err, c.gone), c.code) << c.err.text() << " gone=" << c.gone;
  }
}

TEST(Status, ReasonPhrases) {
  struct Case {
    int code;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{200, "OK"},
                                         {206, "Partial Content"},
                                         {301, "Moved Permanently"},
                                         {304, "Not Modified"},
                                         {400, "Bad Request"},
                                         {403, "Forbidden"},
                                         {404, "Not Found"},
                                         {405, "Method Not Allowed"},
                                         {409, "Conflict"},
                                         {410, "Gone"},
                                         {412, "Precondition Failed"},
                                         {416, "Requested Range Not Satisfiable"},
                                         {418, "I'm a teapot"},
                                         {431, "Request Header Fields Too Large"},
                                         {500, "Internal Server Error"},
                                         {501, "Not Implemented"},
                                         {299, ""},
                                         {0, ""}}) {
    // Codes without a known phrase, such as 299 and 0, give an empty string rather than a generic
    // phrase.
    EXPECT_EQ(status_text(c.code), c.text) << c.code;
  }
}

TEST(Status, HandlerResultConvention) {
  struct Case {
    std::string name;
    bool handler_writes;
    HandlerResult result;
    int status;  // 0: nothing written, the server then answers 200
    std::string body;
    std::vector<std::string> log;
  };
  std::vector<Case> cases = {
      {"written", true, {0, {}}, 200, "mine", {}},
      {"small code, nothing written", false, {201, {}}, 0, "", {}},
      {"small code with an error",
       false,
       {200, os_error(EIO, "write", "/f")},
       0,
       "",
       {"write /f: input/output error"}},
      {"refused", false, {403, {}}, 403, "Forbidden\n", {"/secret: 403 Forbidden"}},
      {"failed",
       false,
       {500, os_error(EIO, "read", "/f")},
       500,
       "Internal Server Error\n",
       {"/secret: 500 Internal Server Error", "read /f: input/output error"}},
      {"failed after writing",
       true,
       {500, {}},
       200,
       "mine",
       {"/secret: 500 Internal Server Error"}},
      {"unknown code", false, {599, {}}, 599, "\n", {"/secret: 599 "}},
  };
  for (const Case& c : cases) {
    ResponseRecorder w;
    // The preset Content-Length of 99 checks that an error answer drops a length that does not fit
    // its body. A handler that writes removes it first.
    w.header().set("Content-Length", "99");
    if (c.handler_writes) {
      w.header().del("Content-Length");
      (void)w.write("mine");
    }
    std::vector<std::string> log;
    // The rules shown by the cases are as follows. With nothing written, a code of 400 or more
    // sends the phrase page and logs "path: code phrase". An error attached to any code is logged
    // on its own line. Codes below 400, and any code once the handler has written, leave the body
    // alone.
    finish_handler_result(w, c.result, "/secret",
                          [&](std::string_view line) { log.emplace_back(line); });
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(w.body(), c.body) << c.name;
    EXPECT_EQ(log, c.log) << c.name;
    // Every error page sent by the helper replaces the header set: a plain-text type, nosniff, and
    // no stale Content-Length.
    if (c.status >= 400 && !c.handler_writes) {
      EXPECT_EQ(w.sent_headers().get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_EQ(w.sent_headers().get("X-Content-Type-Options"), "nosniff") << c.name;
      EXPECT_FALSE(w.sent_headers().has("Content-Length")) << c.name;
    }
  }
}

TEST(Headers, CaseInsensitiveMultimap) {
  Headers h;
  h.set("content-type", "text/plain");
  h.add("Set-Cookie", "a=1");
  h.add("set-cookie", "b=2");
  h.add("x-frame-options", "SAMEORIGIN");
  // Lookups ignore case. set() replaces every earlier value for a name, while add() appends.
  // Iteration yields canonical names, one per distinct field.
  EXPECT_EQ(h.get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.values("Set-Cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  h.set("SET-COOKIE", "c=3");
  EXPECT_EQ(h.values("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  std::vector<std::string> names;
  for (const auto& [name, value] : h) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Set-Cookie", "X-Frame-Options"}));
  h.del("Content-type");
  EXPECT_FALSE(h.has("content-type"));
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_EQ(canonical_header_name("x-xss-protection"), "X-Xss-Protection");
  // Canonicalization upper-cases the first letter of each dash-separated part. A name that is not
  // a valid token, such as one with a space, is returned unchanged.
  EXPECT_EQ(canonical_header_name("bad name"), "bad name");
}

TEST(Request, QueryParsing) {
  // parse_query keeps order and duplicates, turns '+' into a space, skips empty pairs, and gives a
  // key without '=' an empty value. It drops a pair with an invalid escape or a ';'. Multi-byte
  // escapes decode to raw bytes.
  EXPECT_EQ(
      parse_query("a=1&b=x+y&a=%2F&&c&d=&bad=%g0&semi=1;2&e=%E2%82%AC"),
      (QueryValues{
          {"a", "1"}, {"b", "x y"}, {"a", "/"}, {"c", ""}, {"d", ""}, {"e", "\xE2\x82\xAC"}}));
  Request r;
  r.raw_query = "files=a%2Cb,c&inline=true";
  // %2C decodes to a comma, so the value reads "a,b,c" exactly as sent, with no splitting on
  // commas.
  EXPECT_EQ(r.query("files"), "a,b,c");
  EXPECT_TRUE(r.has_query("inline"));
  EXPECT_FALSE(r.has_query("format"));
  r.set_body(std::make_unique<StringBody>("abcdef"));
  char buf[4];
  // read_body fills at most the buffer's 4 bytes: "abcd", then the remaining "ef", then 0 at the
  // end of the body.
  auto n = r.read_body(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd");
  n = r.read_body(buf);
  EXPECT_EQ(std::string(buf, *n), "ef");
  EXPECT_EQ(*r.read_body(buf), 0u);
}

TEST(HttpDate, FormatsAndParses) {
  // format_http_date takes Unix seconds and writes the fixed GMT form with a zero-padded day.
  EXPECT_EQ(format_http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(format_http_date(1577934245), "Thu, 02 Jan 2020 03:04:05 GMT");
  struct Case {
    std::string text;
    std::optional<std::int64_t> unix_seconds;
  };
  for (const Case& c : std::vector<Case>{
           {"Thu, 02 Jan 2020 03:04:05 GMT", 1577934245},
           {"Thursday, 02-Jan-20 03:04:05 GMT", 1577934245},
           {"Thu Jan  2 03:04:05 2020", 1577934245},
           {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
           {"Thu, 02 Jan 2020 03:04:05 UTC", std::nullopt},
           {"Thu, 2 Jan 2020 03:04:05 GMT", std::nullopt},
           {"Thu, 02 Jan 2020 25:04:05 GMT", std::nullopt},
           {"", std::nullopt},
       }) {
    // The same instant is accepted in the preferred form and in two older forms. A zone other than
    // GMT, an unpadded day, an hour out of range, or empty text gives nullopt.
    EXPECT_EQ(parse_http_date(c.text), c.unix_seconds) << c.text;
  }
}

TEST(ContentType, ExtensionsAndSniffing) {
  // The extension lookup ignores case and includes the dot. An unknown or empty extension gives
  // "", leaving the caller to sniff.
  EXPECT_EQ(default_type_by_extension(".html"), "text/html; charset=utf-8");
  EXPECT_EQ(default_type_by_extension(".PNG"), "image/png");
  EXPECT_EQ(default_type_by_extension(".nope"), "");
  EXPECT_EQ(default_type_by_extension(""), "");
  struct Case {
    std::string data, type;
  };
  for (const Case& c : std::vector<Case>{
           {"", "text/plain; charset=utf-8"},
           {"plain words", "text/plain; charset=utf-8"},
           {"  <!doctype HTML><p>", "text/html; charset=utf-8"},
           {"<p>para", "text/html; charset=utf-8"},
           {"<pre>", "text/plain; charset=utf-8"},
           {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
           {"%PDF-1.4", "application/pdf"},
           {std::string("PK\x03\x04", 4) + std::string(10, '\0'), "application/zip"},
           {std::string("\x1F\x8B\x08\x00", 4), "application/x-gzip"},
           {std::string("BZh91AY&SY\x00", 11), "application/octet-stream"},
           {"GIF89a", "image/gif"},
           {std::string("\xFF\xD8\xFF\xE0", 4), "image/jpeg"},
           {std::string("RIFF\x00\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
           {std::string("\x00\x00\x00\x18"
                        "ftypmp42\x00\x00\x00\x00mp42isom",
                        24),
            "video/mp4"},
           {std::string("text\x00", 5), "application/octet-stream"},
       }) {
    // Leading whitespace is skipped before the HTML markers, and "<pre>" is not taken for "<p>".
    // An unrecognized binary signature, or text containing a NUL byte, falls back to
    // application/octet-stream. Empty data counts as plain text.
    EXPECT_EQ(sniff_content_type(c.data), c.type) << c.data;
  }
}

TEST(Templates, EscapesEachPlaceholderByItsKind) {
  struct Case {
    std::string escape, value, out;
  };
  for (const Case& c : std::vector<Case>{
           {"html", "<a href=\"x\">Tom & 'Jerry'</a>",
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; &#39;Jerry&#39;&lt;/a&gt;"},
           {"js", "a\"b'c</script>\\\n+&`",
            "a\\u0022b\\u0027c\\u003c\\/script\\u003e\\\\\\n\\u002b\\u0026\\u0060"},
           {"js", "tab\tcr\r\x01 \xE2\x80\xA8 ü", "tab\\tcr\\r\\u0001 \\u2028 ü"},
           {"url", "/files/a b?x=1&y=\"", "/files/a%20b?x=1&amp;y=%22"},
           {"url", "javascript:alert(1)", "#ZgotmplZ"},
           {"url", "HTTPS://example.org/ü", "HTTPS://example.org/%C3%BC"},
           {"url", "/path:with:colons", "/path:with:colons"},
           {"query", "a b&c/d", "a%20b%26c%2Fd"},
           {"json", "{\"css\":\"</style><script>\",\"x\":\"\xE2\x80\xA9\"}",
            "{\"css\":\"\\u003c/style\\u003e\\u003cscript\\u003e\",\"x\":\"\\u2029\"}"},
       }) {
    // Spaces around the name and filter are allowed. The brackets show that rendering adds and
    // trims nothing outside the placeholder.
    auto t = Template::parse("[{{ V | " + c.escape + " }}]");
    ASSERT_TRUE(t) << c.escape;
    // Each filter escapes for its context. "url" also escapes '&' for use inside an HTML attribute
    // and replaces an unsafe scheme with "#ZgotmplZ". "js" and "json" escape '<', '>', '&' and
    // line separators so the value cannot close a surrounding script.
    EXPECT_EQ(t->render_to_string({{"V", c.value}}), "[" + c.out + "]")
        << c.escape << " " << c.value;
  }
}

TEST(Templates, ConditionalsAndValues) {
  auto t = Template::parse(
      "<meta name=\"noauth\" content=\"{{NoAuth|html}}\">"
      "<meta name=\"staticgen\" content=\"{{StaticGen|html}}\">"
      "{{if ReCaptcha}}<script "
      "src=\"{{Host|url}}/recaptcha/api.js?render=explicit\"></script>{{end}}"
      "{{if File.IsDir}}Folder{{else}}File{{end}} {{File.Size|html}}"
      "{{if not NoAuth}}{{if Version}}v{{Version|html}}{{end}}{{end}}");
  ASSERT_TRUE(t) << t.error().text();
  // Bools render as "true" or "false" and integers in decimal. A missing name renders empty and is
  // false in an if. Dotted names such as "File.IsDir" are looked up as whole keys, and "not"
  // negates a condition.
  EXPECT_EQ(
      t->render_to_string({{"NoAuth", false},
                           {"ReCaptcha", true},
                           {"Host", std::string("https://g.test")},
                           {"File.IsDir", true},
                           {"File.Size", std::int64_t{42}},
                           {"Version", std::string("1.5.5")}}),
      "<meta name=\"noauth\" content=\"false\"><meta name=\"staticgen\" content=\"\">"
      "<script src=\"https://g.test/recaptcha/api.js?render=explicit\"></script>Folder 42v1.5.5");
  // With NoAuth true, the nested Version block is skipped. With the File keys absent, the else
  // branch prints "File" and the size renders empty, which leaves the trailing space.
  EXPECT_EQ(
      t->render_to_string({{"NoAuth", true}, {"StaticGen", std::string("hugo")}}),
      "<meta name=\"noauth\" content=\"true\"><meta name=\"staticgen\" content=\"hugo\">File ");
}

TEST(Templates, RefusesMalformedTemplates) {
  for (const char* text :
       {"{{Name}}", "{{Name|raw}}", "{{Name|html", "{{if X}}open", "{{end}}", "{{else}}",
        "{{if X}}a{{else}}b{{else}}c{{end}}", "{{bad name|html}}", "{{if}}x{{end}}"}) {
    // The refused forms are: a placeholder without a filter, an unknown filter, an unclosed
    // action, an unclosed if, a stray end or else, a second else, a name with a space, and an if
    // with no condition. Single braces are literal text.
    EXPECT_FALSE(Template::parse(text)) << text;
  }
  EXPECT_TRUE(Template::parse("no actions at all, { single braces } fine"));
}

TEST(Render, TemplateFilesGetTheirTypeAndFailuresAre500) {
  struct Case {
    std::string name, type;
  };
  for (const Case& c :
       std::vector<Case>{{"sw.js", "application/javascript; charset=utf-8"},
                         {"index.html", "text/html; charset=utf-8"},
                         {"static/manifest.json", "application/json; charset=utf-8"},
                         {"static/style.css", "text; charset=utf-8"}}) {
    ResponseRecorder w;
    // The Content-Type comes from the file name. The "js" filter escapes '/', so "/b" renders as
    // "\/b" in every case.
    HandlerResult result =
        render_template_file(w, c.name, "base={{BaseURL|js}}", {{"BaseURL", std::string("/b")}});
    // A code of 0 means the answer was written and nothing is left for finish_handler_result to
    // send.
    EXPECT_EQ(result.code, 0) << c.name;
    EXPECT_EQ(w.sent_headers().get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(w.body(), "base=\\/b") << c.name;
  }
  ResponseRecorder broken;
  HandlerResult result = render_template_file(broken, "index.html", "{{if X}}", {});
  EXPECT_EQ(result.code, 500);
  EXPECT_TRUE(result.err);
  // A template that fails to parse returns 500 with its error and writes nothing. This leaves the
  // response free for the error page.
  EXPECT_FALSE(broken.written());
}

TEST(Render, JSONAnswer) {
  ResponseRecorder w;
  HandlerResult result = renderJSON(w, [](json::Writer& j) {
    j.begin_object();
    j.field("name", "<a&b>");
    j.field("n", 3);
    j.end_object();
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_FALSE(result.err);
  EXPECT_EQ(w.sent_headers().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(w.body(), "{\"name\":\"\\u003ca\\u0026b\\u003e\",\"n\":3}");
}

}  // namespace
}  // namespace vd::http
