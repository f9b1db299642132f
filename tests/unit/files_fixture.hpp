// A temporary scope for the file-model tests: a fresh directory per test, a user confined to it,
// and small helpers to lay out files.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "fileutils/dir.hpp"
#include "fileutils/fileutils.hpp"
#include "util/json_writer.hpp"
#include "veldrun/file.hpp"
#include "veldrun/user.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::testing {

class ScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/veldrun-files-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    user_.Username = "alice";
    user_.Scope = root_;
    user_.FileSystem = std::make_shared<Dir>(root_);
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + root_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  std::string path(const std::string& relative) const { return root_ + "/" + relative; }

  void write(const std::string& relative, const std::string& content) {
    ASSERT_FALSE(mkdir_all(parent_path(path(relative)), 0755));
    std::ofstream(path(relative), std::ios::binary | std::ios::trunc) << content;
  }
  // A file of `size` bytes without writing them (a hole reads as zeros).
  void write_sized(const std::string& relative, off_t size) {
    write(relative, "");
    ASSERT_EQ(truncate(path(relative).c_str(), size), 0);
  }
  void make_dir(const std::string& relative, mode_t mode = 0755) {
    ASSERT_FALSE(mkdir_all(path(relative), 0755));
    ASSERT_EQ(chmod(path(relative).c_str(), mode), 0);
  }
  void link(const std::string& target, const std::string& relative) {
    ASSERT_EQ(symlink(target.c_str(), path(relative).c_str()), 0);
  }

  // GetInfo, then GetListing for a folder.
  File describe(const std::string& virtual_path) {
    auto file = GetInfo(virtual_path, core_, user_);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error().text());
    if (!file) return {};
    if (file->IsDir) {
      Error err = file->GetListing(user_);
      EXPECT_FALSE(err) << err.text();
    }
    return std::move(*file);
  }

  static nlohmann::ordered_json to_json(const File& file) {
    std::string out;
    json::Writer w(out);
    file.write_json(w);
    return nlohmann::ordered_json::parse(out);
  }

  std::string root_;
  Veldrun core_;
  User user_;
};

}  // namespace vd::testing
