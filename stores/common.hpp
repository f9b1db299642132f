// Shared by the store implementations.
#pragma once

#include "storage/records/store.hpp"
#include "veldrun/errors.hpp"

namespace vd::stores {

// The record store's "not found" becomes ErrResourceMissing; other errors pass unchanged.
inline Error missing_as_resource_missing(Error e) {
  if (e.is(records::make_error_code(records::Errc::not_found))) return Error(ErrResourceMissing);
  return e;
}

template <class T>
Result<T> missing_as_resource_missing(Result<T> r) {
  if (!r) return fail(missing_as_resource_missing(r.error()));
  return r;
}

}  // namespace vd::stores
