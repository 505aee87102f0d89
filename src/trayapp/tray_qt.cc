// The tray facility on Qt 6: QSystemTrayIcon with a QMenu whose item tooltips are shown. Every
// change is made on the GUI thread; calls from other threads are queued to it.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QThread>
#include <QUrl>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

#include "logx/logx.h"
#include "platform/env.h"
#include "trayapp/desktop.h"

namespace ovrin::trayapp {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Runs `fn` on the GUI thread and waits for it (at once when already there).
template <typename F>
void OnGui(F&& fn) {
  if (QThread::currentThread() == qApp->thread()) {
    fn();
  } else {
    QMetaObject::invokeMethod(qApp, std::forward<F>(fn), Qt::BlockingQueuedConnection);
  }
}

class QtItem final : public TrayItem {
 public:
  explicit QtItem(QAction* action) : action_(action) {}
  void SetTitle(const std::string& t) override {
    QMetaObject::invokeMethod(
        action_, [a = action_, t = Q(t)] { a->setText(t); }, Qt::QueuedConnection);
  }
  void SetTooltip(const std::string& t) override {
    QMetaObject::invokeMethod(
        action_, [a = action_, t = Q(t)] { a->setToolTip(t); }, Qt::QueuedConnection);
  }
  void Disable() override {
    QMetaObject::invokeMethod(
        action_, [a = action_] { a->setEnabled(false); }, Qt::QueuedConnection);
  }
  QAction* action() const { return action_; }

 private:
  QAction* action_;
};

class QtTray final : public Tray {
 public:
  QtTray(std::string kit, int& argc, char** argv) : kit_(std::move(kit)), app_(argc, argv) {
    QApplication::setQuitOnLastWindowClosed(false);
    menu_ = new QMenu();
    menu_->setToolTipsVisible(true);
    icon_ = new QSystemTrayIcon(&app_);
    icon_->setContextMenu(menu_);
    // The menu opens on the left button too.
    QObject::connect(icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason r) {
      if (r == QSystemTrayIcon::Trigger) menu_->popup(QCursor::pos());
    });
  }
  ~QtTray() override { delete menu_; }

  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(TrayItem*)> on_click) override {
    on_click_ = std::move(on_click);
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
      logx::AgentError(kit_,
                       "Área de notificação indisponível nesta sessão; o agente segue sem ícone, "
                       "com as sincronizações no horário.");
    }
    std::thread ready(std::move(on_ready));  // sets the icon, which shows it
    app_.exec();
    ready.join();
    icon_->hide();
    on_exit();
  }
  void SetIcon(std::span<const unsigned char> ico) override {
    OnGui([&] {
      QPixmap pixmap;
      pixmap.loadFromData(ico.data(), static_cast<uint>(ico.size()), "ICO");
      icon_->setIcon(QIcon(pixmap));
      icon_->show();
    });
  }
  void SetTooltip(const std::string& text) override {
    QMetaObject::invokeMethod(
        icon_, [i = icon_, t = Q(text)] { i->setToolTip(t); }, Qt::QueuedConnection);
  }
  TrayItem* AddItem(const std::string& title, const std::string& tooltip) override {
    QtItem* item = nullptr;
    OnGui([&] {
      QAction* a = menu_->addAction(Q(title));
      a->setToolTip(Q(tooltip));
      items_.push_back(std::make_unique<QtItem>(a));
      item = items_.back().get();
      QObject::connect(a, &QAction::triggered, [this, item] {
        if (on_click_) on_click_(item);
      });
    });
    return item;
  }
  void AddSeparator() override {
    OnGui([&] { menu_->addSeparator(); });
  }
  void Quit() override {
    QMetaObject::invokeMethod(
        &app_, [this] { app_.quit(); }, Qt::QueuedConnection);
  }
  void ShowInfoDialog(const std::string& title, const std::string& text) override {
    OnGui([&] { QMessageBox::information(nullptr, Q(title), Q(text)); });
  }
  void OpenFolder(const std::string& path) override {
    QDir().mkpath(Q(path));
    // The desktop's file manager, started with the folder as its one argument (no shell).
    QMetaObject::invokeMethod(
        &app_, [p = Q(path)] { QDesktopServices::openUrl(QUrl::fromLocalFile(QDir(p).absolutePath())); },
        Qt::QueuedConnection);
  }

 private:
  std::string kit_;
  QApplication app_;
  QMenu* menu_ = nullptr;
  QSystemTrayIcon* icon_ = nullptr;
  std::vector<std::unique_ptr<QtItem>> items_;
  std::function<void(TrayItem*)> on_click_;
};

// No display at all (a server): no icon, no menu; the agent runs its passes on the timer until
// the system ends it.
class HeadlessItem final : public TrayItem {
 public:
  void SetTitle(const std::string&) override {}
  void SetTooltip(const std::string&) override {}
  void Disable() override {}
};

std::atomic<bool> g_end{false};
extern "C" void OnEndSignal(int) { g_end = true; }

class HeadlessTray final : public Tray {
 public:
  explicit HeadlessTray(std::string kit) : kit_(std::move(kit)) {}
  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(TrayItem*)>) override {
    logx::AgentError(kit_,
                     "Sem tela nesta sessão (DISPLAY e WAYLAND_DISPLAY vazios); o agente segue sem ícone, "
                     "com as sincronizações no horário.");
    std::signal(SIGTERM, OnEndSignal);
    std::signal(SIGINT, OnEndSignal);
    std::thread ready(std::move(on_ready));
    ready.join();
    std::unique_lock lock(mu_);
    while (!quit_ && !g_end) cv_.wait_for(lock, std::chrono::milliseconds(200));
    lock.unlock();
    on_exit();
  }
  void SetIcon(std::span<const unsigned char>) override {}
  void SetTooltip(const std::string&) override {}
  TrayItem* AddItem(const std::string&, const std::string&) override {
    std::lock_guard g(mu_);
    items_.push_back(std::make_unique<HeadlessItem>());
    return items_.back().get();
  }
  void AddSeparator() override {}
  void Quit() override {
    std::lock_guard g(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  void ShowInfoDialog(const std::string&, const std::string&) override {}
  void OpenFolder(const std::string&) override {}

 private:
  std::string kit_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::unique_ptr<HeadlessItem>> items_;
};

}  // namespace

std::unique_ptr<Tray> MakeDesktopTray(const std::string& kit, int& argc, char** argv) {
  if (platform::GetEnv("DISPLAY").empty() && platform::GetEnv("WAYLAND_DISPLAY").empty())
    return std::make_unique<HeadlessTray>(kit);
  // A display that cannot be reached leaves Qt without a screen: it then runs off screen, where
  // there is no notification area, instead of ending the program.
  if (platform::GetEnv("QT_QPA_PLATFORM").empty())
    platform::SetEnv("QT_QPA_PLATFORM",
                     platform::GetEnv("WAYLAND_DISPLAY").empty() ? "xcb;offscreen" : "wayland;xcb;offscreen");
  return std::make_unique<QtTray>(kit, argc, argv);
}

}  // namespace ovrin::trayapp
