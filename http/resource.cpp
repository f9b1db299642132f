#include "http/resource.hpp"

#include <fcntl.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "fileutils/fileutils.hpp"
#include "http/router_helpers.hpp"
#include "util/escape.hpp"
#include "util/json_writer.hpp"
#include "util/logger.hpp"
#include "veldrun/events.hpp"
#include "veldrun/file.hpp"
#include "veldrun/staticgen.hpp"

namespace vd::http {

namespace {

// Uploads move from the connection to the file in pieces of this size, whatever the body's size.
constexpr std::size_t kUploadChunk = 64 * 1024;
constexpr mode_t kNewEntryPerm = 0776;
constexpr std::string_view kSortCookieMaxAge = "31536000";  // a year

// Reads and discards whatever the handler left of the request body, on every way out, so that the
// connection stays usable for the next request.
class BodyDrain {
 public:
  explicit BodyDrain(Request& r) : r_(r) {}
  BodyDrain(const BodyDrain&) = delete;
  BodyDrain& operator=(const BodyDrain&) = delete;
  ~BodyDrain() {
    char scratch[16 * 1024];
    for (;;) {
      auto n = r_.read_body(scratch);
      if (!n || *n == 0) return;
    }
  }

 private:
  Request& r_;
};

// The user's scope joined with the cleaned virtual path: what event commands get as FILE for the
// events that name the file on the server.
std::string real_path_of(const User& user, std::string_view virtual_path) {
  return join_under(user.Scope, virtual_path);
}

HandlerResult event_failure(Error e) {
  return {500, std::move(e)};
}

Error run_event(const Context& ctx, std::string_view event, std::string_view path,
                std::string_view destination = {}) {
  return Runner(ctx.core, event, path, destination, *ctx.user);
}

std::string cookie_path_of(const Veldrun& core) {
  std::string root = core.RootURL();
  return root.empty() ? std::string("/") : root;
}

void set_sort_cookie(ResponseWriter& w, std::string_view name, std::string_view value,
                     std::string_view path) {
  // The server speaks plain HTTP only, so the "Secure" attribute never applies.
  std::string cookie;
  cookie.reserve(64);
  cookie.append(name).append("=").append(value);
  cookie.append("; Path=").append(path);
  cookie.append("; Max-Age=").append(kSortCookieMaxAge);
  w.header().add("Set-Cookie", cookie);
}

void append_hex(std::string& out, uint64_t value) {
  char buf[20];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, 16);
  (void)ec;
  out.append(buf, end);
}

// A quoted tag from the modification time in nanoseconds and the size, both in lower-case hex.
std::string etag_of(const FileInfo& info) {
  const int64_t nanos = info.mod_time.unix_seconds * 1'000'000'000 + info.mod_time.nanos;
  std::string tag = "\"";
  if (nanos < 0) {
    tag += '-';
    append_hex(tag, static_cast<uint64_t>(-nanos));
  } else {
    append_hex(tag, static_cast<uint64_t>(nanos));
  }
  if (info.size < 0) {
    tag += '-';
    append_hex(tag, static_cast<uint64_t>(-info.size));
  } else {
    append_hex(tag, static_cast<uint64_t>(info.size));
  }
  tag += '"';
  return tag;
}

Error copy_body(Request& r, FileHandle& file) {
  std::vector<char> chunk(kUploadChunk);
  for (;;) {
    auto n = r.read_body(chunk);
    if (!n) return n.error();
    if (*n == 0) return {};
    if (Error e = file.write(std::string_view(chunk.data(), *n))) return e;
  }
}

// A file's answer runs to ten megabytes with its text. Sized up front, it is built without
// regrowing, so it is never copied on the way and never held twice while it grows.
std::size_t json_size_hint(const File& f) {
  constexpr std::size_t kFixed = 320;  // keys, punctuation, numbers, the time
  return kFixed + f.Kind.size() + f.Name.size() + f.URL.size() + f.Extension.size() +
         f.Path.size() + f.VirtualPath.size() + f.Type.size() + f.Content.size() +
         f.Metadata.size() + f.Language.size();
}

HandlerResult render_file(ResponseWriter& w, const File& file) {
  // A listing goes out in pieces of about this size as its entries are written, so a folder of
  // any size is never held whole as text beside its records.
  constexpr std::size_t kPiece = 256 * 1024;
  std::string body;
  body.reserve(file.Listing ? kPiece + kPiece / 4 : json_size_hint(file));
  json::Writer writer(body);
  w.header().set("Content-Type", "application/json; charset=utf-8");
  Error failed;
  file.write_json(writer, [&] {
    if (body.size() < kPiece || failed) return;
    failed = w.write(body);
    body.clear();
  });
  if (failed) return {500, failed};
  if (Error err = w.write(body)) return {500, err};
  return {0, {}};
}

HandlerResult create_directory(Context& ctx, std::string_view path) {
  Error e = ctx.user->FileSystem->Mkdir(path, kNewEntryPerm);
  return {ErrorToHTTP(e, false), e};
}

// Two digits at `text[at]`, as a number; -1 when they are not digits.
int two_digits(std::string_view text, std::size_t at) {
  const char a = text[at], b = text[at + 1];
  if (a < '0' || a > '9' || b < '0' || b > '9') return -1;
  return (a - '0') * 10 + (b - '0');
}

Error schedule_error(std::string_view text, std::string_view why) {
  std::string message = "parsing time \"";
  message.append(text).append("\" as \"YYYY-MM-DDTHH:MM\": ").append(why);
  return Error(std::make_error_code(std::errc::invalid_argument), std::move(message));
}

// What a scheduled publication needs of the request that registered it; the request itself is
// gone by the time the job runs.
struct PublishRequest {
  std::string method;
  std::string path;
  std::string raw_path;
  std::string raw_query;
  Headers headers;
  std::string host;
  std::string remote_addr;

  explicit PublishRequest(const Request& r)
      : method(r.method),
        path(r.path),
        raw_path(r.raw_path),
        raw_query(r.raw_query),
        headers(r.headers),
        host(r.host),
        remote_addr(r.remote_addr) {}

  void fill(Request& r) const {
    r.method = method;
    r.path = path;
    r.raw_path = raw_path;
    r.raw_query = raw_query;
    r.headers = headers;
    r.host = host;
    r.remote_addr = remote_addr;
  }
};

// A response nobody reads: a scheduled publication has no client to answer.
class DiscardResponse : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void write_header(int status) override {
    if (status_ == 0) status_ = status;
  }
  Error write(std::string_view) override {
    if (status_ == 0) status_ = 200;
    return {};
  }
  Error flush() override { return {}; }
  bool written() const override { return status_ != 0; }
  int status() const override { return status_; }

 private:
  Headers headers_;
  int status_ = 0;
};

}  // namespace

Result<LocalDateTime> parse_schedule(std::string_view text) {
  if (text.size() != 16 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':') {
    return fail(schedule_error(text, "not of that form"));
  }
  for (std::size_t i : {0u, 1u, 2u, 3u}) {
    if (text[i] < '0' || text[i] > '9') return fail(schedule_error(text, "bad year"));
  }
  LocalDateTime at;
  at.year = (text[0] - '0') * 1000 + (text[1] - '0') * 100 + (text[2] - '0') * 10 + (text[3] - '0');
  at.month = two_digits(text, 5);
  at.day = two_digits(text, 8);
  at.hour = two_digits(text, 11);
  at.minute = two_digits(text, 14);
  at.second = 0;
  if (at.month < 1 || at.month > 12) return fail(schedule_error(text, "month out of range"));
  if (at.day < 1 || at.day > days_in_month(at.year, at.month)) {
    return fail(schedule_error(text, "day out of range"));
  }
  if (at.hour < 0 || at.hour > 23) return fail(schedule_error(text, "hour out of range"));
  if (at.minute < 0 || at.minute > 59) return fail(schedule_error(text, "minute out of range"));
  return at;
}

Result<SortOrder> handleSortOrder(ResponseWriter& w, const Request& r,
                                  std::string_view cookie_path) {
  SortOrder choice{r.query("sort"), r.query("order")};
  if (choice.sort.empty()) choice.sort = r.cookie("sort").value_or("name");
  if (choice.sort == "name" || choice.sort == "size") {
    set_sort_cookie(w, "sort", choice.sort, cookie_path);
  }
  if (choice.order.empty()) choice.order = r.cookie("order").value_or("asc");
  if (choice.order == "asc" || choice.order == "desc") {
    set_sort_cookie(w, "order", choice.order, cookie_path);
  }
  return choice;
}

HandlerResult resourceHandler(Context& ctx, ResponseWriter& w, Request& r) {
  r.path = sanitizeURL(r.path);
  const std::string& m = r.method;
  if (m == "GET") return resourceGetHandler(ctx, w, r);
  if (m == "POST") return resourcePostPutHandler(ctx, w, r);
  if (m == "PATCH") return resourcePatchHandler(ctx, w, r);
  if (m == "DELETE") return resourceDeleteHandler(ctx, w, r);
  if (m != "PUT") return {501, {}};

  // A save runs its "before" commands ahead of every check, the permission check included.
  const std::string real_path = real_path_of(*ctx.user, r.path);
  if (Error e = run_event(ctx, "before_save", real_path)) return event_failure(std::move(e));
  HandlerResult result = resourcePostPutHandler(ctx, w, r);
  if (result.code != 200) return result;
  if (Error e = run_event(ctx, "after_save", real_path)) return event_failure(std::move(e));
  return result;
}

HandlerResult resourceGetHandler(Context& ctx, ResponseWriter& w, Request& r) {
  auto info = GetInfo(r.path, ctx.core, *ctx.user);
  if (!info) return {ErrorToHTTP(info.error(), false), info.error()};
  ctx.file = std::make_shared<File>(std::move(*info));
  File& file = *ctx.file;

  if (file.IsDir) {
    if (!r.path.ends_with('/')) r.path += '/';
    return listingHandler(ctx, w, r);
  }

  if (Error e = file.GetFileType(true)) return {ErrorToHTTP(e, true), e};
  if (file.Type == "text" && ctx.user->AllowEdit) {
    file.Kind = "editor";
    if (Error e = file.GetEditor()) return {500, e};
  } else {
    file.Kind = "preview";
  }
  return render_file(w, file);
}

HandlerResult listingHandler(Context& ctx, ResponseWriter& w, Request& r) {
  File& file = *ctx.file;
  file.Kind = "listing";
  auto choice = handleSortOrder(w, r, cookie_path_of(ctx.core));
  if (!choice) return {500, choice.error()};
  // The entries are read in the chosen order rather than sorted afterwards.
  if (Error e = file.GetListing(*ctx.user, std::move(choice->sort), std::move(choice->order))) {
    return {ErrorToHTTP(e, true), e};
  }
  return render_file(w, file);
}

HandlerResult resourcePostPutHandler(Context& ctx, ResponseWriter& w, Request& r) {
  const bool is_post = r.method == "POST";
  const User& user = *ctx.user;
  if (is_post ? !user.AllowNew : !user.AllowEdit) return {403, {}};

  BodyDrain drain(r);
  if (r.path.ends_with('/')) {
    if (!is_post) return {405, {}};
    return create_directory(ctx, r.path);
  }

  if (is_post && r.headers.get("Action") != "override") {
    if (user.FileSystem->Stat(r.path)) {
      return {409, Error(std::make_error_code(std::errc::file_exists),
                         "There is already a file on that path")};
    }
  }

  if (Error e = run_event(ctx, "before_upload", r.path)) return event_failure(std::move(e));

  auto file = user.FileSystem->OpenFile(r.path, O_RDWR | O_CREAT | O_TRUNC, kNewEntryPerm);
  if (!file) return {ErrorToHTTP(file.error(), false), file.error()};
  if (Error e = copy_body(r, *file)) return {ErrorToHTTP(e, false), e};
  auto info = file->stat();
  if (!info) return {ErrorToHTTP(info.error(), false), info.error()};

  if (ctx.core.static_gen) {
    HandlerResult published = resourcePublishSchedule(ctx, w, r);
    if (published.code != 0) return published;
  }

  w.header().set("ETag", etag_of(*info));
  if (Error e = run_event(ctx, "after_upload", r.path)) return event_failure(std::move(e));
  return {200, {}};
}

HandlerResult resourcePublishSchedule(Context& ctx, ResponseWriter& w, Request& r) {
  const bool publish_now = r.headers.get("Publish") == "true";
  const std::string_view schedule = r.headers.get("Schedule");
  if (!publish_now && schedule.empty()) return {0, {}};
  if (!ctx.user->AllowPublish) return {403, {}};
  if (publish_now) return resourcePublish(ctx, w, r);

  auto at = parse_schedule(schedule);
  if (!at) return {500, at.error()};
  if (!ctx.core.cron) {
    return {500, Error(std::make_error_code(std::errc::operation_not_supported),
                       "no scheduler to publish with")};
  }

  // The job has only what it captured: the finished request and its response are gone. It runs
  // once at the chosen local time (at the next tick when that time has passed) and is then
  // dropped, so a publication never repeats.
  Veldrun& core = ctx.core;
  ctx.core.cron->add_once(*at, [&core, user = *ctx.user, request = PublishRequest(r)] {
    Context job_ctx{core, user, nullptr, "resource"};
    Request job_request;
    request.fill(job_request);
    DiscardResponse sink;
    HandlerResult result = resourcePublish(job_ctx, sink, job_request);
    if (result.err) log::line(result.err.text());
  });
  return {200, {}};
}

HandlerResult resourcePublish(Context& ctx, ResponseWriter& w, Request& r) {
  const std::string real_path = real_path_of(*ctx.user, r.path);
  if (Error e = run_event(ctx, "before_publish", real_path)) return event_failure(std::move(e));
  auto generator = ctx.core.static_gen;
  if (!generator) {
    return {500, Error(std::make_error_code(std::errc::operation_not_supported),
                       "no static generator attached")};
  }
  HandlerResult published = generator->Publish(ctx, w, r);
  if (published.err) return published;
  if (Error e = run_event(ctx, "after_publish", real_path)) return event_failure(std::move(e));
  return {published.code, {}};
}

HandlerResult resourcePatchHandler(Context& ctx, ResponseWriter& w, Request& r) {
  (void)w;
  const User& user = *ctx.user;
  if (!user.AllowEdit) return {403, {}};

  auto destination = unescape_query(r.headers.get("Destination"));
  if (!destination) return {500, destination.error()};
  const bool copy = r.headers.get("Action") == "copy";
  if (*destination == "/" || r.path == "/") return {403, {}};
  // The rules see the destination cleaned, as they saw the request path, so that ".." cannot
  // carry a move past a rule.
  if (!user.Allowed(sanitizeURL(*destination))) return {403, {}};

  const std::string_view before = copy ? "before_copy" : "before_rename";
  const std::string_view after = copy ? "after_copy" : "after_rename";
  if (Error e = run_event(ctx, before, r.path, *destination)) return event_failure(std::move(e));
  Error moved = copy ? user.FileSystem->Copy(r.path, *destination)
                     : user.FileSystem->Rename(r.path, *destination);
  // The "after" commands learn of the attempt whether or not it worked.
  if (Error e = run_event(ctx, after, r.path, *destination)) return event_failure(std::move(e));
  return {ErrorToHTTP(moved, true), moved};
}

HandlerResult resourceDeleteHandler(Context& ctx, ResponseWriter& w, Request& r) {
  (void)w;
  if (r.path == "/" || !ctx.user->AllowEdit) return {403, {}};
  if (Error e = run_event(ctx, "before_delete", r.path)) return event_failure(std::move(e));
  if (Error e = ctx.user->FileSystem->RemoveAll(r.path)) return {ErrorToHTTP(e, true), e};
  if (Error e = run_event(ctx, "after_delete", r.path)) return event_failure(std::move(e));
  return {200, {}};
}

}  // namespace vd::http
