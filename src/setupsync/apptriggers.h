#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "db/session.h"
#include "setupsync/setupsync.h"
#include "tracking/tracking.h"

// The application's own UPDATE triggers on a tracked table, guarded so that the agent's updates do
// not set them off (see tracking::GuardedBody).
namespace ovrin::setupsync {

// The triggers of `table` that are not the agent's, by event, timing (BEFORE first) and then in
// the order the server runs them.
[[nodiscard]] Result<std::vector<tracking::TriggerDef>> AppTriggers(db::Session& session, const std::string& table);

// What guarding one table's triggers takes: the triggers to recreate (every application UPDATE
// trigger of a timing where one is not yet guarded, in order), read before the table is locked.
struct GuardPlan {
  std::vector<tracking::TriggerDef> recreate;
  std::vector<std::string> already;  // names of those that were guarded before
};

// The plan of `table` from its application triggers `app` (AppTriggers), keeping the originals of
// those not yet guarded in
// tracking::kAppTriggersTable, and checks that the session can create a trigger for each definer
// (creating one of another account needs SUPER or SET USER): a plan that could drop a trigger but
// not create it again is refused before anything is dropped. Runs outside LOCK TABLES.
[[nodiscard]] Result<GuardPlan> PlanGuard(db::Session& session, std::vector<tracking::TriggerDef> app);

// Drops and creates the plan's triggers in order, each guarded, under its own sql_mode; one whose
// guarded form the server refuses is created again as it was. Returns a report line per trigger.
// Runs while the table is held (LOCK TABLES ... WRITE).
[[nodiscard]] Result<std::vector<std::string>> ApplyGuard(db::Session& session, const GuardPlan& plan);

}  // namespace ovrin::setupsync
