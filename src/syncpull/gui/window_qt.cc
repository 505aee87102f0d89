// The restore window on Qt 6.
#include <QApplication>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>
#include <QWidget>

#include <optional>

#include "platform/console.h"
#include "platform/env.h"
#include "syncpull/gui/controller.h"
#include "syncpull/gui/model.h"
#include "syncpull/gui/window.h"

namespace ovrin::syncpull::gui {

namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// The status line: the text elided in the middle, as a long path is.
class StatusLine final : public QLabel {
 public:
  using QLabel::QLabel;
  void Show(const QString& text) {
    full_ = text;
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 protected:
  void resizeEvent(QResizeEvent* e) override {
    QLabel::resizeEvent(e);
    setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
  }

 private:
  QString full_;
};

// 12-point fixed pitch: "Courier New" where the system has it, else its fixed font.
QFont LogFont() {
  QFont f = QFontDatabase::families().contains("Courier New")
                ? QFont("Courier New")
                : QFontDatabase::systemFont(QFontDatabase::FixedFont);
  f.setPointSize(12);
  f.setStyleHint(QFont::TypeWriter);
  return f;
}

}  // namespace

const char* const kConsoleHelp = "Usar o console em vez da janela de restauração";

int RunRestore(const std::string& kit, const config::Config& cfg, bool fresh, int& argc, char** argv) {
  Controller restore(kit, cfg, fresh);
  const char* kNoScreen = "Sem tela para a janela do restore; o progresso segue neste console.";
  if (platform::GetEnv("DISPLAY").empty() && platform::GetEnv("WAYLAND_DISPLAY").empty())
    return restore.OnConsole(kNoScreen);
  // A display that cannot be reached leaves Qt off screen instead of ending the program; the
  // restore then runs on the console.
  if (platform::GetEnv("QT_QPA_PLATFORM").empty())
    platform::SetEnv("QT_QPA_PLATFORM",
                     platform::GetEnv("WAYLAND_DISPLAY").empty() ? "xcb;offscreen" : "wayland;xcb;offscreen");
  std::optional<QApplication> qt(std::in_place, argc, argv);
  if (QGuiApplication::platformName() == "offscreen") {
    qt.reset();
    return restore.OnConsole(kNoScreen);
  }
  QApplication& app = *qt;
  Model& model = restore.model();

  QWidget window;
  window.setWindowTitle("Zentaro — Restaurar banco da web");
  window.move(100, 100);
  window.resize(760, 520);
  auto* status = new StatusLine(&window);
  status->setGeometry(12, 10, 720, 24);
  auto* bar = new QProgressBar(&window);
  bar->setGeometry(12, 36, 720, 18);
  bar->setRange(0, 100);
  bar->setValue(0);
  bar->setTextVisible(false);
  auto* log = new QPlainTextEdit(&window);
  log->setGeometry(12, 62, 720, 410);
  log->setReadOnly(true);
  // Never a caret, never the focus, no selection: the scroll bar still works.
  log->setFocusPolicy(Qt::NoFocus);
  log->setTextInteractionFlags(Qt::NoTextInteraction);
  log->viewport()->setCursor(Qt::ArrowCursor);
  log->setFont(LogFont());

  auto render = [&] {
    const Frame f = model.Flush();
    if (!f.changed) return;
    if (!f.status.empty()) status->Show(Q(f.status));
    QString text = Q(f.log);
    text.replace("\r\n", "\n");
    log->setPlainText(text);
    log->verticalScrollBar()->setValue(log->verticalScrollBar()->maximum());
    if (f.move_progress) bar->setValue(f.progress);
  };
  render();
  window.show();

  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, render);
  timer.start(150);
  // Once the window shows, the worker starts (once).
  QTimer::singleShot(0, &window, [&] {
    restore.Start([&](int code) {
      QMetaObject::invokeMethod(
          &window,
          [&, code] {
            restore.Finish(code);
            timer.stop();
            render();
          },
          Qt::QueuedConnection);
    });
  });
  app.exec();
  return restore.Closed();
}

}  // namespace ovrin::syncpull::gui
