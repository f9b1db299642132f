// What kind of file a File describes ("video", "audio", "image", "text" or "blob"), by the media
// type of its extension, else optionally by its first bytes, else by the table of text names; and
// the bounded loading of a text file's content.
#pragma once

#include <cstddef>
#include <string_view>

#include "util/error.hpp"
#include "veldrun/file.hpp"

namespace vd {

// A text file larger than this is not loaded and is typed "blob": the editor must never open a
// truncated copy, and a folder of large logs must not fill the server's memory.
inline constexpr size_t kMaxTextContent = size_t{10} << 20;
// All the text content one listing carries together; entries beyond it come without content.
inline constexpr size_t kListingContentBudget = size_t{32} << 20;

// Whether the name's extension (or, without one, the whole name) is in the table of text names;
// exact and case-sensitive.
bool isInTextExtensions(std::string_view name);

// File::GetFileType with a shared content budget: a text file whose content would exceed
// `*content_budget` keeps the type "text" but gets no content; loaded content is taken off the
// budget. A null budget means no limit beyond kMaxTextContent.
Error detect_file_type(File& file, bool sniff, size_t* content_budget);

}  // namespace vd
