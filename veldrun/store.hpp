// The stores the core object works through: users, share links and settings. The
// implementations over the record store live in stores/.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fileutils/fileutils.hpp"
#include "util/error.hpp"
#include "veldrun/share_link.hpp"

namespace vd {

struct User;

// Turns a scope path into the file system a user works in.
using FSBuilder = std::function<std::shared_ptr<FileSystem>(const std::string& scope)>;

// Settings, stored as JSON under their names. A missing setting is ErrResourceMissing.
class ConfigStore {
 public:
  virtual ~ConfigStore() = default;
  // The stored JSON text of the setting.
  virtual Result<std::string> Get(std::string_view name) = 0;
  virtual Error Save(std::string_view name, std::string_view json) = 0;
};

class ShareStore {
 public:
  virtual ~ShareStore() = default;
  virtual Error Delete(std::string_view hash) = 0;
  virtual Result<ShareLink> Get(std::string_view hash) = 0;
  virtual Result<std::vector<ShareLink>> GetByPath(std::string_view path) = 0;
  virtual Result<ShareLink> GetPermanent(std::string_view path) = 0;
  virtual Result<std::vector<ShareLink>> Gets() = 0;
  virtual Error Save(const ShareLink& link) = 0;
};

class UsersStore {
 public:
  virtual ~UsersStore() = default;
  virtual Error Delete(int64_t id) = 0;
  virtual Result<User> Get(int64_t id, const FSBuilder& builder) = 0;
  virtual Result<User> GetByUsername(std::string_view name, const FSBuilder& builder) = 0;
  virtual Result<std::vector<User>> Gets(const FSBuilder& builder) = 0;
  // A zero ID is replaced by the next identifier, written back into `user`.
  virtual Error Save(User& user) = 0;
  // With no field names the whole record is saved; otherwise each named field (as the record
  // names its members: "Password", "Locale", ...) is written on its own, stopping at the first
  // error.
  virtual Error Update(User& user, std::span<const std::string> fields) = 0;
};

struct Store {
  std::shared_ptr<UsersStore> Users;
  std::shared_ptr<ConfigStore> Config;
  std::shared_ptr<ShareStore> Share;
};

}  // namespace vd
