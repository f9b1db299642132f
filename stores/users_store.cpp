/*
 * Stores users as "User" records with identifiers from a counter and unique indexes on ID and
 * Username. A table from field names to User members lets one generic lambda serve both key_of and
 * copy_field. Lookups attach a file system built from the user's scope when a builder is given.
 * The record store's "not found" and "already exists" errors become ErrResourceMissing and
 * ErrResourceExists in the methods that check for them.
 */
#include "stores/users_store.hpp"

#include "stores/common.hpp"

namespace vd::stores {

using records::FieldKey;

namespace {

FieldKey text_key(const std::string& s) { return FieldKey{s, s.empty()}; }
FieldKey bool_key(bool b) { return FieldKey{b ? "true" : "false", !b}; }

// The stored record's members by name, for single-field updates and equality lookups.
template <class F>
bool with_field(std::string_view field, F&& f) {
  // Calls f with a pointer to the named member and returns true. The comma operator discards f's
  // result, so f may return void. Names not listed here, such as FileSystem, make key_of return
  // nullopt and copy_field return false.
  if (field == "ID") return f(&User::ID), true;
  if (field == "Admin") return f(&User::Admin), true;
  if (field == "AllowCommands") return f(&User::AllowCommands), true;
  if (field == "AllowEdit") return f(&User::AllowEdit), true;
  if (field == "AllowNew") return f(&User::AllowNew), true;
  if (field == "AllowPublish") return f(&User::AllowPublish), true;
  if (field == "LockPassword") return f(&User::LockPassword), true;
  if (field == "Commands") return f(&User::Commands), true;
  if (field == "CSS") return f(&User::CSS), true;
  if (field == "Locale") return f(&User::Locale), true;
  if (field == "Password") return f(&User::Password), true;
  if (field == "Rules") return f(&User::Rules), true;
  if (field == "Scope") return f(&User::Scope), true;
  if (field == "Username") return f(&User::Username), true;
  if (field == "ViewMode") return f(&User::ViewMode), true;
  return false;
}

// The zero values are 0, false, an empty string and an absent list. A present but empty list is
// not zero, so it is still indexed and can be matched.
template <class T>
FieldKey key_of_value(const T& value) {
  if constexpr (std::is_same_v<T, int64_t>) return FieldKey{records::encode_key(value), value == 0};
  else if constexpr (std::is_same_v<T, bool>) return bool_key(value);
  else if constexpr (std::is_same_v<T, std::string>) return text_key(value);
  else {
    // Lists compare by their JSON text, as the record stores them.
    std::string out;
    json::Writer w(out);
    // A list of strings goes through the writer's string-list form. Any other list is written as
    // null, or as an array holding each element's own JSON.
    if constexpr (std::is_same_v<T, std::optional<std::vector<std::string>>>) {
      w.string_list(value);
    } else {
      if (!value) {
        w.null();
      } else {
        w.begin_array();
        for (const auto& rule : *value) rule.write_json(w);
        w.end_array();
      }
    }
    return FieldKey{out, !value.has_value()};
  }
}

// The file system is built only when the lookup succeeded, and only then is "not found" mapped.
Result<User> with_fs(Result<User> user, const FSBuilder& builder) {
  if (user && builder) user->FileSystem = builder(user->Scope);
  return missing_as_resource_missing(std::move(user));
}

}  // namespace

const records::RecordType<User>& user_type() {
  static const records::RecordType<User> type{
      .name = "User",
      .id_field = "ID",
      .id_from_counter = true,
      .indexes = {{"ID", records::IndexKind::unique}, {"Username", records::IndexKind::unique}},
      .key_of = [](const User& u, std::string_view field) -> std::optional<FieldKey> {
        std::optional<FieldKey> key;
        // For an unknown field name the lambda is never called, so key stays nullopt.
        with_field(field, [&](auto member) { key = key_of_value(u.*member); });
        return key;
      },
      .set_id = [](User& u, int64_t id) { u.ID = id; },
      .copy_field = [](User& to, const User& from, std::string_view field) {
        return with_field(field, [&](auto member) { to.*member = from.*member; });
      },
  };
  return type;
}

// remove keys on the identifier only, so a user with just ID set is enough.
Error RecordUsersStore::Delete(int64_t id) {
  User user;
  user.ID = id;
  return missing_as_resource_missing(db_->remove(user_type(), user));
}

Result<User> RecordUsersStore::Get(int64_t id, const FSBuilder& builder) {
  return with_fs(db_->fetch_one(user_type(), "ID", records::encode_key(id)), builder);
}

Result<User> RecordUsersStore::GetByUsername(std::string_view name, const FSBuilder& builder) {
  return with_fs(db_->fetch_one(user_type(), "Username", name), builder);
}

Result<std::vector<User>> RecordUsersStore::Gets(const FSBuilder& builder) {
  auto users = db_->list_all(user_type());
  if (!users) return fail(missing_as_resource_missing(users.error()));
  if (builder) {
    for (auto& u : *users) u.FileSystem = builder(u.Scope);
  }
  return users;
}

// When user.ID is zero, save takes the next counter value and writes it into user, so the caller
// sees the new identifier.
Error RecordUsersStore::Save(User& user) {
  Error e = db_->save(user_type(), user);
  if (e.is(records::make_error_code(records::Errc::already_exists))) return Error(ErrResourceExists);
  return e;
}

// With no fields the whole record is saved. Otherwise each field is updated in its own
// transaction, in the order given, stopping at the first error. Fields updated before that error
// stay written.
Error RecordUsersStore::Update(User& user, std::span<const std::string> fields) {
  if (fields.empty()) return Save(user);
  for (const auto& field : fields) {
    if (Error e = db_->update_field(user_type(), user, field)) {
      if (e.is(records::make_error_code(records::Errc::already_exists))) return Error(ErrResourceExists);
      return e;
    }
  }
  return {};
}

}  // namespace vd::stores
