/*
 * Keeps one JSON file in the log directory: the place a look was read from, its time, its stamp
 * and the look itself. Loading tests place, age and stamp before it decodes the catalogue and
 * gives up at the first failure, so a caller gets a whole look or none. Saving replaces the file,
 * so a look for another place displaces the one before.
 */
#include "syncrun/schemacache.h"

#include <filesystem>
#include <system_error>

#include "base/json.h"
#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"

namespace ovrin::syncrun {

namespace {

std::string LookPath(const std::string& work_dir) {
  return platform::JoinPath(logx::LogDir(work_dir), kSchemaLookFile);
}

}  // namespace

std::optional<SchemaLook> LoadSchemaLook(const std::string& work_dir, const std::string& where,
                                         const schemadiscover::SchemaStamp& now, int64_t now_ms) {
  auto text = platform::ReadFile(LookPath(work_dir));
  if (!text) return std::nullopt;
  auto j = base::ParseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  const base::Json& kept = *j;
  // A const Json may not be indexed by a missing key, so each contains must come before its key is
  // used.
  if (!kept.contains("onde") || kept["onde"] != where || !kept.contains("lido_em") ||
      !kept["lido_em"].is_number_integer() || !kept.contains("marca") || !kept.contains("catalogo") ||
      !kept.contains("rastreamento") || !kept["rastreamento"].is_object()) {
    return std::nullopt;
  }
  const int64_t read_ms = kept["lido_em"].get<int64_t>();
  const int64_t max_age_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kSchemaLookMaxAge).count();
  // Without the first test a clock set back would give a negative age, which passes as fresh. An
  // age of exactly 3600000 ms is refused.
  if (now_ms < read_ms || now_ms - read_ms >= max_age_ms) return std::nullopt;
  auto stamp = schemadiscover::SchemaStamp::FromJSON(kept["marca"]);
  if (!stamp || now.ChangedSince(*stamp)) return std::nullopt;
  auto catalogue = schemadiscover::Catalogue::FromJSON(kept["catalogo"]);
  if (!catalogue) return std::nullopt;
  SchemaLook look{std::move(*catalogue), {}};
  for (const auto& [table, t] : kept["rastreamento"].items()) {
    // The flags are unnamed in the file: their order here must match the array SaveSchemaLook
    // writes.
    if (!t.is_array() || t.size() != 4) return std::nullopt;
    for (const auto& b : t) {
      if (!b.is_boolean()) return std::nullopt;
    }
    look.tracking[table] = Tracking{t[0].get<bool>(), t[1].get<bool>(), t[2].get<bool>(), t[3].get<bool>()};
  }
  return look;
}

void SaveSchemaLook(const std::string& work_dir, const std::string& where, const schemadiscover::SchemaStamp& stamp,
                    int64_t read_ms, const SchemaLook& look) {
  // Made an object explicitly, so that an empty map is written as {} and not as null, which
  // LoadSchemaLook refuses.
  base::Json tracking = base::Json::object();
  for (const auto& [table, t] : look.tracking) {
    tracking[table] = base::Json::array({t.columns, t.triggers, t.deletes, t.app_unguarded});
  }
  const base::Json kept{{"onde", where},
                        {"lido_em", read_ms},
                        {"marca", stamp.ToJSON()},
                        {"catalogo", look.catalogue.ToJSON()},
                        {"rastreamento", std::move(tracking)}};
  std::error_code ec;
  std::filesystem::create_directories(platform::ToPath(logx::LogDir(work_dir)), ec);
  (void)platform::ReplaceFile(LookPath(work_dir), base::WriteJSON(kept));
}

void ForgetSchemaLook(const std::string& work_dir) {
  std::error_code ec;
  // With ec given, a failed removal does not throw, and an absent file is no error.
  std::filesystem::remove(platform::ToPath(LookPath(work_dir)), ec);
}

}  // namespace ovrin::syncrun
