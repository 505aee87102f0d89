/*
 * Compares whole display strings with expected ones, so a change in wording, separator or order
 * shows up as a failure. A table of states goes through buildDisplay with one fixed `now`, and the
 * later tests call the duration, tooltip cut, version and info functions directly. Times are built
 * as local time and the texts print local time, so the expected strings do not depend on the
 * machine's time zone.
 */
#include "trayapp/display.h"

#include <gtest/gtest.h>

namespace ovrin::trayapp {
namespace {

using namespace std::chrono_literals;

// A local time.
TimePoint At(int y, int mo, int d, int h, int mi, int s) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so December 2026 is stored as 126 and 11.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether summer time applies on that date; 0 would claim
  // standard time and could shift the hour.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

TEST(TrayDisplay, LinesAndTooltipByState) {
  const TimePoint now = At(2026, 12, 25, 14, 3, 9);
  const TimePoint earlier = At(2026, 12, 25, 13, 58, 0);
  // The Snapshot values are positional: syncing, paused, lastAttempt, lastSuccess, nextAutoAt,
  // then optionally pending and refused. A field inserted in the middle of Snapshot would shift
  // them. The 291 s countdown runs from 14:03:09 to 14:08:00 and reads 4 min 51 s.
  struct Case {
    const char* name;
    Snapshot s;
    const char* status;
    const char* next;
    const char* tooltip;
  } cases[] = {
      {"first pass due",
       {false, false, {}, {}, now + 3s},
       "Aguardando 1ª sync",
       "Próxima automática: 25/12/2026 14:03:12 (em 3 s)",
       "Prox 25/12 14:03 (3 s) | OK — | Tent —"},
      {"during a pass, even paused",
       {true, true, earlier, {}, now + 60s},
       "Sincronizando…",
       "Próxima automática: após sync atual",
       "Sincronizando… | OK — | Tent 25/12 13:58"},
      {"paused and idle",
       {false, true, earlier, earlier, now + 60s},
       "Automático pausado",
       "Próxima automática: pausado",
       "Pausado | Prox — | OK 25/12 13:58 | Tent 25/12 13:58"},
      {"after a success",
       {false, false, earlier, earlier, now + 291s},
       "OK — 13:58:00",
       "Próxima automática: 25/12/2026 14:08:00 (em 4 min 51 s)",
       "Prox 25/12 14:08 (4 min 51 s) | OK 25/12 13:58 | Tent 25/12 13:58"},
      {"a failure after a success",
       {false, false, now - 1s, earlier, now + 10s},
       "Erro — 14:03:08",
       "Próxima automática: 25/12/2026 14:03:19 (em 10 s)",
       "Prox 25/12 14:03 (10 s) | OK 25/12 13:58 | Tent 25/12 14:03"},
      {"a countdown that has passed",
       {false, false, earlier, earlier, now - 5s},
       "OK — 13:58:00",
       "Próxima automática: 25/12/2026 14:03:04 (em 0 s)",
       "Prox 25/12 14:03 (0 s) | OK 25/12 13:58 | Tent 25/12 13:58"},
      {"catching up a backlog",
       {false, false, earlier, earlier, now + 291s, 1200},
       "OK — 13:58:00 | 1200 pendente(s)",
       "Próxima automática: 25/12/2026 14:08:00 (em 4 min 51 s)",
       "Alcançando: 1200 pendente(s) | Prox 25/12 14:08 (4 min 51 s) | OK 25/12 13:58 | Tent 25/12 13:58"},
      {"a pass running through a backlog",
       {true, false, earlier, earlier, now + 60s, 1200},
       "Sincronizando…",
       "Próxima automática: após sync atual",
       "Sincronizando… | OK 25/12 13:58 | Tent 25/12 13:58"},
      {"the service refused the shop's credentials",
       {false, false, now - 1s, earlier, now + 10s, 300, true},
       "Erro — 14:03:08 | credenciais recusadas | 300 pendente(s)",
       "Próxima automática: 25/12/2026 14:03:19 (em 10 s)",
       "Alcançando: 300 pendente(s) | Credenciais recusadas: confira config.json | Prox 25/12 14:03 (10 s) | OK "
       "25/12 13:58 | Tent 25/12 14:03"},
      {"before the start",
       {false, false, {}, {}, {}},
       "Aguardando",
       "Próxima automática: —",
       "Prox — | OK — | Tent —"},
  };
  for (const auto& c : cases) {
    // An attempt equal to the last success reads "OK", while an attempt later than it reads "Erro"
    // with the time of the attempt.
    const Display d = buildDisplay(c.s, now);
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.next, c.next) << c.name;
    EXPECT_EQ(d.tooltip, c.tooltip) << c.name;
  }
  // An attempt without any success yet: the zero time point becomes a dash, not a date in 1970.
  const Display d = buildDisplay({false, false, earlier, {}, {}}, now);
  EXPECT_EQ(d.lastAttempt, "Última tentativa: 25/12/2026 13:58:00");
  EXPECT_EQ(d.lastSuccess, "Última sync OK: —");
  EXPECT_EQ(IconTooltip("26.06.23", "Prox 25/12 14:08 (4 min 51 s) | OK 25/12 14:03 | Tent 25/12 14:03"),
            "v26.06.23 | Prox 25/12 14:08 (4 min 51 s) | OK 25/12 14:03 | Tent 25/12 14:03");
}

TEST(TrayDisplay, Durations) {
  struct Case {
    double seconds;
    const char* text;
  } cases[] = {{0.4, "0 s"},  {59, "59 s"},      {59.9, "59 s"},
               {60, "1 min"}, {61, "1 min 1 s"}, {3600, "60 min"}};
  // Fractions are dropped, not rounded: 59.9 stays at 59 s. A zero seconds part is left out, as
  // with 60.
  for (const auto& c : cases)
    EXPECT_EQ(formatDuration(std::chrono::duration<double>(c.seconds)), c.text) << c.seconds;
}

TEST(TrayDisplay, TooltipCutAt127UTF16Units) {
  const std::string a126(126, 'a');
  EXPECT_EQ(truncateTooltipUTF16(a126 + "b", 127), a126 + "b") << "127 units fit";
  // 128 units are one too many, so the first 126 stay and the ellipsis is the 127th.
  EXPECT_EQ(truncateTooltipUTF16(a126 + "bc", 127), a126 + "…");
  // "ç" is one unit; an emoji is two: cut in half it leaves U+FFFD.
  EXPECT_EQ(truncateTooltipUTF16(std::string(125, 'a') + "ç😀", 127), std::string(125, 'a') + "ç…");
  // 125 + 2 + 1 is 128 units. The cut after 126 keeps only the first half of the emoji, which
  // becomes U+FFFD, spelled here as its UTF-8 bytes.
  EXPECT_EQ(truncateTooltipUTF16(std::string(125, 'a') + "😀x", 127), std::string(125, 'a') + "\xEF\xBF\xBD…");
  EXPECT_EQ(truncateTooltipUTF16(std::string(124, 'a') + "😀x", 127), std::string(124, 'a') + "😀x")
      << "127 units";
  // Here the cut after 126 units falls behind the whole emoji and one x: 123 + 2 + 1.
  EXPECT_EQ(truncateTooltipUTF16(std::string(123, 'a') + "😀xyz", 127), std::string(123, 'a') + "😀x…");
  EXPECT_EQ(truncateTooltipUTF16("abc", 0), "abc");
}

TEST(TrayDisplay, VersionAndInfo) {
  const TimePoint now = At(2026, 12, 15, 9, 0, 0);
  // The three calls step down the order of sources: build version, file date, current date.
  EXPECT_EQ(Version("26.06.23", At(2026, 6, 21, 10, 0, 0), now), "26.06.23");
  EXPECT_EQ(Version("dev", At(2026, 6, 21, 10, 0, 0), now), "26.06.21");
  EXPECT_EQ(Version("", std::nullopt, now), "26.12.15");
  EXPECT_EQ(buildInfoText("26.06.23", "loja"),
            "Quarvel Sincronizador Web\r\n\r\nV: 26.06.23\r\nBanco Local: loja");
  EXPECT_EQ(buildInfoText("26.06.23", ""), "Quarvel Sincronizador Web\r\n\r\nV: 26.06.23\r\nBanco Local: —");
}

}  // namespace
}  // namespace ovrin::trayapp
