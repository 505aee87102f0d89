/*
 * Runs the tray agent through its timer, menu and passes on a clock the test moves, and checks the
 * texts shown, the passes started and the logs written. The Agent fixture wires an App to an
 * in-memory tray and to hooks that record what a pass does. A test calls Ready(), moves time with
 * To() or picks an item with Click(), lets the agent settle, and then reads the menu or the
 * recorded passes. Settling matters before a click, because the loop loses one that comes while it
 * is busy. The last test uses the system clock and Run() to check the lock on the folder.
 */
#include "trayapp/app.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/tempdir.h"
#include "trayapp/memory_tray.h"

namespace ovrin::trayapp {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// 25 December 2026, 14:00:00 local time; tm_mon counts from 0, so 11 is December. Local time
// matters because the expected menu texts are formatted in it, and tm_isdst = -1 leaves the summer
// time question to mktime.
TimePoint Start() {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 25;
  tm.tm_hour = 14;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// An agent on the in-memory facility and a clock the test moves; its passes are recorded, and
// the push of a pass can be held until the test lets it go.
struct Agent {
  TempDir kit;
  MemoryTray tray;
  ManualClock clock{Start()};
  // Passes run on the agent's threads, so the load, push and paused hooks take this mutex before
  // they touch the fields shared with the test.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> passes;  // start of each push, from the start (steady clock)
  int push_code = 0;
  bool hold = false, holding = false;
  int64_t interval_minutes = 1;
  bool config_fails = false;
  std::function<bool()> last_stop;  // the running pass's stop test
  int64_t left = 0;                 // rows each pass says it left waiting
  int paused_reports = 0;           // the service told that the agent is paused
  // Declared last so that it is destroyed first: ~App waits for a running pass, and that pass
  // still uses the mutex, clock and tray above. A test that ends with hold set would wait here
  // without end.
  std::unique_ptr<App> app;

  Agent() {
    PassHooks h;
    h.load = [this](const std::string&) -> Result<config::Config> {
      std::lock_guard g(mu);
      // The same hook serves the interval read at start and the load of a pass, so the moment a
      // test sets config_fails decides which of them fails.
      if (config_fails) return Fail("config.json: erro de sintaxe JSON na linha 1, coluna 1");
      config::Config c;
      c.SyncIntervalMinutes = interval_minutes;
      c.LocalPDO.DBName = "padaria";
      return c;
    };
    h.commands = [](const std::string&, const config::Config&) {};
    h.push = [this](const std::string&, const config::Config&, std::function<bool()> stop, PassNews news) {
      std::unique_lock lock(mu);
      last_stop = std::move(stop);
      if (news.pending) news.pending(left);
      // The manual steady clock starts at zero, so its time since the epoch is the time since the
      // start: a pass at 14:00:03 is recorded as 3000 ms.
      passes.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow().time_since_epoch()));
      // With hold false, the wait below returns without giving up the mutex and holding goes back
      // to false unseen. WaitHolding() therefore wakes only for a push that is really held.
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      holding = false;
      // Read after the wait, so a code changed during a held push is the one returned.
      return push_code;
    };
    h.paused = [this](const std::string&, const config::Config&) {
      std::lock_guard g(mu);
      ++paused_reports;
    };
    app = std::make_unique<App>(kit.path(), tray, clock, std::move(h), "26.06.23");
  }
  void Ready() {
    app->onReady();
    app->WaitIdle();
  }
  // Moves the clock to `at` after the start, in steps, letting the agent catch up each time.
  void To(std::chrono::milliseconds at, bool passes_too = true) {
    // `at` counts from the start, not from the last call: To(60000ms) after To(3000ms) advances 57
    // s in one jump. Calls must go forward in time.
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock.SteadyNow().time_since_epoch());
    clock.Advance(at - now);
    // While a push is held, passes_too must be false, or this would wait for a pass that only the
    // test can release.
    app->WaitIdle(passes_too);
  }
  std::vector<std::chrono::milliseconds> Passes() {
    std::lock_guard g(mu);
    return passes;
  }
  void WaitHolding() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return holding; });
  }
  void Release() {
    std::lock_guard g(mu);
    hold = false;
    cv.notify_all();
  }
  void Click(const std::string& title) {
    // Looked up by the title shown now; the pause item changes its title, so a test must use the
    // current one. A failed ASSERT leaves only this helper, and the test goes on.
    MemoryItem* item = tray.Item(title);
    ASSERT_NE(item, nullptr) << title;
    app->Click(item);
  }
  // Items() leaves out the separators that Menu() lists as "-", so the status line is item 4
  // although it is the sixth entry of the menu.
  std::string Status() { return tray.Items()[4]->title(); }
};

TEST(TrayAgent, MenuAsBuiltAndTheFirstDisplay) {
  Agent a;
  a.Ready();
  EXPECT_EQ(a.tray.Menu(),
            (std::vector<std::string>{"Versão v26.06.23", "Próxima automática: 25/12/2026 14:00:03 (em 3 s)",
                                      "Última tentativa: —", "Última sync OK: —", "-", "Aguardando 1ª sync",
                                      "Sincronizar agora", "Pausar automático", "-", "Abrir pasta log", "-",
                                      "Info", "-", "Sair"}));
  auto items = a.tray.Items();
  // The first five items only inform and cannot be clicked; the other five are actions.
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i]->disabled(), i < 5) << i;
  EXPECT_EQ(items[0]->tooltip(), "Data da compilação AA.MM.DD");
  EXPECT_EQ(items[9]->tooltip(), "Encerra o agente na bandeja");
  EXPECT_EQ(a.tray.tooltip(), "v26.06.23 | Prox 25/12 14:00 (3 s) | OK — | Tent —");
  EXPECT_EQ(a.tray.icon_size(), 4286u);
}

TEST(TrayAgent, ABacklogLeftByAPassShowsInTheMenuAndTooltip) {
  Agent a;
  a.left = 1200;
  a.Ready();
  a.To(3000ms);
  EXPECT_EQ(a.Status(), "OK — 14:00:03 | 1200 pendente(s)");
  // rfind with position 0 tests for a prefix: the backlog must come right after the version,
  // before the times.
  EXPECT_EQ(a.tray.tooltip().rfind("v26.06.23 | Alcançando: 1200 pendente(s) | Prox ", 0), 0u) << a.tray.tooltip();
  a.left = 0;
  // One jump from 3 s to 63 s: the tick due at 60 s is handled when the clock already reads 63 s,
  // hence 14:01:03 in the status below.
  a.To(63000ms);
  EXPECT_EQ(a.Status(), "OK — 14:01:03") << "caught up";
}

TEST(TrayAgent, PausingEndsTheRunningPassAfterItsBatch) {
  Agent a;
  a.Ready();
  a.hold = true;
  // The clock never moves in this test, so the passes come from clicks alone.
  a.Click("Sincronizar agora");
  a.WaitHolding();
  std::function<bool()> stop;
  {
    std::lock_guard g(a.mu);
    // Copied under the mutex, since the next push overwrites last_stop, and called after the mutex
    // is released.
    stop = a.last_stop;
  }
  EXPECT_FALSE(stop());
  // The pass is held, so only the loop is waited for; it must be waiting again to take the next
  // click.
  a.app->WaitIdle(false);
  a.Click("Pausar automático");
  a.app->WaitIdle(false);
  EXPECT_TRUE(stop()) << "the pass ends after the batch in flight";
  a.Release();
  a.app->WaitIdle();
  // Paused, a pass asked for by hand runs whole.
  a.hold = true;
  a.Click("Sincronizar agora");
  a.WaitHolding();
  {
    std::lock_guard g(a.mu);
    stop = a.last_stop;
  }
  // The agent is still paused, yet the stop test says no: it answers for a pause made during the
  // pass, not for the paused state.
  EXPECT_FALSE(stop());
  a.Release();
  a.app->WaitIdle();
}

TEST(TrayAgent, FirstPassAfter3SecondsThenOneTickEveryPeriod) {
  Agent a;
  a.Ready();
  a.To(2999ms);
  EXPECT_TRUE(a.Passes().empty());
  a.To(3000ms);
  EXPECT_EQ(a.Passes(), (std::vector<std::chrono::milliseconds>{3000ms}));
  EXPECT_EQ(a.Status(), "OK — 14:00:03");
  EXPECT_EQ(a.tray.Items()[2]->title(), "Última tentativa: 25/12/2026 14:00:03");
  EXPECT_EQ(a.tray.Items()[3]->title(), "Última sync OK: 25/12/2026 14:00:03")
      << "lastSuccess is lastAttempt";
  // The time shown is counted from the pass, 14:00:03 plus one minute, while the ticks count from
  // the start of the timer. The next pass therefore comes at 60 s, as checked below.
  EXPECT_EQ(a.tray.Items()[1]->title(), "Próxima automática: 25/12/2026 14:01:03 (em 1 min)");
  a.To(59999ms);
  EXPECT_EQ(a.Passes().size(), 1u);
  a.To(60000ms);
  a.To(120000ms);
  EXPECT_EQ(a.Passes(), (std::vector<std::chrono::milliseconds>{3000ms, 60000ms, 120000ms}))
      << "the first two passes 57 s apart";
}

// The period is measured on the steady clock: the wall clock moved an hour back and on (summer
// time) or 10 minutes back (a correction) neither skips nor doubles a pass nor freezes the timer,
// and the menu's times follow the wall clock.
TEST(TrayAgent, AJumpOfTheWallClockNeitherSkipsNorDoublesPasses) {
  Agent a;
  a.Ready();
  a.To(3000ms);
  a.clock.JumpWall(-1h);
  a.To(60000ms);
  a.clock.JumpWall(1h);
  a.To(120000ms);
  a.clock.JumpWall(-10min);
  a.To(180000ms);
  EXPECT_EQ(a.Passes(), (std::vector<std::chrono::milliseconds>{3000ms, 60000ms, 120000ms, 180000ms}));
  // 180 s after 14:00:00 is 14:03:00; the two jumps of an hour cancel out and the last takes 10
  // minutes off, which leaves 13:53:00.
  EXPECT_EQ(a.tray.Items()[2]->title(), "Última tentativa: 25/12/2026 13:53:00");
  EXPECT_EQ(a.tray.Items()[1]->title(), "Próxima automática: 25/12/2026 13:54:00 (em 1 min)");
}

TEST(TrayAgent, IntervalLimits) {
  struct Case {
    int64_t minutes;
    bool fails;
    // Zero and negative values give the default of 5, larger ones are capped at 1440, and an
    // unreadable file gives 5 whatever it holds, as the case with 7 shows.
    int64_t expected;
  } cases[] = {{0, false, 5},       {-3, false, 5},      {1, false, 1},
               {1440, false, 1440}, {1441, false, 1440}, {7, true, 5}};
  for (const auto& c : cases) {
    Agent a;
    a.interval_minutes = c.minutes;
    a.config_fails = c.fails;
    a.Ready();
    EXPECT_EQ(a.app->interval().count(), c.expected) << c.minutes;
    const std::string log = testing::TodayLog(a.kit, "Erro_Agente_");
    // Compared with c.fails, so it checks both ways: the line is there on a failure and absent
    // when a value was merely out of range.
    EXPECT_EQ(log.find("Erro ao ler config.json (intervalo padrão 5 min): config.json: erro de sintaxe") !=
                  std::string::npos,
              c.fails)
        << log;
  }
}

TEST(TrayAgent, ATickDuringAPassIsDroppedAndASecondPassRefused) {
  Agent a;
  a.Ready();
  a.To(3000ms);
  {
    std::lock_guard g(a.mu);
    a.hold = true;
  }
  a.To(60000ms, false);
  // The wait in To() left the pass out, so the push may not have been reached yet.
  a.WaitHolding();
  EXPECT_EQ(a.Status(), "Sincronizando…");
  EXPECT_EQ(a.tray.Items()[1]->title(), "Próxima automática: após sync atual");
  a.To(120000ms, false);  // the tick while the pass runs
  a.app->syncOnce();      // as "Sincronizar agora" would: returns at once, refused
  EXPECT_NE(testing::ReadFile(a.kit.file("log/Erro_Sync.txt"))
                .find("Sincronização já em execução neste agente; nova execução ignorada."),
            std::string::npos);
  a.Release();
  a.app->WaitIdle();
  EXPECT_EQ(a.Passes(), (std::vector<std::chrono::milliseconds>{3000ms, 60000ms})) << "not deferred";
  // The dropped tick did not stop the timer: the one at 180 s starts the third pass.
  a.To(180000ms);
  EXPECT_EQ(a.Passes().size(), 3u);
}

TEST(TrayAgent, PauseResumeAndSyncNowWhilePaused) {
  Agent a;
  a.Ready();
  a.To(3000ms);
  a.To(10000ms);
  a.Click("Pausar automático");
  a.app->WaitIdle();
  EXPECT_EQ(a.tray.Items()[6]->title(), "Retomar sincronização");
  EXPECT_EQ(a.tray.Items()[6]->tooltip(), "Retoma o timer de sincronização");
  EXPECT_EQ(a.Status(), "Automático pausado");
  EXPECT_EQ(a.tray.Items()[1]->title(), "Próxima automática: pausado");
  EXPECT_EQ(a.tray.tooltip(), "v26.06.23 | Pausado | Prox — | OK 25/12 14:00 | Tent 25/12 14:00");
  EXPECT_EQ(a.paused_reports, 1) << "the service hears of the pause at once";
  // The ticks due at 60 s and 120 s fall in this jump and the next. With the report sent on
  // pausing, they make the three reports counted below.
  a.To(70000ms);
  a.To(130000ms);
  EXPECT_EQ(a.Passes().size(), 1u) << "ticks while paused are ignored";
  EXPECT_EQ(a.paused_reports, 3) << "and again at each tick while paused";
  a.Click("Sincronizar agora");
  a.app->WaitIdle();
  EXPECT_EQ(a.Passes().size(), 2u);
  EXPECT_EQ(a.Status(), "Automático pausado") << "still paused after the pass";
  a.To(135000ms);
  a.Click("Retomar sincronização");
  a.app->WaitIdle();
  EXPECT_EQ(a.tray.Items()[6]->title(), "Pausar sincronização");
  EXPECT_EQ(a.tray.Items()[6]->tooltip(), "Pausa o timer de sincronização");
  // Resumed at 135 s, which is 14:02:15, plus one minute. The tick itself still comes at 180 s, or
  // 14:03:00.
  EXPECT_EQ(a.tray.Items()[1]->title(), "Próxima automática: 25/12/2026 14:03:15 (em 1 min)")
      << "now + period, although the timer keeps its phase";
  a.To(180000ms);
  EXPECT_EQ(a.Passes().size(), 3u) << "the timer's own phase";
  EXPECT_EQ(a.paused_reports, 3) << "passes report for themselves";
}

TEST(TrayAgent, OutcomesOfAPass) {
  struct Case {
    const char* name;
    int code;
    bool config_fails;
    const char* logged;  // "" for nothing in the daily agent log
    bool success;
  } cases[] = {
      {"success", 0, false, "", true},
      {"push failed", 1, false, "Sincronização concluída com erro (código 1). Detalhes em log\\Erro_Agente_",
       false},
      {"push lock held elsewhere", 2, false, "", false},
      {"configuration unreadable", 0, true, "Erro ao carregar config.json: config.json: erro de sintaxe",
       false},
  };
  for (const auto& c : cases) {
    Agent a;
    a.Ready();
    // Code 2 still counts as a failed attempt in the menu, but writes nothing to the daily log.
    a.push_code = c.code;
    {
      std::lock_guard g(a.mu);
      // Set only after Ready(), so that the interval was read without error and the log can hold
      // only what the pass wrote.
      a.config_fails = c.config_fails;
    }
    a.To(3000ms);
    const std::string log = testing::TodayLog(a.kit, "Erro_Agente_");
    if (std::string(c.logged).empty()) {
      EXPECT_EQ(log, "") << c.name;
    } else {
      EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    }
    const Snapshot s = a.app->snapshot();
    // A failed pass moves lastAttempt alone; lastSuccess stays unset here, so the two differ.
    EXPECT_EQ(s.lastSuccess == s.lastAttempt, c.success) << c.name;
    EXPECT_EQ(a.Status(), c.success ? "OK — 14:00:03" : "Erro — 14:00:03") << c.name;
    if (c.config_fails) {
      EXPECT_EQ(a.tray.Items()[4]->tooltip(), "config.json: erro de sintaxe JSON na linha 1, coluna 1");
      EXPECT_TRUE(a.Passes().empty()) << "no commands, no push";
    }
  }
}

TEST(TrayAgent, InfoLogFolderAndQuit) {
  Agent a;
  a.Ready();
  a.tray.HoldDialogs(true);
  a.Click("Info");
  // Polled because WaitIdle() would not return while the box keeps the loop busy. The limit on the
  // rounds turns a box that never opens into a failure instead of a hang.
  for (int i = 0; i < 10000 && a.tray.dialogs().empty(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_FALSE(a.tray.dialogs().empty());
  a.Click("Abrir pasta log");  // lost: the loop is in the Info box
  a.tray.HoldDialogs(false);
  a.app->WaitIdle();
  EXPECT_EQ(a.tray.dialogs(),
            (std::vector<std::string>{
                "Info\nQuarvel Sincronizador Web\r\n\r\nV: 26.06.23\r\nBanco Local: padaria"}));
  EXPECT_TRUE(a.tray.opened().empty());
  // The same click now works, which shows that the earlier one was lost because of the box and not
  // for another reason.
  a.Click("Abrir pasta log");
  a.app->WaitIdle();
  EXPECT_EQ(a.tray.opened(), (std::vector<std::string>{a.kit.file("log")}));
  a.Click("Sair");
  a.app->WaitIdle();
  EXPECT_EQ(a.tray.quits(), 1);
}

TEST(TrayAgent, OneAgentPerKitFolder) {
  TempDir kit;
  MemoryTray first, second;
  SystemClock clock;
  PassHooks idle;
  idle.load = [](const std::string&) -> Result<config::Config> { return config::Config{}; };
  idle.commands = [](const std::string&, const config::Config&) {};
  idle.push = [](const std::string&, const config::Config&, std::function<bool()>, PassNews) {
    return 0;
  };
  std::thread running([&] { trayapp::Run(kit.path(), first, clock, idle); });
  // Once the menu has items, the first agent holds the lock, so the second start is sure to find
  // it taken.
  for (int i = 0; i < 10000 && first.Items().empty(); ++i) std::this_thread::sleep_for(1ms);
  trayapp::Run(kit.path(), second, clock, idle);  // returns at once
  EXPECT_TRUE(second.Items().empty());
  EXPECT_NE(testing::ReadFile(kit.file("log/Erro_Agente.txt"))
                .find("ovrinbar.exe já está em execução nesta pasta; nova instância ignorada."),
            std::string::npos);
  first.Quit();
  // The thread uses the locals above by reference, so it must end before they go out of scope.
  running.join();
}

}  // namespace
}  // namespace ovrin::trayapp
