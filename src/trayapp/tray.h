#pragma once

#include <functional>
#include <span>
#include <string>

// The notification-area facility of the tray agent: an icon with a tooltip and a menu of items.
// Implementations: Qt (Linux), Win32 (Windows), and one in memory for the tests.
namespace ovrin::trayapp {

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Safe to call from any thread, also at the same time.
  virtual void SetTitle(const std::string& title) = 0;
  virtual void SetTooltip(const std::string& tooltip) = 0;
  virtual void Disable() = 0;
};

class Tray {
 public:
  virtual ~Tray() = default;
  // Runs the facility's message loop on the calling thread until Quit(). Calls `on_ready` on a
  // thread of its own once the icon exists (or, with no notification area, once the agent can go
  // on without one), and `on_exit` once at the end. Clicks on items go to `on_click`, from the
  // facility's thread.
  virtual void Run(std::function<void()> on_ready, std::function<void()> on_exit,
                   std::function<void(TrayItem*)> on_click) = 0;
  // The icon, as the bytes of an ICO file.
  virtual void SetIcon(std::span<const unsigned char> ico) = 0;
  virtual void SetTooltip(const std::string& text) = 0;
  // Appends an item at the bottom of the menu.
  virtual TrayItem* AddItem(const std::string& title, const std::string& tooltip) = 0;
  virtual void AddSeparator() = 0;
  // Removes the icon and ends Run(); harmless when called again.
  virtual void Quit() = 0;
  // A modal information box; returns when the user closes it.
  virtual void ShowInfoDialog(const std::string& title, const std::string& text) = 0;
  // Creates `path` and opens it in the desktop's file manager, without waiting.
  virtual void OpenFolder(const std::string& path) = 0;
};

}  // namespace ovrin::trayapp
