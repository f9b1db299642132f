// Users kept as "User" records: identifiers from a counter, unique indexes on ID and Username.
#pragma once

#include "storage/records/store.hpp"
#include "veldrun/store.hpp"
#include "veldrun/user.hpp"

namespace vd::stores {

// How users are laid out in the record store.
const records::RecordType<User>& user_type();

class RecordUsersStore final : public UsersStore {
 public:
  explicit RecordUsersStore(std::shared_ptr<records::Store> db) : db_(std::move(db)) {}
  Error Delete(int64_t id) override;
  Result<User> Get(int64_t id, const FSBuilder& builder) override;
  Result<User> GetByUsername(std::string_view name, const FSBuilder& builder) override;
  Result<std::vector<User>> Gets(const FSBuilder& builder) override;
  Error Save(User& user) override;
  Error Update(User& user, std::span<const std::string> fields) override;

 private:
  std::shared_ptr<records::Store> db_;
};

}  // namespace vd::stores
