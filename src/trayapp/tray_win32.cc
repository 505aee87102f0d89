// The tray facility on Win32: an icon in the notification area (Shell_NotifyIconW) with a popup
// menu, on a hidden window of the thread that runs Run(). Changes from other threads are sent to
// that window, so every window call happens on its thread.
#include <windows.h>
// After windows.h.
#include <shellapi.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "logx/logx.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/wide_win32.h"
#include "trayapp/desktop.h"

namespace ovrin::trayapp {

namespace {

constexpr wchar_t kClassName[] = L"OvrinSyncTrayWnd";
constexpr UINT kIconMessage = WM_APP + 10;   // the icon's mouse events
constexpr UINT kSetIconMessage = WM_APP + 11;
constexpr UINT kTipMessage = WM_APP + 12;
constexpr UINT kQuitMessage = WM_APP + 13;
constexpr UINT kIconId = 1;
// Command numbers start above 0 because TrackPopupMenu returns 0 when nothing was chosen.
constexpr UINT kFirstCommand = 100;

// Plain data behind the tray's own mutex; no window call is made here. PopUp() reads the fields
// when it builds the menu, so a change made while the menu is open shows the next time it opens.
struct Win32Item final : public TrayItem {
  std::mutex* mu = nullptr;
  std::string title, tooltip;
  bool enabled = true;
  bool separator = false;

  void SetTitle(const std::string& t) override {
    std::lock_guard g(*mu);
    title = t;
  }
  // Standard Windows menus show no tooltips; the text is kept.
  void SetTooltip(const std::string& t) override {
    std::lock_guard g(*mu);
    tooltip = t;
  }
  void Disable() override {
    std::lock_guard g(*mu);
    enabled = false;
  }
};

// The thread that constructs the object must also call Run(), because Windows delivers a window's
// messages to the thread that created it. Other threads reach the icon through messages: SetIcon()
// waits for its answer, while SetTooltip() and Quit() only post.
class Win32Tray final : public Tray {
 public:
  explicit Win32Tray(std::string kit) : kit_(std::move(kit)) {
    HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &Win32Tray::Proc;
    wc.hInstance = instance;
    wc.lpszClassName = kClassName;
    RegisterClassExW(&wc);
    // An ordinary top-level window that is never shown. A message-only window would not receive
    // the broadcast "TaskbarCreated".
    hwnd_ = CreateWindowExW(0, kClassName, L"ovrinbar", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                            nullptr);
    // Messages that arrive during creation find no pointer yet, and Proc gives them to the default
    // handler.
    if (hwnd_ != nullptr) SetWindowLongPtrW(hwnd_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");
    thread_ = GetCurrentThreadId();  // Run() is called on this thread too
  }
  ~Win32Tray() override {
    if (icon_ != nullptr) DestroyIcon(icon_);
  }

  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(TrayItem*)> on_click) override {
    on_click_ = std::move(on_click);
    if (hwnd_ == nullptr) {
      logx::AgentError(kit_,
                       "Área de notificação indisponível nesta sessão; o agente segue sem ícone, "
                       "com as sincronizações no horário.");
    }
    std::thread ready(std::move(on_ready));  // sets the icon, which shows it
    MSG msg;
    // Two ways out: the quit message sets quit_, and WM_QUIT makes GetMessageW return 0. The
    // second also works without a window.
    while (!quit_) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0) break;
      if (got == -1) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    ready.join();
    RemoveIcon();
    on_exit();
  }

  void SetIcon(std::span<const unsigned char> ico) override {
    if (ico.size() <= 22 || hwnd_ == nullptr) return;
    // One image in the file: its bits start after the 6-byte header and the 16-byte entry.
    HICON icon = CreateIconFromResourceEx(const_cast<PBYTE>(ico.data() + 22), static_cast<DWORD>(ico.size() - 22),
                                          TRUE, 0x00030000, 32, 32, LR_DEFAULTCOLOR);
    // Sent, not posted: the call returns once the window's thread has stored the icon. The tray
    // then owns the handle.
    SendMessageW(hwnd_, kSetIconMessage, 0, reinterpret_cast<LPARAM>(icon));
  }
  void SetTooltip(const std::string& text) override {
    {
      // The text travels through tip_ and the message carries no data, so after several quick
      // calls each message shows the newest text.
      std::lock_guard g(mu_);
      tip_ = platform::win32::Widen(text);
    }
    if (hwnd_ != nullptr) PostMessageW(hwnd_, kTipMessage, 0, 0);
  }
  TrayItem* AddItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard g(mu_);
    auto item = std::make_unique<Win32Item>();
    // Items share the tray's mutex, so PopUp() reads the whole menu under one lock.
    item->mu = &mu_;
    item->title = title;
    item->tooltip = tooltip;
    items_.push_back(std::move(item));
    return items_.back().get();
  }
  void AddSeparator() override {
    std::lock_guard g(mu_);
    auto item = std::make_unique<Win32Item>();
    item->mu = &mu_;
    item->separator = true;
    items_.push_back(std::move(item));
  }
  void Quit() override {
    if (hwnd_ != nullptr) {
      PostMessageW(hwnd_, kQuitMessage, 0, 0);
    } else {
      PostThreadMessageW(thread_, WM_QUIT, 0, 0);  // no window: the loop ends all the same
    }
  }
  void ShowInfoDialog(const std::string& title, const std::string& text) override {
    MessageBoxW(nullptr, platform::win32::Widen(text).c_str(), platform::win32::Widen(title).c_str(), MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
  }
  void OpenFolder(const std::string& path) override {
    std::error_code ec;
    // The error code keeps a failure from throwing; Explorer is started either way.
    std::filesystem::create_directories(platform::ToPath(path), ec);
    // Kept in a writable string because CreateProcessW may modify the command line buffer.
    std::wstring line = platform::win32::Widen(platform::WindowsCommandLine({"explorer.exe", path}));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      // Closing the handles does not end the process; it only gives up the means to wait for it.
      CloseHandle(pi.hThread);
      CloseHandle(pi.hProcess);
    }
  }

 private:
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
    return self->Handle(hwnd, msg, wp, lp);
  }

  LRESULT Handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
      case kSetIconMessage:
        if (icon_ != nullptr) DestroyIcon(icon_);
        icon_ = reinterpret_cast<HICON>(lp);
        // added_ is set only after the shell accepted the icon, so after a failed add the next
        // SetIcon() tries to add again.
        ShowIcon(added_ ? NIM_MODIFY : NIM_ADD);
        return 0;
      case kTipMessage:
        // Before the icon exists there is nothing to update; the stored text goes out with the
        // later add.
        if (added_) ShowIcon(NIM_MODIFY);
        return 0;
      case kIconMessage:
        if (LOWORD(lp) == WM_RBUTTONUP || LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_CONTEXTMENU) PopUp();
        return 0;
      case kQuitMessage:
        RemoveIcon();
        // The flag ends Run() even when this message was handled inside a nested loop, such as
        // that of an open menu.
        quit_ = true;
        PostQuitMessage(0);
        return 0;
      default:
        // Explorer started again: the icon comes back.
        if (msg == taskbar_created_ && taskbar_created_ != 0 && icon_ != nullptr) {
          added_ = false;
          ShowIcon(NIM_ADD);
          return 0;
        }
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  // Adds or updates the icon with its tooltip (at most 127 UTF-16 units).
  void ShowIcon(DWORD action) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kIconMessage;
    nid.hIcon = icon_;
    {
      std::lock_guard g(mu_);
      // The size includes the ending null, so a longer text is cut to fit.
      lstrcpynW(nid.szTip, tip_.c_str(), static_cast<int>(std::size(nid.szTip)));
    }
    if (Shell_NotifyIconW(action, &nid)) {
      added_ = true;
    } else if (action == NIM_ADD && !told_) {
      told_ = true;
      logx::AgentError(kit_,
                       "Área de notificação indisponível nesta sessão; o agente segue sem ícone, "
                       "com as sincronizações no horário.");
    }
  }

  void RemoveIcon() {
    // Makes a second call harmless: the quit message removes the icon and Run() calls this again
    // on its way out.
    if (!added_) return;
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd_;
    nid.uID = kIconId;
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added_ = false;
  }

  // The menu, built from the items as they are now; the chosen item goes to on_click.
  void PopUp() {
    HMENU menu = CreatePopupMenu();
    // Holds the clickable items only, since separators take no number. With an item, a separator
    // and another item, the commands are 100 and 101, and 101 leads back to index 1, the second
    // item.
    std::vector<Win32Item*> items;
    {
      // The lock ends before the menu opens, because TrackPopupMenu blocks until it closes and the
      // setters need the same mutex meanwhile.
      std::lock_guard g(mu_);
      for (auto& item : items_) {
        if (item->separator) {
          AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
          continue;
        }
        items.push_back(item.get());
        AppendMenuW(menu, MF_STRING | (item->enabled ? MF_ENABLED : MF_GRAYED),
                    kFirstCommand + items.size() - 1, platform::win32::Widen(item->title).c_str());
      }
    }
    POINT at{};
    GetCursorPos(&at);
    // The menu closes when the user clicks elsewhere only if our window is in front.
    SetForegroundWindow(hwnd_);
    const UINT chosen =
        TrackPopupMenu(menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, at.x, at.y, 0, hwnd_, nullptr);
    // An empty message after the menu closes, which Windows needs so that the next menu does not
    // vanish at once.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
    DestroyMenu(menu);
    // The handler runs on the window's thread with no lock held, so it may change items.
    if (chosen >= kFirstCommand && chosen - kFirstCommand < items.size() && on_click_)
      on_click_(items[chosen - kFirstCommand]);
  }

  std::string kit_;
  HWND hwnd_ = nullptr;
  DWORD thread_ = 0;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  // Touched only on the window's thread, so these need no lock.
  bool added_ = false, told_ = false, quit_ = false;
  std::function<void(TrayItem*)> on_click_;
  std::mutex mu_;  // guards the items and the tooltip
  std::wstring tip_;
  std::vector<std::unique_ptr<Win32Item>> items_;
};

}  // namespace

// Call it on the thread that will call Run(). The program's arguments are not needed here.
std::unique_ptr<Tray> MakeDesktopTray(const std::string& kit, int&, char**) {
  return std::make_unique<Win32Tray>(kit);
}

}  // namespace ovrin::trayapp
