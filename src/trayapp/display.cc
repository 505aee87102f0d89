/*
 * Turns a Snapshot of the agent's state and the current time into the texts of the menu, the
 * icon's tooltip and the Info box. buildDisplay chooses the status and next-pass lines, takes its
 * tooltip from buildCompactTooltip and then adds the notices. IconTooltip puts the version in
 * front and cuts the whole to length. Nothing here keeps state, and times are shown in local time.
 */
#include "trayapp/display.h"

#include <cmath>

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::trayapp {

namespace {

constexpr const char* kUnset = "—";

// A default-constructed time means "has not happened" and is shown as a dash.
bool Unset(TimePoint t) { return t == TimePoint{}; }

std::string Format(TimePoint t, const char* pattern) {
  if (Unset(t)) return kUnset;
  const std::tm tm = platform::LocalTime(t).tm;
  // The longest pattern used here gives 19 characters for a four-digit year. strftime leaves the
  // buffer unspecified when the text does not fit, so a longer pattern may need a larger one.
  char buf[40];
  std::strftime(buf, sizeof buf, pattern, &tm);
  return buf;
}

// The time left until `at`, rounded to the nearest second, never negative.
std::chrono::seconds Left(TimePoint at, TimePoint now) {
  // formatDuration drops fractions, so without rounding here 2.999 s would show as "2 s" instead
  // of "3 s".
  const double s = std::chrono::duration<double>(at - now).count();
  return std::chrono::seconds(s <= 0 ? 0 : static_cast<int64_t>(std::llround(s)));
}

// The code points of `text`; a malformed byte stands for U+FFFD.
std::u32string CodePoints(std::string_view text) {
  std::u32string out;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The top bits of the first byte give the length: 0xC3 >> 5 is 6, so two bytes. A continuation
    // byte matches none of the cases and gives 0.
    const int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > text.size()) {
      out += U'\uFFFD';
      ++i;
      continue;
    }
    // Keeps the payload bits of the first byte. For "Ú", bytes C3 9A, the mask is 0x1F: C3 gives
    // 3, and (3 << 6) | 0x1A is U+00DA.
    char32_t cp = len == 1 ? c : c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      ok = ok && (cc & 0xC0) == 0x80;
      cp = (cp << 6) | (cc & 0x3F);
    }
    out += ok ? cp : U'\uFFFD';
    // After a bad sequence only one byte is skipped, so a good character behind it survives: C3 41
    // gives U+FFFD and then "A".
    i += ok ? static_cast<size_t>(len) : 1;
  }
  return out;
}

}  // namespace

std::string FullTime(TimePoint t) { return Format(t, "%d/%m/%Y %H:%M:%S"); }
std::string ClockTime(TimePoint t) { return Format(t, "%H:%M:%S"); }
std::string ShortTime(TimePoint t) { return Format(t, "%d/%m %H:%M"); }

// Fractions are dropped and there is no unit above minutes: 59.9 gives "59 s", 90 gives "1 min 30
// s", 3600 gives "60 min". Anything below one second, negatives included, is "0 s".
std::string formatDuration(std::chrono::duration<double> d) {
  const double s = d.count();
  if (s < 1) return "0 s";
  const auto whole = static_cast<int64_t>(s);
  if (whole < 60) return fmt::format("{} s", whole);
  if (whole % 60 == 0) return fmt::format("{} min", whole / 60);
  return fmt::format("{} min {} s", whole / 60, whole % 60);
}

std::string buildCompactTooltip(const Snapshot& s, TimePoint now) {
  const std::string ok = ShortTime(s.lastSuccess), tent = ShortTime(s.lastAttempt);
  // A running pass goes before the pause, and the pause before the next time, in the same order as
  // buildDisplay, so tooltip and menu agree.
  if (s.syncing) return fmt::format("Sincronizando… | OK {} | Tent {}", ok, tent);
  if (s.paused) return fmt::format("Pausado | Prox — | OK {} | Tent {}", ok, tent);
  if (!Unset(s.nextAutoAt)) {
    return fmt::format("Prox {} ({}) | OK {} | Tent {}", ShortTime(s.nextAutoAt),
                       formatDuration(Left(s.nextAutoAt, now)), ok, tent);
  }
  return fmt::format("Prox — | OK {} | Tent {}", ok, tent);
}

Display buildDisplay(const Snapshot& s, TimePoint now) {
  Display d;
  d.lastAttempt = "Última tentativa: " + FullTime(s.lastAttempt);
  d.lastSuccess = "Última sync OK: " + FullTime(s.lastSuccess);
  if (s.syncing) {
    d.status = "Sincronizando…";
    d.next = "Próxima automática: após sync atual";
  } else if (s.paused) {
    d.status = "Automático pausado";
    d.next = "Próxima automática: pausado";
  } else if (Unset(s.nextAutoAt)) {
    d.status = "Aguardando";
    d.next = "Próxima automática: —";
  } else {
    d.next = fmt::format("Próxima automática: {} (em {})", FullTime(s.nextAutoAt),
                         formatDuration(Left(s.nextAutoAt, now)));
    if (Unset(s.lastSuccess) && Unset(s.lastAttempt)) {
      d.status = "Aguardando 1ª sync";
    } else if (!Unset(s.lastSuccess) && s.lastSuccess == s.lastAttempt) {
      d.status = "OK — " + ClockTime(s.lastSuccess);
    } else if (!Unset(s.lastAttempt)) {
      d.status = "Erro — " + ClockTime(s.lastAttempt);
    } else {
      d.status = "Ativo";
    }
  }
  d.tooltip = buildCompactTooltip(s, now);
  // Both notices tell of the last pass, so they are hidden while a new one runs. In the tooltip
  // they go in front, because truncation cuts the end. With both present the backlog comes first
  // there, but last in the status.
  if (s.refused && !s.syncing) {
    // Nothing goes until config.json is mended: the shop must be told what to look at.
    d.status += " | credenciais recusadas";
    d.tooltip = "Credenciais recusadas: confira config.json | " + d.tooltip;
  }
  if (s.pending > 0 && !s.syncing) {
    d.status += fmt::format(" | {} pendente(s)", s.pending);
    d.tooltip = fmt::format("Alcançando: {} pendente(s) | ", s.pending) + d.tooltip;
  }
  return d;
}

// The limit counts UTF-16 units, not bytes: "—" takes three bytes but one unit. Zero or less means
// no limit. With limit 5, "abcdef" becomes "abcd…".
std::string truncateTooltipUTF16(std::string_view text, int limit) {
  if (limit <= 0) return std::string(text);
  std::u16string units;
  for (char32_t cp : CodePoints(text)) {
    if (cp >= 0x10000) {
      // Splits a code point above U+FFFF into two units: U+1F600 less 0x10000 is 0xF600, which
      // gives D83D and DE00.
      units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  // Text that fits is returned byte for byte, malformed bytes included.
  if (units.size() <= static_cast<size_t>(limit)) return std::string(text);
  // One unit is kept free for the ellipsis, so the result is exactly `limit` units long.
  units.resize(static_cast<size_t>(limit - 1));
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    // The cut may fall inside a pair. A whole pair is joined again and its second half skipped; a
    // half left alone becomes U+FFFD, also one unit, so the length holds.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      base::AppendUTF8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      base::AppendUTF8(out, 0xFFFD);  // half of a pair
    } else {
      base::AppendUTF8(out, u);
    }
  }
  return out + "…";
}

std::string IconTooltip(std::string_view version, std::string_view body) {
  // The version counts towards the limit: "v26.06.23 | " takes 12 units and leaves 115 for the
  // body.
  return truncateTooltipUTF16(fmt::format("v{} | {}", version, body), 127);
}

std::string Version(std::string_view build_version, std::optional<TimePoint> executable_mtime,
                    TimePoint now) {
  // A version set by the build wins. Otherwise the executable's date stands in, 23 June 2026
  // giving "26.06.23", or today's date when that is unknown.
  if (!build_version.empty() && build_version != "dev") return std::string(build_version);
  return Format(executable_mtime.value_or(now), "%y.%m.%d");
}

std::string buildInfoText(std::string_view version, std::string_view database) {
  return fmt::format("Quarvel Sincronizador Web\r\n\r\nV: {}\r\nBanco Local: {}", version,
                     database.empty() ? "—" : database);
}

}  // namespace ovrin::trayapp
