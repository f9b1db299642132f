/*
 * Keeps JSON records in the key-value store, one bucket per type, with records keyed by id bytes.
 * Each type bucket also holds a metadata sub-bucket with the codec stamp and id counters, plus one
 * sub-bucket per indexed field. Reads run in view transactions and copy values out before the
 * transaction closes. Each write runs in a single update transaction covering both the index
 * changes and the record itself. A unique index maps a field value to an id; a list index stores
 * value, separator, id keys and keeps an identifier map from id back to that key. Lookups go by
 * id, through an index, or by a full scan with the caller's matcher.
 */
#include "storage/records/store.hpp"

#include <algorithm>

namespace vd::records {

namespace {

class RecordsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "records"; }
  // Codes outside the enum fall back to "records error".
  std::string message(int code) const override {
    switch (static_cast<Errc>(code)) {
      case Errc::not_found: return "not found";
      case Errc::already_exists: return "already exists";
      case Errc::incompatible_codec: return "the selected codec is incompatible with this bucket";
      case Errc::zero_id: return "id field must not be a zero value";
      case Errc::missing_id: return "missing struct tag id or ID field";
      case Errc::incompatible_value: return "incompatible value";
    }
    return "records error";
  }
};

Error not_found() { return records_error(Errc::not_found); }

std::string index_bucket_name(std::string_view field) {
  std::string name(kIndexPrefix);
  name += field;
  return name;
}

// A null result means the field is unindexed, and callers then fall back to a full scan.
const IndexSpec* find_index(const TypeInfo& type, std::string_view field) {
  for (const auto& index : type.indexes) {
    if (index.field == field) return &index;
  }
  return nullptr;
}

// The bucket, or a false Bucket when it is absent.
Result<kv::Bucket> open_bucket(kv::Tx& tx, std::string_view name) { return tx.bucket(name); }

// Has three outcomes: the read error, an empty optional for an absent key, or an owned copy of the
// value that callers can keep after the transaction callback returns.
Result<std::optional<std::string>> get_copy(const kv::Bucket& bucket, std::string_view key) {
  auto v = bucket.get(key);
  if (!v) return fail(v.error());
  if (!*v) return std::optional<std::string>();
  return std::optional<std::string>(std::string(**v));
}

// Creates the bucket if missing and checks or writes its codec stamp.
Result<kv::Bucket> writable_bucket(kv::Tx& tx, std::string_view name) {
  auto bucket = tx.create_bucket_if_not_exists(name);
  if (!bucket) return bucket;
  auto meta = bucket->bucket(kMetadataBucket);
  if (!meta) return fail(meta.error());
  // An existing metadata bucket must hold exactly kCodecName. A missing codec key counts as
  // incompatible.
  if (*meta) {
    auto codec = meta->get(kCodecKey);
    if (!codec) return fail(codec.error());
    if (!*codec || **codec != kCodecName) return fail(records_error(Errc::incompatible_codec));
    return bucket;
  }
  // A bucket without metadata is stamped on its first write.
  auto created = bucket->create_bucket(kMetadataBucket);
  if (!created) return fail(created.error());
  if (Error e = created->put(kCodecKey, kCodecName)) return fail(e);
  return bucket;
}

// The identifier of the entry of `value` in a list index: the first key that is exactly
// value "__" id, where id is the entry's own value. Longer values that merely begin with
// value "__" do not count.
void list_entries(const kv::Bucket& index, std::string_view value,
                  const std::function<bool(std::string_view id, std::string_view key)>& visit) {
  std::string prefix(value);
  prefix += kListSeparator;
  auto c = index.cursor();
  for (auto item = c.seek(prefix); item && item.key.starts_with(prefix); item = c.next()) {
    if (item.is_bucket) continue;
    // With value "a", the key "a__7" holding 7 matches. The key "a__b__7" holding 7 fails, because
    // "b__7" is not "7".
    if (item.key.size() == prefix.size() + item.value.size() &&
        item.key.substr(prefix.size()) == item.value) {
      if (!visit(item.value, item.key)) return;
    }
  }
}

// Removes the identifier's entry from one index (nothing when it has none).
Error remove_index_entry(const kv::Bucket& record_bucket, const IndexSpec& spec, std::string_view id) {
  auto index = record_bucket.bucket(index_bucket_name(spec.field));
  if (!index) return index.error();
  if (!*index) return {};
  // Unique indexes are keyed by field value, so the id's entry is found by scanning every entry.
  // An empty found means there is nothing to delete.
  if (spec.kind == IndexKind::unique) {
    std::string found;
    auto c = index->cursor();
    for (auto item = c.first(); item; item = c.next()) {
      if (!item.is_bucket && item.value == id) {
        found = std::string(item.key);
        break;
      }
    }
    if (Error e = c.error()) return e;
    return found.empty() ? Error() : index->del(found);
  }
  // List entries are located through the identifier map, and both the entry and the map record are
  // removed.
  auto ids = index->bucket(kIdentifierMap);
  if (!ids) return ids.error();
  if (!*ids) return {};
  auto old_key = get_copy(*ids, id);
  if (!old_key) return old_key.error();
  if (!*old_key) return {};
  if (Error e = index->del(**old_key)) return e;
  return ids->del(id);
}

// Brings one index up to date for the record `id` whose field now has `key`.
Error reindex(const kv::Bucket& record_bucket, const IndexSpec& spec, std::string_view id,
              const FieldKey& key) {
  // A zero field value means the record leaves this index.
  if (key.zero) return remove_index_entry(record_bucket, spec, id);
  auto index = record_bucket.create_bucket_if_not_exists(index_bucket_name(spec.field));
  if (!index) return index.error();
  if (spec.kind == IndexKind::unique) {
    auto holder = index->get(key.bytes);
    if (!holder) return holder.error();
    if (*holder) {
      // The entry already belongs to this id, so nothing is rewritten. Any other holder makes the
      // save fail with already_exists.
      if (**holder == id) return {};
      return records_error(Errc::already_exists);
    }
    // The id's previous entry under an older value is dropped before the new one is written.
    if (Error e = remove_index_entry(record_bucket, spec, id)) return e;
    return index->put(key.bytes, id);
  }
  std::string entry = key.bytes;
  entry += kListSeparator;
  entry += id;
  auto ids = index->create_bucket_if_not_exists(kIdentifierMap);
  if (!ids) return ids.error();
  auto current = ids->get(id);
  if (!current) return current.error();
  // The map already points at the same entry, so the index is current.
  if (*current && **current == entry) return {};
  if (Error e = remove_index_entry(record_bucket, spec, id)) return e;
  if (Error e = index->put(entry, id)) return e;
  return ids->put(id, entry);
}

// The identifiers an index holds for `value`, in key order.
Result<std::vector<std::string>> index_lookup(const kv::Bucket& record_bucket, const IndexSpec& spec,
                                              std::string_view value, bool first_only) {
  std::vector<std::string> ids;
  auto index = record_bucket.bucket(index_bucket_name(spec.field));
  if (!index) return fail(index.error());
  if (!*index) return ids;
  if (spec.kind == IndexKind::unique) {
    auto id = get_copy(*index, value);
    if (!id) return fail(id.error());
    if (*id) ids.push_back(std::move(**id));
    return ids;
  }
  // With first_only set, the visitor returns false after the first id, which stops the walk.
  list_entries(*index, value, [&](std::string_view id, std::string_view) {
    ids.emplace_back(id);
    return !first_only;
  });
  return ids;
}

}  // namespace

const std::error_category& records_category() {
  static const RecordsCategory category;
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), records_category()}; }

Error records_error(Errc e) { return Error(make_error_code(e)); }

// Big-endian bytes, so non-negative numbers compare bytewise in numeric order. For example, 1
// becomes seven zero bytes followed by 0x01.
std::string encode_key(int64_t n) {
  auto u = static_cast<uint64_t>(n);
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i) {
    out[static_cast<size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  return out;
}

// Folds the bytes in big-endian order, reversing encode_key for an 8-byte input.
int64_t decode_int_key(std::string_view bytes) {
  uint64_t u = 0;
  for (unsigned char c : bytes) u = (u << 8) | c;
  return static_cast<int64_t>(u);
}

Error parse_json(std::string_view text, nlohmann::json& out) {
  // With no callback and exceptions off, bad input yields a discarded value instead of throwing.
  out = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (out.is_discarded()) return Error(make_error_code(Errc::incompatible_value), "invalid JSON value");
  return {};
}

Result<std::unique_ptr<Store>> Store::open(const std::string& path, kv::Options options) {
  auto db = kv::DB::open(path, options);
  if (!db) return fail(db.error());
  auto store = std::make_unique<Store>(std::move(*db));

  // A missing or empty version is written; any other stored version is accepted as it is.
  std::optional<std::string> stored;
  Error e = store->db().view([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, kVersionBucket);
    if (!bucket) return bucket.error();
    if (!*bucket) return {};
    auto v = get_copy(*bucket, kVersionKey);
    if (!v) return v.error();
    stored = std::move(*v);
    return {};
  });
  if (e) return fail(e);
  bool write = !stored;
  if (stored) {
    nlohmann::json value;
    if (Error pe = parse_json(*stored, value)) return fail(pe);
    if (!value.is_string()) {
      return fail(Error(make_error_code(Errc::incompatible_value), "invalid version value"));
    }
    // A stored version that is a JSON string is rewritten only when that string is empty. Any
    // non-string value fails the open.
    write = value.get_ref<const std::string&>().empty();
  }
  if (write) {
    if (Error we = store->write_setting(kVersionBucket, kVersionKey, kVersionText)) return fail(we);
  }
  return store;
}

Result<std::string> Store::read_setting(std::string_view bucket_name, std::string_view key) {
  std::optional<std::string> value;
  Error e = db_->view([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, bucket_name);
    if (!bucket) return bucket.error();
    // A missing bucket and a missing key both yield not_found.
    if (!*bucket) return not_found();
    auto v = get_copy(*bucket, key);
    if (!v) return v.error();
    value = std::move(*v);
    return {};
  });
  if (e) return fail(e);
  if (!value) return fail(not_found());
  return std::move(*value);
}

Error Store::write_setting(std::string_view bucket_name, std::string_view key, std::string_view json) {
  return db_->update([&](kv::Tx& tx) -> Error {
    // writable_bucket creates the bucket and stamps its codec if needed.
    auto bucket = writable_bucket(tx, bucket_name);
    if (!bucket) return bucket.error();
    return bucket->put(key, json);
  });
}

Result<std::string> Store::fetch_json(const TypeInfo& type, std::string_view field,
                                      std::string_view value, const Matcher& matches) {
  std::optional<std::string> found;
  Error e = db_->view([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    if (!*bucket) return not_found();
    std::string id;
    // The id field is the record key itself. An indexed field takes the first id its index holds.
    // Any other field scans for the first record the matcher accepts.
    if (field == type.id_field) {
      id = std::string(value);
    } else if (const IndexSpec* spec = find_index(type, field)) {
      auto ids = index_lookup(*bucket, *spec, value, true);
      if (!ids) return ids.error();
      if (ids->empty()) return not_found();
      id = std::move(ids->front());
    } else {
      auto c = bucket->cursor();
      for (auto item = c.first(); item; item = c.next()) {
        if (!item.is_bucket && matches(item.value)) {
          found = std::string(item.value);
          return {};
        }
      }
      return c.error() ? c.error() : not_found();
    }
    auto v = get_copy(*bucket, id);
    if (!v) return v.error();
    if (!*v) return not_found();
    found = std::move(*v);
    return {};
  });
  if (e) return fail(e);
  // Every path that returns no error has set found.
  return std::move(*found);
}

Result<std::vector<std::string>> Store::find_json(const TypeInfo& type, std::string_view field,
                                                  std::string_view value, const Matcher& matches) {
  std::vector<std::string> out;
  Error e = db_->view([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    if (!*bucket) return not_found();
    std::vector<std::string> ids;
    if (field == type.id_field) {
      ids.emplace_back(value);
    } else if (const IndexSpec* spec = find_index(type, field)) {
      auto found = index_lookup(*bucket, *spec, value, false);
      if (!found) return found.error();
      ids = std::move(*found);
    } else {
      auto c = bucket->cursor();
      for (auto item = c.first(); item; item = c.next()) {
        // The scan path collects every matching record and skips the id lookup below.
        if (!item.is_bucket && matches(item.value)) out.emplace_back(item.value);
      }
      return c.error();
    }
    for (const auto& id : ids) {
      auto v = get_copy(*bucket, id);
      if (!v) return v.error();
      if (!*v) return not_found();  // an index entry without its record spoils the whole lookup
      out.push_back(std::move(**v));
    }
    return {};
  });
  if (e) return fail(e);
  // An empty result is reported as not_found, so callers never get an empty vector.
  if (out.empty()) return fail(not_found());
  return out;
}

Error Store::walk_json(const TypeInfo& type, const std::function<bool(std::string_view)>& visit) {
  return db_->view([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    // A missing type bucket is an empty walk, not an error.
    if (!*bucket) return {};
    auto c = bucket->cursor();
    for (auto item = c.first(); item; item = c.next()) {
      // A visitor returning false stops the walk without an error.
      if (!item.is_bucket && !visit(item.value)) return {};
    }
    return c.error();
  });
}

Error Store::save_record(const TypeInfo& type, RecordView& record) {
  auto id_key = record.key(type.id_field);
  if (!id_key) return records_error(Errc::missing_id);
  // A zero id is allowed only when the type draws its ids from a counter.
  if (id_key->zero && !type.id_from_counter) return records_error(Errc::zero_id);
  return db_->update([&](kv::Tx& tx) -> Error {
    auto bucket = writable_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    std::string id = id_key->bytes;
    if (id_key->zero) {
      auto meta = bucket->bucket(kMetadataBucket);
      if (!meta) return meta.error();
      std::string counter_name(type.id_field);
      counter_name += "counter";
      auto stored = meta->get(counter_name);
      if (!stored) return stored.error();
      // The counter lives in the metadata bucket under the id field name plus "counter". An absent
      // counter starts at 1; otherwise the stored value is decoded and incremented.
      int64_t next = *stored ? decode_int_key(**stored) + 1 : 1;
      id = encode_key(next);
      if (Error e = meta->put(counter_name, id)) return e;
      record.set_id(next);
    }
    // Indexes are updated before the record is written, so a unique conflict returns from the
    // callback before the record is stored.
    for (const auto& spec : type.indexes) {
      auto key = record.key(spec.field);
      if (!key) return records_error(Errc::missing_id);
      if (Error e = reindex(*bucket, spec, id, *key)) return e;
    }
    return bucket->put(id, record.json());
  });
}

Error Store::update_record(const TypeInfo& type, std::string_view id, std::string_view field,
                           const Rewriter& rewrite) {
  return db_->update([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    if (!*bucket) return not_found();
    auto stored = get_copy(*bucket, id);
    if (!stored) return stored.error();
    if (!*stored) return not_found();
    std::optional<FieldKey> key;
    // The rewriter gets the stored JSON and sets key only when the indexed field's value was
    // produced. Only that one field's index is updated.
    auto json = rewrite(**stored, key);
    if (!json) return json.error();
    if (const IndexSpec* spec = find_index(type, field); spec && key) {
      if (Error e = reindex(*bucket, *spec, id, *key)) return e;
    }
    return bucket->put(id, *json);
  });
}

Error Store::remove_record(const TypeInfo& type, std::string_view id) {
  return db_->update([&](kv::Tx& tx) -> Error {
    auto bucket = open_bucket(tx, type.name);
    if (!bucket) return bucket.error();
    if (!*bucket) return not_found();
    auto stored = bucket->get(id);
    if (!stored) return stored.error();
    // Index entries are removed before the record, while the id is still known to exist.
    if (id.empty() || !*stored) return not_found();
    for (const auto& spec : type.indexes) {
      if (Error e = remove_index_entry(*bucket, spec, id)) return e;
    }
    return bucket->del(id);
  });
}

}  // namespace vd::records
