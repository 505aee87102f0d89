#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "db/session.h"
#include "schemadiscover/schemadiscover.h"

// Rows and deletes that earlier versions marked in error because the service refused the shop's
// code and token (the refusal's text as their reason) were never the rows' fault: they go back to
// pending by themselves, once per kit folder.
namespace ovrin::syncrun {

// The file in the kit's log folder that says the marks were undone.
inline constexpr const char* kCredentialsRequeuedFile = "reenfileiradas-401";

// Puts such rows of `tables` (keeping the shop's ON UPDATE columns, the update trigger off) and
// such deletes back to pending, logs a line per table that had any, and writes the marker file.
// Does nothing once the marker exists. Errors: the server's (the marker is then not written, and
// the next pass tries again).
[[nodiscard]] Status RequeueCredentialMarks(db::Session& session, const std::string& work_dir,
                                            const std::vector<config::TableSpec>& tables,
                                            const schemadiscover::Catalogue* catalogue);

}  // namespace ovrin::syncrun
