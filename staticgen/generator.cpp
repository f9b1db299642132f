/*
 * Runs an external static site generator (Hugo or Jekyll) as a child process and turns its exit
 * status and captured output into an Error. Generator keeps its Settings under a shared mutex.
 * Readers take a copy through settings(), and writers build a new copy and then swap it in whole.
 * Builds, previews, content hooks and publishing all go through runCommand. Previews go into one
 * temporary directory per generator, which is then served back to the client. Hugo and Jekyll
 * supply the default settings, the lookup of their executable and their preview flags.
 */
#include "staticgen/generator.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "fileutils/fileutils.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/static_files.hpp"
#include "http/status.hpp"
#include "util/logger.hpp"
#include "util/spawn.hpp"
#include "veldrun/errors.hpp"
#include "veldrun/veldrun.hpp"

extern char** environ;

namespace vd::staticgen {

namespace {

// The generator's output is only an error text; a runaway build log is cut, not buffered whole.
constexpr size_t kMaxOutput = 1 << 20;

// Every error from generator_error carries code 1 of this one static category, with the
// generator's own text as the message.
const TextCategory& generator_category() {
  static const TextCategory c("staticgen", {"generator failed"});
  return c;
}

Error generator_error(std::string text) { return Error(generator_category().code(1), std::move(text)); }

// Accepts only regular files that access() reports as executable, so directories and other file
// kinds are rejected.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string join_scope(const std::string& scope, std::string_view virtual_path) {
  return join_under(scope, virtual_path);
}

Error wrong_type(std::string_view field) {
  return Error(ErrWrongType, "wrong data type for " + std::string(field));
}

}  // namespace

// A name containing "/" is checked as given, relative to the working directory. Any other name is
// tried in each PATH entry in order, with an empty entry meaning ".". For example, PATH
// "/usr/bin::/bin" tries /usr/bin/hugo, then ./hugo, then /bin/hugo. An unset PATH tries only
// ./hugo.
Result<std::string> find_program(const std::string& name) {
  auto not_found = [&] {
    return fail(Error(std::make_error_code(std::errc::no_such_file_or_directory),
                      "exec: \"" + name + "\": executable file not found in $PATH"));
  };
  if (name.find('/') != std::string::npos) {
    if (is_executable_file(name)) return name;
    return not_found();
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (is_executable_file(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return not_found();
}

// Standard input is /dev/null, and standard output and error share one pipe. An empty dir keeps
// the server's working directory. It succeeds only on a normal exit with status 0. A nonzero exit
// or death by a signal gives an error whose text is the merged output, cut at kMaxOutput.
Error runCommand(const std::string& exe, const std::vector<std::string>& args,
                 const std::string& dir) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return os_error(errno, "pipe", "");
  SpawnActions actions;
  posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], 1);
  posix_spawn_file_actions_adddup2(actions.get(), fds[1], 2);
  // Nothing else of the server's reaches the generator, nor anything it leaves running.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), dir.c_str());
  SpawnAttr attr;

  // argv[0] is the executable itself, and the list ends in the null pointer that posix_spawnp
  // requires. The strings are only read, and they outlive the spawn.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // The parent closes its write end right after the spawn, so the read loop sees end of file once
  // the child and anything it left holding the pipe have closed it.
  int rc = posix_spawnp(&pid, exe.c_str(), actions.get(), attr.get(), argv.data(), environ);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // Nothing was written; the reason for the failed start says more in the log than an empty text.
    return generator_error(os_error(rc, "exec", exe).text());
  }

  std::string output;
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(fds[0], chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // After the cap is reached, reading continues and the bytes are dropped, so the generator
    // never stalls on a full pipe. For example, at 1048000 bytes a read of 8192 appends only 576.
    if (output.size() < kMaxOutput) {
      output.append(chunk, std::min<size_t>(static_cast<size_t>(n), kMaxOutput - output.size()));
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return generator_error(std::move(output));
}

// Returns true when there is no "--watch", or when "--watch" is followed directly by "false". So
// {"--watch","false"} builds, while {"--watch"} and {"--watch","true"} do not.
bool builds_with(const std::vector<std::string>& args) {
  auto watch = std::find(args.begin(), args.end(), "--watch");
  if (watch == args.end()) return true;
  auto next = watch + 1;
  return next != args.end() && *next == "false";
}

Generator::Generator(Settings settings, std::vector<std::string> labels)
    : settings_(std::move(settings)), labels_(std::move(labels)) {}

// Returns a snapshot, so callers never hold the lock while they use the settings.
Settings Generator::settings() const {
  std::shared_lock lock(mutex_);
  return settings_;
}

void Generator::set_exe(std::string exe) {
  std::unique_lock lock(mutex_);
  settings_.Exe = std::move(exe);
}

void Generator::set_args(std::vector<std::string> args) {
  std::unique_lock lock(mutex_);
  settings_.Args = std::move(args);
}

void Generator::write_settings_json(json::Writer& w) const {
  Settings s = settings();
  w.begin_object();
  w.field("Root", s.Root);
  w.field("Public", s.Public);
  w.field("Exe", s.Exe);
  w.field("Args", s.Args);
  w.field("CleanPublic", s.CleanPublic);
  w.end_object();
}

// Works on a copy. Null values and unknown keys are skipped. The first value of the wrong type
// returns before anything is stored, so a failed decode leaves the settings unchanged.
Error Generator::decode_settings(const nlohmann::json& value) {
  if (!value.is_object()) return Error(ErrWrongType);
  Settings s = settings();
  for (const auto& [key, v] : value.items()) {
    if (v.is_null()) continue;
    if (key == "Root" || key == "Public" || key == "Exe") {
      if (!v.is_string()) return wrong_type(key);
      std::string& field = key == "Root" ? s.Root : key == "Public" ? s.Public : s.Exe;
      field = v.get<std::string>();
    } else if (key == "Args") {
      if (!v.is_array()) return wrong_type(key);
      std::vector<std::string> args;
      for (const auto& a : v) {
        if (!a.is_string()) return wrong_type(key);
        args.push_back(a.get<std::string>());
      }
      s.Args = std::move(args);
    } else if (key == "CleanPublic") {
      if (!v.is_boolean()) return wrong_type(key);
      s.CleanPublic = v.get<bool>();
    }
  }
  std::unique_lock lock(mutex_);
  settings_ = std::move(s);
  return {};
}

// Uses labels_[0] to labels_[4], so every generator must be built with at least five labels, as
// both constructors here are.
std::vector<StaticGenField> Generator::fields() const {
  Settings s = settings();
  return {
      {"Root", labels_[0], s.Root},
      {"Public", labels_[1], s.Public},
      {"Exe", labels_[2], s.Exe},
      {"Args", labels_[3], s.Args},
      {"CleanPublic", labels_[4], s.CleanPublic},
  };
}

// Same all-or-nothing rule as decode_settings: a field whose variant holds the wrong type aborts
// without storing anything.
Error Generator::set_fields(const std::vector<StaticGenField>& fields) {
  Settings s = settings();
  for (const auto& f : fields) {
    if (f.name == "Root" || f.name == "Public" || f.name == "Exe") {
      const auto* text = std::get_if<std::string>(&f.value);
      if (!text) return wrong_type(f.name);
      (f.name == "Root" ? s.Root : f.name == "Public" ? s.Public : s.Exe) = *text;
    } else if (f.name == "Args") {
      const auto* list = std::get_if<std::vector<std::string>>(&f.value);
      if (!list) return wrong_type(f.name);
      s.Args = *list;
    } else if (f.name == "CleanPublic") {
      const auto* flag = std::get_if<bool>(&f.value);
      if (!flag) return wrong_type(f.name);
      s.CleanPublic = *flag;
    }
  }
  std::unique_lock lock(mutex_);
  settings_ = std::move(s);
  return {};
}

// The public directory is removed before the watch check, so it is cleaned even when no build
// follows. Both the removal result and a build failure are not returned; only the failure is
// written to the log.
void Generator::build(const Settings& s, bool honour_watch) const {
  if (s.CleanPublic) (void)remove_all(s.Public);
  if (honour_watch && !builds_with(s.Args)) return;
  if (Error e = runCommand(s.Exe, s.Args, s.Root)) log::line(e.text());
}

// mkdtemp replaces the XXXXXX suffix in place and creates the directory. The path is then reused
// by every later preview. A failure leaves preview_dir_ empty, so the next call tries again.
Result<std::string> Generator::preview_dir() {
  // Two first previews at once must agree on one directory.
  std::lock_guard lock(preview_mutex_);
  if (!preview_dir_.empty()) return preview_dir_;
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/veldrun-preview-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return fail(os_error(errno, "mkdtemp", pattern));
  preview_dir_ = pattern;
  return preview_dir_;
}

// Each request runs the generator again with the user's arguments plus the preview flags. The base
// URL is RootURL() + "/preview/". The request path is then served from the preview directory, with
// an empty path turned into "/".
http::HandlerResult Generator::Preview(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  auto dir = preview_dir();
  if (!dir) return {500, dir.error()};
  Settings s = settings();
  std::vector<std::string> args = s.Args;
  for (auto& a : preview_args(ctx.core.RootURL() + "/preview/", *dir)) args.push_back(std::move(a));
  if (Error e = runCommand(s.Exe, args, s.Root)) return {500, e};
  if (r.path.empty()) r.path = "/";
  http::DiskTree tree(*dir);
  http::serve_files(w, r, tree);
  return {0, {}};
}

// ---- Hugo -----------------------------------------------------------------------------------

Hugo::Hugo(const std::string& scope)
    : Generator(Settings{scope, clean_path(scope + "/public"), "", {}, true},
                {"Website Root", "Public Directory", "Hugo Executable", "Hugo Arguments",
                 "Clean Public"}) {}

// Checks yaml, json and toml in that order, and a later hit overrides an earlier one. So with
// config.yaml and config.toml both present the answer is "/config.toml". With none present it is
// "/settings".
std::string Hugo::SettingsPath() const {
  std::string root = settings().Root;
  std::string found = "/settings";
  for (const char* ext : {"yaml", "json", "toml"}) {
    struct stat st {};
    if (::stat((root + "/config." + ext).c_str(), &st) == 0) found = std::string("/config.") + ext;
  }
  return found;
}

// If hugo is not found, the error is returned and the executable setting stays as it was.
Error Hugo::Setup() {
  auto exe = find_program("hugo");
  if (!exe) return exe.error();
  set_exe(std::move(*exe));
  return {};
}

// Acts only on a POST to the resource router that carries an Archetype header; anything else
// returns code 0. The cleaned path loses its leading "/", and its last element must end in .md or
// .markdown. For example, "/posts/a.md" gives name "posts/a.md" and ext ".md". Without a "/",
// rfind gives npos and npos + 1 wraps to 0, so the whole name is the base.
http::HandlerResult Hugo::Hook(Context& ctx, http::ResponseWriter& w, http::Request& r) {
  std::string archetype(r.headers.get("Archetype"));
  if (r.method != "POST" || ctx.router != "resource" || archetype.empty()) return {0, {}};
  if (!ctx.user || !ctx.user->AllowNew) return {403, {}};

  std::string name = clean_path(r.path);
  if (name.starts_with('/')) name.erase(0, 1);
  std::string_view base = std::string_view(name).substr(name.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  if (ext != ".markdown" && ext != ".md") return {400, Error(ErrUnsupportedFile)};

  Settings s = settings();
  if (Error e = runCommand(s.Exe, {"new", name, "--kind", archetype}, s.Root)) return {500, e};
  w.header().set("Location", "/files/content/" + name);
  return {201, {}};
}

// The file is located under the user's scope, or under Root when there is no user. A failed
// undraft whose output contains "not a Draft" is let through. The rebuild honours --watch.
http::HandlerResult Hugo::Publish(Context& ctx, http::ResponseWriter&, http::Request& r) {
  Settings s = settings();
  std::string file = join_scope(ctx.user ? ctx.user->Scope : s.Root, r.path);
  if (file.ends_with(".md") || file.ends_with(".markdown")) {
    Error e = runCommand(s.Exe, {"undraft", file}, s.Root);
    // A page that is already published is no failure of publishing it.
    if (e && e.text().find("not a Draft") == std::string::npos) return {500, e};
  }
  build(s, true);
  return {0, {}};
}

// Drafts are included, and the site is written into the preview directory instead of the
// configured public one.
std::vector<std::string> Hugo::preview_args(const std::string& base_url,
                                            const std::string& dir) const {
  return {"--baseURL", base_url, "--buildDrafts", "--destination", dir};
}

// ---- Jekyll ---------------------------------------------------------------------------------

Jekyll::Jekyll(const std::string& scope)
    : Generator(Settings{scope, clean_path(scope + "/_site"), "", {"build"}, true},
                {"Website Root", "Public Directory", "Executable", "Arguments", "Clean Public"}) {}

// Puts "build" first when it is missing, so Args {"--verbose"} becomes {"build","--verbose"}. Args
// that already start with "build" are kept as they are.
Error Jekyll::Setup() {
  auto exe = find_program("jekyll");
  if (!exe) return exe.error();
  set_exe(std::move(*exe));
  std::vector<std::string> args = settings().Args;
  if (args.empty() || args.front() != "build") args.insert(args.begin(), "build");
  set_args(std::move(args));
  return {};
}

// Jekyll has no hook: it always answers code 0 with no error and writes nothing.
http::HandlerResult Jekyll::Hook(Context&, http::ResponseWriter&, http::Request&) { return {0, {}}; }

// The first "_drafts" in the cleaned path becomes "_posts", and the file is renamed there before
// the build. For example, "/_drafts/a.md" moves to "/_posts/a.md". Here the build ignores --watch.
http::HandlerResult Jekyll::Publish(Context& ctx, http::ResponseWriter&, http::Request& r) {
  Settings s = settings();
  std::string scope = ctx.user ? ctx.user->Scope : s.Root;
  // The draft marker is looked for in the path inside the scope, never in the scope's own path.
  std::string virtual_path = SlashClean(r.path);
  if (size_t at = virtual_path.find("_drafts"); at != std::string::npos) {
    std::string moved = virtual_path;
    moved.replace(at, 7, "_posts");
    std::string from = join_scope(scope, virtual_path);
    std::string to = join_scope(scope, moved);
    if (::rename(from.c_str(), to.c_str()) != 0) return {500, os_error(errno, "rename", from)};
  }
  build(s, false);
  return {0, {}};
}

// Same shape as Hugo's flags, in Jekyll's spelling: a lowercase --baseurl, with --drafts to
// include drafts.
std::vector<std::string> Jekyll::preview_args(const std::string& base_url,
                                              const std::string& dir) const {
  return {"--baseurl", base_url, "--drafts", "--destination", dir};
}

}  // namespace vd::staticgen
