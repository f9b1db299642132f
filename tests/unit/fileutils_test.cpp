/*
 * Exercises the file layer that confines paths to a root. SlashClean and clean_path normalise
 * paths, Dir resolves a path under its root and runs Stat, OpenFile, Mkdir, RemoveAll, Rename and
 * Copy there, and resolve_links follows symbolic links. The tests check that .. and links never
 * reach outside the root and that refusals on the root change nothing. They also check that errors
 * keep their errno kind and text, and that CopyFile and CopyDir stream content, keep mode bits,
 * merge into existing trees and collect per-entry failures. Each TempDir test works in its own
 * fresh directory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fileutils/copy.hpp"
#include "fileutils/dir.hpp"
#include "fileutils/fileutils.hpp"
#include "varutils/variables.hpp"

namespace vd {
namespace {

// A fresh temporary directory per test, removed afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldrun-fs-XXXXXX";
    // mkdtemp replaces the X characters in place, so tmpl holds the created directory's name
    // afterwards.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Make everything removable again, whatever a test did to the modes.
    std::string cmd = "chmod -R u+rwx '" + root_ + "' 2>/dev/null; rm -rf '" + root_ + "'";
    // The chmod result is discarded by the semicolon; only the exit status of rm decides this
    // check.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  // Creates missing parents, truncates any existing file and then sets the mode explicitly, so the
  // umask does not decide the final bits.
  void write(const std::string& relative, const std::string& content, mode_t mode = 0644) {
    std::string p = path(relative);
    ASSERT_FALSE(mkdir_all(parent_path(p), 0755));
    std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(chmod(p.c_str(), mode), 0);
  }

  std::string read(const std::string& relative) const {
    std::ifstream in(path(relative), std::ios::binary);
    // Reads the whole file as bytes; a missing file yields an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  bool exists(const std::string& relative) const {
    struct stat st;
    // lstat is used so that a dangling link, or a link leading out, still counts as existing.
    return lstat(path(relative).c_str(), &st) == 0;
  }

  mode_t mode_of(const std::string& relative) const {
    struct stat st;
    EXPECT_EQ(stat(path(relative).c_str(), &st), 0) << relative;
    // Follows links and keeps only the permission, set-id and sticky bits, dropping the file type.
    return st.st_mode & 07777;
  }

  std::string root_;
};

bool is_invalid_argument(const Error& e) {
  // Root refusals must be EINVAL with exactly this message, not merely any error.
  return e.is_errno(EINVAL) && e.text() == "invalid argument";
}

TEST(SlashCleanTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a/../../b", "/b"},
      {"/x/./y//", "/x/y"},
      {"..", "/"},
      {"/../..", "/"},
      {"a", "/a"},
      {"/a/b/", "/a/b"},
      {"//a//b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/./.", "/a"},
      {"/..a/b", "/..a/b"},
      {"/a/.../b", "/a/.../b"},
      {"./a", "/a"},
      {"/a/b/../../..", "/"},
      {"/ab/../a b", "/a b"},
  };
  // Every result is absolute with no trailing slash, .. never climbs above /, and names that
  // merely contain dots, such as ..a or ..., are kept.
  for (const Case& c : cases) EXPECT_EQ(SlashClean(c.in), c.out) << "input: " << c.in;
}

TEST(CleanPathTest, RelativePathsKeepLeadingDotDot) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},        {".", "."},        {"./", "."},         {"..", ".."},
      {"../a", "../a"}, {"a/../..", ".."}, {"a/b/../c", "a/c"}, {"./x//y/", "x/y"},
  };
  // Unlike SlashClean the result stays relative: an empty path becomes ., and a .. that nothing
  // cancels stays at the front.
  for (const Case& c : cases) EXPECT_EQ(clean_path(c.in), c.out) << "input: " << c.in;
}

TEST(DirTest, ResolvesUnderTheRoot) {
  struct Case {
    const char* root;
    const char* path;
    const char* real;
  } cases[] = {
      {"/srv/data", "/../../etc/passwd", "/srv/data/etc/passwd"},
      {"/srv/data", "", "/srv/data"},
      {"/srv/data", "/", "/srv/data"},
      {"/srv/data/", "/a/../b", "/srv/data/b"},
      {"/srv/data", "a/./b//c/", "/srv/data/a/b/c"},
      {"/srv/data", "/..%2f", "/srv/data/..%2f"},
      {"", "/../x", "x"},
      {"", "/", "."},
      {"rel/dir", "/../../x", "rel/dir/x"},
      {"/", "/../etc", "/etc"},
  };
  for (const Case& c : cases) {
    // resolve cleans the path as an absolute one before joining it to the root, so .. cannot climb
    // out. A trailing slash on the root is dropped and escaped text is not decoded; an empty root
    // gives a relative result, and a relative root stays relative.
    auto real = Dir(c.root).resolve(c.path);
    ASSERT_TRUE(real.has_value()) << c.path;
    EXPECT_EQ(*real, c.real) << "root " << c.root << ", path " << c.path;
  }
}

TEST(DirTest, StringIsTheRoot) {
  // String returns the root exactly as given, trailing slash included, and an empty string for a
  // default Dir.
  EXPECT_EQ(Dir("/srv/data/").String(), "/srv/data/");
  EXPECT_EQ(Dir().String(), "");
}

TEST_F(TempDir, NulByteIsFileDoesNotExistForEveryOperation) {
  write("a", "x");
  Dir dir(root_);
  // The explicit length keeps the embedded NUL, which a C path would cut off after /a; every
  // operation must reject it as not-exist instead.
  const std::string nul("/a\0b", 4);
  std::vector<Error> errors = {
      dir.Copy(nul, "/b"),   dir.Copy("/a", nul),
      dir.Mkdir(nul, 0755),  dir.OpenFile(nul, O_RDONLY, 0).error(),
      dir.RemoveAll(nul),    dir.Rename(nul, "/b"),
      dir.Rename("/a", nul), dir.Stat(nul).error(),
  };
  for (const Error& e : errors) {
    EXPECT_TRUE(e.is_not_exist()) << e.text();
    EXPECT_EQ(e.text(), "file does not exist");
  }
  // a keeps its content and b is never made, so no call acted on the part before the NUL.
  EXPECT_EQ(read("a"), "x");
  EXPECT_FALSE(exists("b"));
}

TEST_F(TempDir, DotDotStaysInsideTheRoot) {
  write("scope/etc/passwd", "inside");
  write("etc/passwd", "outside");
  Dir dir(path("scope"));
  // The leading .. parts stop at the scope root, so this opens the copy inside scope.
  auto f = dir.OpenFile("/../../etc/passwd", O_RDONLY, 0);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  char buf[16];
  auto n = f->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "inside");

  // In the same way, removing /../etc removes scope/etc and leaves the outer etc alone.
  ASSERT_FALSE(dir.RemoveAll("/../etc"));
  EXPECT_FALSE(exists("scope/etc"));
  EXPECT_EQ(read("etc/passwd"), "outside");

  // An empty path stands for the root, whose info carries the root folder's base name.
  auto info = dir.Stat("");
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->is_dir);
  EXPECT_EQ(info->name, "scope");
}

TEST_F(TempDir, RootRefusalsChangeNothing) {
  write("scope/a", "a");
  write("scope/x/y", "y");
  Dir dir(path("scope") + "/");
  // Every spelling that cleans to / is refused. Rename and Copy also refuse the root on either
  // side, and Copy refuses a source that equals its destination after cleaning.
  for (const char* p : {"/", "", "/x/..", "/..", "//"}) {
    EXPECT_TRUE(is_invalid_argument(dir.RemoveAll(p))) << p;
  }
  EXPECT_TRUE(is_invalid_argument(dir.Rename("/a", "/")));
  EXPECT_TRUE(is_invalid_argument(dir.Rename("/", "/b")));
  EXPECT_TRUE(is_invalid_argument(dir.Copy("/a", "/a")));
  EXPECT_TRUE(is_invalid_argument(dir.Copy("/a", "/x/../a")));
  EXPECT_TRUE(is_invalid_argument(dir.Copy("/", "/b")));
  EXPECT_TRUE(is_invalid_argument(dir.Copy("/a", "/")));
  EXPECT_EQ(read("scope/a"), "a");
  EXPECT_EQ(read("scope/x/y"), "y");
  EXPECT_FALSE(exists("scope/b"));
}

TEST_F(TempDir, OperationErrorsKeepTheirKind) {
  write("scope/file", "f");
  Dir dir(path("scope"));
  auto missing = dir.Stat("/nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_not_exist());
  // The message names the operation and the real path under the root, then the lower-case errno
  // text.
  EXPECT_EQ(missing.error().text(), "stat " + path("scope/nope") + ": no such file or directory");

  // O_EXCL on an existing file maps to the exists kind.
  auto exclusive = dir.OpenFile("/file", O_WRONLY | O_CREAT | O_EXCL, 0644);
  ASSERT_FALSE(exclusive.has_value());
  EXPECT_TRUE(exclusive.error().is_exist());

  // Making a folder below a regular file keeps the specific ENOTDIR code instead of a broader
  // kind.
  Error under_file = dir.Mkdir("/file/sub", 0755);
  EXPECT_TRUE(under_file.is_errno(ENOTDIR)) << under_file.text();
  EXPECT_TRUE(dir.Rename("/nope", "/other").is_not_exist());
  EXPECT_TRUE(dir.Copy("/nope", "/other").is_not_exist());
}

TEST_F(TempDir, MkdirCreatesParentsAndAcceptsExisting) {
  Dir dir(root_);
  // With umask 022 the requested 0775 becomes 0755 at every created level. The second call
  // succeeds on a folder that already exists, and the umask is restored before the modes are
  // checked.
  mode_t old = umask(022);
  EXPECT_FALSE(dir.Mkdir("/a/b/c", 0775));
  EXPECT_FALSE(dir.Mkdir("/a/b", 0700));
  umask(old);
  EXPECT_EQ(mode_of("a"), 0755u);
  EXPECT_EQ(mode_of("a/b/c"), 0755u);
}

TEST_F(TempDir, OpenFileHandleReadsWritesSeeksAndLists) {
  Dir dir(root_);
  {
    auto f = dir.OpenFile("/d/f.txt", O_RDWR | O_CREAT | O_TRUNC, 0640);
    ASSERT_FALSE(f.has_value());  // the parent does not exist
    EXPECT_TRUE(f.error().is_not_exist());
  }
  ASSERT_FALSE(dir.Mkdir("/d", 0755));
  auto f = dir.OpenFile("/d/f.txt", O_RDWR | O_CREAT | O_TRUNC, 0640);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  // The handle is opened close-on-exec, so that flag bit shows up in F_GETFD.
  EXPECT_GE(fcntl(f->fd(), F_GETFD), FD_CLOEXEC);
  ASSERT_FALSE(f->write("hello world"));
  // After 11 bytes are written, seeking to 6 and reading returns the last 5, world.
  auto pos = f->seek(6, SEEK_SET);
  ASSERT_TRUE(pos.has_value());
  EXPECT_EQ(*pos, 6);
  char buf[32];
  auto n = f->read(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "world");
  // stat on the open handle reports the base name, the 11 bytes written and a regular-file mode;
  // the time is only checked to be a plausible Unix time.
  auto info = f->stat();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->name, "f.txt");
  EXPECT_EQ(info->size, 11);
  EXPECT_FALSE(info->is_dir);
  EXPECT_TRUE(S_ISREG(info->mode));
  EXPECT_GT(info->mod_time.unix_seconds, 1'600'000'000);
  EXPECT_FALSE(f->close());
  EXPECT_FALSE(f->is_open());

  ASSERT_EQ(symlink("f.txt", path("d/link").c_str()), 0);
  ASSERT_EQ(mkdir(path("d/sub").c_str(), 0700), 0);
  auto d = dir.OpenFile("/d", O_RDONLY, 0);
  ASSERT_TRUE(d.has_value());
  // read_dir lists exactly the three created entries, with no . or .., and reports each entry's
  // own type without following links.
  auto entries = d->read_dir();
  ASSERT_TRUE(entries.has_value()) << entries.error().text();
  std::set<std::string> seen;
  for (const FileInfo& e : *entries) {
    seen.insert(e.name);
    if (e.name == "link") {
      EXPECT_TRUE(S_ISLNK(e.mode));  // the link itself, not its target
    } else if (e.name == "sub") {
      EXPECT_TRUE(e.is_dir);
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"f.txt", "link", "sub"}));
}

TEST_F(TempDir, RemoveAllRemovesTreesWithoutFollowingLinks) {
  write("outside/keep", "k");
  write("scope/t/a/b", "b");
  write("scope/t/c", "c");
  ASSERT_EQ(chmod(path("scope/t/a").c_str(), 0500), 0);  // removable by the owner's parent rights
  ASSERT_EQ(symlink(path("outside").c_str(), path("scope/t/link").c_str()), 0);
  ASSERT_EQ(mkfifo(path("scope/t/fifo").c_str(), 0644), 0);
  Dir dir(path("scope"));
  if (geteuid() == 0) {
    // As root the missing write bit on t/a does not stop anything, so the whole tree, fifo and
    // link included, is removed.
    EXPECT_FALSE(dir.RemoveAll("/t"));
    EXPECT_FALSE(exists("scope/t"));
  } else {
    // Without write rights on t/a its entry cannot go, but everything else does.
    EXPECT_TRUE(dir.RemoveAll("/t").is_permission());
    EXPECT_FALSE(exists("scope/t/c"));
  }
  // The link to outside is removed as a link; its target's content survives.
  EXPECT_EQ(read("outside/keep"), "k");
  // A path that does not exist is not an error for RemoveAll.
  EXPECT_FALSE(dir.RemoveAll("/does/not/exist"));
}

TEST_F(TempDir, ResolveLinksFollowsChainsAndKeepsTheMissingRest) {
  write("real/dir/f", "f");
  ASSERT_EQ(symlink("real/dir", path("rel").c_str()), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("abs").c_str()), 0);
  ASSERT_EQ(symlink("rel", path("chain").c_str()), 0);
  ASSERT_EQ(symlink("../real/dir/../dir/missing", path("real/up").c_str()), 0);
  ASSERT_EQ(symlink("loop", path("loop").c_str()), 0);
  // Expected paths are built from the real path of the root, as the temporary directory may itself
  // sit behind a link.
  char* real_root = realpath(root_.c_str(), nullptr);
  const std::string top = real_root;
  free(real_root);
  struct Case {
    std::string path;
    bool follow_last;
    std::string want;
  };
  const Case cases[] = {
      {"rel/f", true, "/real/dir/f"},
      {"abs/dir/f", true, "/real/dir/f"},
      {"chain", true, "/real/dir"},
      {"chain", false, "/chain"},             // the link itself
      {"chain/f", false, "/real/dir/f"},      // links on the way are still followed
      {"real/up", true, "/real/dir/missing"},  // ".." in a target, a dangling end
      {"rel/new/deeper", true, "/real/dir/new/deeper"},
  };
  for (const Case& c : cases) {
    // Missing trailing components are appended unchanged to the resolved prefix; with follow_last
    // false only the final component stays unresolved.
    auto got = resolve_links(path(c.path), c.follow_last);
    ASSERT_TRUE(got) << c.path;
    EXPECT_EQ(*got, top + c.want) << c.path;
  }
  // A link to itself ends with ELOOP, and an embedded NUL is reported as not-exist.
  EXPECT_EQ(resolve_links(path("loop"), true).error().code().value(), ELOOP);
  EXPECT_TRUE(resolve_links(std::string("a\0b", 3), true).error().is_not_exist());
}

TEST_F(TempDir, LinksLeadingOutOfTheRootAreRefused) {
  write("outside/secret", "secret");
  write("scope/docs/a", "a");
  ASSERT_EQ(symlink("../outside", path("scope/out").c_str()), 0);
  ASSERT_EQ(symlink(path("outside/secret").c_str(), path("scope/out-file").c_str()), 0);
  ASSERT_EQ(symlink("../outside/new", path("scope/dangling").c_str()), 0);
  ASSERT_EQ(symlink("docs", path("scope/in").c_str()), 0);
  ASSERT_EQ(symlink("../../outside/secret", path("scope/docs/deep").c_str()), 0);
  // The links lead out in different ways: a relative link to a folder, an absolute link to a file,
  // a dangling link whose target would be created outside, and a two-level link from a subfolder.
  Dir dir(path("scope"));

  // Every operation that would pass through such a link, as source or destination, fails with a
  // permission error, and nothing outside is created or changed.
  EXPECT_TRUE(dir.Stat("/out/secret").error().is_permission());
  EXPECT_TRUE(dir.Stat("/out-file").error().is_permission());
  EXPECT_TRUE(dir.OpenFile("/dangling", O_WRONLY | O_CREAT, 0644).error().is_permission());
  EXPECT_TRUE(dir.Mkdir("/out/made", 0755).is_permission());
  EXPECT_TRUE(dir.RemoveAll("/out/secret").is_permission());
  EXPECT_TRUE(dir.Rename("/out/secret", "/stolen").is_permission());
  EXPECT_TRUE(dir.Rename("/docs/a", "/out/a").is_permission());
  EXPECT_TRUE(dir.Copy("/out-file", "/stolen").is_permission());
  EXPECT_TRUE(dir.Copy("/docs/a", "/out/a").is_permission());
  EXPECT_FALSE(exists("outside/new"));
  EXPECT_FALSE(exists("outside/made"));
  EXPECT_FALSE(exists("outside/a"));
  EXPECT_EQ(read("outside/secret"), "secret");

  // Inside the root links work; a link itself can be renamed and removed.
  EXPECT_TRUE(dir.Stat("/in/a"));
  EXPECT_FALSE(dir.Copy("/in/a", "/copied"));
  EXPECT_EQ(read("scope/copied"), "a");
  // A folder copy copies the rest and leaves out the link that leads out.
  Error copied = dir.Copy("/docs", "/docs2");
  // The copy still reports the refused link as a permission error even though the rest arrived.
  EXPECT_TRUE(copied.is_permission());
  EXPECT_EQ(read("scope/docs2/a"), "a");
  EXPECT_FALSE(exists("scope/docs2/deep"));
  // Rename and RemoveAll act on the link named out itself, not on its target, so both succeed and
  // the secret survives.
  EXPECT_FALSE(dir.Rename("/out", "/renamed"));
  EXPECT_FALSE(dir.RemoveAll("/renamed"));
  EXPECT_EQ(read("outside/secret"), "secret");
}

TEST_F(TempDir, RenameReplacesAnExistingFile) {
  write("a", "new");
  write("b", "old");
  Dir dir(root_);
  // Rename replaces an existing destination file instead of failing.
  EXPECT_FALSE(dir.Rename("/a", "/b"));
  EXPECT_EQ(read("b"), "new");
  EXPECT_FALSE(exists("a"));
}

TEST_F(TempDir, CopyDirMergesAndOverwrites) {
  write("src/same.txt", "from source");
  write("src/only-src.txt", "s");
  write("src/sub/deep.txt", "deep");
  write("dst/same.txt", "old and longer content");
  write("dst/only-dst.txt", "d");
  write("dst/sub/other.txt", "o");
  Dir dir(root_);
  // Copying a folder onto an existing one merges them. Files present in both are overwritten, even
  // by shorter content, files only in the destination remain, and the source is unchanged.
  ASSERT_FALSE(dir.Copy("/src", "/dst"));
  EXPECT_EQ(read("dst/same.txt"), "from source");
  EXPECT_EQ(read("dst/only-src.txt"), "s");
  EXPECT_EQ(read("dst/sub/deep.txt"), "deep");
  EXPECT_EQ(read("dst/only-dst.txt"), "d");
  EXPECT_EQ(read("dst/sub/other.txt"), "o");
  EXPECT_EQ(read("src/same.txt"), "from source");
}

TEST_F(TempDir, CopyKeepsPermissionBits) {
  write("src/tree/run.sh", "#!/bin/sh\n", 0751);
  write("src/tree/secret", "s", 0600);
  write("dst/tree/secret", "old", 0644);  // an overwritten file takes the source's bits too
  ASSERT_EQ(chmod(path("src/tree").c_str(), 0750), 0);
  Dir dir(root_);
  // A single copied file, a fresh folder and the files inside it all take the source's mode bits.
  ASSERT_FALSE(dir.Copy("/src/tree/run.sh", "/copy.sh"));
  EXPECT_EQ(mode_of("copy.sh"), 0751u);
  ASSERT_FALSE(dir.Copy("/src/tree", "/fresh"));
  EXPECT_EQ(mode_of("fresh"), 0750u);
  EXPECT_EQ(mode_of("fresh/secret"), 0600u);
  ASSERT_FALSE(dir.Copy("/src/tree", "/dst/tree"));
  EXPECT_EQ(mode_of("dst/tree/secret"), 0600u);
  EXPECT_EQ(read("dst/tree/secret"), "s");
}

TEST_F(TempDir, CopyStreamsLargeFiles) {
  std::string big;
  // Numbers joined by commas until the size passes 3 × 128 KiB plus 17 bytes, so the length is not
  // a multiple of a round block size.
  for (int i = 0; big.size() < 3 * 128 * 1024 + 17; ++i) big += std::to_string(i) + ",";
  write("big", big);
  ASSERT_FALSE(CopyFile(path("big"), path("big.copy")));
  EXPECT_EQ(read("big.copy"), big);

  // Files of another file system, and files whose size reads as 0 but that have bytes, go through
  // the buffer.
  ASSERT_FALSE(CopyFile("/proc/version", path("version")));
  std::ifstream in("/proc/version");
  std::string version(std::istreambuf_iterator<char>(in), {});
  // An empty read would make the comparison below pass trivially.
  ASSERT_FALSE(version.empty());
  EXPECT_EQ(read("version"), version);
}

TEST_F(TempDir, CopyFileCreatesMissingParentsEnterable) {
  write("a.txt", "a");
  mode_t old = umask(022);
  // Missing parents are created with 0755 under umask 022, so they can be entered and listed.
  Error e = Dir(root_).Copy("/a.txt", "/new/deeper/a.txt");
  umask(old);
  ASSERT_FALSE(e) << e.text();
  EXPECT_EQ(read("new/deeper/a.txt"), "a");
  EXPECT_EQ(mode_of("new"), 0755u);
  EXPECT_EQ(mode_of("new/deeper"), 0755u);
}

TEST_F(TempDir, CopyIntoItselfIsRefusedUpFront) {
  write("a/f", "f");
  write("a/b/g", "g");
  ASSERT_EQ(symlink(path("a/b").c_str(), path("via").c_str()), 0);
  Dir dir(root_);
  // Each destination lies inside the source: directly, deeper below missing folders, as a new
  // child, or through a link into a subfolder. All are refused with EINVAL before anything is
  // created.
  for (const char* destination : {"/a/b", "/a/b/new/deeper", "/a/new", "/via/x"}) {
    EXPECT_TRUE(is_invalid_argument(dir.Copy("/a", destination))) << destination;
  }
  // CopyDir itself refuses a folder copied onto itself in the same way.
  EXPECT_TRUE(is_invalid_argument(CopyDir(path("a"), path("a"))));
  EXPECT_FALSE(exists("a/new"));
  EXPECT_FALSE(exists("a/b/new"));
  EXPECT_FALSE(exists("a/b/x"));
  // A sibling whose name merely starts the same is not inside.
  EXPECT_FALSE(dir.Copy("/a", "/ab"));
  EXPECT_EQ(read("ab/b/g"), "g");
}

TEST_F(TempDir, CopyFileOntoItselfThroughALinkKeepsTheSource) {
  write("a", "precious");
  ASSERT_EQ(symlink("a", path("link").c_str()), 0);
  // The destination link points back at the source, so copying would write into the very file
  // being read. The call must fail with EINVAL and the content must survive.
  Error e = Dir(root_).Copy("/a", "/link");
  EXPECT_TRUE(e.is_errno(EINVAL)) << e.text();
  EXPECT_EQ(read("a"), "precious");
}

// Entries that cannot be read even by an administrator: a dangling link, a named pipe (which
// must not hang the copy) and a socket. The rest of the tree is copied, each failure is one line.
TEST_F(TempDir, CopyDirCollectsFailuresAndCopiesTheRest) {
  write("src/a.txt", "a");
  write("src/sub/b.txt", "b");
  write("src/sub/c.txt", "c");
  ASSERT_EQ(symlink("nowhere", path("src/sub/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo(path("src/pipe").c_str(), 0644), 0);
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sock_path = path("src/sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  sock_path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(sock);

  // CopyDir goes on after per-entry failures and returns them together, one per line, each ending
  // in a newline.
  Error e = CopyDir(path("src"), path("dst"));
  ASSERT_TRUE(e);
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/sub/b.txt"), "b");
  EXPECT_EQ(read("dst/sub/c.txt"), "c");
  ASSERT_FALSE(e.text().empty());
  EXPECT_EQ(e.text().back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(e.text());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // One line each: the dangling link fails on open, the pipe is reported as not a regular file,
  // and the socket fails on open.
  ASSERT_EQ(lines.size(), 3u) << e.text();
  std::set<std::string> expected = {
      "open " + path("src/sub/dangling") + ": no such file or directory",
      "copy " + path("src/pipe") + ": not a regular file",
      "open " + path("src/sock") + ": no such device or address",
  };
  EXPECT_EQ(std::set<std::string>(lines.begin(), lines.end()), expected);
  EXPECT_FALSE(exists("dst/pipe"));
}

// Runs `fn` as the unprivileged user "nobody" when this process is root (where permission bits
// would not stop reading), in a child process; returns what fn returns.
template <class Fn>
std::string run_unprivileged(Fn fn) {
  // Without root the permission bits already apply, so fn runs in this process.
  if (geteuid() != 0) return fn();
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group is dropped first because after setuid the child could no longer change it; the
    // result goes back through the pipe.
    std::string out = (setgid(65534) == 0 && setuid(65534) == 0) ? fn() : "setuid failed";
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  // The parent closes its write end so the read loop sees end of file once the child exits.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(TempDir, CopyDirOverAnUnreadableFileReportsItAndCopiesTheRest) {
  // The temporary root is opened to everyone so the unprivileged child can create dst inside it.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  write("src/a.txt", "a");
  write("src/secret.txt", "s", 0000);
  write("src/z/b.txt", "b");
  std::string text = run_unprivileged([&] { return CopyDir(path("src"), path("dst")).text(); });
  // Only the mode-0000 file fails, so its line is the whole error text, and it is not created in
  // dst.
  EXPECT_EQ(text, "open " + path("src/secret.txt") + ": permission denied\n");
  EXPECT_EQ(read("dst/a.txt"), "a");
  EXPECT_EQ(read("dst/z/b.txt"), "b");
  EXPECT_FALSE(exists("dst/secret.txt"));
}

TEST(StringInSliceTest, Table) {
  // The list holds a duplicate and an empty entry. The first match's index is returned, comparison
  // is exact and case-sensitive, and no match gives false with -1.
  const std::vector<std::string> list = {"--watch", "false", "--watch", ""};
  struct Case {
    const char* text;
    bool found;
    int index;
  } cases[] = {{"--watch", true, 0},
               {"false", true, 1},
               {"", true, 3},
               {"--Watch", false, -1},
               {"fals", false, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(StringInSlice(c.text, list), std::make_pair(c.found, c.index)) << c.text;
  }
  // An empty list never matches.
  EXPECT_EQ(StringInSlice("--watch", {}), std::make_pair(false, -1));
}

}  // namespace
}  // namespace vd
