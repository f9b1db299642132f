// The two websocket endpoints: `search`, which walks the tree below a directory of the user's scope
// and streams one JSON message per hit as soon as it is found, and `command`, which runs one of the
// user's approved programs in a directory of the scope and streams its output while it runs.
// Both end by closing the connection without a close message.
//
// Also offered for reuse and tests: the query parser `parseSearch` with its kind conditions, and
// the tree walk behind the search.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

// A test over a (relative, "/"-separated) path.
using Condition = std::function<bool(std::string_view path)>;

// A parsed search query.
struct searchOptions {
  bool CaseInsensitive = false;
  std::vector<Condition> Conditions;  // a path passes when any one holds (none: all pass)
  std::vector<std::string> Terms;     // a path passes when it contains any one (none: all pass)
};

// "case:insensitive" anywhere turns on case folding; "case:(in)sensitive" words are dropped;
// "type:<word>" adds a condition per word, in order; the rest is one quoted term or the words
// between single spaces.
searchOptions parseSearch(std::string_view query);

// The media type of the path's extension begins with "image", "audio" or "video".
bool imageCondition(std::string_view path);
bool audioCondition(std::string_view path);
bool videoCondition(std::string_view path);
// The path's extension is exactly "." + word.
Condition extensionCondition(std::string_view word);

// Whether a path passes the options' conditions and terms (`path` already in matching form).
bool search_matches(const searchOptions& options, std::string_view path);

// Receives each entry of a walk: its path relative to the walked directory ("" for the directory
// itself) and whether it is a directory. Returning false stops the walk.
using WalkVisitor = std::function<bool(std::string_view relative_path, bool is_dir)>;

// Walks the tree at `real_dir` depth first: the directory itself, then its entries in byte order
// of their names, each directory's entries right after it. Symbolic links are reported (not as
// directories) but never followed; hidden entries are included; entries that cannot be examined
// are skipped and unreadable directories are reported without their contents. A missing
// directory reports nothing. Returns false when the visitor stopped the walk.
bool walk_tree(const std::string& real_dir, const WalkVisitor& visit);

// Websocket endpoints; the request path names a directory inside the user's scope.
HandlerResult search(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult command(Context& ctx, ResponseWriter& w, Request& r);

}  // namespace vd::http
