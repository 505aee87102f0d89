/*
 * Runs the tray agent: Run claims the folder, and onReady builds the menu and starts two threads.
 * The timer thread turns deadlines into the first pass, ticks and display refreshes; EventLoop
 * takes ticks and clicks one at a time. Passes and paused reports run on detached threads counted
 * in passes_, and syncOnce lets one pass through at a time. ev_mu_ guards the scheduling state,
 * mu_ the state of passes that the menu shows, and the two are not held together. Stop must come
 * before the App is dropped or left to a running pass.
 */
#include "trayapp/app.h"

#include <fmt/format.h>

#include "logx/logx.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/usage.h"
#include "runframe/version.h"
#include "runlock/runlock.h"
#include "synccomandos/synccomandos.h"
#include "syncrun/report.h"
#include "syncrun/runner.h"

namespace ovrin::trayapp {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstPass = 3s;
constexpr auto kRefresh = 10s;

}  // namespace

std::string BuildVersion() { return runframe::BuildVersion(); }

PassHooks RealPasses() {
  PassHooks h;
  h.load = [](const std::string& kit) {
    auto cfg = config::Load(kit);
    // Each successful load also applies the log folder's cap, so a changed setting takes effect at
    // the next load. The shift turns MB into bytes: 10 becomes 10485760.
    if (cfg) logx::SetFolderCap(static_cast<uint64_t>(cfg->LogFolderMaxMB) << 20);
    return cfg;
  };
  h.commands = [](const std::string& kit, const config::Config& cfg) {
    synccomandos::ProcessPending(kit, cfg);
  };
  // A new Runner for each pass, so no callback or setting carries over from the last one.
  h.push = [](const std::string& kit, const config::Config& cfg, std::function<bool()> stop, PassNews news) {
    syncrun::Runner r;
    r.WorkDir = kit;
    r.Script = "ovrinbar";
    r.ShouldStop = std::move(stop);
    r.OnPending = std::move(news.pending);
    r.OnCredentialsRefused = std::move(news.refused);
    r.VerifyStep = true;
    return r.Run(cfg);
  };
  h.paused = [](const std::string& kit, const config::Config& cfg) { syncrun::ReportPaused(cfg, kit, "ovrinbar"); };
  return h;
}

// Starts nothing: the threads begin in onReady, once the tray can take menu items.
App::App(std::string work_dir, Tray& tray, Clock& clock, PassHooks hooks, std::string version)
    : work_dir_(std::move(work_dir)),
      tray_(tray),
      clock_(clock),
      hooks_(std::move(hooks)),
      version_(std::move(version)) {}

// Ends the timer and event threads, but neither waits for a running pass nor asks it to stop. The
// joins come after ev_mu_ is released, since both threads need it to see stop_ and leave. A second
// call finds nothing to join, so the destructor can repeat it. Neither of the two threads may call
// it, as it would join itself.
void App::Stop() {
  {
    std::unique_lock lock(ev_mu_);
    stop_ = true;
    ev_cv_.notify_all();
  }
  if (timers_.joinable()) timers_.join();
  if (loop_.joinable()) loop_.join();
}

// Paused reports count too, as they raise passes_ in the same way.
bool App::PassRunning() {
  std::lock_guard lock(ev_mu_);
  return passes_ > 0;
}

// The detached threads use this object, so it must outlive them: the destructor blocks until the
// last one has counted itself out.
App::~App() {
  Stop();
  std::unique_lock lock(ev_mu_);
  idle_cv_.wait(lock, [&] { return passes_ == 0; });
}

// An unreadable config gives 5 minutes, a value below 1 also gives 5, and one above 1440 is cut to
// a day: 0 becomes 5, 2000 becomes 1440. The result is at least one minute, which the timer's
// catch-up loop needs in order to end.
std::chrono::minutes App::loadInterval() {
  auto cfg = hooks_.load(work_dir_);
  if (!cfg) {
    logx::AgentError(work_dir_, "Erro ao ler config.json (intervalo padrão 5 min): " + cfg.error().message());
    return 5min;
  }
  int64_t m = cfg->SyncIntervalMinutes;
  if (m < 1) m = 5;
  if (m > 1440) m = 1440;
  return std::chrono::minutes(m);
}

// interval_ and the menu must be in place before the threads start, because both threads use them
// without checking.
void App::onReady() {
  tray_.SetIcon(IconBytes());
  interval_ = loadInterval();
  {
    std::lock_guard g(mu_);
    next_auto_at_ = clock_.SteadyNow() + kFirstPass;
  }
  auto info = [&](const std::string& title, const std::string& tip) {
    TrayItem* item = tray_.AddItem(title, tip);
    item->Disable();
    return item;
  };
  m_version_ = info("Versão v" + version_, "Data da compilação AA.MM.DD");
  m_next_ = info("Próxima automática: —", "Próxima execução agendada");
  m_last_try_ = info("Última tentativa: —", "Última execução (manual ou automática)");
  m_last_ok_ = info("Última sync OK: —", "Última sincronização bem-sucedida");
  tray_.AddSeparator();
  // Assigned after the other labels that refreshUI writes, so its null check on m_status_ covers
  // them all.
  m_status_ = info("Aguardando 1ª sync…", "Estado atual");
  sync_now_ = tray_.AddItem("Sincronizar agora", "Executa envio imediato");
  pause_ = tray_.AddItem("Pausar automático", "Pausa o timer de sincronização");
  tray_.AddSeparator();
  log_ = tray_.AddItem("Abrir pasta log", "Abre log\\ na pasta do kit");
  tray_.AddSeparator();
  info_ = tray_.AddItem("Info", "Sobre o sincronizador");
  tray_.AddSeparator();
  quit_ = tray_.AddItem("Sair", "Encerra o agente na bandeja");
  refreshUI();

  // Held until onReady returns, so neither new thread gets past its first lock before loop_ is
  // assigned as well.
  std::lock_guard lock(ev_mu_);
  started_ = true;
  timers_done_until_ = clock_.SteadyNow();
  // Set ahead of the loop thread's own start, so that a click arriving before it first waits is
  // kept rather than dropped.
  loop_waiting_ = true;
  // Read before the thread exists: a thread that is scheduled late still counts its deadlines from
  // here.
  const Steady start = clock_.SteadyNow();
  timers_ = std::thread([this, start] {
    // The periodic tick keeps its own phase from the start; the first pass comes 3 s after the
    // start, the display refresh every 10 s.
    Steady next_tick = start + interval_, first_pass = start + kFirstPass, next_refresh = start + kRefresh;
    bool first_done = false;
    std::unique_lock lock(ev_mu_);
    while (!stop_) {
      const Steady now = clock_.SteadyNow();
      bool refresh = false, pass = false;
      // Catches up after a jump of the clock without losing the phase: with a 5-minute interval
      // and 12 minutes gone, the ticks of 5 and 10 merge into one and the next is due at 15.
      while (next_tick <= now) {
        tick_waiting_ = true;  // at most one waits; further ticks are dropped
        next_tick += interval_;
        ev_cv_.notify_all();
      }
      if (!first_done && first_pass <= now) {
        first_done = true;
        pass = true;
      }
      while (next_refresh <= now) {
        next_refresh += kRefresh;
        refresh = true;
      }
      if (pass || refresh) {
        // StartPass takes ev_mu_ itself, and the mutex is not recursive.
        lock.unlock();
        if (pass) StartPass();
        if (refresh) refreshUI();
        lock.lock();
        continue;  // the clock may have moved meanwhile
      }
      // Reached only when nothing is due at `now`. IdleLocked compares this mark with the clock,
      // so after the clock moves on, the agent does not count as idle until this thread has looked
      // again.
      timers_done_until_ = now;
      idle_cv_.notify_all();
      Steady due = std::min(next_tick, next_refresh);
      if (!first_done) due = std::min(due, first_pass);
      clock_.WaitUntil(ev_cv_, lock, due);
    }
  });
  loop_ = std::thread([this] { EventLoop(); });
}

// Stop wins over a waiting tick, and a tick over a click; the click stays in its slot for the next
// round. The lock is dropped around the work, as the functions called there take ev_mu_ or mu_
// themselves.
void App::EventLoop() {
  std::unique_lock lock(ev_mu_);
  while (true) {
    loop_waiting_ = true;
    idle_cv_.notify_all();
    ev_cv_.wait(lock, [&] { return stop_ || tick_waiting_ || click_ != nullptr; });
    if (stop_) return;
    loop_waiting_ = false;
    if (tick_waiting_) {
      tick_waiting_ = false;
      lock.unlock();
      bool start, paused;
      {
        std::lock_guard g(mu_);
        // A tick during a running pass is dropped here quietly, without the log line syncOnce
        // writes. syncOnce still checks again, since a pass may start between this test and its
        // thread.
        start = !paused_ && !running_;
        paused = paused_;
      }
      if (start) StartPass();
      // While paused the service still hears, once a period, that the agent is alive and paused.
      if (paused) StartPausedReport();
      lock.lock();
      continue;
    }
    // Empties the slot, but loop_waiting_ stays false until Handle returns, so clicks made
    // meanwhile are dropped.
    TrayItem* item = std::exchange(click_, nullptr);
    lock.unlock();
    Handle(item);
    lock.lock();
    if (item == quit_) {
      stop_ = true;
      ev_cv_.notify_all();
      loop_waiting_ = false;
      idle_cv_.notify_all();
      return;
    }
  }
}

// Leaves the item in a one-place slot for EventLoop and returns, so the tray's callback never
// waits for the work behind a menu item.
void App::Click(TrayItem* item) {
  std::lock_guard lock(ev_mu_);
  if (!loop_waiting_ || click_ != nullptr || stop_) return;  // the loop is busy: the click is lost
  click_ = item;
  ev_cv_.notify_all();
}

// Runs on the event thread without ev_mu_. Items are told apart by the pointers AddItem returned.
void App::Handle(TrayItem* item) {
  if (item == sync_now_) {
    StartPass();
  } else if (item == pause_) {
    bool now_paused;
    {
      std::lock_guard g(mu_);
      paused_ = !paused_;
      now_paused = paused_;
      // The running pass sees this through the stop callback it got from syncOnce. The next pass
      // clears it, so "Sincronizar agora" also works while paused.
      if (now_paused && running_) stop_pass_ = true;
      if (!now_paused) next_auto_at_ = clock_.SteadyNow() + interval_;
    }
    if (now_paused) {
      StartPausedReport();
      pause_->SetTitle("Retomar sincronização");
      pause_->SetTooltip("Retoma o timer de sincronização");
    } else {
      pause_->SetTitle("Pausar sincronização");
      pause_->SetTooltip("Pausa o timer de sincronização");
    }
    refreshUI();
  } else if (item == log_) {
    tray_.OpenFolder(platform::JoinPath(work_dir_, "log"));
  } else if (item == info_) {
    std::string database;
    // A config that fails to load leaves the name empty, and the dialog still opens.
    if (auto cfg = hooks_.load(work_dir_)) database = cfg->LocalDatabaseName();
    tray_.ShowInfoDialog("Info", buildInfoText(version_, database));
  } else if (item == quit_) {
    tray_.Quit();
  }
}

// Counts the pass before its thread exists, so that WaitIdle and the destructor cannot miss one
// about to start. The count drops and the waiters are told under the lock, as the last use of the
// App's state. A second pass may be started here; syncOnce turns it away.
void App::StartPass() {
  std::lock_guard lock(ev_mu_);
  ++passes_;
  std::thread([this] {
    syncOnce();
    std::lock_guard l(ev_mu_);
    --passes_;
    idle_cv_.notify_all();
  }).detach();
}

// Does not touch running_, so it can overlap a pass that is still stopping after a pause. Without
// the hook, or with a config that fails to load, nothing is sent.
void App::StartPausedReport() {
  if (!hooks_.paused) return;
  std::lock_guard lock(ev_mu_);
  ++passes_;
  std::thread([this] {
    if (auto cfg = hooks_.load(work_dir_)) hooks_.paused(work_dir_, *cfg);
    std::lock_guard l(ev_mu_);
    --passes_;
    idle_cv_.notify_all();
  }).detach();
}

// One pass from start to finish, on its own thread. running_ is tested and set under one lock, so
// of two simultaneous calls one goes on and the other only logs; an ignored call leaves
// last_attempt_ alone.
void App::syncOnce() {
  {
    std::lock_guard g(mu_);
    if (running_) {
      logx::SyncAlreadyRunning(work_dir_,
                               "Sincronização já em execução neste agente; nova execução ignorada.");
      return;
    }
    running_ = syncing_ = true;
    stop_pass_ = false;
    last_attempt_ = clock_.Now();
  }
  // Created only after running_ was taken, so a refused call cannot clear the flag of the pass in
  // progress. It covers the early return on a config error as well. mu_ is released before
  // refreshUI, which takes it again through snapshot.
  struct Finish {
    App& app;
    ~Finish() {
      // The agent lives for months: what the pass freed (a verification's chunk, a large batch)
      // goes back to the system instead of staying as the high-water mark of the largest pass.
      platform::ReleaseFreeMemory();
      {
        std::lock_guard g(app.mu_);
        app.running_ = app.syncing_ = false;
        if (!app.paused_) app.next_auto_at_ = app.clock_.SteadyNow() + app.interval_;
      }
      app.refreshUI();
    }
  } finish{*this};
  refreshUI();

  auto cfg = hooks_.load(work_dir_);
  if (!cfg) {
    logx::AgentError(work_dir_, "Erro ao carregar config.json: " + cfg.error().message());
    m_status_->SetTitle("Erro config");
    m_status_->SetTooltip(cfg.error().message());
    refreshUI();
    return;
  }
  hooks_.commands(work_dir_, *cfg);
  {
    std::lock_guard g(mu_);
    // Cleared just before the push, so the flag speaks of the latest push; a pass that ends on a
    // config error keeps the earlier answer.
    refused_ = false;
  }
  // The callbacks lock mu_, so the push must be called without holding it. pending_ keeps its last
  // count until the push reports a new one.
  const int code = hooks_.push(work_dir_, *cfg,
                               [this] {
                                 std::lock_guard g(mu_);
                                 return stop_pass_;
                               },
                               PassNews{[this](int64_t rows) {
                                          std::lock_guard g(mu_);
                                          pending_ = rows;
                                        },
                                        [this] {
                                          std::lock_guard g(mu_);
                                          refused_ = true;
                                        }});
  // Code 2 is neither logged as an error here nor counted as a success below: last_success_ stays
  // as it was.
  if (code != 0 && code != 2) {
    // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 5 give Erro_Agente_2024_03_05.txt.
    const std::tm today = platform::LocalTime(clock_.Now()).tm;
    logx::AgentError(work_dir_, fmt::format("Sincronização concluída com erro (código {}). Detalhes em "
                                            "log\\Erro_Agente_{:04d}_{:02d}_{:02d}.txt",
                                            code, today.tm_year + 1900, today.tm_mon + 1, today.tm_mday));
  }
  {
    std::lock_guard g(mu_);
    // A success is dated by the pass's start: one that ran from 10:00 to 10:07 shows 10:00.
    if (code == 0) last_success_ = last_attempt_;
  }
  refreshUI();
}

// Copies the state under one lock, so the fields agree with each other. With 90 seconds left and
// the wall clock at 10:00:00, `next` is 10:01:30; an unset next_auto_at_ gives an unset time.
Snapshot App::snapshot() {
  std::lock_guard g(mu_);
  // The next pass on the wall clock: the time left, from what the wall clock says now.
  const TimePoint next = next_auto_at_ == Steady{}
                             ? TimePoint{}
                             : clock_.Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                  next_auto_at_ - clock_.SteadyNow());
  return Snapshot{syncing_, paused_, last_attempt_, last_success_, next, pending_, refused_};
}

// Called from the timer, event and pass threads. The snapshot is taken inside ui_mu_, so an older
// state cannot overwrite a newer one on the menu. The order is ui_mu_, then mu_; a caller must
// hold neither.
void App::refreshUI() {
  if (m_status_ == nullptr) return;  // before the menu exists
  std::lock_guard ui(ui_mu_);
  const Display d = buildDisplay(snapshot(), clock_.Now());
  tray_.SetTooltip(IconTooltip(version_, d.tooltip));
  m_version_->SetTitle("Versão v" + version_);
  m_next_->SetTitle(d.next);
  m_last_try_->SetTitle(d.lastAttempt);
  m_last_ok_->SetTitle(d.lastSuccess);
  m_status_->SetTitle(d.status);
}

// Needs ev_mu_ held. Idle means that the timers have handled everything due by now and the loop
// waits with no tick or click pending; after a stop, those conditions no longer matter. With
// passes_too, no pass or paused report may be running either.
bool App::IdleLocked(bool passes_too) {
  return started_ &&
         (stop_ ||
          (timers_done_until_ >= clock_.SteadyNow() && !tick_waiting_ && click_ == nullptr && loop_waiting_)) &&
         (!passes_too || passes_ == 0);
}

// Blocks until onReady has run, since started_ is false before it.
void App::WaitIdle(bool passes_too) {
  std::unique_lock lock(ev_mu_);
  idle_cv_.wait(lock, [&] { return IdleLocked(passes_too); });
}

void Run(const std::string& kit, Tray& tray, Clock& clock, PassHooks hooks) {
  const std::string folder = platform::CleanPath(kit);
  // The result stays in scope until Run returns, through the whole tray loop. A failed check and a
  // folder already taken are told apart, but both log and return before any App is made.
  auto lock = runlock::TryAcquireTray(folder);
  if (!lock) {
    logx::TrayAlreadyRunning(folder, "Erro ao verificar instância do ovrinbar: " + lock.error().message());
    return;
  }
  if (!*lock) {
    logx::TrayAlreadyRunning(folder,
                             "ovrinbar.exe já está em execução nesta pasta; nova instância ignorada.");
    return;
  }
  // On quit, a pass that still runs is not waited for: the agent is left to it, and the pass is cut
  // off where it stands when the program exits, as the push lock's staleness rule expects.
  auto app = std::make_unique<App>(folder, tray, clock, std::move(hooks), [] {
    // When the path or the time cannot be read, the version is built without a modification time.
    auto exe = platform::ExecutablePath();
    std::optional<TimePoint> mtime;
    if (exe) {
      if (auto t = platform::FileModificationTime(*exe)) mtime = *t;
    }
    return Version(BuildVersion(), mtime, std::chrono::system_clock::now());
  }());
  tray.Run([&] { app->onReady(); }, [] {}, [&](TrayItem* item) { app->Click(item); });
  // Also ends the threads when the tray loop returned without a click on quit_.
  app->Stop();
  // release keeps ~App from running, which would wait for the pass. With both threads joined and
  // clicks refused after the stop, a count of zero cannot rise again, so otherwise the destructor
  // has nothing to wait for.
  if (app->PassRunning()) (void)app.release();
}

}  // namespace ovrin::trayapp
