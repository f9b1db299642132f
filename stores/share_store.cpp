/*
 * Describes how share links are stored as "ShareLink" records keyed by their hash, and implements
 * the share store by handing each call to the record store together with that description. Lookups
 * by hash use the Hash index and lookups by path use the Path list index. The permanent-link
 * lookup instead scans all records in key order. A "not found" result becomes ErrResourceMissing
 * everywhere except Delete.
 */
#include "stores/share_store.hpp"

#include "stores/common.hpp"

namespace vd::stores {

using records::FieldKey;

const records::RecordType<ShareLink>& share_link_type() {
  static const records::RecordType<ShareLink> type{
      .name = "ShareLink",
      .id_field = "Hash",
      .id_from_counter = false,
      .indexes = {{"Hash", records::IndexKind::list}, {"Path", records::IndexKind::list}},
      .key_of = [](const ShareLink& l, std::string_view field) -> std::optional<FieldKey> {
        // An empty string or a false Expires is a zero value, so the layout leaves such links out
        // of that index.
        if (field == "Hash") return FieldKey{l.Hash, l.Hash.empty()};
        if (field == "Path") return FieldKey{l.Path, l.Path.empty()};
        if (field == "Expires") return FieldKey{l.Expires ? "true" : "false", !l.Expires};
        return std::nullopt;
      },
      .set_id = nullptr,
      .copy_field = [](ShareLink& to, const ShareLink& from, std::string_view field) {
        if (field == "Hash") to.Hash = from.Hash;
        else if (field == "Path") to.Path = from.Path;
        else if (field == "Expires") to.Expires = from.Expires;
        else if (field == "ExpireDate") to.ExpireDate = from.ExpireDate;
        else return false;
        return true;
      },
  };
  return type;
}

// remove finds the record by its identifier field alone, so a link with only Hash set is enough.
Error RecordShareStore::Delete(std::string_view hash) {
  ShareLink link;
  link.Hash = std::string(hash);
  // Not found stays the record store's own error here: callers tell it apart on purpose.
  return db_->remove(share_link_type(), link);
}

Result<ShareLink> RecordShareStore::Get(std::string_view hash) {
  return missing_as_resource_missing(db_->fetch_one(share_link_type(), "Hash", hash));
}

Result<std::vector<ShareLink>> RecordShareStore::GetByPath(std::string_view path) {
  return missing_as_resource_missing(db_->find_all(share_link_type(), "Path", path));
}

// Scans in key order and returns the first link with this exact path whose Expires is false. When
// there is no such link, the "not found" becomes ErrResourceMissing.
Result<ShareLink> RecordShareStore::GetPermanent(std::string_view path) {
  return missing_as_resource_missing(db_->select_first<ShareLink>(
      share_link_type(), [&](const ShareLink& l) { return l.Path == path && !l.Expires; }));
}

Result<std::vector<ShareLink>> RecordShareStore::Gets() {
  return missing_as_resource_missing(db_->list_all(share_link_type()));
}

// save takes a mutable record, so a copy is passed. Share links get no counter identifier, so
// nothing is written back into the copy.
Error RecordShareStore::Save(const ShareLink& link) {
  ShareLink copy = link;
  return db_->save(share_link_type(), copy);
}

}  // namespace vd::stores
