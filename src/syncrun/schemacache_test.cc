/*
 * Takes one kept look through absent, saved, refused, damaged and forgotten in a temporary
 * directory. The steps share that directory and build on each other, so their order matters. Times
 * are passed in as numbers, so no step waits on a real clock.
 */
#include "syncrun/schemacache.h"

#include <gtest/gtest.h>

#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tests/support/tempdir.h"

namespace ovrin::syncrun {
namespace {

// The kept look stands in for the catalogue and the trigger list only while nothing says they
// may have changed.
TEST(SchemaLook, TakenOnlyWhileTheServerSaysNothingChanged) {
  testing::TempDir kit;
  const std::string where = "127.0.0.1:3306/loja";
  const schemadiscover::SchemaStamp stamp{5000, {{"com_alter_table", 4}, {"com_create_trigger", 9}}};
  auto catalogue = schemadiscover::Catalogue::FromJSON(
      base::Json::parse(R"j({"tabelas":["p"],"chaves":{"p":["id"]},"colunas":{"p":[["id","int",false,false,false,"","int(11)"]]}})j"));
  ASSERT_TRUE(catalogue.has_value());
  const int64_t read_ms = 1'000'000'000;
  const int64_t minute = 60'000;
  EXPECT_FALSE(LoadSchemaLook(kit.path(), where, stamp, read_ms).has_value()) << "nothing kept yet";
  SaveSchemaLook(kit.path(), where, stamp, read_ms, SchemaLook{*catalogue, {{"p", Tracking{true, true, true, false}}}});

  auto later = stamp;
  // Uptime going from 5000 to 5600 with equal counts is an ordinary later pass: a stamp need not
  // be identical to be accepted.
  later.uptime_s += 600;
  auto taken = LoadSchemaLook(kit.path(), where, later, read_ms + 10 * minute);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->catalogue.PrimaryKey("p"), std::vector<std::string>{"id"});
  ASSERT_TRUE(taken->tracking.contains("p"));
  EXPECT_TRUE(taken->tracking["p"].triggers && taken->tracking["p"].deletes && !taken->tracking["p"].app_unguarded);

  auto changed = later;
  changed.counts["com_create_trigger"] += 1;
  auto restarted = stamp;
  // The counts stay equal here; only an uptime below the kept 5000 tells of the restart.
  restarted.uptime_s = 3;
  // Each case changes one argument of a call that would be taken, so a refusal points to its
  // cause. The hour tests the limit itself: 60 * 60000 ms equals kSchemaLookMaxAge, which is
  // already too old.
  const struct {
    const char* name;
    std::string where;
    schemadiscover::SchemaStamp now;
    int64_t now_ms;
  } refused[] = {
      {"a trigger made since", where, changed, read_ms + minute},
      {"the server started again", where, restarted, read_ms + minute},
      {"another database", "127.0.0.1:3306/outra", later, read_ms + minute},
      {"read an hour ago", where, later, read_ms + 60 * minute},
      {"the clock set back", where, later, read_ms - minute},
      {"a server that counts nothing", where, schemadiscover::SchemaStamp{}, read_ms + minute},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(LoadSchemaLook(kit.path(), c.where, c.now, c.now_ms).has_value()) << c.name;
  }

  const std::string path = platform::JoinPath(logx::LogDir(kit.path()), kSchemaLookFile);
  // The closing brace is missing, so parsing fails before any field is looked at.
  ASSERT_TRUE(platform::ReplaceFile(path, R"({"onde":"127.0.0.1:3306/loja","lido_em":1)").has_value());
  EXPECT_FALSE(LoadSchemaLook(kit.path(), where, later, read_ms + minute).has_value()) << "a damaged file";
  // A valid look replaces the damaged file, so the refusal below comes from the removal alone.
  SaveSchemaLook(kit.path(), where, stamp, read_ms, SchemaLook{*catalogue, {}});
  ForgetSchemaLook(kit.path());
  EXPECT_FALSE(LoadSchemaLook(kit.path(), where, later, read_ms + minute).has_value()) << "forgotten";
}

}  // namespace
}  // namespace ovrin::syncrun
