// veldrun-kv: dump format, load, check, and the dump → load → dump round trip.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tests/unit/kv_test_util.hpp"
#include "tools/kv/kv_tool.hpp"

using namespace vd;
using namespace vd::kv;

namespace {

// The exit status and everything the tool wrote to its output and error streams.
struct Captured {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool in-process: output and error go to memory streams and input comes from a temporary
// file, so a test sees exactly what was written.
Captured run_tool(std::vector<std::string> args, const std::string& input = "") {
  char* out_buf = nullptr;
  size_t out_len = 0;
  char* err_buf = nullptr;
  size_t err_len = 0;
  std::FILE* out = open_memstream(&out_buf, &out_len);
  std::FILE* err = open_memstream(&err_buf, &err_len);
  std::FILE* in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  std::rewind(in);
  int status = vd::kvtool::run(args, in, out, err);
  std::fclose(in);
  // The memory streams are closed before their buffers are read, because open_memstream only
  // updates the buffer pointer and length on flush or close; the buffers then belong to the caller
  // and are freed below.
  std::fclose(out);
  std::fclose(err);
  Captured c{status, std::string(out_buf, out_len), std::string(err_buf, err_len)};
  std::free(out_buf);
  std::free(err_buf);
  return c;
}

class KvTool : public ::testing::Test {
 protected:
  kvtest::TempDir dir;
  // Initialised after dir because members initialise in declaration order, so the database file
  // sits inside the temporary directory.
  std::string path = dir.file("tool.db");
};

// Builds a small tree to fix the dump format: b lines give a bucket path and its sequence number,
// k lines give a key path and its value, names and values in lowercase hex joined by dots, and an
// empty value printed as "-".
TEST_F(KvTool, DumpFormat) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) -> Error {
      auto users = tx.create_bucket("User");
      EXPECT_FALSE(users->set_sequence(3));
      EXPECT_FALSE(users->put(std::string("\x00\x01", 2), "{}"));
      auto meta = users->create_bucket("__meta");
      EXPECT_FALSE(meta->put("codec", "json"));
      EXPECT_FALSE(users->put("a", ""));
      auto other = tx.create_bucket("config");
      EXPECT_FALSE(other->put("key", "\xff"));
      return {};
    }));
  }
  Captured c = run_tool({"dump", path});
  ASSERT_EQ(c.status, 0) << c.err;
  // Entries follow the byte order of keys, so the nested bucket's lines fall between key 0001 and
  // key 61, and its contents come right after its own b line.
  EXPECT_EQ(c.out,
            "b 55736572 3\n"
            "k 55736572.0001 7b7d\n"
            "b 55736572.5f5f6d657461 0\n"
            "k 55736572.5f5f6d657461.636f646563 6a736f6e\n"
            "k 55736572.61 -\n"
            "b 636f6e666967 0\n"
            "k 636f6e666967.6b6579 ff\n");

  Captured check = run_tool({"check", path});
  EXPECT_EQ(check.status, 0);
  EXPECT_EQ(check.out, "ok\n");
}

// Each failed load must exit 1, and a load into a new path must leave no file behind.
TEST_F(KvTool, LoadRefusesExistingFilesAndBadInput) {
  { auto db = kvtest::open_db(path); }
  Captured c = run_tool({"load", path}, "b 61 0\n");
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("refusing to overwrite"), std::string::npos);

  std::string fresh = dir.file("fresh.db");
  c = run_tool({"load", fresh}, "k 61 62\n");  // a pair at the top level
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.err.find("incompatible value"), std::string::npos) << c.err;
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // A key whose bucket path was never declared by a b line.
  c = run_tool({"load", fresh}, "b 61 0\nk 62.63 64\n");
  EXPECT_EQ(c.status, 1);
  EXPECT_FALSE(std::filesystem::exists(fresh));
  // An odd number of hex digits is rejected.
  c = run_tool({"load", fresh}, "b 6 0\n");
  EXPECT_EQ(c.status, 1);

  // dump must not create the file it was asked to read.
  c = run_tool({"dump", dir.file("missing.db")});
  EXPECT_EQ(c.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
  // Status 2 marks a usage error: an unknown command or a missing path argument.
  EXPECT_EQ(run_tool({"frobnicate", path}).status, 2);
  EXPECT_EQ(run_tool({"dump"}).status, 2);
}

TEST_F(KvTool, RoundTrip) {
  // The fixed seed makes the random tree the same on every run.
  std::mt19937 rng(99);
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([&](Tx& tx) -> Error {
      for (int t = 0; t < 4; ++t) {
        auto top = tx.create_bucket("top" + std::to_string(t));
        if (!top) return top.error();
        if (Error e = top->set_sequence(rng())) return e;
        for (int i = 0; i < 300; ++i) {
          // Keys are 1 to 40 random bytes, so they include zero bytes and bytes that are not valid
          // text.
          std::string key(1 + rng() % 40, '\0');
          for (char& ch : key) ch = static_cast<char>(rng());
          // About one value in seven is empty, and every 50th i allows up to 19999 bytes, so large
          // values are covered as well.
          std::string value(rng() % 7 == 0 ? 0 : rng() % (i % 50 == 0 ? 20000 : 200), '\0');
          for (char& ch : value) ch = static_cast<char>(rng());
          // About one key in ten becomes a nested bucket holding a pair and a further nested
          // bucket.
          if (rng() % 10 == 0) {
            auto nested = top->create_bucket_if_not_exists(key);
            if (!nested) continue;  // key already a pair
            if (Error e = nested->put("inner" + std::to_string(i), value)) return e;
            auto deeper = nested->create_bucket_if_not_exists("deeper");
            if (Error e = deeper->put("x", value)) return e;
          } else {
            Error e = top->put(key, value);
            // A put on a key that is already a bucket returns incompatible_value; that is expected
            // here and skipped.
            if (e && !e.is(Errc::incompatible_value)) return e;
          }
        }
      }
      return {};
    }));
  }
  Captured first = run_tool({"dump", path});
  ASSERT_EQ(first.status, 0) << first.err;
  std::string copy = dir.file("copy.db");
  Captured load = run_tool({"load", copy}, first.out);
  ASSERT_EQ(load.status, 0) << load.err;
  Captured second = run_tool({"dump", copy});
  ASSERT_EQ(second.status, 0);
  // Equal dumps show that load rebuilt every bucket, pair and sequence number.
  EXPECT_EQ(first.out, second.out);
  EXPECT_EQ(run_tool({"check", copy}).out, "ok\n");
}

TEST_F(KvTool, CheckReportsDamage) {
  uint64_t page = 0;
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) -> Error {
      auto b = tx.create_bucket("b");
      for (int i = 0; i < 500; ++i) {
        if (Error e = b->put("key" + std::to_string(i), std::string(100, 'v'))) return e;
      }
      return {};
    }));
    auto tx = db->begin(false);
    // The root page number is read in a read-only transaction after the writes commit, before the
    // database closes and the file is altered.
    page = tx->bucket("b")->root_page();
  }
  ASSERT_NE(page, 0u);
  // Turn the bucket's root (a branch) into an unknown page kind.
  uint16_t flags = 0x20;
  // The write changes the 2-byte kind field that the comment above names; check must then report
  // the unknown kind and must not print ok.
  kvtest::write_at(path, page * 4096 + 8, &flags, 2);
  Captured c = run_tool({"check", path});
  EXPECT_EQ(c.status, 1);
  EXPECT_NE(c.out.find("invalid type: unknown<20>"), std::string::npos) << c.out;
  EXPECT_EQ(c.out.find("ok\n"), std::string::npos);
}

#ifdef VELDRUN_KV_TOOL
// Built only when VELDRUN_KV_TOOL is defined as the path of the tool executable; it checks the
// real binary through a shell pipeline.
TEST_F(KvTool, ExecutableRoundTripThroughPipes) {
  {
    auto db = kvtest::open_db(path);
    ASSERT_TRUE(db);
    ASSERT_FALSE(db->update([](Tx& tx) -> Error {
      auto b = tx.create_bucket("pipe");
      return b->put("k", "v");
    }));
  }
  std::string copy = dir.file("piped.db");
  std::string cmd = std::string(VELDRUN_KV_TOOL) + " dump " + path + " | " + VELDRUN_KV_TOOL +
                    " load " + copy + " && " + VELDRUN_KV_TOOL + " dump " + copy;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the shell's status, so zero means the load and the final dump both succeeded.
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(out, "b 70697065 0\nk 70697065.6b 76\n");
}
#endif

}  // namespace
