/*
 * Builds the single "veldrun" error category whose texts back the codes declared in the header.
 * The function-local static is built on first use and returned as the same object on every call,
 * which keeps comparison of codes by category identity consistent.
 */
#include "veldrun/errors.hpp"

namespace vd {

const TextCategory& veldrun_category() {
  // The ten texts line up with the header's codes 1 to 10 in this order. A new code needs its text
  // added at the matching place.
  static const TextCategory category("veldrun", {
                                                    "the resource already exists",
                                                    "the resource does not exist",
                                                    "request body is empty",
                                                    "password is empty",
                                                    "username is empty",
                                                    "scope is empty",
                                                    "wrong data type",
                                                    "invalid field to update",
                                                    "invalid option",
                                                    "The type of the provided file isn't supported for this action",
                                                });
  return category;
}

}  // namespace vd
