#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "schemadiscover/schemadiscover.h"
#include "syncrun/runner.h"

// Tables without a primary key: nothing of the agent's is installed in them; a pass copies each
// whole when its content changed since the last copy it sent, as one replace of the table's rows
// at the service (see webapi::kWholeMember). CHECKSUM TABLE over all of them, one statement, tells
// which changed; the checksums sent are kept in the kit (log/tabelas_inteiras.json).
namespace ovrin::syncrun {

inline constexpr const char* kWholeStateFile = "tabelas_inteiras.json";

struct WholeOutcome {
  std::vector<schemadiscover::LeftOut> left_out;  // too many rows to copy whole
  int64_t rows_sent = 0;
  bool failed = false;  // a table could not be read or sent (said through fail_table)
};

// Copies the tables of `tables` that changed, each of at most `max_rows` rows (a larger one is
// left out and said once a day), in batches of pass.batch_limit rows. A table whose sending fails
// keeps its old checksum and goes again on the next pass. With `all`, every table is sent, changed
// or not (the full verification's pass: the copy is made sure of).
WholeOutcome SyncWholeTables(const Pass& pass, const std::vector<std::string>& tables, int64_t max_rows,
                             const std::function<void(const std::string&, const Error&)>& fail_table,
                             bool all = false);

}  // namespace ovrin::syncrun
