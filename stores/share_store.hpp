// Share links kept as "ShareLink" records, indexed by hash and by path.
#pragma once

#include "storage/records/store.hpp"
#include "veldrun/store.hpp"

namespace vd::stores {

// How share links are laid out in the record store.
const records::RecordType<ShareLink>& share_link_type();

class RecordShareStore final : public ShareStore {
 public:
  explicit RecordShareStore(std::shared_ptr<records::Store> db) : db_(std::move(db)) {}
  Error Delete(std::string_view hash) override;
  Result<ShareLink> Get(std::string_view hash) override;
  Result<std::vector<ShareLink>> GetByPath(std::string_view path) override;
  Result<ShareLink> GetPermanent(std::string_view path) override;
  Result<std::vector<ShareLink>> Gets() override;
  Error Save(const ShareLink& link) override;

 private:
  std::shared_ptr<records::Store> db_;
};

}  // namespace vd::stores
