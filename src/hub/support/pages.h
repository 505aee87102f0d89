#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/admin/admin.h"
#include "hub/front/monitor.h"
#include "hub/store/store.h"

// The support desk's pages as HTML, rendered from plain views (the site gathers them from the
// store and the monitor). Portuguese, one stylesheet, no script; every text that came from a shop
// is escaped by the HTML writer.
namespace ovrin::hub::support {

// The stylesheet every page links ("/estilo.css").
std::string_view StyleSheet();

// The list of shops ("/").
struct ShopsView {
  struct Row {
    admin::ShopView shop;
    bool silent = false;                      // no push accepted for longer than the threshold
    std::vector<front::CallRecord> refusals;  // this process's latest, newest first
  };
  int64_t now_ms = 0;
  int64_t silent_minutes = 60;
  std::vector<Row> rows;  // in the order shown: the silent first, then those with a problem
  std::vector<front::Unauthorized> unauthorized;  // addresses whose credentials were refused, most first
};

// One shop ("/loja/N").
struct ShopPageView {
  int64_t now_ms = 0;
  store::Shop shop;
  std::vector<store::TableInfo> tables;
  std::vector<store::Command> commands;  // oldest first
  std::vector<front::CallRecord> recent;  // this process's, newest first
  int64_t last_push_ms = 0;               // 0: never
  bool silent = false;
  std::string done;  // the notice of the action just taken, when there was one
  std::optional<admin::ShopState> state;  // with the latest reports as its history
  size_t tables_page = 0;                 // which kTablesPerPage of the copy's tables are listed
};
// The copy's tables listed on one page of a shop's page ("?tabelas=N" for the next ones).
inline constexpr size_t kTablesPerPage = 200;

// A page that only says something: its heading, an error notice (with a link inside, when
// given), a plain paragraph and a link back, each when not empty, in that order.
struct MessageView {
  std::string title{};
  std::string heading{};
  struct Notice {
    std::string before, link_text, link_href, after;
  };
  std::optional<Notice> error{};
  std::string plain{};
  std::string back_text{}, back_href{};
};

// Each page whole. `csrf`, the signed-in session's token, shows the top bar with "Sair" and goes
// into every form; without it the page is one for a visitor who is not signed in.
std::string ShopsPage(const ShopsView& view, const std::string& csrf);
std::string ShopPage(const ShopPageView& view, const std::string& csrf);
std::string MessagePage(const MessageView& view, const std::string* csrf);
// The login form, with the form's own token `nonce` and, when not empty, `message` above it.
std::string LoginPage(std::string_view message, const std::string& nonce);

}  // namespace ovrin::hub::support
