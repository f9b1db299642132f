// Content types for responses: a small built-in table from file extensions to media types, and
// content sniffing of a body's first bytes (the common signatures of the MIME sniffing rules:
// markup, documents, images, media, archives, fonts; else plain text or binary). Both are
// defaults: the server and the content server take their lookups as callbacks so a fuller table
// can replace them.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vd::http {

// Media type for an extension such as ".html" ("" when unknown); the extension is tried as given,
// then in lower case.
std::string default_type_by_extension(std::string_view ext);

// Media type of content from its first bytes (at most 512 are looked at); never empty.
std::string sniff_content_type(std::string_view data);

using TypeByExtension = std::function<std::string(std::string_view ext)>;
using SniffContentType = std::function<std::string(std::string_view data)>;

}  // namespace vd::http
