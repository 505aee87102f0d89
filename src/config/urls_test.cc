/*
 * Checks the push, pull and schema addresses against a table of base and push settings, each row
 * spelling out all three results.
 */
#include <gtest/gtest.h>

#include "config/config.h"

namespace ovrin::config {
namespace {

// Endings match in any case, and what is kept retains its spelling: /x/Sync/Push stays as the push
// address but gives /x/sync/pull. The row with "anything" shows that the base is ignored once a
// push address is set. In the last row the trailing blank keeps /api/v1 from matching, so the
// whole default path is appended.
TEST(Addresses, DerivedFromBaseOrPushUrl) {
  const std::string s = "https://api.exemplo";
  struct Case {
    std::string base, push_url, push, pull, schema;
  } cases[] = {
      {s, "", s + "/api/v1/sync/push", s + "/api/v1/sync/pull", s + "/api/v1/sync/pull/schema"},
      {s + "/loja/", "", s + "/loja/api/v1/sync/push", s + "/loja/api/v1/sync/pull",
       s + "/loja/api/v1/sync/pull/schema"},
      {s + "/API/V1//", "", s + "/API/V1/sync/push", s + "/API/V1/sync/pull", s + "/API/V1/sync/pull/schema"},
      {s + "/x/Sync/Push", "", s + "/x/Sync/Push", s + "/x/sync/pull", s + "/x/sync/pull/schema"},
      {"anything", " " + s + "/recebe.php ", s + "/recebe.php", s + "/recebe.php/../sync/pull",
       s + "/recebe.php/../sync/pull/schema"},
      {s + "/api/v1 ", "", s + "/api/v1 /api/v1/sync/push", s + "/api/v1 /api/v1/sync/pull",
       s + "/api/v1 /api/v1/sync/pull/schema"},
  };
  for (const auto& c : cases) {
    API api;
    api.BaseURL = c.base;
    api.PushURL = c.push_url;
    EXPECT_EQ(ResolvePushURL(api), c.push) << c.base;
    EXPECT_EQ(ResolvePullURL(api), c.pull) << c.base;
    EXPECT_EQ(ResolvePullSchemaURL(api), c.schema) << c.base;
  }
}

}  // namespace
}  // namespace ovrin::config
