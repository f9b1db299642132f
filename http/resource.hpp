// The resource endpoint: describing, listing, uploading, saving, creating folders, copying,
// renaming and deleting files in the user's scope, with the user's permission flags, the rules on
// destinations, the administrators' event commands around every change, the sort cookies of
// listings, and publication through an attached static generator (at once, or once at a chosen
// local date and time).
#pragma once

#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "util/error.hpp"
#include "veldrun/cron.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

// Entry from the API router: cleans the rest path (keeping a trailing "/") and dispatches by
// method; methods other than GET, POST, PUT, PATCH and DELETE answer 501.
HandlerResult resourceHandler(Context& ctx, ResponseWriter& w, Request& r);

HandlerResult resourceGetHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult listingHandler(Context& ctx, ResponseWriter& w, Request& r);
// POST (create a folder for a path ending in "/", else upload) and the upload step of PUT.
HandlerResult resourcePostPutHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult resourcePatchHandler(Context& ctx, ResponseWriter& w, Request& r);
HandlerResult resourceDeleteHandler(Context& ctx, ResponseWriter& w, Request& r);

// After a file was written while a generator is attached: publishes at once ("Publish: true") or
// registers a one-time publication at the "Schedule" local date and time. Code 0 when neither
// header asks for anything.
HandlerResult resourcePublishSchedule(Context& ctx, ResponseWriter& w, Request& r);
// "before_publish", the generator's Publish, "after_publish".
HandlerResult resourcePublish(Context& ctx, ResponseWriter& w, Request& r);

struct SortOrder {
  std::string sort;
  std::string order;
};

// The listing's sort key and direction: query values over the "sort"/"order" cookies over "name"
// and "asc". Known values ("name"/"size", "asc"/"desc") are stored back as cookies on
// `cookie_path`; others are used for this answer only. Never fails.
Result<SortOrder> handleSortOrder(ResponseWriter& w, const Request& r,
                                  std::string_view cookie_path);

// Parses a "Schedule" value: exactly "YYYY-MM-DDTHH:MM", a real calendar date, hour 00-23, minute
// 00-59; seconds are zero.
Result<LocalDateTime> parse_schedule(std::string_view text);

}  // namespace vd::http
