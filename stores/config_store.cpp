/*
 * Settings are read and written as raw JSON text under their names in the record store's "config"
 * bucket, and a missing setting becomes ErrResourceMissing.
 */
#include "stores/config_store.hpp"

#include "stores/common.hpp"

namespace vd::stores {

namespace {
constexpr std::string_view kConfigBucket = "config";
}

Result<std::string> RecordConfigStore::Get(std::string_view name) {
  return missing_as_resource_missing(db_->read_setting(kConfigBucket, name));
}

Error RecordConfigStore::Save(std::string_view name, std::string_view json) {
  return db_->write_setting(kConfigBucket, name, json);
}

}  // namespace vd::stores
