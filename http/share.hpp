// Share links: the authenticated API that lists, creates and deletes the public links of a user's
// files and folders, and the public page under "/share/" that shows a shared item with a download
// button or streams the download itself (through the download handler, with no user and so no
// rules). Expired links are dropped wherever they are met.
#pragma once

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/status.hpp"
#include "veldrun/veldrun.hpp"

namespace vd::http {

// "/api/share" + item path: GET (the living links), POST (a new link); "/api/share/" + hash:
// DELETE. Other methods answer 501.
HandlerResult shareHandler(Context& ctx, ResponseWriter& w, Request& r);

// The request path is the link's hash (what followed "/share/").
HandlerResult sharePage(Context& ctx, ResponseWriter& w, Request& r);

// The seconds one "unit" of an expiring link stands for: "days", "minutes", "seconds"; anything
// else is an hour.
int64_t share_unit_seconds(std::string_view unit);

}  // namespace vd::http
