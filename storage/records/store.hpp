// The record store: records kept as JSON values in the database file, under encoded identifiers,
// with secondary indexes in nested buckets, identifiers handed out from counters, and a codec
// stamp in every bucket written to.
//
// A record type is described once by a RecordType<R> (its bucket name, identifier, indexes and a
// few accessors); the layout logic is shared by all types. R must provide
// `void write_json(json::Writer&) const` and a free `Error decode(const nlohmann::json&, R&)` that
// skips unknown keys and leaves missing fields untouched.
//
// Every operation is one transaction of the database: reads in a read-only transaction, writes in
// a read-write one that commits whole or not at all.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "storage/kv/db.hpp"
#include "util/error.hpp"
#include "util/json_writer.hpp"

namespace vd::records {

// ---- errors -------------------------------------------------------------------------------------

enum class Errc {
  not_found = 1,       // "not found"
  already_exists,      // "already exists"
  incompatible_codec,  // "the selected codec is incompatible with this bucket"
  zero_id,             // "id field must not be a zero value"
  missing_id,          // "missing struct tag id or ID field"
  incompatible_value,  // "incompatible value"
};
const std::error_category& records_category();
std::error_code make_error_code(Errc e);
Error records_error(Errc e);

// ---- the fixed names of the layout ----------------------------------------------------------

// Reserved names. None can be a record type, a setting name, an 8-byte identifier or a 64-character
// hash, so they never collide with what records and settings store beside them.
inline constexpr std::string_view kVersionBucket = "__veldrun_version";
inline constexpr std::string_view kMetadataBucket = "__veldrun_metadata";
inline constexpr std::string_view kIndexPrefix = "__veldrun_index_";
inline constexpr std::string_view kIdentifierMap = "__veldrun_ids";
inline constexpr std::string_view kVersionKey = "version";
inline constexpr std::string_view kVersionText = "\"2.0.0\"";
inline constexpr std::string_view kCodecKey = "codec";
inline constexpr std::string_view kCodecName = "json";
inline constexpr std::string_view kListSeparator = "__";

// ---- key encoding ---------------------------------------------------------------------------

inline std::string encode_key(std::string_view text) { return std::string(text); }
// Integers: two's complement, big-endian, 8 bytes.
std::string encode_key(int64_t n);
int64_t decode_int_key(std::string_view bytes);

// ---- record descriptions --------------------------------------------------------------------

enum class IndexKind { unique, list };

struct IndexSpec {
  std::string_view field;
  IndexKind kind;
};

// A field's value as the layout stores it: its encoded key bytes, and whether it is the zero value
// of its type (zero values are not indexed).
struct FieldKey {
  std::string bytes;
  bool zero = false;
};

template <class R>
struct RecordType {
  std::string_view name;      // the record bucket
  std::string_view id_field;  // the field holding the identifier
  // Identifiers handed out from the counter named id_field + "counter" when saved as zero.
  bool id_from_counter = false;
  std::vector<IndexSpec> indexes;
  // The encoded value of a field; nullopt when the record type has no such field.
  std::function<std::optional<FieldKey>(const R&, std::string_view field)> key_of;
  // Sets the identifier handed out from the counter (only for id_from_counter types).
  std::function<void(R&, int64_t)> set_id;
  // Copies one field from `from` into `to`; false when the record type has no such field.
  std::function<bool(R& to, const R& from, std::string_view field)> copy_field;
};

// ---- the type-erased core -------------------------------------------------------------------

// What the layout code needs of one record type, without its C++ type.
struct TypeInfo {
  std::string_view name;
  std::string_view id_field;
  bool id_from_counter = false;
  std::span<const IndexSpec> indexes;
};

// A record as the layout code sees it while saving.
class RecordView {
 public:
  virtual ~RecordView() = default;
  virtual std::optional<FieldKey> key(std::string_view field) const = 0;
  virtual void set_id(int64_t id) = 0;
  virtual std::string json() const = 0;
};

template <class R>
std::string to_json(const R& record) {
  std::string out;
  json::Writer w(out);
  record.write_json(w);
  return out;
}

Error parse_json(std::string_view text, nlohmann::json& out);

template <class R>
Result<R> from_json(std::string_view text) {
  nlohmann::json value;
  if (Error e = parse_json(text, value)) return fail(e);
  R record{};
  if (Error e = decode(value, record)) return fail(e);
  return record;
}

class Store {
 public:
  // Opens the database file (mode 0600, lock timeout 1 second unless `options` says otherwise)
  // and checks or writes the layout's version.
  static Result<std::unique_ptr<Store>> open(const std::string& path, kv::Options options = {});
  explicit Store(std::unique_ptr<kv::DB> db) : db_(std::move(db)) {}

  kv::DB& db() { return *db_; }

  // The record whose field equals the encoded value, or "not found".
  template <class R>
  Result<R> fetch_one(const RecordType<R>& type, std::string_view field, std::string_view value) {
    auto text = fetch_json(info(type), field, value, [&](std::string_view json) {
      auto r = from_json<R>(json);
      return r && type.key_of(*r, field).value_or(FieldKey{}).bytes == value;
    });
    if (!text) return fail(text.error());
    return from_json<R>(*text);
  }

  // Every record whose field equals the encoded value (identifier order for indexed fields, key
  // order otherwise), or "not found" when there is none.
  template <class R>
  Result<std::vector<R>> find_all(const RecordType<R>& type, std::string_view field,
                                  std::string_view value) {
    auto texts = find_json(info(type), field, value, [&](std::string_view json) {
      auto r = from_json<R>(json);
      return r && type.key_of(*r, field).value_or(FieldKey{}).bytes == value;
    });
    if (!texts) return fail(texts.error());
    return decode_all<R>(*texts);
  }

  // Every record in key order; an absent bucket gives an empty list.
  template <class R>
  Result<std::vector<R>> list_all(const RecordType<R>& type) {
    std::vector<R> out;
    Error failed;
    Error e = walk_json(info(type), [&](std::string_view json) {
      auto r = from_json<R>(json);
      if (!r) failed = r.error();
      else out.push_back(std::move(*r));
      return !failed;
    });
    if (e) return fail(e);
    if (failed) return fail(failed);
    return out;
  }

  // The first record in key order that meets `condition`, or "not found".
  template <class R>
  Result<R> select_first(const RecordType<R>& type, const std::function<bool(const R&)>& condition) {
    std::optional<R> found;
    Error e = walk_json(info(type), [&](std::string_view json) {
      auto r = from_json<R>(json);
      if (r && condition(*r)) found = std::move(*r);
      return !found.has_value();
    });
    if (e) return fail(e);
    if (!found) return fail(records_error(Errc::not_found));
    return std::move(*found);
  }

  // Inserts or replaces the record under its identifier, maintaining indexes and counter. A zero
  // identifier of a counter type is replaced by the next one (written back into `record`).
  template <class R>
  Error save(const RecordType<R>& type, R& record) {
    struct View final : RecordView {
      const RecordType<R>& type;
      R& record;
      View(const RecordType<R>& t, R& r) : type(t), record(r) {}
      std::optional<FieldKey> key(std::string_view field) const override {
        return type.key_of(record, field);
      }
      void set_id(int64_t id) override { type.set_id(record, id); }
      std::string json() const override { return to_json(record); }
    } view(type, record);
    return save_record(info(type), view);
  }

  // Replaces one field of the stored record that has `source`'s identifier with `source`'s value
  // of that field, and re-indexes that field.
  template <class R>
  Error update_field(const RecordType<R>& type, const R& source, std::string_view field) {
    auto id = type.key_of(source, type.id_field);
    if (!id || id->zero) return records_error(Errc::missing_id);
    return update_record(
        info(type), id->bytes, field,
        [&](std::string_view stored, std::optional<FieldKey>& key) -> Result<std::string> {
          auto r = from_json<R>(stored);
          if (!r) return fail(r.error());
          if (!type.copy_field(*r, source, field)) return fail(records_error(Errc::not_found));
          key = type.key_of(*r, field);
          return to_json(*r);
        });
  }

  // Deletes the record with `record`'s identifier and its index entries; "not found" when absent.
  template <class R>
  Error remove(const RecordType<R>& type, const R& record) {
    auto id = type.key_of(record, type.id_field);
    return remove_record(info(type), id ? id->bytes : std::string());
  }

  // Settings: the raw JSON text stored under `key` in `bucket`, or "not found".
  Result<std::string> read_setting(std::string_view bucket, std::string_view key);
  Error write_setting(std::string_view bucket, std::string_view key, std::string_view json);

  // ---- the layout logic, shared by all record types ----
  using Matcher = std::function<bool(std::string_view json)>;
  using Rewriter =
      std::function<Result<std::string>(std::string_view stored, std::optional<FieldKey>& key)>;

  Result<std::string> fetch_json(const TypeInfo& type, std::string_view field, std::string_view value,
                                 const Matcher& matches);
  Result<std::vector<std::string>> find_json(const TypeInfo& type, std::string_view field,
                                             std::string_view value, const Matcher& matches);
  // Calls `visit` with each record's JSON in key order (nested buckets skipped) until it returns
  // false. An absent bucket visits nothing.
  Error walk_json(const TypeInfo& type, const std::function<bool(std::string_view json)>& visit);
  Error save_record(const TypeInfo& type, RecordView& record);
  Error update_record(const TypeInfo& type, std::string_view id, std::string_view field,
                      const Rewriter& rewrite);
  Error remove_record(const TypeInfo& type, std::string_view id);

 private:
  template <class R>
  static TypeInfo info(const RecordType<R>& type) {
    return TypeInfo{type.name, type.id_field, type.id_from_counter, type.indexes};
  }
  template <class R>
  static Result<std::vector<R>> decode_all(const std::vector<std::string>& texts) {
    std::vector<R> out;
    out.reserve(texts.size());
    for (const auto& t : texts) {
      auto r = from_json<R>(t);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
    return out;
  }

  std::unique_ptr<kv::DB> db_;
};

}  // namespace vd::records

template <>
struct std::is_error_code_enum<vd::records::Errc> : std::true_type {};
