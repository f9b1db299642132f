/*
 * Builds one shared "kv" error category from the listed messages and wraps Errc values in
 * std::error_code and Error objects tied to that category.
 */
#include "storage/kv/db.hpp"

namespace vd::kv {

const std::error_category& kv_category() {
  // A function-local static, so the category is built once on first use and every code made here
  // refers to the same object, which std::error_code compares by address.
  static const TextCategory category(
      "kv", {"key required", "key too large", "value too large", "incompatible value",
             "bucket already exists", "bucket name required", "bucket not found", "tx not writable",
             "tx closed", "database not open", "timeout", "invalid database", "version mismatch",
             "checksum error", "file size too small", "internal error", "database corrupted"});
  return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), kv_category()}; }

Error kv_error(Errc e) { return Error(make_error_code(e)); }

}  // namespace vd::kv
