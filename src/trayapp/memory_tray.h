/*
 * Stands in for a real notification area by recording what is set and letting a test read it back.
 * Run() blocks its caller until Quit(), while the ready callback works on a second thread and
 * builds the menu through the same object. The tray's mutex guards its own state and each item has
 * a mutex of its own; where both are needed, the tray's is taken first.
 */
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trayapp/tray.h"

// The tray facility in memory, for tests: it keeps what the agent sets, lets a test click items
// by title, and can hold the Info box open until the test closes it.
namespace ovrin::trayapp {

class MemoryItem final : public TrayItem {
 public:
  MemoryItem(std::string title, std::string tooltip)
      : title_(std::move(title)), tooltip_(std::move(tooltip)) {}
  void SetTitle(const std::string& t) override {
    std::lock_guard g(mu_);
    title_ = t;
  }
  void SetTooltip(const std::string& t) override {
    std::lock_guard g(mu_);
    tooltip_ = t;
  }
  void Disable() override {
    std::lock_guard g(mu_);
    disabled_ = true;
  }
  std::string title() {
    std::lock_guard g(mu_);
    return title_;
  }
  std::string tooltip() {
    std::lock_guard g(mu_);
    return tooltip_;
  }
  bool disabled() {
    std::lock_guard g(mu_);
    return disabled_;
  }

 private:
  std::mutex mu_;
  std::string title_, tooltip_;
  bool disabled_ = false;
};

class MemoryTray final : public Tray {
 public:
  void Run(std::function<void()> on_ready, std::function<void()> on_exit,
           std::function<void(TrayItem*)> on_click) override {
    {
      std::lock_guard g(mu_);
      on_click_ = std::move(on_click);
    }
    // The callback needs its own thread because this one goes on to wait for Quit().
    std::thread ready(std::move(on_ready));
    std::unique_lock lock(mu_);
    // The predicate also covers a Quit() that came before this wait: quit_ stays true, so no
    // wake-up is lost.
    cv_.wait(lock, [&] { return quit_; });
    // Released before the join, since the ready thread may still be calling methods that take this
    // mutex.
    lock.unlock();
    ready.join();
    on_exit();
  }
  void SetIcon(std::span<const unsigned char> ico) override {
    std::lock_guard g(mu_);
    icon_size_ = ico.size();
  }
  void SetTooltip(const std::string& text) override {
    std::lock_guard g(mu_);
    tooltip_ = text;
  }
  TrayItem* AddItem(const std::string& title, const std::string& tooltip) override {
    std::lock_guard g(mu_);
    menu_.push_back(std::make_unique<MemoryItem>(title, tooltip));
    // The item lives on the heap, so the pointer stays valid while the vector grows.
    return menu_.back().get();
  }
  void AddSeparator() override {
    std::lock_guard g(mu_);
    // A null entry marks a separator; readers of the menu must check for it.
    menu_.push_back(nullptr);
  }
  void Quit() override {
    std::lock_guard g(mu_);
    ++quits_;
    quit_ = true;
    cv_.notify_all();
  }
  void ShowInfoDialog(const std::string& title, const std::string& text) override {
    std::unique_lock lock(mu_);
    // Recorded before the wait, so a test can see the box while it is still held open. The wait
    // itself releases the mutex.
    dialogs_.push_back(title + "\n" + text);
    cv_.wait(lock, [&] { return !hold_dialog_; });
  }
  void OpenFolder(const std::string& path) override {
    std::lock_guard g(mu_);
    opened_.push_back(path);
  }

  // The item whose title is `title` now, or null.
  MemoryItem* Item(const std::string& title) {
    std::lock_guard g(mu_);
    // With duplicate titles the first one in menu order wins.
    for (auto& i : menu_) {
      if (i && i->title() == title) return i.get();
    }
    return nullptr;
  }
  // The menu: titles, "-" for separators.
  std::vector<std::string> Menu() {
    std::lock_guard g(mu_);
    std::vector<std::string> out;
    for (auto& i : menu_) out.push_back(i ? i->title() : "-");
    return out;
  }
  std::vector<MemoryItem*> Items() {
    std::lock_guard g(mu_);
    std::vector<MemoryItem*> out;
    for (auto& i : menu_) {
      if (i) out.push_back(i.get());
    }
    return out;
  }
  std::string tooltip() {
    std::lock_guard g(mu_);
    return tooltip_;
  }
  size_t icon_size() {
    std::lock_guard g(mu_);
    return icon_size_;
  }
  int quits() {
    std::lock_guard g(mu_);
    return quits_;
  }
  std::vector<std::string> dialogs() {
    std::lock_guard g(mu_);
    return dialogs_;
  }
  std::vector<std::string> opened() {
    std::lock_guard g(mu_);
    return opened_;
  }
  // Holds the next Info boxes open until set false again.
  void HoldDialogs(bool hold) {
    std::lock_guard g(mu_);
    hold_dialog_ = hold;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  // Shared by Run() and ShowInfoDialog(), which wait for different conditions, hence notify_all at
  // each change.
  std::condition_variable cv_;
  std::function<void(TrayItem*)> on_click_;
  std::vector<std::unique_ptr<MemoryItem>> menu_;
  std::string tooltip_;
  size_t icon_size_ = 0;
  bool quit_ = false, hold_dialog_ = false;
  int quits_ = 0;
  std::vector<std::string> dialogs_, opened_;
};

}  // namespace ovrin::trayapp
