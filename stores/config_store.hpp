// Settings kept in the "config" bucket of the record store.
#pragma once

#include "storage/records/store.hpp"
#include "veldrun/store.hpp"

namespace vd::stores {

class RecordConfigStore final : public ConfigStore {
 public:
  explicit RecordConfigStore(std::shared_ptr<records::Store> db) : db_(std::move(db)) {}
  Result<std::string> Get(std::string_view name) override;
  Error Save(std::string_view name, std::string_view json) override;

 private:
  std::shared_ptr<records::Store> db_;
};

}  // namespace vd::stores
