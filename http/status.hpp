// Status codes: the standard reason phrases, the handler result and its code convention, and the
// plain-text error answer.
//
// Every handler returns a HandlerResult {code, err}:
//   0          the handler wrote the whole response itself;
//   1 to 399   nothing more is written; a handler that wrote nothing answers 200 with an empty
//   body; 400 and up the handler wrote nothing; the status goes out with its reason phrase and a
//   line
//              feed as a plain-text body.
// The error is only logged; its text never reaches the client.
#pragma once

#include <functional>
#include <string_view>

#include "http/response.hpp"
#include "util/error.hpp"

namespace vd::http {

struct HandlerResult {
  int code = 0;
  Error err;
};

// The standard reason phrase of `code` ("Not Found"); "" for a code without one.
std::string_view status_text(int code);

// Answers `code` with `text` and a line feed as a plain-text body that browsers must not sniff.
void write_error(ResponseWriter& w, std::string_view text, int code);

// Receives whole log lines, without their line feed.
using LogLine = std::function<void(std::string_view line)>;

// Applies the code convention once a handler has returned. For a code of 400 or more it writes the
// status and its reason phrase (unless the handler already started a response, which cannot be
// taken back) and logs "<path>: <code> <phrase>"; a returned error is logged as one more line.
void finish_handler_result(ResponseWriter& w, const HandlerResult& result, std::string_view path,
                           const LogLine& log);

}  // namespace vd::http
