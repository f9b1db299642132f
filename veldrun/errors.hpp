// The program's own error values. Each is a distinct code of the "veldrun" category, compared by
// identity (`err.is(ErrResourceMissing)`); its message is the text that reaches logs.
#pragma once

#include <array>
#include <string_view>
#include <system_error>

#include "util/error.hpp"

namespace vd {

const TextCategory& veldrun_category();

inline const std::error_code ErrResourceExists{1, veldrun_category()};
inline const std::error_code ErrResourceMissing{2, veldrun_category()};
inline const std::error_code ErrEmptyBody{3, veldrun_category()};
inline const std::error_code ErrPasswordEmpty{4, veldrun_category()};
inline const std::error_code ErrUsernameEmpty{5, veldrun_category()};
inline const std::error_code ErrScopeEmpty{6, veldrun_category()};
inline const std::error_code ErrWrongType{7, veldrun_category()};
inline const std::error_code ErrBadUpdateField{8, veldrun_category()};
inline const std::error_code ErrBadOption{9, veldrun_category()};
inline const std::error_code ErrUnsupportedFile{10, veldrun_category()};

// The file events that administrators can attach commands to, in their fixed order.
inline constexpr std::array<std::string_view, 12> kEventNames = {
    "before_save",   "after_save",   "before_publish", "after_publish",
    "before_copy",   "after_copy",   "before_rename",  "after_rename",
    "before_upload", "after_upload", "before_delete",  "after_delete",
};

}  // namespace vd
