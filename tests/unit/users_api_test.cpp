/*
 * Unit tests for two users-API helpers: getUserID, which turns a request path into a signed 64-bit
 * id, and checkFS, which makes sure a scope directory exists. The id test runs a table of paths
 * through a fresh Request each and checks either the parsed value or a refusal. The checkFS tests
 * work inside a per-process temporary directory with the umask fixed at 022, and they check both
 * the directories created and the codes returned for bad scopes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/users.hpp"

namespace vd::http {
namespace {

namespace fs = std::filesystem;

TEST(GetUserID, ParsesOneSlashEachSideAndAnOptionalSign) {
  struct Case {
    const char* path;
    std::optional<int64_t> want;
  };
  // The table fixes the accepted shape: at most one slash before and after the digits, one
  // optional sign, and no spaces or letters. The 20-digit value overflows int64 and is refused,
  // while INT64_MAX itself parses.
  const Case cases[] = {
      {"/7", 7},
      {"/7/", 7},
      {"7", 7},
      {"/+7", 7},
      {"/-3", -3},
      {"/0", 0},
      {"/base", {}},
      {"/", {}},
      {"", {}},
      {"//7", {}},
      {"/7//", {}},
      {"/7a", {}},
      {"/ 7", {}},
      {"/+-7", {}},
      {"/--7", {}},
      {"/+", {}},
      {"/99999999999999999999", {}},
      {"/9223372036854775807", INT64_MAX},
  };
  for (const auto& c : cases) {
    Request r;
    r.path = c.path;
    auto id = getUserID(r);
    if (c.want) {
      // ASSERT rather than EXPECT, so the next line never dereferences id when it holds an error.
      ASSERT_TRUE(id) << c.path << ": " << id.error().text();
      EXPECT_EQ(*id, *c.want) << c.path;
    } else {
      EXPECT_FALSE(id) << c.path;
    }
  }
}

class CheckFSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid in the name keeps test processes that run in parallel apart, and remove_all first
    // clears anything left by an earlier run with the same pid.
    dir_ = fs::temp_directory_path() / ("veldrun-checkfs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The umask is process-wide, so the old mask is kept and put back in TearDown; the 0755
    // expected below depends on this mask.
    old_mask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(old_mask_);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  mode_t old_mask_ = 0;
};

TEST_F(CheckFSTest, CreatesMissingScopesThatCanBeEntered) {
  fs::path scope = dir_ / "a" / "b" / "c";
  // The trailing slash checks that a path ending in / still creates all three levels.
  HandlerResult res = checkFS((scope.string() + "/"));
  EXPECT_EQ(res.code, 0) << res.err.text();
  for (fs::path p : {dir_ / "a", dir_ / "a" / "b", scope}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u) << p;
  }
  // A scope that exists is fine as it is.
  EXPECT_EQ(checkFS(scope.string()).code, 0);
}

TEST_F(CheckFSTest, RefusesFilesAndPathsThroughFiles) {
  std::ofstream(dir_ / "file") << "x";
  HandlerResult res = checkFS((dir_ / "file").string());
  EXPECT_EQ(res.code, 400);
  EXPECT_EQ(res.err.text(), "Scope is not a dir");
  // A parent that is a regular file cannot be examined as a directory.
  EXPECT_EQ(checkFS((dir_ / "file" / "sub").string()).code, 500);
  // A refused check must not leave anything behind under the file.
  EXPECT_FALSE(fs::exists(dir_ / "file" / "sub"));
}

}  // namespace
}  // namespace vd::http
