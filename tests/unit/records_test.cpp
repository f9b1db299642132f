/*
 * Exercises the record layer on a real database file. records::Store opens the file and sets up
 * its version and metadata buckets, and the config, share-link and user stores built on it write
 * JSON records together with index buckets. Each test reads the raw buckets back through the
 * fixture's pairs helper, so the on-disk layout is checked alongside the stores' answers. The
 * fixture gives each test a fresh directory and reopens the store when a test needs a restart.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/records/store.hpp"
#include "stores/config_store.hpp"
#include "stores/share_store.hpp"
#include "stores/users_store.hpp"
#include "fileutils/dir.hpp"
#include "veldrun/errors.hpp"

namespace {

namespace fs = std::filesystem;
using vd::ShareLink;
using vd::records::kIdentifierMap;
using vd::records::kIndexPrefix;
using vd::records::kMetadataBucket;

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name carries the process id and test name so that tests and concurrent runs
    // never share a file; remove_all first clears one left by a run that did not reach TearDown.
    dir_ = fs::temp_directory_path() /
           ("veldrun-records-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    open();
  }
  void TearDown() override {
    // The store is released before its directory is removed, so the database file is closed first.
    store_.reset();
    fs::remove_all(dir_);
  }
  void open() {
    // Releasing the old handle first closes the file before it is opened again.
    store_.reset();
    auto s = vd::records::Store::open((dir_ / "test.db").string());
    ASSERT_TRUE(s) << s.error().text();
    // Shared ownership, because each store under test holds a shared_ptr to the same Store.
    store_ = std::shared_ptr<vd::records::Store>(std::move(*s));
  }

  // Every plain pair of the bucket at `path` (top level first), nested buckets left out.
  std::map<std::string, std::string> pairs(std::vector<std::string> path) {
    std::map<std::string, std::string> out;
    vd::Error e = store_->db().view([&](vd::kv::Tx& tx) -> vd::Error {
      auto b = tx.bucket(path[0]);
      // A missing bucket anywhere on the path becomes an error, which the EXPECT below reports
      // with the last path element.
      if (!b || !*b) return vd::Error(std::make_error_code(std::errc::no_such_file_or_directory));
      for (size_t i = 1; i < path.size(); ++i) {
        b = b->bucket(path[i]);
        if (!b || !*b) return vd::Error(std::make_error_code(std::errc::no_such_file_or_directory));
      }
      auto c = b->cursor();
      for (auto item = c.first(); item; item = c.next()) {
        // Nested buckets are skipped, so sub-buckets such as the identifier map never count in the
        // sizes the tests check.
        if (!item.is_bucket) out.emplace(item.key, item.value);
      }
      return {};
    });
    EXPECT_FALSE(e) << "no bucket at " << path.back();
    return out;
  }

  static ShareLink link(std::string hash, std::string path, bool expires = false) {
    ShareLink l;
    l.Hash = std::move(hash);
    l.Path = std::move(path);
    l.Expires = expires;
    return l;
  }

  fs::path dir_;
  std::shared_ptr<vd::records::Store> store_;
};

TEST_F(RecordsTest, FreshFileHoldsTheVersionWithItsCodec) {
  auto version = pairs({std::string(vd::records::kVersionBucket)});
  ASSERT_EQ(version.count("version"), 1u);
  // The version is stored as a JSON string, so its size of 7 includes the two quote characters.
  EXPECT_EQ(version["version"], "\"2.0.0\"");
  EXPECT_EQ(version["version"].size(), 7u);
  auto meta = pairs({std::string(vd::records::kVersionBucket), std::string(kMetadataBucket)});
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"codec", "json"}}));
}

// A stored version survives reopening, an empty JSON string is replaced on open, and text that is
// not JSON makes open fail.
TEST_F(RecordsTest, StoredVersionIsKeptAndAnEmptyOneRewritten) {
  ASSERT_FALSE(store_->write_setting(vd::records::kVersionBucket, "version", "\"1.5.0\""));
  open();
  EXPECT_EQ(pairs({std::string(vd::records::kVersionBucket)})["version"], "\"1.5.0\"");
  ASSERT_FALSE(store_->write_setting(vd::records::kVersionBucket, "version", "\"\""));
  open();
  EXPECT_EQ(pairs({std::string(vd::records::kVersionBucket)})["version"], "\"2.0.0\"");
  ASSERT_FALSE(store_->write_setting(vd::records::kVersionBucket, "version", "{not json"));
  // The store is released first, so the final open works on a closed file.
  store_.reset();
  EXPECT_FALSE(vd::records::Store::open((dir_ / "test.db").string()));
}

// A missing setting is ErrResourceMissing, and the first save creates the config bucket with its
// own codec entry.
TEST_F(RecordsTest, ConfigSettingsRoundTripAndMissingOnesAreResourceMissing) {
  vd::stores::RecordConfigStore config(store_);
  auto missing = config.Get("css");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(vd::ErrResourceMissing));

  ASSERT_FALSE(config.Save("css", "\"body{}\""));
  auto css = config.Get("css");
  ASSERT_TRUE(css);
  EXPECT_EQ(*css, "\"body{}\"");
  EXPECT_EQ(pairs({"config", std::string(kMetadataBucket)})["codec"], "json");
}

TEST_F(RecordsTest, ForeignCodecReadsButRefusesWrites) {
  vd::stores::RecordConfigStore config(store_);
  ASSERT_FALSE(config.Save("css", "\"a\""));
  // Changes the codec entry by hand: reads still decode the stored value, but saves fail and leave
  // the old value in place.
  ASSERT_FALSE(store_->db().update([](vd::kv::Tx& tx) -> vd::Error {
    auto b = tx.bucket("config");
    auto meta = (*b).bucket(kMetadataBucket);
    return meta->put("codec", "gob");
  }));
  auto css = config.Get("css");
  ASSERT_TRUE(css);
  EXPECT_EQ(*css, "\"a\"");
  vd::Error e = config.Save("css", "\"b\"");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "the selected codec is incompatible with this bucket");
  EXPECT_EQ(*config.Get("css"), "\"a\"");
}

// Path-index keys are the path, "__" and the hash, each pointing at the hash, so one path's links
// sort by hash: h2 of 'a's comes before h1 of 'b's. The link at "/srv/a__x" shares the key prefix
// "/srv/a__", yet it must not be returned for "/srv/a".
TEST_F(RecordsTest, LinksOfOnePathComeInHashOrderAndDeleteRemovesExactlyOneEntry) {
  vd::stores::RecordShareStore shares(store_);
  std::string h1(64, 'b'), h2(64, 'a'), h3(64, 'c');
  ASSERT_FALSE(shares.Save(link(h1, "/srv/a")));
  ASSERT_FALSE(shares.Save(link(h2, "/srv/a", true)));
  ASSERT_FALSE(shares.Save(link(h3, "/srv/a__x")));

  auto found = shares.GetByPath("/srv/a");
  ASSERT_TRUE(found) << found.error().text();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].Hash, h2);
  EXPECT_EQ((*found)[1].Hash, h1);

  std::string path_index = std::string(kIndexPrefix) + "Path";
  auto entries = pairs({"ShareLink", path_index});
  // Three entries, one per link; the identifier map is a nested bucket, so pairs leaves it out.
  EXPECT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries["/srv/a__" + h1], h1);
  // The identifier map gives each hash its full index key, which tells the two paths apart.
  EXPECT_EQ(pairs({"ShareLink", path_index, std::string(kIdentifierMap)})[h3], "/srv/a__x__" + h3);
  // Hash-index keys repeat the hash on both sides of "__".
  EXPECT_EQ(pairs({"ShareLink", std::string(kIndexPrefix) + "Hash"})[h1 + "__" + h1], h1);

  // Deleting h1 must remove exactly its path entry, its identifier-map entry and its hash-index
  // entry.
  ASSERT_FALSE(shares.Delete(h1));
  entries = pairs({"ShareLink", path_index});
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries.count("/srv/a__" + h1), 0u);
  EXPECT_EQ(pairs({"ShareLink", path_index, std::string(kIdentifierMap)}).count(h1), 0u);
  EXPECT_EQ(pairs({"ShareLink", std::string(kIndexPrefix) + "Hash"}).size(), 2u);

  found = shares.GetByPath("/srv/a");
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].Hash, h2);
  // A path that only prefixes other links' paths has no links of its own, so the lookup gives
  // ErrResourceMissing.
  auto none = shares.GetByPath("/srv");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(vd::ErrResourceMissing));
}

TEST_F(RecordsTest, ShareLinkLookupsAndTheirErrors) {
  vd::stores::RecordShareStore shares(store_);
  // An empty store lists no links rather than failing.
  auto all = shares.Gets();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());

  std::string h1(64, '1'), h2(64, '2');
  ShareLink expiring = link(h1, "/srv/f", true);
  expiring.ExpireDate = vd::Time{1700000000, 500, 0};
  ASSERT_FALSE(shares.Save(expiring));
  // GetPermanent skips links that expire, so it finds a link only after h2 is saved.
  auto permanent = shares.GetPermanent("/srv/f");
  ASSERT_FALSE(permanent);
  EXPECT_TRUE(permanent.error().is(vd::ErrResourceMissing));
  ASSERT_FALSE(shares.Save(link(h2, "/srv/f")));
  permanent = shares.GetPermanent("/srv/f");
  ASSERT_TRUE(permanent);
  EXPECT_EQ(permanent->Hash, h2);

  auto got = shares.Get(h1);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Expires);
  EXPECT_EQ(got->ExpireDate, expiring.ExpireDate);
  // The raw record is JSON with lower-case field names; the 500 nanoseconds appear as the fraction
  // .0000005.
  EXPECT_EQ(pairs({"ShareLink"})[h1],
            "{\"hash\":\"" + h1 + "\",\"path\":\"/srv/f\",\"expires\":true,"
            "\"expireDate\":\"2023-11-14T22:13:20.0000005Z\"}");

  auto missing = shares.Get(std::string(64, '9'));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(vd::ErrResourceMissing));
  // Deleting an unknown hash fails with "not found", which, unlike Get, is not ErrResourceMissing.
  vd::Error del = shares.Delete(std::string(64, '9'));
  ASSERT_TRUE(del);
  EXPECT_EQ(del.text(), "not found");
  EXPECT_FALSE(del.is(vd::ErrResourceMissing));

  // An empty hash is refused, because the hash is the record's identifier field.
  vd::Error zero = shares.Save(link("", "/srv/x"));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero.text(), "id field must not be a zero value");
}

// Saving the same hash again under a new path replaces its path entry instead of adding a second
// one.
TEST_F(RecordsTest, ResavingALinkMovesItsPathEntry) {
  vd::stores::RecordShareStore shares(store_);
  std::string h(64, 'e');
  ASSERT_FALSE(shares.Save(link(h, "/old")));
  ASSERT_FALSE(shares.Save(link(h, "/new")));
  EXPECT_FALSE(shares.GetByPath("/old"));
  ASSERT_TRUE(shares.GetByPath("/new"));
  auto entries = pairs({"ShareLink", std::string(kIndexPrefix) + "Path"});
  EXPECT_EQ(entries, (std::map<std::string, std::string>{{"/new__" + h, h}}));
}

// Adds a user factory, a reader for the raw ID counter and a builder that gives each loaded user a
// Dir rooted at its scope.
class UsersStoreTest : public RecordsTest {
 protected:
  vd::User user(std::string name) {
    vd::User u;
    u.Username = std::move(name);
    u.Scope = "/srv/" + u.Username;
    u.Commands = std::vector<std::string>{"git"};
    u.Rules = std::vector<vd::Rule>{};
    u.ViewMode = "mosaic";
    return u;
  }
  std::string counter() {
    // The counter sits in the User bucket's metadata, next to the codec entry.
    return pairs({"User", std::string(kMetadataBucket)})["IDcounter"];
  }
  vd::FSBuilder builder = [](const std::string& scope) {
    return std::make_shared<vd::Dir>(scope);
  };
};

TEST_F(UsersStoreTest, FirstUserLayout) {
  vd::stores::RecordUsersStore users(store_);
  vd::User admin = user("admin");
  ASSERT_FALSE(users.Save(admin));
  // The first save writes the assigned ID 1 back into the user that was passed in.
  EXPECT_EQ(admin.ID, 1);

  // IDs are 8-byte keys, most significant byte first, so ID 1 ends in byte 1 and keys sort in
  // numeric order.
  std::string id1("\0\0\0\0\0\0\0\1", 8);
  auto records = pairs({"User"});
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records.count(id1), 1u);
  std::string json = records[id1];
  // The JSON starts with ID and admin, and the scope is stored under "filesystem".
  EXPECT_TRUE(json.starts_with("{\"ID\":1,\"admin\":false,")) << json;
  EXPECT_NE(json.find("\"filesystem\":\"/srv/admin\""), std::string::npos) << json;
  EXPECT_EQ(pairs({"User", std::string(kIndexPrefix) + "Username"}),
            (std::map<std::string, std::string>{{"admin", id1}}));
  EXPECT_EQ(pairs({"User", std::string(kIndexPrefix) + "ID"}),
            (std::map<std::string, std::string>{{id1, id1}}));
  EXPECT_EQ(pairs({"User", std::string(kMetadataBucket)}),
            (std::map<std::string, std::string>{{"IDcounter", id1}, {"codec", "json"}}));

  // Loading rebuilds FileSystem through builder from the stored scope.
  auto got = users.GetByUsername("admin", builder);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->ID, 1);
  ASSERT_TRUE(got->FileSystem);
  EXPECT_EQ(dynamic_cast<vd::Dir&>(*got->FileSystem).String(), "/srv/admin");
}

TEST_F(UsersStoreTest, IdentifiersAreNeverReused) {
  vd::stores::RecordUsersStore users(store_);
  for (auto name : {"a", "b", "c"}) {
    vd::User u = user(name);
    ASSERT_FALSE(users.Save(u));
  }
  // After ID 3 is deleted the counter still holds 3, so the next user gets 4.
  ASSERT_FALSE(users.Delete(3));
  vd::User d = user("d");
  ASSERT_FALSE(users.Save(d));
  EXPECT_EQ(d.ID, 4);
  auto all = users.Gets(builder);
  ASSERT_TRUE(all);
  std::vector<int64_t> ids;
  for (const auto& u : *all) ids.push_back(u.ID);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 4}));
  // Delete also drops the username's index entry.
  EXPECT_EQ(pairs({"User", std::string(kIndexPrefix) + "Username"}).count("c"), 0u);
}

TEST_F(UsersStoreTest, TakenUserNameChangesNothing) {
  vd::stores::RecordUsersStore users(store_);
  vd::User a = user("alice");
  ASSERT_FALSE(users.Save(a));
  std::string before = counter();
  vd::User twin = user("alice");
  // A second user with the same name fails with ErrResourceExists without taking an ID or writing
  // a record.
  vd::Error e = users.Save(twin);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.is(vd::ErrResourceExists));
  EXPECT_EQ(counter(), before);
  EXPECT_EQ(pairs({"User"}).size(), 1u);
}

TEST_F(UsersStoreTest, RenameMovesTheIndexEntryAndUpdateTouchesOneField) {
  vd::stores::RecordUsersStore users(store_);
  vd::User a = user("alice");
  a.Locale = "en";
  ASSERT_FALSE(users.Save(a));
  a.Username = "alicia";
  // Saving under a changed name moves the username index entry, so the old name then reads as
  // missing.
  ASSERT_FALSE(users.Save(a));
  auto old_name = users.GetByUsername("alice", builder);
  ASSERT_FALSE(old_name);
  EXPECT_TRUE(old_name.error().is(vd::ErrResourceMissing));
  ASSERT_TRUE(users.GetByUsername("alicia", builder));

  vd::User change = a;
  change.Password = "new-hash";
  change.Locale = "fr";
  std::vector<std::string> fields{"Password"};
  // Update writes only the listed fields: Password changes while Locale keeps "en".
  ASSERT_FALSE(users.Update(change, fields));
  auto stored = users.Get(a.ID, builder);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Password, "new-hash");
  EXPECT_EQ(stored->Locale, "en");

  fields = {"Username"};
  change.Username = "ally";
  // Updating Username also moves the index entry.
  ASSERT_FALSE(users.Update(change, fields));
  EXPECT_FALSE(users.GetByUsername("alicia", builder));
  ASSERT_TRUE(users.GetByUsername("ally", builder));

  fields = {"NoSuchField"};
  // An unknown field name fails with "not found".
  vd::Error e = users.Update(change, fields);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "not found");
}

TEST_F(UsersStoreTest, UnknownIdentifiersAreResourceMissing) {
  vd::stores::RecordUsersStore users(store_);
  auto got = users.Get(42, builder);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(vd::ErrResourceMissing));
  // A missing ID is ErrResourceMissing for both Get and Delete, and an empty store lists no users.
  EXPECT_TRUE(users.Delete(42).is(vd::ErrResourceMissing));
  auto all = users.Gets(builder);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  vd::User ghost = user("ghost");
  ghost.ID = 7;
  std::vector<std::string> fields{"Locale"};
  // Updating an ID that is not stored fails with "not found"; with ID 0 the error names the
  // missing ID field instead.
  EXPECT_EQ(users.Update(ghost, fields).text(), "not found");
  ghost.ID = 0;
  EXPECT_EQ(users.Update(ghost, fields).text(), "missing struct tag id or ID field");
}

}  // namespace
