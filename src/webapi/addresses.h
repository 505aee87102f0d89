#pragma once

#include <string>

#include "config/config.h"

// The address of every call to the web service, from the "api" record of the configuration.
// Addresses are text and used as written: "/../" segments are left for the web server.
namespace ovrin::webapi {

// The push address: the trimmed "push_url" when given; else "base_url" as read with its trailing
// "/" removed, kept when it ends in "/sync/push", followed by "/sync/push" when it ends in "/api/v1",
// else by "/api/v1/sync/push" (endings compared without regard to case).
std::string ResolvePushURL(const config::API& api);
// The push address with its "/sync/push" ending (any case) replaced by "/sync/pull", else with
// its trailing "/" removed and "/../sync/pull" appended.
std::string ResolvePullURL(const config::API& api);
// The pull address with its "/sync/pull" ending replaced by "/sync/pull/schema", else with "/schema"
// appended.
std::string ResolvePullSchemaURL(const config::API& api);
// The deletes address, derived from the push address as the pull address is.
std::string ResolveDeletesURL(const config::API& api);
// The state report's address, derived from the push address as the deletes address is.
std::string ResolveStateURL(const config::API& api);
// The verification's address, derived from the push address as the deletes address is.
std::string ResolveVerifyURL(const config::API& api);
// The ping address for `push_url`: its "/sync/push" ending (any case) replaced by "/ping", else
// "/../ping" appended after removing trailing "/".
std::string PingURL(const std::string& push_url);

// The commands' address base from the push address: the push address up to its last
// "/sync/push" (any letter case), or, without one, the push address without trailing "/".
std::string apiBaseFromPush(const std::string& push_url);
// base + "/sync/comandos/pendentes" and base + "/sync/comandos/concluir".
std::string ResolveCommandsPendingURL(const config::API& api);
std::string ResolveCommandsDoneURL(const config::API& api);

}  // namespace ovrin::webapi
