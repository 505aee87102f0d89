/*
 * Derives the addresses of the sync endpoints from the API settings. Everything starts from the
 * push address: pull and deletes swap its ending, and the schema address extends the pull one, so
 * a change in ResolvePushURL moves them all.
 */
#include "base/text.h"
#include "config/config.h"

namespace ovrin::config {

namespace {
// Replaces a case-insensitive `ending` of `s` by `replacement`, or removes trailing '/' and
// appends `fallback`.
std::string ReplaceEnding(std::string_view s, std::string_view ending, std::string_view replacement,
                          std::string_view fallback) {
  if (base::HasSuffixFold(s, ending)) {
    return std::string(s.substr(0, s.size() - ending.size())) + std::string(replacement);
  }
  // A push address with another ending keeps its last segment, and the fallback climbs out of it
  // with "..": /recebe.php gives /recebe.php/../sync/pull.
  return std::string(base::TrimRightChar(s, '/')) + std::string(fallback);
}
}  // namespace

// An explicit PushURL wins and is only trimmed. Otherwise the base may already be the full push
// address, may stop at /api/v1, or may be just the host, and only the absent part is added.
std::string ResolvePushURL(const API& api) {
  std::string_view push = base::Trim(api.PushURL);
  if (!push.empty()) return std::string(push);
  std::string_view base_url = base::TrimRightChar(api.BaseURL, '/');
  if (base::HasSuffixFold(base_url, "/sync/push")) return std::string(base_url);
  if (base::HasSuffixFold(base_url, "/api/v1")) return std::string(base_url) + "/sync/push";
  return std::string(base_url) + "/api/v1/sync/push";
}

std::string ResolvePullURL(const API& api) {
  return ReplaceEnding(ResolvePushURL(api), "/sync/push", "/sync/pull", "/../sync/pull");
}

std::string ResolveDeletesURL(const API& api) {
  return ReplaceEnding(ResolvePushURL(api), "/sync/push", "/sync/exclusoes", "/../sync/exclusoes");
}

std::string ResolvePullSchemaURL(const API& api) {
  return ReplaceEnding(ResolvePullURL(api), "/sync/pull", "/sync/pull/schema", "/schema");
}

}  // namespace ovrin::config
