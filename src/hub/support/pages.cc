/*
 * Turns view structures into the complete HTML pages of the support desk: the list of shops, one
 * shop, a message and the login. Each page function writes its content into an Html writer of its
 * own and hands the result to Page, which wraps it in the head, the top bar and the closing tags.
 * The small helpers append to the writer they are given, and some leave an element open for the
 * caller to close. Text from the views goes in through the escaping calls of the writer; finished
 * markup alone goes through Raw. Nothing is kept between calls.
 */
#include "hub/support/pages.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "hub/support/html.h"
#include "webapi/protocol.h"

namespace ovrin::hub::support {

namespace {

// The class names here are the ones the page functions write, so a change must be made on both
// sides. Below 720 px the table headings are hidden and each cell shows its data-rotulo attribute
// in front of the content; a cell written without that label would lose its meaning there.
constexpr std::string_view kStyle = R"CSS(
:root { --fundo: #f5f6f8; --texto: #1d2330; --fraco: #5b6475; --linha: #d9dde5; --azul: #1f5fbf;
  --alerta: #b3261e; --alerta-fundo: #fdecea; --pausa: #8a5a00; --pausa-fundo: #fff4d6; --ok: #1e7a3c; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 "DejaVu Sans", system-ui, sans-serif; background: var(--fundo); color: var(--texto); }
header { display: flex; flex-wrap: wrap; gap: .5rem 1.5rem; align-items: center; padding: .7rem 1.2rem;
  background: #1d2330; color: #fff; }
header .marca { font-weight: bold; font-size: 1.1rem; color: #fff; text-decoration: none; }
header .nav { color: #fff; }
header form { margin-left: auto; }
main { padding: 1rem 1.2rem 2rem; max-width: 1400px; }
h1 { font-size: 1.35rem; margin: .3rem 0 .8rem; }
h2 { font-size: 1.1rem; margin: 1.6rem 0 .5rem; }
a { color: var(--azul); }
.resumo { color: var(--fraco); margin: 0 0 1rem; }
.aviso { padding: .6rem .9rem; border-radius: 6px; margin: 0 0 1rem; background: #e6f0ff; }
.aviso.erro { background: var(--alerta-fundo); color: var(--alerta); }
.tabela { overflow-x: auto; background: #fff; border: 1px solid var(--linha); border-radius: 8px; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: .5rem .7rem; border-bottom: 1px solid var(--linha); vertical-align: top; }
th { background: #eef0f4; font-size: .85rem; color: var(--fraco); font-weight: 600; white-space: nowrap; }
tr:last-child td { border-bottom: none; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
tr.silenciosa td { background: var(--alerta-fundo); }
.selo { display: inline-block; padding: .05rem .45rem; border-radius: 4px; font-size: .78rem; font-weight: bold;
  white-space: nowrap; }
.selo.silencio { background: var(--alerta); color: #fff; }
.selo.pausada { background: var(--pausa-fundo); color: var(--pausa); border: 1px solid var(--pausa); }
.selo.ativa { background: #e3f4e8; color: var(--ok); }
.selo.problema { background: var(--alerta); color: #fff; }
tr.problema td { background: #fff8f7; }
.agente { background: #fff; border: 1px solid var(--linha); border-radius: 8px; padding: .6rem .9rem; margin: 0 0 .8rem; }
.agente p { margin: .2rem 0; }
.fraco { color: var(--fraco); font-size: .85rem; }
.recusa { color: var(--alerta); font-size: .85rem; }
.acoes { display: flex; flex-wrap: wrap; gap: .8rem; align-items: flex-end; margin: .5rem 0 1rem; }
.acoes form { display: flex; gap: .5rem; align-items: flex-end; flex-wrap: wrap; }
button { font: inherit; padding: .45rem .9rem; border-radius: 6px; border: 1px solid var(--azul); background: var(--azul);
  color: #fff; cursor: pointer; }
button.secundario { background: #fff; color: var(--azul); }
header button { background: transparent; border-color: #8b93a5; color: #fff; padding: .25rem .7rem; }
select, input { font: inherit; padding: .4rem; border: 1px solid var(--linha); border-radius: 6px; }
.entrada { max-width: 380px; margin: 3rem auto; background: #fff; padding: 1.5rem; border-radius: 10px;
  border: 1px solid var(--linha); }
.entrada label { display: block; margin: .8rem 0 .3rem; }
.entrada input { width: 100%; }
.entrada button { margin-top: 1rem; width: 100%; }
@media (max-width: 720px) {
  main { padding: .7rem; }
  .tabela { border: none; background: none; }
  table, tbody, tr, td { display: block; width: 100%; }
  thead { display: none; }
  tr { background: #fff; border: 1px solid var(--linha); border-radius: 8px; margin-bottom: .7rem; }
  td { border-bottom: 1px solid #eef0f4; }
  td.num { text-align: left; }
  td[data-rotulo]::before { content: attr(data-rotulo) ": "; font-weight: 600; color: var(--fraco); }
}
)CSS";

// What the support desk reads of an origin text: "hostname=PDV01; os=windows; vanta=13.2;
// script=Agente Vanta/ovrinbar" gives the program, the system and the machine ("vanta" names the
// toolchain that built the program, not the agent's version: that comes with the shop's state
// report). A label of the shop's own choosing is shown as it is.
struct Origin {
  // The program, system and machine stay empty when the text has no item for them; OriginCell
  // tests for that to choose its fallbacks.
  std::string program, system, machine, label;
};

// Cuts the text at each ";" and each item at its first "=". Items without "=" and unknown keys are
// passed over. "hostname=PDV01; os=windows; script=Agente Vanta/ovrinbar" gives machine "PDV01",
// system "windows" and program "ovrinbar".
Origin ReadOrigin(std::string_view text) {
  Origin o;
  bool any = false;
  while (!text.empty()) {
    const size_t semi = text.find(';');
    std::string_view item = base::Trim(text.substr(0, semi));
    text = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view k = item.substr(0, eq), v = item.substr(eq + 1);
    any = true;
    // The program is what follows the last "/", or the whole value when there is none. For the
    // machine, "hostname" wins over "node" in either order: it overwrites a node already read,
    // while a node is taken only when no machine is set yet.
    if (k == "script")
      o.program = std::string(v.substr(v.rfind('/') == std::string_view::npos ? 0 : v.rfind('/') + 1));
    else if (k == "os")
      o.system = v;
    else if (k == "hostname" || (k == "node" && o.machine.empty()))
      o.machine = v;
  }
  if (!any) o.label = text.empty() ? "" : std::string(text);
  return o;
}

void Faint(Html& h, std::string_view text) { h.Element("span", {{"class", "fraco"}}, text); }

// The agent of an origin text, with its version and system from the shop's last state report
// when there is one.
void OriginCell(Html& h, const std::string& text, const admin::ShopState* state = nullptr) {
  if (text.empty()) return Faint(h, "—");
  const Origin o = ReadOrigin(text);
  // No known key was found, so the text itself is shown, clipped, instead of a cell full of
  // placeholders.
  if (o.program.empty() && o.system.empty() && o.machine.empty()) {
    h.Text(base::ClipForLog(text, 120));
    return;
  }
  const std::string version = state != nullptr ? state->report.versao : "";
  // The system in the state report goes before the one in the origin text, which serves when there
  // is no report or its field is empty. The version has no such second source and is left out when
  // unknown.
  const std::string system = state != nullptr && !state->report.sistema.empty() ? state->report.sistema : o.system;
  h.Text(o.program.empty() ? "agente" : base::ClipForLog(o.program, 60));
  if (!version.empty()) h.Text(" " + base::ClipForLog(version, 60));
  h.Void("br", {}).Open("span", {{"class", "fraco"}});
  h.Text(system.empty() ? "sistema ?" : base::ClipForLog(system, 60));
  if (!o.machine.empty()) h.Text(" · " + base::ClipForLog(o.machine, 60));
  h.Close("span");
}

// The origin of the shop's latest push.
const store::TableInfo* Latest(const std::vector<store::TableInfo>& tables) {
  // Stays null for a shop without tables, which callers must check. The strict comparison below
  // keeps the first of several tables with the same time.
  const store::TableInfo* latest = nullptr;
  for (const auto& t : tables) {
    if (latest == nullptr || t.last_push_ms > latest->last_push_ms) latest = &t;
  }
  return latest;
}

// Writes the command and its outcome as running text, inside whatever element the caller has open.
// A done_ms of 0 means the command is still waiting, so ok and resultado are read only after that
// test.
void CommandText(Html& h, const store::Command& c) {
  h.Text(c.tipo + (c.tabela ? " (" + *c.tabela + ")" : ""));
  if (c.done_ms == 0) {
    h.Text(" — aguardando");
    return;
  }
  h.Text(" — ");
  if (c.ok) {
    h.Text("ok");
  } else {
    h.Element("strong", {{"class", "recusa"}}, "FALHOU");
  }
  h.Text(" em " + admin::LocalTime(c.done_ms) + ": " + base::ClipForLog(c.resultado, 200));
}

// The start of a table of the page, with its column headings; the rows follow, then TableEnd.
void TableStart(Html& h, std::string_view id, std::initializer_list<std::string_view> headings) {
  // Leaves the div, the table and its tbody open for the rows. Each row must then write as many
  // cells as there are headings, in the same order, or the columns shift.
  h.Open("div", {{"class", "tabela"}}).Open("table", {{"id", id}}).Open("thead").Open("tr");
  for (auto heading : headings) h.Element("th", {}, heading);
  h.Close("tr").Close("thead").Open("tbody").Raw("\n");
}
// Closes what TableStart left open, innermost first; the writer does not do it by itself.
void TableEnd(Html& h) { h.Close("tbody").Close("table").Close("div").Raw("\n"); }

// A cell with its label for the narrow layout; its content follows, then Close("td").
void Cell(Html& h, std::string_view label, bool num = false) {
  // Two calls, because an attribute list is a braced list whose length is fixed where it is
  // written: the optional class cannot be added to it afterwards.
  if (num) {
    h.Open("td", {{"data-rotulo", label}, {"class", "num"}});
  } else {
    h.Open("td", {{"data-rotulo", label}});
  }
}
// Unlike Cell, this closes its own td; another Close("td") after it would unbalance the row.
void TextCell(Html& h, std::string_view label, std::string_view text, bool num = false) {
  Cell(h, label, num);
  h.Text(text).Close("td");
}

// How long ago, with the time below; `never` for 0.
void When(Html& h, int64_t now, int64_t ms, std::string_view never) {
  if (ms == 0) {
    h.Text(never);
    return;
  }
  h.Text(admin::Age(now, ms)).Void("br", {});
  Faint(h, admin::LocalTime(ms));
}

// The two flags are independent: a paused shop that has also gone quiet gets both badges.
void StateBadge(Html& h, bool paused, bool silent) {
  if (paused) {
    h.Element("span", {{"class", "selo pausada"}}, "PAUSADA");
  } else {
    h.Element("span", {{"class", "selo ativa"}}, "ativa");
  }
  if (silent) h.Text(" ").Element("span", {{"class", "selo silencio"}}, "SEM ENVIO");
}

// The badges of what the agent reports of the shop's side.
void ShopSideBadges(Html& h, const admin::ShopState& st) {
  // Each condition is tested on its own, so several badges can stand side by side, or none. Each
  // one brings its own trailing space, which lets the caller go on with text straight away.
  if (st.problem) h.Element("span", {{"class", "selo problema"}}, "problema na loja").Text(" ");
  if (st.report.pausado) h.Element("span", {{"class", "selo pausada"}}, "agente pausado").Text(" ");
  if (st.clock_off) h.Element("span", {{"class", "selo problema"}}, "relógio errado").Text(" ");
  if (st.report.sem_tls) h.Element("span", {{"class", "selo problema"}}, "sem TLS").Text(" ");
  if (!st.report.tabelas_fora.empty()) {
    h.Element("span", {{"class", "selo problema"}}, fmt::format("{} tabela(s) fora da cópia", st.report.tabelas_fora.size()))
        .Text(" ");
  }
}

// The units are powers of 1024 with one decimal: 1023 stays "1023 bytes", 1536 gives "1.5 KiB" and
// 1048576 gives "1.0 MiB". The unit is chosen before rounding, so 1048575 reads "1024.0 KiB".
std::string Bytes(int64_t n) {
  if (n >= (int64_t{1} << 20)) return fmt::format("{:.1f} MiB", static_cast<double>(n) / (1 << 20));
  if (n >= 1024) return fmt::format("{:.1f} KiB", static_cast<double>(n) / 1024);
  return fmt::format("{} bytes", n);
}

// "?" keeps a count that was not reported apart from a real 0.
std::string Count(const std::optional<int64_t>& n) { return n ? std::to_string(*n) : "?"; }

// Goes inside each form these pages post, so that the request carries the token back under the
// name "csrf". Signed-in pages pass the session's token, the login page its nonce.
void CsrfField(Html& h, const std::string& csrf) {
  h.Void("input", {{"type", "hidden"}, {"name", "csrf"}, {"value", csrf}});
}

// A whole page: with `csrf` (a signed-in session's token) it shows the top bar with the logout.
std::string Page(std::string_view title, const std::string& main, const std::string* csrf) {
  Html h;
  h.Raw("<!DOCTYPE html>\n").Open("html", {{"lang", "pt-BR"}}).Open("head");
  h.Void("meta", {{"charset", "utf-8"}});
  h.Void("meta", {{"name", "viewport"}, {"content", "width=device-width, initial-scale=1"}});
  h.Element("title", {}, std::string(title) + " — ovrinhub");
  h.Void("link", {{"rel", "stylesheet"}, {"href", "/estilo.css"}}).Close("head").Open("body").Raw("\n");
  h.Open("header").Element("a", {{"class", "marca"}, {"href", "/"}}, "ovrinhub · suporte");
  // Without a token there is no session to end, so the link to the shops and the logout form are
  // both left out.
  if (csrf != nullptr) {
    h.Element("a", {{"class", "nav"}, {"href", "/"}}, "Lojas");
    h.Open("form", {{"method", "post"}, {"action", "/sair"}});
    CsrfField(h, *csrf);
    h.Element("button", {{"type", "submit"}}, "Sair").Close("form");
  }
  h.Close("header").Raw("\n").Open("main").Raw("\n");
  // The content is finished markup by now; escaping it here would show its tags as text. Whoever
  // calls Page must have escaped the values inside it.
  h.Raw(main);  // written by this file's own writer
  h.Close("main").Close("body").Close("html").Raw("\n");
  // Moves the text out of the writer, which is not used again.
  return h.Take();
}

}  // namespace

// The view points at a constant that lives as long as the program, so the caller need not copy it.
// Page links to this sheet as /estilo.css rather than putting it into each page.
std::string_view StyleSheet() { return kStyle; }

// Writes a summary line, then one table row for each shop in the order of the view, then the
// refused credentials if there are any. Whether a shop is silent was already decided in the view;
// here it is only counted and shown.
std::string ShopsPage(const ShopsView& view, const std::string& csrf) {
  // One instant for the whole page, so that the ages in different rows can be compared.
  const int64_t now = view.now_ms;
  const size_t quiet = static_cast<size_t>(
      std::count_if(view.rows.begin(), view.rows.end(), [](const ShopsView::Row& r) { return r.silent; }));
  Html h;
  h.Element("h1", {}, "Lojas");
  // A shop without a state report is not counted among those with a problem, since nothing is
  // known of its side.
  h.Element("p", {{"class", "resumo"}},
            fmt::format("{} loja(s); {} sem envio há mais de {} min; {} com problema na loja. Atualizado em {}.",
                        view.rows.size(), quiet, view.silent_minutes,
                        std::count_if(view.rows.begin(), view.rows.end(),
                                      [](const ShopsView::Row& r) { return r.shop.state && r.shop.state->problem; }),
                        admin::LocalTime(now)));
  // The table below is still written, with its headings and no rows.
  if (view.rows.empty()) {
    h.Open("p").Text("Nenhuma loja cadastrada (").Element("code", {}, "ovrinhub add-shop").Text(").").Close("p");
  }
  TableStart(h, "lojas",
             {"Loja", "Situação", "Último envio", "Linhas", "Na loja", "Comandos", "Agente", "Últimas recusas"});
  for (const auto& row : view.rows) {
    const admin::ShopView& v = row.shop;
    size_t waiting = 0;
    const store::Command* done = nullptr;
    // One pass both counts the waiting commands and finds the one finished last. On equal times
    // the later in the list wins: done_ms values of 5, 9, 9 and 0 give one waiting and the third
    // command as the last one done.
    for (const auto& c : v.commands) {
      if (c.done_ms == 0)
        ++waiting;
      else if (done == nullptr || c.done_ms >= done->done_ms)
        done = &c;
    }
    const std::string code = std::to_string(v.shop.codigo);
    const bool problem = v.state && v.state->problem;
    // A row gets a single class, and silence goes before a problem. A shop with both has the
    // colour of a silent one, while its badges still show the two conditions.
    h.Open("tr", {{"class", row.silent ? "silenciosa" : problem ? "problema" : "ativa"}, {"data-loja", code}});
    Cell(h, "Loja");
    h.Element("a", {{"href", "/loja/" + code}}, code + " — " + v.shop.nome).Close("td");
    Cell(h, "Situação");
    StateBadge(h, v.shop.paused, row.silent);
    h.Close("td");
    Cell(h, "Último envio");
    When(h, now, v.last_push_ms, "nunca");
    h.Close("td");
    TextCell(h, "Linhas", std::to_string(v.rows_held), true);
    Cell(h, "Na loja");
    if (v.state) {
      ShopSideBadges(h, *v.state);
      h.Open("span", {{"class", "pendentes"}})
          .Text(fmt::format("{} pendente(s)", admin::CountText(*v.state, v.state->pending)))
          .Close("span");
      // The errors are left out only when the count is known and there are none. With unknown
      // counts the part is written too, so its absence can be read as a real zero.
      if (v.state->failed > 0 || !v.state->counts_known)
        h.Text(fmt::format(", {} em erro", admin::CountText(*v.state, v.state->failed)));
      h.Void("br", {});
      Faint(h, "relatório " + admin::Age(now, v.state->received_ms));
    } else {
      Faint(h, "sem relatório");
    }
    h.Close("td");
    Cell(h, "Comandos");
    h.Text(fmt::format("{} aguardando", waiting));
    if (done != nullptr) {
      h.Void("br", {}).Open("span", {{"class", "fraco"}}).Text("último: ");
      CommandText(h, *done);
      h.Close("span");
    }
    h.Close("td");
    Cell(h, "Agente");
    // Null when the shop has no tables. The cell then gets an empty text and shows a dash, even if
    // a state report could have given the version.
    const store::TableInfo* latest = Latest(v.tables);
    OriginCell(h, latest != nullptr ? latest->last_origem : "", v.state ? &*v.state : nullptr);
    h.Close("td");
    Cell(h, "Últimas recusas");
    // The latest three.
    for (size_t i = 0; i < row.refusals.size() && i < 3; ++i) {
      // Taken from the front of the list, so the view must hold the newest refusals first.
      const front::CallRecord& r = row.refusals[i];
      h.Element("div", {{"class", "recusa"}},
                fmt::format("{} {} {}: {}", admin::Age(now, r.at_ms), r.call, r.status,
                            base::ClipForLog(r.reason, 160)));
      h.Raw("\n");
    }
    if (row.refusals.empty()) Faint(h, "—");
    h.Close("td").Close("tr").Raw("\n");
  }
  TableEnd(h);
  // Wrong tokens are no shop's calls: they are counted by the address they came from.
  if (!view.unauthorized.empty()) {
    h.Element("h2", {}, "Credenciais recusadas");
    h.Element("p", {{"class", "fraco"}},
              "Tokens de loja recusados desde o início deste processo do serviço, por endereço; depois de cinco, o "
              "endereço espera até 60 s a cada tentativa.");
    TableStart(h, "recusadas", {"Endereço", "Recusas", "Última"});
    for (const auto& u : view.unauthorized) {
      h.Open("tr");
      TextCell(h, "Endereço", u.client);
      TextCell(h, "Recusas", std::to_string(u.count), true);
      Cell(h, "Última");
      When(h, now, u.last_ms, "—");
      h.Close("td").Close("tr").Raw("\n");
    }
    TableEnd(h);
  }
  // This page is for a signed-in session, so the token is handed on and the top bar carries the
  // logout form.
  return Page("Lojas", h.str(), &csrf);
}

// Writes the sections from top to bottom: the notice of a finished action, the shop's state and
// its two forms, what the agent reported, the tables in the copy, the commands and the recent
// calls. Each section copes with missing data by itself, so a shop that has never sent anything
// still gets a full page.
std::string ShopPage(const ShopPageView& view, const std::string& csrf) {
  const store::Shop& shop = view.shop;
  const int64_t now = view.now_ms;
  const std::string code = std::to_string(shop.codigo);
  Html h;
  h.Element("h1", {}, "Loja " + code + " — " + shop.nome);
  // An empty text means there is no action to confirm, and no notice is written.
  if (!view.done.empty()) h.Element("p", {{"class", "aviso"}, {"id", "feito"}}, view.done);
  h.Open("p");
  StateBadge(h, shop.paused, view.silent);
  // Both texts begin with a space to stand apart from the badge just before them. The zero is
  // tested first, because it means "never" and has no age.
  h.Text(view.last_push_ms == 0 ? " Nunca enviou."
                                : fmt::format(" Último envio {} ({}).", admin::Age(now, view.last_push_ms),
                                              admin::LocalTime(view.last_push_ms)));
  h.Close("p").Raw("\n");

  // The same word ends the address the form posts to and is the id of the button. A paused shop
  // with code 12 posts to /loja/12/retomar, one that is not paused to /loja/12/pausar.
  const char* toggle = shop.paused ? "retomar" : "pausar";
  h.Open("div", {{"class", "acoes"}});
  h.Open("form", {{"method", "post"}, {"action", "/loja/" + code + "/" + toggle}});
  CsrfField(h, csrf);
  if (shop.paused) {
    h.Element("button", {{"type", "submit"}, {"id", toggle}}, "Retomar envios");
  } else {
    h.Element("button", {{"type", "submit"}, {"id", toggle}, {"class", "secundario"}}, "Pausar envios");
  }
  h.Close("form");
  h.Open("form", {{"method", "post"}, {"action", "/loja/" + code + "/fila"}});
  CsrfField(h, csrf);
  h.Open("label").Text("Comando ").Open("select", {{"name", "tipo"}, {"id", "tipo"}});
  // The values sent come from the protocol's constants and the visible words are free text, so the
  // wording can change without touching what is posted.
  h.Element("option", {{"value", std::string(webapi::kRetryErros)}}, "reenviar erros (retry_erros)");
  h.Element("option", {{"value", std::string(webapi::kPrepare)}}, "preparar o rastreamento (preparar)");
  h.Element("option", {{"value", std::string(webapi::kVerify)}}, "comparar com a cópia (verificar)");
  h.Close("select").Close("label");
  h.Open("label").Text(" em ").Open("select", {{"name", "tabela"}, {"id", "tabela"}});
  // This choice sends "tabela" with nothing after the "=", which FormField returns as an empty
  // string and not as an absent field.
  h.Element("option", {{"value", ""}}, "todas as tabelas");
  // The shop's tables as the copy holds them, and those the shop reported (a table created again
  // without its tracking is reported before it ever reaches the copy).
  std::set<std::string> listed;
  // insert() reports true only for a name not yet in the set, so a table known to both sides is
  // offered once. With a and b in the copy and b and c in the report, the options are a, b, c.
  for (const auto& t : view.tables) {
    if (listed.insert(t.table).second) h.Element("option", {{"value", t.table}}, t.table);
  }
  if (view.state) {
    for (const auto& t : view.state->report.tabelas) {
      if (listed.insert(t.tabela).second) h.Element("option", {{"value", t.tabela}}, t.tabela);
    }
  }
  h.Close("select").Close("label");
  h.Element("button", {{"type", "submit"}, {"id", "fila"}}, "Enfileirar").Close("form");
  h.Close("div").Raw("\n");

  h.Element("h2", {}, "Na loja");
  // Without a report this note is the whole section; the history of passes below is left out as
  // well, since it hangs on the same state.
  if (!view.state) {
    h.Element("p", {{"class", "fraco"}, {"id", "sem-relatorio"}},
              "O agente da loja ainda não enviou o seu estado (versões antigas do agente não o enviam).");
  } else {
    const admin::ShopState& st = *view.state;
    const webapi::StateReport& r = st.report;
    h.Open("div", {{"class", "agente"}, {"id", "agente"}}).Open("p");
    ShopSideBadges(h, st);
    h.Text(fmt::format("Relatório {} ({}): ", admin::Age(now, st.received_ms), admin::LocalTime(st.received_ms)));
    // A missing codigo means that no pass ran, which differs from 0, a pass without errors. A
    // codigo of 2 with duracao_ms 1530 reads "passagem com erros (código 2) em 1.5 s".
    if (r.codigo) {
      h.Text(fmt::format("passagem {} em {:.1f} s", *r.codigo == 0 ? "sem erros" : "com erros (código " +
                                                                                     std::to_string(*r.codigo) + ")",
                         static_cast<double>(r.duracao_ms) / 1000));
    } else {
      h.Text("nenhuma passagem (agente pausado)");
    }
    h.Text(fmt::format("; {} pendente(s), {} em erro.", admin::CountText(st, st.pending),
                       admin::CountText(st, st.failed)))
        .Close("p");
    // A single failed pass already shows in the line above, so this appears from the second in a
    // row.
    if (st.failing_passes > 1)
      h.Element("p", {{"class", "recusa"}}, fmt::format("{} passagens seguidas com erros.", st.failing_passes));
    if (r.erro) h.Element("p", {{"class", "recusa"}, {"id", "erro-loja"}}, "Erro na loja: " + *r.erro);
    if (r.sem_tls) {
      h.Element("p", {{"class", "aviso erro"}, {"id", "sem-tls"}},
                "O agente fala com o serviço por http:// fora do computador da loja: o token e as linhas viajam "
                "abertos na rede. Ponha https:// em base_url.");
    }
    // The badge gives the number of these tables alone; here each one is named with its reason.
    if (!r.tabelas_fora.empty()) {
      h.Open("div", {{"class", "aviso erro"}, {"id", "tabelas-fora"}});
      h.Element("p", {}, fmt::format("{} tabela(s) do banco da loja não vão para a cópia (uma restauração não as "
                                     "devolve):",
                                     r.tabelas_fora.size()));
      h.Open("ul");
      for (const auto& t : r.tabelas_fora) h.Element("li", {}, fmt::format("{} — {}", t.tabela, t.motivo));
      h.Close("ul").Close("div");
    }
    // The difference is read without a test of its own, so clock_off may be set only when the
    // report carries relogio_diferenca_s.
    if (st.clock_off) {
      h.Element("p", {{"class", "aviso erro"}, {"id", "relogio"}},
                fmt::format("Relógio da loja {} em relação ao serviço: horários e prazos da loja ficam errados.",
                            admin::ClockText(*r.relogio_diferenca_s)));
    }
    h.Open("p", {{"class", "fraco"}});
    // Each gap in the report gets a placeholder, so that the line keeps its shape and an empty
    // field is seen as unknown.
    h.Text(fmt::format("Agente {} · {} · banco {} · pasta de log {}", r.versao.empty() ? "?" : r.versao,
                       r.sistema.empty() ? "sistema ?" : r.sistema, r.servidor_banco.value_or("não alcançado"),
                       Bytes(r.pasta_log_bytes)));
    h.Text(r.ultima_verificacao ? " · última verificação " + *r.ultima_verificacao : "");
    h.Close("p").Close("div").Raw("\n");
    if (!r.tabelas.empty()) {
      TableStart(h, "tabelas-loja",
                 {"Tabela", "Pendentes", "Em erro", "Exclusões aguardando", "Rastreamento", "Última verificação",
                  "Último erro na loja"});
      for (const auto& t : r.tabelas) {
        // An error text is enough to mark the row, and so is either colunas or gatilhos being
        // unset, even with no error reported. The row borrows the class of silent shops for its
        // colour.
        const bool bad = t.ultimo_erro || !t.colunas || !t.gatilhos;
        if (bad) {
          h.Open("tr", {{"class", "silenciosa"}});
        } else {
          h.Open("tr");
        }
        TextCell(h, "Tabela", t.tabela);
        // A table whose count is missing shows "?" here, whereas the history further down adds it
        // as 0.
        TextCell(h, "Pendentes", Count(t.pendentes), true);
        TextCell(h, "Em erro", Count(t.em_erro), true);
        TextCell(h, "Exclusões aguardando", std::to_string(t.exclusoes_pendentes), true);
        TextCell(h, "Rastreamento", admin::TrackingText(t));
        Cell(h, "Última verificação");
        // Bold only when a verification was made and found something. The other branch takes both
        // a check that found nothing and no check at all, and leaves the wording to
        // VerificationText.
        if (t.verificacao && t.verificacao->Found() > 0) {
          h.Element("strong", {}, admin::VerificationText(t.verificacao));
        } else {
          h.Text(admin::VerificationText(t.verificacao));
        }
        h.Close("td");
        Cell(h, "Último erro na loja");
        if (t.ultimo_erro) {
          h.Element("span", {{"class", "recusa"}}, *t.ultimo_erro);
        } else {
          Faint(h, "—");
        }
        h.Close("td").Close("tr").Raw("\n");
      }
      TableEnd(h);
    }
    // The history needs at least two stored reports; a shop that has sent just one shows none.
    if (st.history.size() > 1) {
      h.Element("h2", {}, "Passagens relatadas");
      TableStart(h, "passagens", {"Quando", "Resultado", "Duração", "Pendentes", "Em erro"});
      for (const auto& stored : st.history) {
        auto json = base::ParseJSON(stored.json);
        // A stored report that does not parse, or parses but cannot be read as a state, costs its
        // own row and not the page. The failure made here serves only to give both branches one
        // type; its text is never shown.
        auto rep = json ? webapi::ReadState(*json) : Result<webapi::StateReport>(Fail("ilegível"));
        if (!rep) continue;
        // The totals are added up over the tables, and a count that was not reported adds nothing:
        // 3, missing and 4 give 7.
        int64_t pending = 0, failed = 0;
        for (const auto& t : rep->tabelas) {
          pending += t.pendentes.value_or(0);
          failed += t.em_erro.value_or(0);
        }
        h.Open("tr");
        TextCell(h, "Quando", admin::LocalTime(stored.received_ms));
        // A failed pass keeps its reason: the error before its tables, or its first table's.
        std::string result = !rep->codigo ? "pausado" : *rep->codigo == 0 ? "sem erros" : fmt::format("código {}", *rep->codigo);
        // A paused entry has no codigo and counts as 0 here, so it gets no reason, just like a
        // pass without errors.
        if (rep->codigo.value_or(0) != 0) {
          std::optional<std::string> why = rep->erro;
          for (const auto& t : rep->tabelas) {
            // The test on `why` makes the first table with an error win and keeps the general
            // error when there is one. The table's name goes in front because the row has no other
            // place for it.
            if (!why && t.ultimo_erro) why = "[" + t.tabela + "] " + *t.ultimo_erro;
          }
          if (why) result += ": " + base::ClipForLog(*why, 200);
        }
        TextCell(h, "Resultado", result);
        TextCell(h, "Duração", fmt::format("{:.1f} s", static_cast<double>(rep->duracao_ms) / 1000), true);
        TextCell(h, "Pendentes", std::to_string(pending), true);
        TextCell(h, "Em erro", std::to_string(failed), true);
        h.Close("tr").Raw("\n");
      }
      TableEnd(h);
    }
  }

  h.Element("h2", {}, "Tabelas na cópia");
  if (view.tables.empty()) {
    h.Element("p", {{"class", "fraco"}}, "Nenhuma tabela recebida ainda.");
  } else {
    // A shop of thousands of tables is listed a page at a time.
    const size_t pages = (view.tables.size() + kTablesPerPage - 1) / kTablesPerPage;
    // Page numbers start at 0, and one past the end shows the last page. The list is not empty in
    // this branch, so there is at least one page and the subtraction cannot wrap around.
    const size_t page = std::min(view.tables_page, pages - 1);
    // `last` is one past the final row. If a page held 100 tables, 250 of them would make 3 pages;
    // asking for page 7 would give page 2, with rows 200 up to but not including 250.
    const size_t first = page * kTablesPerPage, last = std::min(view.tables.size(), first + kTablesPerPage);
    if (pages > 1) {
      h.Open("p", {{"class", "fraco"}, {"id", "paginas-tabelas"}});
      // The reader counts from 1, hence first + 1; `last` needs no change, being exclusive. The
      // rows 200 to 249 are announced as "201 a 250".
      h.Text(fmt::format("Tabelas {} a {} de {}. ", first + 1, last, view.tables.size()));
      // The links carry the page number counted from 0, the same count that tables_page is read
      // in.
      const std::string base = fmt::format("/loja/{}?tabelas=", view.shop.codigo);
      if (page > 0) h.Element("a", {{"href", base + std::to_string(page - 1)}, {"id", "tabelas-anteriores"}}, "anteriores");
      if (page > 0 && page + 1 < pages) h.Text(" · ");
      if (page + 1 < pages) h.Element("a", {{"href", base + std::to_string(page + 1)}, {"id", "tabelas-seguintes"}}, "seguintes");
      h.Close("p");
    }
    TableStart(h, "tabelas", {"Tabela", "Chave", "Linhas", "Exclusões recebidas", "Último envio", "Origem"});
    for (size_t i = first; i < last; ++i) {
      const auto& t = view.tables[i];
      std::string keys;
      // A key of several columns is joined in its own order: "loja" and "id" give "loja, id". A
      // table without a key leaves the cell empty.
      for (const auto& k : t.primary_keys) keys += (keys.empty() ? "" : ", ") + k;
      h.Open("tr");
      TextCell(h, "Tabela", t.table);
      TextCell(h, "Chave", keys);
      // A count below zero is shown as 0.
      TextCell(h, "Linhas", std::to_string(std::max<int64_t>(0, t.rows)), true);
      TextCell(h, "Exclusões recebidas", std::to_string(t.deletes), true);
      Cell(h, "Último envio");
      When(h, now, t.last_push_ms, "—");
      h.Close("td");
      Cell(h, "Origem");
      // No state is passed, so the cell shows only what this table's last push said of itself. The
      // version in the shop's report need not belong to the program that made that push.
      OriginCell(h, t.last_origem);
      h.Close("td").Close("tr").Raw("\n");
    }
    TableEnd(h);
  }

  h.Element("h2", {}, "Comandos");
  if (view.commands.empty()) {
    h.Element("p", {{"class", "fraco"}}, "Nenhum comando enfileirado.");
  } else {
    TableStart(h, "comandos", {"#", "Comando", "Criado", "Situação"});
    // The latest 20, newest first.
    size_t shown = 0;
    // Walks the list backwards, which gives the newest first only if the view holds the oldest
    // first. Of 30 commands, the 30th down to the 11th are shown.
    for (auto it = view.commands.rbegin(); it != view.commands.rend() && shown < 20; ++it, ++shown) {
      const store::Command& c = *it;
      h.Open("tr");
      TextCell(h, "#", std::to_string(c.id), true);
      // A command without a table is for all of them and says so here, while CommandText leaves
      // the table out.
      TextCell(h, "Comando", c.tipo + (c.tabela ? " (" + *c.tabela + ")" : " (todas)"));
      TextCell(h, "Criado", admin::LocalTime(c.created_ms));
      Cell(h, "Situação");
      // Waiting is handled here to set it in bold; CommandText would write it as plain text after
      // the command's name.
      if (c.done_ms == 0) {
        h.Element("strong", {}, "aguardando");
      } else {
        CommandText(h, c);
      }
      h.Close("td").Close("tr").Raw("\n");
    }
    TableEnd(h);
  }

  h.Element("h2", {}, "Chamadas recentes").Element("p", {{"class", "fraco"}}, "Desde o início deste processo do serviço.");
  if (view.recent.empty()) {
    h.Element("p", {{"class", "fraco"}}, "Nenhuma chamada desta loja.");
  } else {
    TableStart(h, "chamadas", {"Quando", "Chamada", "Status", "Linhas", "ms", "Cliente", "Motivo"});
    for (const auto& r : view.recent) {
      // From 400 up, HTTP statuses are errors, and such calls get the same background as a silent
      // shop.
      if (r.status >= 400) {
        h.Open("tr", {{"class", "silenciosa"}});
      } else {
        h.Open("tr");
      }
      TextCell(h, "Quando", admin::LocalTime(r.at_ms));
      TextCell(h, "Chamada", r.call);
      TextCell(h, "Status", std::to_string(r.status), true);
      TextCell(h, "Linhas", std::to_string(r.rows), true);
      TextCell(h, "ms", fmt::format("{:.0f}", r.ms), true);
      TextCell(h, "Cliente", r.client);
      TextCell(h, "Motivo", base::ClipForLog(r.reason, 300));
      h.Close("tr").Raw("\n");
    }
    TableEnd(h);
  }
  return Page("Loja " + code, h.str(), &csrf);
}

// The parts are written in a fixed order, and an empty one leaves no element behind, so one view
// serves errors, plain notices and pages with just a link back. The token may be null, and the
// page then has no logout.
std::string MessagePage(const MessageView& view, const std::string* csrf) {
  Html h;
  if (!view.heading.empty()) h.Element("h1", {}, view.heading);
  if (view.error) {
    // The error comes in three pieces so that a link can stand in the middle of a sentence: each
    // piece is escaped by itself and the tag between them is written by the writer.
    h.Open("p", {{"class", "aviso erro"}}).Text(view.error->before);
    if (!view.error->link_text.empty()) h.Element("a", {{"href", view.error->link_href}}, view.error->link_text);
    h.Text(view.error->after).Close("p");
  }
  if (!view.plain.empty()) h.Element("p", {}, view.plain);
  if (!view.back_text.empty()) h.Open("p").Element("a", {{"href", view.back_href}}, view.back_text).Close("p");
  return Page(view.title, h.str(), csrf);
}

// There is no session at this point, so the form's csrf field carries the nonce instead of a
// session's token, and Page gets null and leaves out the logout form.
std::string LoginPage(std::string_view message, const std::string& nonce) {
  Html h;
  h.Open("form", {{"class", "entrada"}, {"method", "post"}, {"action", "/entrar"}}).Element("h1", {}, "Suporte ovrinhub");
  if (!message.empty()) h.Element("p", {{"class", "aviso erro"}, {"id", "mensagem"}}, message);
  CsrfField(h, nonce);
  h.Element("label", {{"for", "token"}}, "Token de administração");
  // The last two attributes are given nullopt to be written as bare names, which HTML takes as
  // switched on.
  h.Void("input", {{"id", "token"},
                   {"name", "token"},
                   {"type", "password"},
                   {"autocomplete", "current-password"},
                   {"required", std::nullopt},
                   {"autofocus", std::nullopt}});
  h.Element("button", {{"type", "submit"}}, "Entrar");
  h.Open("p", {{"class", "fraco"}}).Text("O token é criado no servidor com ");
  h.Element("code", {}, "ovrinhub admin-token").Text(".").Close("p").Close("form").Raw("\n");
  return Page("Entrar", h.str(), nullptr);
}

}  // namespace ovrin::hub::support
