// The restore window on Win32: a status line, a progress bar and a read-only log box, redrawn by
// a 150 ms timer from the model while the restore runs on a worker thread.
#include <windows.h>
// After windows.h.
#include <commctrl.h>

#include "platform/console.h"
#include "platform/errors.h"
#include "platform/wide_win32.h"
#include "syncpull/gui/controller.h"
#include "syncpull/gui/model.h"
#include "syncpull/gui/window.h"

namespace ovrin::syncpull::gui {

namespace {

constexpr wchar_t kClassName[] = L"OvrinSyncPullRestoreWnd";
constexpr wchar_t kTitle[] = L"Zentaro \u2014 Restaurar banco da web";
constexpr UINT kFinishMessage = WM_APP + 1;  // wParam: the restore's exit code
constexpr UINT kStartMessage = WM_APP + 2;
constexpr UINT_PTR kTimer = 1;
constexpr UINT kTimerPeriodMs = 150;
constexpr int kStatusId = 1001, kProgressId = 1002, kLogId = 1003;

// The window state. One per process: the window procedures find it here.
struct App {
  explicit App(Controller& c) : restore(c), model(c.model()) {}
  Controller& restore;
  Model& model;

  HWND hwndMain = nullptr, hwndStatus = nullptr, hwndProgress = nullptr, hwndLog = nullptr;
  HFONT fontLog = nullptr, fontStatus = nullptr;
  WNDPROC logProc = nullptr;  // the log box's own procedure, before subclassing

  void ApplyUIFont();
  void CreateChildControls(HINSTANCE instance);
  void FlushUI();
  void FlushUIForce() {
    model.Touch();
    FlushUI();
  }
  LRESULT WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
};

App* g_app = nullptr;

// Sets a control's text; a text holding a NUL character is not shown.
void SetText(HWND hwnd, const std::string& utf8) {
  if (hwnd == nullptr || utf8.find('\0') != std::string::npos) return;
  SetWindowTextW(hwnd, platform::win32::Widen(utf8).c_str());
}

// A 12-point fixed-pitch font: the face asked for, then "Courier New", then "Courier", else the
// stock fixed font.
HFONT MakeLogFont(const wchar_t* face) {
  int height = -12;
  if (HDC dc = GetDC(nullptr)) {
    const int dpi = GetDeviceCaps(dc, LOGPIXELSY);
    ReleaseDC(nullptr, dc);
    if (dpi != 0) height = -(12 * dpi / 72);
  }
  for (const wchar_t* name : {face, L"Courier New", L"Courier"}) {
    LOGFONTW lf{};
    lf.lfHeight = height;
    lf.lfWeight = FW_NORMAL;
    lf.lfCharSet = DEFAULT_CHARSET;
    lf.lfOutPrecision = OUT_STROKE_PRECIS;
    lf.lfClipPrecision = CLIP_STROKE_PRECIS;
    lf.lfQuality = DRAFT_QUALITY;
    lf.lfPitchAndFamily = FIXED_PITCH | FF_MODERN;
    lstrcpynW(lf.lfFaceName, name, LF_FACESIZE);
    if (HFONT f = CreateFontIndirectW(&lf)) return f;
  }
  return static_cast<HFONT>(GetStockObject(ANSI_FIXED_FONT));
}

// The log box never takes the focus and cannot be typed into or selected with the mouse; its
// scroll bar still works.
LRESULT CALLBACK LogProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SETFOCUS:
      return 0;
    case WM_MOUSEACTIVATE:
      return MA_NOACTIVATE;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_LBUTTONDBLCLK:
    case WM_RBUTTONDOWN:
      return 0;
    default:
      return CallWindowProcW(g_app->logProc, hwnd, msg, wp, lp);
  }
}

void App::ApplyUIFont() {
  fontLog = MakeLogFont(L"Courier New");
  fontStatus = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  if (fontLog != nullptr) SendMessageW(hwndLog, WM_SETFONT, reinterpret_cast<WPARAM>(fontLog), TRUE);
  if (fontStatus != nullptr) SendMessageW(hwndStatus, WM_SETFONT, reinterpret_cast<WPARAM>(fontStatus), TRUE);
}

void App::CreateChildControls(HINSTANCE instance) {
  auto id = [](int n) { return reinterpret_cast<HMENU>(static_cast<INT_PTR>(n)); };
  hwndStatus = CreateWindowExW(0, L"STATIC", L"", WS_CHILD | WS_VISIBLE | SS_PATHELLIPSIS, 12, 10, 720, 24,
                               hwndMain, id(kStatusId), instance, nullptr);
  hwndProgress = CreateWindowExW(0, PROGRESS_CLASSW, L"", WS_CHILD | WS_VISIBLE, 12, 36, 720, 18, hwndMain,
                                 id(kProgressId), instance, nullptr);
  hwndLog = CreateWindowExW(WS_EX_CLIENTEDGE, L"EDIT", L"",
                            WS_CHILD | WS_VISIBLE | WS_VSCROLL | ES_WANTRETURN | ES_MULTILINE, 12, 62, 720, 410,
                            hwndMain, id(kLogId), instance, nullptr);
  SendMessageW(hwndProgress, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
  logProc = reinterpret_cast<WNDPROC>(GetWindowLongPtrW(hwndLog, GWLP_WNDPROC));
  SetWindowLongPtrW(hwndLog, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&LogProc));
}

void App::FlushUI() {
  const Frame f = model.Flush();  // copies under the model's lock and releases it
  if (!f.changed) return;
  if (!f.status.empty()) SetText(hwndStatus, f.status);
  if (hwndLog != nullptr && f.log.find('\0') == std::string::npos) {
    // The new text, its font and the scroll to its end are painted once, together: painted step
    // by step, the box showed stale lines while it scrolled.
    SendMessageW(hwndLog, WM_SETREDRAW, FALSE, 0);
    SetWindowTextW(hwndLog, platform::win32::Widen(f.log).c_str());
    if (fontLog != nullptr) SendMessageW(hwndLog, WM_SETFONT, reinterpret_cast<WPARAM>(fontLog), TRUE);
    const LRESULT lines = SendMessageW(hwndLog, EM_GETLINECOUNT, 0, 0);
    if (lines >= 2) SendMessageW(hwndLog, EM_LINESCROLL, 0, lines);
    SendMessageW(hwndLog, WM_SETREDRAW, TRUE, 0);
    RedrawWindow(hwndLog, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
  }
  if (hwndProgress != nullptr && f.move_progress) SendMessageW(hwndProgress, PBM_SETPOS, f.progress, 0);
}

LRESULT App::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_DESTROY:
      KillTimer(hwnd, kTimer);
      PostQuitMessage(0);
      return 0;
    case WM_TIMER:
      if (wp == kTimer) FlushUI();
      return 0;
    case kFinishMessage:
      KillTimer(hwnd, kTimer);
      restore.Finish(static_cast<int>(wp));
      FlushUIForce();
      return 0;
    case kStartMessage:
      restore.Start([hwnd = hwndMain](int code) { PostMessageW(hwnd, kFinishMessage, static_cast<WPARAM>(code), 0); });
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

LRESULT CALLBACK MainProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  return g_app != nullptr ? g_app->WndProc(hwnd, msg, wp, lp) : DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

const char* const kConsoleHelp = "Usar janela de console em vez da GUI Win32 (Windows)";

int RunRestore(const std::string& kit, const config::Config& cfg, bool fresh, int&, char**) {
  static Controller restore(kit, cfg, fresh);
  static App app(restore);
  g_app = &app;

  using DpiAware = BOOL(WINAPI*)();
  if (HMODULE user32 = GetModuleHandleW(L"user32.dll")) {
    if (auto aware = reinterpret_cast<DpiAware>(GetProcAddress(user32, "SetProcessDPIAware"))) aware();
  }
  HINSTANCE instance = GetModuleHandleW(nullptr);
  INITCOMMONCONTROLSEX icc{sizeof icc, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&icc);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &MainProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
  wc.lpszClassName = kClassName;
  if (RegisterClassExW(&wc) == 0) {
    const Error e = platform::OSError("", platform::LastOSError());
    return restore.OnConsole("Falha ao registrar janela Win32: " + e.message());
  }
  app.hwndMain = CreateWindowExW(0, kClassName, kTitle, WS_OVERLAPPEDWINDOW, 100, 100, 760, 520, nullptr, nullptr,
                                 instance, nullptr);
  if (app.hwndMain == nullptr) return restore.OnConsole("Falha ao criar janela Win32");
  // The model starts with "Iniciando restore…" and the line "Restore da web | aguarde…".
  app.CreateChildControls(instance);
  app.ApplyUIFont();
  app.FlushUIForce();
  ShowWindow(app.hwndMain, SW_SHOW);
  UpdateWindow(app.hwndMain);
  SetTimer(app.hwndMain, kTimer, kTimerPeriodMs, nullptr);
  PostMessageW(app.hwndMain, kStartMessage, 0, 0);

  MSG msg;
  while (true) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0) break;
    if (got == -1) continue;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return restore.Closed();
}

}  // namespace ovrin::syncpull::gui
