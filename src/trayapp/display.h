#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/times.h"

// What the tray agent shows: the tooltip of its icon, the five information lines of its menu, the
// version text and the "Info" text, all computed from one copy of its state. Pure: no screen, no
// lock; times are given.
namespace ovrin::trayapp {

using platform::TimePoint;

// A copy of the agent's state taken under its lock. An unset time is the zero time point.
struct Snapshot {
  bool syncing = false;
  bool paused = false;
  TimePoint lastAttempt{};
  TimePoint lastSuccess{};
  TimePoint nextAutoAt{};
  int64_t pending = 0;  // rows the last pass left waiting (a backlog being caught up)
  bool refused = false;  // the last pass ended because the service refused the shop's credentials
};

// The texts of one refresh.
struct Display {
  std::string status;       // for the status line
  std::string tooltip;      // the tooltip body, before the version prefix
  std::string next;         // "Próxima automática: ..."
  std::string lastAttempt;  // "Última tentativa: ..."
  std::string lastSuccess;  // "Última sync OK: ..."
};

// The texts for `s` at the moment `now`. With rows left waiting (and no pass running), the status
// line ends with " | %d pendente(s)" and the tooltip starts with "Alcançando: %d pendente(s) | ".
Display buildDisplay(const Snapshot& s, TimePoint now);

// The tooltip body: "Sincronizando… | OK %s | Tent %s", "Pausado | Prox — | OK %s | Tent %s",
// "Prox %s (%s) | OK %s | Tent %s" or "Prox — | OK %s | Tent %s".
std::string buildCompactTooltip(const Snapshot& s, TimePoint now);

// "0 s", "%d s", "%d min" or "%d min %d s" (hours are not split out).
std::string formatDuration(std::chrono::duration<double> d);

// `text` cut to `limit` UTF-16 units: the first limit-1 units and "…" (a surrogate pair cut in half
// leaves U+FFFD); unchanged when it fits or when `limit` is 0 or less.
std::string truncateTooltipUTF16(std::string_view text, int limit);

// The icon's tooltip of one refresh: "v" + version + " | " + body, cut at 127 UTF-16 units.
std::string IconTooltip(std::string_view version, std::string_view body);

// The version text: `build_version` unless it is empty or "dev"; else the executable's
// modification date, when known; else the date of `now`; dates as "AA.MM.DD".
std::string Version(std::string_view build_version, std::optional<TimePoint> executable_mtime, TimePoint now);

// The "Info" text: "Quarvel Sincronizador Web\r\n\r\nV: %s\r\nBanco Local: %s" ("—" for an empty
// database name).
std::string buildInfoText(std::string_view version, std::string_view database);

// Local time as "25/12/2026 14:03:09" (full), "14:03:09" (clock), "25/12 14:03" (short), or "—"
// for the zero time point.
std::string FullTime(TimePoint t);
std::string ClockTime(TimePoint t);
std::string ShortTime(TimePoint t);

}  // namespace ovrin::trayapp
