/*
 * Derives the web service's call addresses from the configuration by text edits alone.
 * ResolvePushURL settles the push address first; the pull, deletes, state and verify addresses
 * swap its ending through ReplaceEnding, and the commands' addresses append to the base that
 * apiBaseFromPush finds. The schema address goes one step further, through the pull address. A
 * change to how the push address is chosen therefore moves these others too.
 */
#include "webapi/addresses.h"

#include "base/text.h"
#include "webapi/protocol.h"

namespace ovrin::webapi {

namespace {
// Replaces a case-insensitive `ending` of `s` by `replacement`, or removes trailing '/' and
// appends `fallback`.
std::string ReplaceEnding(std::string_view s, std::string_view ending, std::string_view replacement,
                          std::string_view fallback) {
  if (base::HasSuffixFold(s, ending)) {
    return std::string(s.substr(0, s.size() - ending.size())) + std::string(replacement);
  }
  return std::string(base::TrimRightChar(s, '/')) + std::string(fallback);
}

// "/.." + path: the call's address beside a push address that has no "/sync/push" ending.
std::string Beside(std::string_view path) { return "/.." + std::string(path); }
}  // namespace

std::string ResolvePushURL(const config::API& api) {
  std::string_view push = base::Trim(api.PushURL);
  // A given push_url wins over base_url and is only trimmed, so it may end in something other than
  // kPushPath.
  if (!push.empty()) return std::string(push);
  std::string_view base_url = base::TrimRightChar(api.BaseURL, '/');
  if (base::HasSuffixFold(base_url, kPushPath)) return std::string(base_url);
  if (base::HasSuffixFold(base_url, "/api/v1")) return std::string(base_url) + std::string(kPushPath);
  return std::string(base_url) + "/api/v1" + std::string(kPushPath);
}

std::string ResolvePullURL(const config::API& api) {
  return ReplaceEnding(ResolvePushURL(api), kPushPath, kPullPath, Beside(kPullPath));
}

std::string ResolveDeletesURL(const config::API& api) {
  return ReplaceEnding(ResolvePushURL(api), kPushPath, kDeletesPath, Beside(kDeletesPath));
}

std::string ResolveStateURL(const config::API& api) {
  return ReplaceEnding(ResolvePushURL(api), kPushPath, kStatePath, Beside(kStatePath));
}

std::string ResolveVerifyURL(const config::API& api) {
  return ReplaceEnding(ResolvePushURL(api), kPushPath, kVerifyPath, Beside(kVerifyPath));
}

std::string ResolvePullSchemaURL(const config::API& api) {
  // Both forms that ResolvePullURL returns end in kPullPath, so that ending is replaced here even
  // when the push address had an ending of its own.
  return ReplaceEnding(ResolvePullURL(api), kPullPath, kSchemaPath, "/schema");
}

std::string PingURL(const std::string& push_url) {
  return ReplaceEnding(push_url, kPushPath, kPingPath, Beside(kPingPath));
}

std::string apiBaseFromPush(const std::string& push_url) {
  const std::string lower = base::ToLowerASCII(push_url);
  // Lowering ASCII letters keeps the length, so an index into `lower` holds in push_url. Text
  // after the match is dropped: "h/api/v1/Sync/Push?x=1" gives "h/api/v1".
  if (size_t at = lower.rfind(kPushPath); at != std::string::npos) return push_url.substr(0, at);
  return std::string(base::TrimRightChar(push_url, '/'));
}

std::string ResolveCommandsPendingURL(const config::API& api) {
  return apiBaseFromPush(ResolvePushURL(api)) + std::string(kCommandsPendingPath);
}

std::string ResolveCommandsDoneURL(const config::API& api) {
  return apiBaseFromPush(ResolvePushURL(api)) + std::string(kCommandsDonePath);
}

}  // namespace ovrin::webapi
