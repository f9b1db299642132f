// The websocket endpoints. This is the only translation unit that compiles Beast's websocket
// stream: both endpoints share it, and keeping it to one file keeps builds quick.
#include "http/websockets.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "fileutils/fileutils.hpp"
#include "http/router_helpers.hpp"
#include "http/server_access.hpp"
#include "util/json_writer.hpp"
#include "util/spawn.hpp"
#include "veldrun/mime.hpp"

extern char** environ;

namespace vd::http {

namespace {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using WsStream = websocket::stream<tcp::socket&>;

constexpr std::size_t kBufferBytes = 1024;
constexpr auto kSendInterval = std::chrono::milliseconds(100);

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
}

void replace_all(std::string& s, std::string_view what) {
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.erase(at, what.size());
  }
}

bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The extension of the last path element, dot included ("" when it has none).
std::string_view extension_of(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool mime_begins_with(std::string_view path, std::string_view prefix) {
  const std::string_view ext = extension_of(path);
  if (ext.empty()) return false;
  return mime_type_by_extension(ext).starts_with(prefix);
}

std::vector<std::string> split_at_spaces(std::string_view text) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t space = text.find(' ');
    parts.emplace_back(text.substr(0, space));
    if (space == std::string_view::npos) return parts;
    text.remove_prefix(space + 1);
  }
}

// ---- the tree walk ---------------------------------------------------------------------------

// One directory's entries, read whole so that they can be visited in byte order. Names sit in one
// buffer; the buffers of each depth are reused from one directory to the next.
struct WalkLevel {
  struct Entry {
    std::uint32_t offset;
    std::uint32_t length;
    unsigned char type;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
};

class Walker {
 public:
  explicit Walker(const WalkVisitor& visit) : visit_(visit) {}

  bool run(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) return true;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (!visit_(path_, is_dir)) return false;
    if (!is_dir) return true;
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    return walk_dir(fd, 0);
  }

 private:
  // Takes ownership of `fd`. Returns false when the visitor stopped the walk.
  bool walk_dir(int fd, std::size_t depth) {
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      ::close(fd);
      return true;
    }
    if (levels_.size() <= depth) levels_.emplace_back();
    WalkLevel& level = levels_[depth];  // a deque: references survive deeper levels being added
    read_entries(dir, level);

    const std::size_t base = path_.size();
    bool go_on = true;
    for (const WalkLevel::Entry& entry : level.entries) {
      const std::string_view name = level.name(entry);
      unsigned char type = entry.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      path_.resize(base);
      if (base != 0) path_ += '/';
      path_ += name;
      const bool is_dir = type == DT_DIR;
      if (!visit_(path_, is_dir)) {
        go_on = false;
        break;
      }
      if (!is_dir) continue;
      const int child =
          ::openat(::dirfd(dir), name.data(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0 && !walk_dir(child, depth + 1)) {
        go_on = false;
        break;
      }
    }
    path_.resize(base);
    ::closedir(dir);
    return go_on;
  }

  static void read_entries(DIR* dir, WalkLevel& level) {
    level.names.clear();
    level.entries.clear();
    while (const dirent* e = ::readdir(dir)) {
      const char* n = e->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
      const std::size_t length = std::strlen(n);
      level.entries.push_back({static_cast<std::uint32_t>(level.names.size()),
                               static_cast<std::uint32_t>(length), e->d_type});
      level.names.append(n, length + 1);  // keeps the NUL for openat and fstatat
    }
    std::sort(level.entries.begin(), level.entries.end(),
              [&level](const WalkLevel::Entry& a, const WalkLevel::Entry& b) {
                return level.name(a) < level.name(b);
              });
  }

  const WalkVisitor& visit_;
  std::string path_;
  std::deque<WalkLevel> levels_;
};

// ---- websocket plumbing ----------------------------------------------------------------------

Error ws_error(const beast::error_code& ec, std::string_view what) {
  const bool os = ec.category() == boost::system::system_category() ||
                  ec.category() == boost::system::generic_category();
  return Error(os ? std::error_code(ec.value(), std::system_category())
                  : std::make_error_code(std::errc::io_error),
               std::string(what) + ": " + ec.message());
}

// Upgrades the request and runs `body` on the websocket. The connection is closed, without a close
// message, once the handler returns.
template <class Body>
HandlerResult with_websocket(ResponseWriter& w, Request& r, Body&& body) {
  if (!same_origin(r)) {
    w.header().set("Sec-Websocket-Version", "13");
    write_error(w, status_text(403), 403);
    return {0, {}};
  }
  auto conn = take_over(w);
  if (!conn) {
    return {500, Error(std::make_error_code(std::errc::operation_not_supported),
                       "websocket: the response does not support taking over the connection")};
  }
  // Messages are small and each is wanted at once: no waiting to fill packets.
  beast::error_code ec;
  conn->socket.set_option(tcp::no_delay(true), ec);
  WsStream ws(conn->socket);
  ws.write_buffer_bytes(kBufferBytes);
  // A conforming client sends nothing before it has our answer, so no frame bytes can be waiting
  // in the connection's buffer yet.
  ws.accept(conn->request, ec);
  if (ec) return {0, {}};  // the websocket layer has answered the handshake itself
  ws.text(true);
  return body(ws);
}

Error send_text(WsStream& ws, std::string_view text) {
  beast::error_code ec;
  ws.write(boost::asio::buffer(text.data(), text.size()), ec);
  if (ec) return ws_error(ec, "websocket write");
  return {};
}

Result<std::string> read_text(WsStream& ws) {
  beast::flat_buffer buffer;
  buffer.reserve(kBufferBytes);
  beast::error_code ec;
  ws.read(buffer, ec);
  if (ec) return fail(ws_error(ec, "websocket read"));
  return beast::buffers_to_string(buffer.data());
}

// ---- command output --------------------------------------------------------------------------

// The output of one running program, shared between the thread that collects it and the request
// that sends it.
struct CommandOutput {
  std::mutex mu;
  std::condition_variable finished;
  std::string buffer;
  bool done = false;
  // The client is gone: output is read and dropped so that the program never blocks on a full
  // pipe and nothing piles up in memory.
  bool abandoned = false;
};

// Copies the program's output into the buffer until every writer has closed the pipe, then reaps
// the program and sets the completion flag.
void collect_output(const std::shared_ptr<CommandOutput>& out, int fd, pid_t pid) {
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(out->mu);
    if (!out->abandoned) out->buffer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(out->mu);
  out->done = true;
  out->finished.notify_all();
}

// Length of the UTF-8 sequence starting at s[0] when it is valid and whole; 0 when it is invalid;
// -1 when the bytes end inside a sequence that may still be completed.
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (b < (i == 1 ? low : 0x80) || b > (i == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// Takes the text to send out of `pending`. A character split between two reads is held back
// until its last byte arrives (unless `final`), and bytes that cannot be UTF-8 become U+FFFD:
// clients drop a connection whose text message is not valid UTF-8.
std::string take_text(std::string& pending, bool final) {
  std::string text;
  text.reserve(pending.size());
  std::size_t i = 0;
  while (i < pending.size()) {
    const int n = utf8_sequence(std::string_view(pending).substr(i));
    if (n > 0) {
      text.append(pending, i, static_cast<std::size_t>(n));
      i += static_cast<std::size_t>(n);
    } else if (n < 0 && !final) {
      break;
    } else {
      text += "\xEF\xBF\xBD";
      ++i;
    }
  }
  pending.erase(0, i);
  return text;
}

// Where a program name leads: a name with a "/" is a path (taken from the server's working
// directory), any other is looked for in the directories of PATH.
std::optional<std::string> look_path(const std::string& name) {
  const auto executable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0 &&
           ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string::npos) {
    std::string path = name;
    if (path.front() != '/') {
      // The program starts in another directory, so a relative name must be fixed here.
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
      path = std::string(cwd) + "/" + path;
    }
    if (executable(path)) return path;
    return std::nullopt;
  }
  if (name.empty()) return std::nullopt;
  const char* env_path = std::getenv("PATH");
  std::string_view dirs = env_path ? env_path : "";
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // Relative entries would find programs in whatever directory the server runs in.
    if (dir.starts_with('/')) {
      std::string candidate = std::string(dir) + "/" + name;
      if (executable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

// Starts `program` in `dir` with the server's environment, standard input from /dev/null and both
// output streams into `out_fd`. No other descriptor of the server reaches the program: a program
// that outlives its request must not keep other clients' connections open.
Result<pid_t> spawn_program(const std::string& program, std::vector<std::string>& argv,
                            const std::string& dir, int out_fd) {
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_fd, 1);
  posix_spawn_file_actions_adddup2(actions.get(), out_fd, 2);
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());
  SpawnAttr attr;  // the default signals, as from a shell
  std::vector<char*> args = c_strings(argv);
  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) return fail(os_error(rc, "fork/exec " + program + " in", dir));
  return pid;
}

// The directory a request path names inside the scope. The path is cleaned as a rooted path
// before it meets the scope, so nothing in it can climb above the scope.
std::string scope_dir(const User& user, std::string_view virtual_dir) {
  const std::string scope = user.Scope.empty() ? std::string(".") : user.Scope;
  return clean_path(scope + "/" + std::string(virtual_dir));
}

// The searched directory's path inside the scope. Backslashes are turned into separators before
// the path is cleaned, so that none of them can form a ".." after the cleaning.
std::string virtual_dir_of(std::string_view request_path) {
  std::string path(request_path);
  std::replace(path.begin(), path.end(), '\\', '/');
  return SlashClean(path);
}

HandlerResult run_command(Context& ctx, Request& r, WsStream& ws) {
  auto message = read_text(ws);
  if (!message) return {500, message.error()};

  std::vector<std::string> argv = split_at_spaces(*message);
  const User& user = *ctx.user;
  const bool listed = user.Commands && std::find(user.Commands->begin(), user.Commands->end(),
                                                 argv[0]) != user.Commands->end();
  if (!user.AllowCommands || !listed) {
    if (Error err = send_text(ws, "Command not allowed.")) return {500, err};
    return {0, {}};
  }
  const std::optional<std::string> program = look_path(argv[0]);
  if (!program) {
    if (Error err = send_text(ws, "Command not implemented.")) return {500, err};
    return {501, {}};
  }

  const std::string dir = scope_dir(user, SlashClean(r.path));
  // A link may lead the working folder out of the scope; nothing runs there.
  if (Error e = confine_to(scope_dir(user, "/"), dir, true)) return {ErrorToHTTP(e, false), e};
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {500, os_error(errno, "pipe", "")};
  auto pid = spawn_program(*program, argv, dir, pipe_fds[1]);
  ::close(pipe_fds[1]);
  if (!pid) {
    ::close(pipe_fds[0]);
    return {500, pid.error()};
  }

  auto out = std::make_shared<CommandOutput>();
  try {
    std::thread([out, fd = pipe_fds[0], p = *pid] { collect_output(out, fd, p); }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: collect everything here; it then goes out as one final message.
    collect_output(out, pipe_fds[0], *pid);
  }

  std::string pending;
  std::unique_lock lock(out->mu);
  for (;;) {
    const bool final = out->done;
    pending += out->buffer;
    out->buffer.clear();
    lock.unlock();
    const std::string text = take_text(pending, final);
    if (!text.empty()) {
      if (Error err = send_text(ws, text)) {
        lock.lock();
        out->abandoned = true;
        out->buffer.clear();
        out->buffer.shrink_to_fit();
        return {500, err};
      }
    }
    if (final) return {0, {}};
    lock.lock();
    out->finished.wait_for(lock, kSendInterval, [&out] { return out->done; });
  }
}

HandlerResult run_search(Context& ctx, Request& r, WsStream& ws) {
  std::string query;
  while (query.empty()) {
    auto message = read_text(ws);
    if (!message) return {500, message.error()};
    query = std::move(*message);
  }
  const searchOptions options = parseSearch(query);
  const User& user = *ctx.user;
  const std::string virtual_dir = virtual_dir_of(r.path);
  const std::string real_dir = scope_dir(user, virtual_dir);
  // The walk follows no links, but the searched folder itself may be reached through one that
  // leads out of the scope: that gives no hits.
  if (Error e = confine_to(scope_dir(user, "/"), real_dir, true)) {
    return {ErrorToHTTP(e, false), e};
  }

  std::string relative;
  std::string matching;
  std::string virtual_path;
  std::string message;
  Error failed;
  walk_tree(real_dir, [&](std::string_view entry_path, bool is_dir) {
    std::string_view path = entry_path;
    if (path.find('\\') != std::string_view::npos) {
      relative.assign(path);
      std::replace(relative.begin(), relative.end(), '\\', '/');
      path = relative;
    }
    std::string_view match_form = path;
    if (options.CaseInsensitive) {
      matching.assign(path);
      lower_ascii(matching);
      match_form = matching;
    }
    if (!search_matches(options, match_form)) return true;
    virtual_path.assign(virtual_dir);
    virtual_path += '/';
    virtual_path += path;
    if (!user.Allowed(clean_path(virtual_path))) return true;

    message.clear();
    json::Writer json(message);
    json.begin_object();
    json.field("dir", is_dir);
    json.field("path", path);
    json.end_object();
    failed = send_text(ws, message);
    return !failed;
  });
  if (failed) return {500, failed};
  return {0, {}};
}

}  // namespace

// ---- query parsing ---------------------------------------------------------------------------

bool imageCondition(std::string_view path) {
  return mime_begins_with(path, "image");
}

bool audioCondition(std::string_view path) {
  return mime_begins_with(path, "audio");
}

bool videoCondition(std::string_view path) {
  return mime_begins_with(path, "video");
}

Condition extensionCondition(std::string_view word) {
  return
      [ext = "." + std::string(word)](std::string_view path) { return extension_of(path) == ext; };
}

searchOptions parseSearch(std::string_view query) {
  searchOptions options;
  options.CaseInsensitive = query.find("case:insensitive") != std::string_view::npos;
  std::string text(query);
  replace_all(text, "case:insensitive");
  replace_all(text, "case:sensitive");
  text = std::string(trim(text));

  // "type:" and a word of letters, digits and underscores; each match becomes a condition and
  // leaves the text.
  std::string rest;
  std::size_t from = 0;
  for (std::size_t at = text.find("type:"); at != std::string::npos;) {
    std::size_t end = at + 5;
    while (end < text.size() && is_word_char(text[end])) ++end;
    if (end == at + 5) {
      at = text.find("type:", at + 1);
      continue;
    }
    const std::string_view word = std::string_view(text).substr(at + 5, end - at - 5);
    if (word == "image") {
      options.Conditions.emplace_back(imageCondition);
    } else if (word == "audio" || word == "music") {
      options.Conditions.emplace_back(audioCondition);
    } else if (word == "video") {
      options.Conditions.emplace_back(videoCondition);
    } else {
      options.Conditions.push_back(extensionCondition(word));
    }
    rest.append(text, from, at - from);
    from = end;
    at = text.find("type:", end);
  }
  rest.append(text, from);

  if (options.CaseInsensitive) lower_ascii(rest);
  const std::string_view terms = trim(rest);
  if (terms.empty()) return options;
  if (terms.front() == '"' && terms.back() == '"') {
    options.Terms.emplace_back(terms.size() >= 2 ? terms.substr(1, terms.size() - 2) : "");
    return options;
  }
  options.Terms = split_at_spaces(terms);
  return options;
}

bool search_matches(const searchOptions& options, std::string_view path) {
  if (!options.Conditions.empty() &&
      std::none_of(options.Conditions.begin(), options.Conditions.end(),
                   [path](const Condition& c) { return c(path); })) {
    return false;
  }
  if (!options.Terms.empty() &&
      std::none_of(options.Terms.begin(), options.Terms.end(), [path](const std::string& term) {
        return path.find(term) != std::string_view::npos;
      })) {
    return false;
  }
  return true;
}

bool walk_tree(const std::string& real_dir, const WalkVisitor& visit) {
  return Walker(visit).run(real_dir);
}

HandlerResult search(Context& ctx, ResponseWriter& w, Request& r) {
  return with_websocket(w, r, [&](WsStream& ws) { return run_search(ctx, r, ws); });
}

HandlerResult command(Context& ctx, ResponseWriter& w, Request& r) {
  return with_websocket(w, r, [&](WsStream& ws) { return run_command(ctx, r, ws); });
}

}  // namespace vd::http
