#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "schemadiscover/schemadiscover.h"
#include "syncrun/report.h"

// What a pass read of the shop's schema (the catalogue and the tables' tracking), kept in the kit
// (log/catalogo.json) for the passes after it. Reading the trigger list makes the server parse
// every trigger of the database: over 300 tables it is half of an idle pass. A pass takes the kept
// look instead while the server's SchemaStamp says that no table, column, key or trigger changed
// since it was read, on the same server and database, and for at most kSchemaLookMaxAge. Only a
// look in which every table had its tracking is kept, so a table that lost it is looked at afresh
// on every pass until it has it again.
namespace ovrin::syncrun {

inline constexpr const char* kSchemaLookFile = "catalogo.json";
inline constexpr std::chrono::minutes kSchemaLookMaxAge{60};

struct SchemaLook {
  schemadiscover::Catalogue catalogue;
  std::map<std::string, Tracking> tracking;  // as ReadTracking gives it
};

// The look kept in `work_dir` for `where` (the server and database it was read from), when `now`
// (read before anything else of this pass) shows no schema change since its stamp and it was read
// less than kSchemaLookMaxAge before `now_ms` (a clock set back counts as too old). Anything else,
// a missing or damaged file included: nothing, and the pass reads the catalogue.
std::optional<SchemaLook> LoadSchemaLook(const std::string& work_dir, const std::string& where,
                                         const schemadiscover::SchemaStamp& now, int64_t now_ms);

// Keeps `look`, read at `read_ms` after `stamp` was. A failure to write is ignored: the next pass
// reads the catalogue again.
void SaveSchemaLook(const std::string& work_dir, const std::string& where, const schemadiscover::SchemaStamp& stamp,
                    int64_t read_ms, const SchemaLook& look);

// Removes the kept look, so that the next pass reads the catalogue.
void ForgetSchemaLook(const std::string& work_dir);

}  // namespace ovrin::syncrun
