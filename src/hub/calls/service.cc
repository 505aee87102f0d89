#include "hub/calls/service.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/ident.h"
#include "base/json.h"
#include "base/rapidjson_reader.h"
#include "base/rawjson.h"
#include "base/text.h"
#include "cipher/cipher.h"
#include "hub/calls/pushbody.h"
#include "hub/store/sortkey.h"
#include "webapi/protocol.h"
#include "webapi/verify.h"
#include "webapi/state.h"

namespace ovrin::hub::calls {

using store::Store;
using store::Shop;
using store::StoredRow;
using store::RowPage;
using store::TableInfo;
using store::EncodeKey;

namespace {

using base::RawJson;

// The cursor member of the service's own cursors: the key of the last row sent, in base64. Its
// name is outside the identifier pattern, so no key column can be named the same.
constexpr std::string_view kAfter = "$depois_de";
constexpr int64_t kMaxLimit = 10000;
// The most row text one pull page carries (it carries one row however large).
constexpr size_t kPageBytes = 16u << 20;


Reply Refuse(int status, std::string_view text) { return Reply{status, RefusalJSON(text)}; }

// The answer to a push or a delete of a paused shop.
Reply Paused() { return Reply{webapi::kPausedStatus, webapi::RefusalBody(webapi::kPausedText, webapi::kPausedCode)}; }

Reply StoreFailed(CallNote& note, const Error& e) {
  note.detail = e.message();
  return Refuse(500, "falha no armazenamento do serviço; tente novamente mais tarde");
}

// A body that could not be read: malformed (400), or too much for the memory at hand (503, the
// service goes on and the agent tries again later).
Reply Unreadable(const Error& e) {
  if (e.kind() == ErrorKind::kResource) return Refuse(503, "serviço sem memória no momento; tente novamente mais tarde");
  return Refuse(400, "corpo inválido: " + e.message());
}

std::optional<int64_t> Integer(const RawJson* v) {
  if (v == nullptr || v->kind != RawJson::Kind::kNumber) return std::nullopt;
  int64_t n = 0;
  const char* end = v->text.data() + v->text.size();
  if (auto r = std::from_chars(v->text.data(), end, n); r.ec != std::errc() || r.ptr != end)
    return std::nullopt;
  return n;
}

const std::string* Text(const RawJson* v) {
  return v != nullptr && v->kind == RawJson::Kind::kString ? &v->text : nullptr;
}

// A request body with its shop checked.
struct Caller {
  Shop shop;
  RawJson body;
};

// The shop's two members of a body, read without building the rest: a body is checked for its
// credentials before it costs the memory of its whole tree.
class Credentials : public base::ScalarsAsRawJson<Credentials> {
 public:
  // Only the texts it keeps are copied.
  bool String(const char* t, unsigned n, bool) {
    return depth() == 1 && (key_ == webapi::kCodigoMember || key_ == webapi::kTokenMember)
               ? Scalar(RawJson::String(std::string(t, n)))
               : Scalar(RawJson{});
  }
  bool Key(const char* t, unsigned n, bool) {
    if (depth() == 1) key_.assign(t, n);
    return true;
  }
  bool StartObject() { return nesting_.Open(); }
  bool EndObject(unsigned) { return nesting_.Close(); }
  bool StartArray() {
    if (depth() == 0) not_object_ = true;
    return nesting_.Open();
  }
  bool EndArray(unsigned) { return nesting_.Close(); }

  bool too_deep() const { return nesting_.too_deep(); }
  bool not_object() const { return not_object_; }
  RawJson codigo, token;

 private:
  friend class base::ScalarsAsRawJson<Credentials>;
  size_t depth() const { return nesting_.depth(); }
  bool Scalar(RawJson v) {
    if (depth() == 0) not_object_ = true;
    if (depth() != 1) return true;
    if (key_ == webapi::kCodigoMember) codigo = std::move(v);
    if (key_ == webapi::kTokenMember) token = std::move(v);
    return true;
  }
  base::Nesting nesting_;
  std::string key_;
  bool not_object_ = false;
};

// The body's "table", a valid name, or the refusal that says it is not.
std::expected<std::string, Reply> TableOf(const RawJson& body) {
  const std::string* table = Text(body.Find("table"));
  if (table == nullptr || !base::IsSQLName(*table))
    return std::unexpected(Refuse(400, fmt::format("nome de tabela inválido: {}", table != nullptr ? *table : "")));
  return *table;
}

// The shop of a body, and the body's tree when `tree` (a push reads its body as a stream instead).
std::expected<Caller, Reply> Identify(Store& store, std::string_view text, CallNote& note, bool tree = true) {
  Credentials who;
  if (auto st = base::ReadJSONEvents(text, who); !st) return std::unexpected(Unreadable(st.error()));
  if (who.not_object()) return std::unexpected(Refuse(400, "corpo inválido: esperado um objeto JSON"));
  auto codigo = Integer(&who.codigo);
  if (!codigo) return std::unexpected(Refuse(400, "empresa_vok_codigo ausente ou inválido"));
  note.shop = *codigo;
  const std::string* token = Text(&who.token);
  auto shop = store.FindShop(*codigo);
  if (!shop) return std::unexpected(StoreFailed(note, shop.error()));
  note.known_shop = shop->has_value();
  // The same answer for an unknown shop and a wrong token; the comparison takes the same time
  // whatever the token holds.
  const std::string given = HashToken(token != nullptr ? *token : "");
  const std::string& held = *shop ? (*shop)->token_hash : std::string(64, '0');
  const bool same =
      held.size() == given.size() && CRYPTO_memcmp(held.data(), given.data(), given.size()) == 0;
  if (!*shop || token == nullptr || !same) return std::unexpected(Refuse(401, "loja ou token inválido"));
  note.authenticated = true;
  if (!tree) return Caller{std::move(**shop), {}};
  auto body = base::ParseRawJSON(text);
  if (!body) return std::unexpected(Unreadable(body.error()));
  return Caller{std::move(**shop), std::move(*body)};
}

}  // namespace

std::string RefusalJSON(std::string_view text) { return webapi::RefusalBody(text); }

Result<std::string> NewToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Fail("gerador de números aleatórios indisponível");
  return cipher::Hex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::string HashToken(std::string_view token) { return cipher::Hex(cipher::Sha256(token)); }

std::optional<int64_t> ParseShopCode(std::string_view text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  if (auto r = std::from_chars(text.data(), end, n); r.ec != std::errc() || r.ptr != end || n < 0)
    return std::nullopt;
  return n;
}

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Service::Service(Store& store, std::function<int64_t()> now_ms) : store_(store), now_ms_(std::move(now_ms)) {
  if (!now_ms_) now_ms_ = SystemNowMs;
}

Reply Service::Handle(std::string_view method, std::string_view path, std::string_view body, CallNote& note) {
  struct Route {
    std::string_view suffix;
    const char* call;
    Reply (Service::*fn)(std::string_view, CallNote&);
  };
  static constexpr Route kRoutes[] = {
      {webapi::kPushPath, "push", &Service::Push},
      {webapi::kSchemaPath, "schema", &Service::Schema},
      {webapi::kPullPath, "pull", &Service::Pull},
      {webapi::kCommandsPendingPath, "comandos", &Service::Pending},
      {webapi::kCommandsDonePath, "concluir", &Service::Complete},
      {webapi::kDeletesPath, "exclusoes", &Service::Deletes},
      {webapi::kStatePath, "estado", &Service::State},
      {webapi::kVerifyPath, "verificar", &Service::Verify},
  };
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path.ends_with(webapi::kPingPath)) {
    note.call = "ping";
    if (method != "GET") return Refuse(405, "método não permitido: use GET");
    // The store answers too, so that a load balancer's health check on the ping leaves out a
    // service whose database went away. "exclusoes": this service takes the shops' deletes;
    // "estado": their state reports; "verificacao": it compares their tables with its copy;
    // "tabelas_inteiras": it takes tables without a primary key copied whole; "nomes_quaisquer":
    // tables and columns of any name.
    if (auto alive = store_.FindShop(0); !alive) {
      note.detail = alive.error().message();
      return Reply{503, R"({"pong":false,"error":"armazenamento do serviço indisponível"})"};
    }
    return Reply{200, fmt::format(R"({{"{}":true,"{}":true,"{}":true,"{}":true,"{}":true,"{}":true}})",
                                  webapi::kPongMember, webapi::kDeletesMember, webapi::kStateMember,
                                  webapi::kVerifyMember, webapi::kWholeMember, webapi::kAnyNamesMember)};
  }
  for (const auto& r : kRoutes) {
    if (!path.ends_with(r.suffix)) continue;
    note.call = r.call;
    if (method != "POST") return Refuse(405, "método não permitido: use POST");
    return (this->*r.fn)(body, note);
  }
  note.call = "?";
  return Refuse(404, "endereço desconhecido");
}

std::optional<Reply> Service::OverBudget(int64_t shop, int64_t rows, CallNote& note) {
  if (!budget_) return std::nullopt;
  auto wait = budget_->Take(shop, rows, now_ms_());
  if (!wait) return std::nullopt;
  note.rows = static_cast<size_t>(std::max<int64_t>(0, rows));
  return Reply{webapi::kWaitStatus,
               webapi::RefusalBody(fmt::format("limite de envio da loja excedido; tente de novo em {} s", *wait),
                                   webapi::kWaitCode),
               *wait};
}

Reply Service::Push(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note, false);
  if (!caller) return caller.error();
  if (caller->shop.paused) return Paused();
  // Every batch is checked before anything is stored.
  auto push = ReadPushBody(text, std::min(max_row_, store_.LargestRow()));
  if (!push) return Refuse(push.error().status, push.error().text);
  if (auto over = OverBudget(caller->shop.codigo, static_cast<int64_t>(push->rows), note)) return *over;
  if (auto over = OverTables(caller->shop.codigo, push->tables, note)) return *over;
  // The whole push in one transaction: an error answer stores nothing.
  if (auto st = store_.PutRows(caller->shop.codigo, push->tables, push->origem, now_ms_()); !st)
    return StoreFailed(note, st.error());
  note.rows = push->rows;
  for (const auto& t : push->tables) {
    for (const auto& row : t.rows) note.bytes += row.key.size() + row.json.size();
  }
  return Reply{200, fmt::format(R"({{"ok":true,"recebidas":{}}})", push->rows)};
}

std::optional<Reply> Service::OverTables(int64_t shop, const std::vector<store::TableRows>& tables, CallNote& note) {
  if (max_tables_ == 0) return std::nullopt;
  {
    std::lock_guard lock(tables_mu_);
    auto known = known_tables_.find(shop);
    if (known != known_tables_.end() && std::ranges::all_of(tables, [&](const store::TableRows& t) {
          return known->second.contains(t.table);
        }))
      return std::nullopt;
  }
  // A table new to this process: the store says what the copy holds (asked without the lock,
  // so that other shops' pushes do not wait on it).
  auto held = store_.Tables(shop);
  if (!held) return StoreFailed(note, held.error());
  std::lock_guard lock(tables_mu_);
  if (known_tables_.size() >= 100000) known_tables_.clear();  // a bound all the same
  std::set<std::string>& known = known_tables_[shop];
  known.clear();
  for (const auto& t : *held) known.insert(t.table);
  std::set<std::string> adding;
  for (const auto& t : tables)
    if (!known.contains(t.table)) adding.insert(t.table);
  if (known.size() + adding.size() > max_tables_)
    return Refuse(400, fmt::format("limite de tabelas da loja no serviço atingido ({} na cópia, {} nova(s); o "
                                   "máximo é {}); fale com o suporte",
                                   known.size(), adding.size(), max_tables_));
  // Counted now: a push that then fails leaves names that the next look at the store drops.
  known.insert(adding.begin(), adding.end());
  return std::nullopt;
}

Reply Service::Deletes(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  if (caller->shop.paused) return Paused();
  const RawJson& body = caller->body;
  auto table = TableOf(body);
  if (!table) return table.error();
  const RawJson* keys = body.Find("keys");
  if (keys == nullptr || keys->kind != RawJson::Kind::kArray)
    return Refuse(400, fmt::format("\"keys\" ausente ou inválido na tabela {}", *table));
  auto held = store_.Table(caller->shop.codigo, *table);
  if (!held) return StoreFailed(note, held.error());
  // Each key object names the table's key columns, as the row's own cells did in its push.
  std::vector<std::string> encoded;
  encoded.reserve(keys->items.size());
  std::vector<const RawJson*> values;
  for (const auto& k : keys->items) {
    if (!k.is_object()) return Refuse(400, fmt::format("chave que não é objeto na tabela {}", *table));
    if (!*held) continue;  // a table the service does not hold has nothing to remove
    values.clear();
    for (const auto& column : (*held)->primary_keys) {
      values.push_back(k.Find(column));
      if (values.back() == nullptr || values.back()->kind == RawJson::Kind::kNull)
        return Refuse(400, fmt::format("chave sem a coluna {} na tabela {}", column, *table));
    }
    auto key = EncodeKey(values);
    if (!key) return Refuse(400, fmt::format("tabela {}: {}", *table, key.error().message()));
    encoded.push_back(std::move(*key));
  }
  note.rows = keys->items.size();
  if (auto over = OverBudget(caller->shop.codigo, static_cast<int64_t>(keys->items.size()), note)) return *over;
  int64_t removed = 0;
  if (*held) {
    auto done = store_.DeleteRows(caller->shop.codigo, *table, encoded);
    if (!done) return StoreFailed(note, done.error());
    removed = *done;
  }
  return Reply{200, fmt::format(R"({{"ok":true,"removidas":{}}})", removed)};
}

Reply Service::State(std::string_view text, CallNote& note) {
  if (text.size() > webapi::kMaxStateBytes)
    return Refuse(413, fmt::format("relatório de estado grande demais ({} bytes; no máximo {})", text.size(),
                                   webapi::kMaxStateBytes));
  auto caller = Identify(store_, text, note, false);
  if (!caller) return caller.error();
  auto body = base::ParseJSON(text);
  if (!body || !body->is_object()) return Refuse(400, "relatório de estado inválido: corpo");
  auto it = body->find(webapi::kStateMember);
  if (it == body->end()) return Refuse(400, "relatório de estado inválido: estado ausente");
  auto report = webapi::ReadState(*it);
  if (!report) return Refuse(400, report.error().message());
  note.rows = report->tabelas.size();
  // A request, and its tables as rows: a report of thousands of tables costs what as many rows do.
  if (auto over = OverBudget(caller->shop.codigo, static_cast<int64_t>(report->tabelas.size()), note)) return *over;
  auto kept = KeptState(caller->shop.codigo, *report);
  if (!kept) return StoreFailed(note, kept.error());
  if (auto st = store_.PutState(caller->shop.codigo, now_ms_(), *kept); !st) return StoreFailed(note, st.error());
  return Reply{200, R"({"ok":true})"};
}

Result<std::string> Service::KeptState(int64_t shop, const webapi::StateReport& report) {
  // The failed passes in a row, counted as the reports come: the pages and /metrics read the
  // number instead of the shop's history. A paused agent's report (no pass) neither counts nor
  // breaks the run.
  int64_t failing = 0;
  auto previous = store_.States(shop, 1);
  if (!previous) return Fail(std::move(previous.error()));
  if (!previous->empty()) {
    if (auto json = base::ParseJSON(previous->front().json); json && json->is_object()) {
      if (auto it = json->find(store::kFailingMember); it != json->end() && it->is_number_integer())
        failing = it->get<int64_t>();
    }
  }
  if (report.codigo) failing = *report.codigo == 0 ? 0 : failing + 1;
  // Kept as this service writes it: the page and the status read a known shape.
  base::Json kept = webapi::StateJSON(report);
  kept[store::kFailingMember] = failing;
  std::string text = base::WriteJSON(kept);
  if (text.size() <= store::kMaxKeptStateBytes) return text;
  // A report of thousands of tables with long errors is kept with the tables that fit, and the
  // totals of all of them: 48 reports of a shop stay within a few MiB.
  int64_t pending = 0, failed = 0;
  for (const auto& t : report.tabelas) {
    pending += t.pendentes.value_or(0);
    failed += t.em_erro.value_or(0);
  }
  base::Json& tables = kept["tabelas"];
  const size_t all = tables.size();
  while (text.size() > store::kMaxKeptStateBytes && !tables.empty()) {
    const size_t drop = std::max<size_t>(1, tables.size() / 8);
    tables.erase(tables.end() - static_cast<std::ptrdiff_t>(drop), tables.end());
    kept[store::kOmittedMember] = all - tables.size();
    kept[store::kPendingTotalMember] = pending;
    kept[store::kFailedTotalMember] = failed;
    text = base::WriteJSON(kept);
  }
  return text;
}

Reply Service::Pull(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  if (auto over = OverBudget(caller->shop.codigo, 0, note)) return *over;
  const RawJson& body = caller->body;
  auto table = TableOf(body);
  if (!table) return table.error();
  auto limit = Integer(body.Find("limit"));
  if (!limit || *limit < 1 || *limit > kMaxLimit)
    return Refuse(400, fmt::format("limit inválido: deve ser um inteiro de 1 a {}", kMaxLimit));

  auto held = store_.Table(caller->shop.codigo, *table);
  if (!held) return StoreFailed(note, held.error());
  const TableInfo* info = *held ? &**held : nullptr;

  // Where the page starts: the beginning, after the last row of the previous page (the service's
  // own cursor), or after the agent's largest local key (one member named as the key column).
  std::optional<std::string> after;
  const RawJson* cursor = body.Find("cursor");
  if (cursor != nullptr && cursor->kind != RawJson::Kind::kNull) {
    if (!cursor->is_object() || cursor->members.size() != 1) return Refuse(400, "cursor inválido");
    const auto& [name, value] = cursor->members.front();
    if (name == kAfter) {
      if (value.kind == RawJson::Kind::kString) after = cipher::Base64Decode(value.text);
      if (!after) return Refuse(400, "cursor inválido");
    } else if (info != nullptr) {  // a table the service does not hold has no rows after any key
      if (info->primary_keys.size() != 1 || info->primary_keys.front() != name)
        return Refuse(400, "cursor inválido: a chave não é a única coluna da chave primária da tabela");
      auto key = EncodeKey({&value});
      if (!key) return Refuse(400, "cursor inválido: " + key.error().message());
      after = std::move(*key);
    }
  }

  RowPage page;
  if (info != nullptr) {
    auto read = store_.ReadRows(caller->shop.codigo, *table, after, static_cast<size_t>(*limit), kPageBytes);
    if (!read) return StoreFailed(note, read.error());
    page = std::move(*read);
  }
  std::vector<StoredRow>& rows = page.rows;
  const bool more = page.more;
  note.rows = rows.size();

  size_t bytes = 64;
  for (const auto& r : rows) bytes += r.json.size() + 1;
  std::string out;
  out.reserve(bytes);
  out += R"({"ok":true,"rows":[)";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) out += ',';
    out += rows[i].json;
    std::string().swap(rows[i].json);  // the page is held once, in the answer
  }
  out += "],\"has_more\":";
  out += more ? "true" : "false";
  out += ",\"next_cursor\":";
  if (rows.empty()) {
    out += "null";
  } else {
    out += "{";
    base::AppendJSONString(out, kAfter);
    out += ":";
    base::AppendJSONString(out, cipher::Base64Encode(rows.back().key));
    out += "}";
  }
  if (cursor == nullptr || cursor->kind == RawJson::Kind::kNull)
    out += fmt::format(R"(,"total_rows":{})", info != nullptr ? info->rows : 0);
  out += "}";
  return Reply{200, std::move(out)};
}

Reply Service::Schema(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  if (auto over = OverBudget(caller->shop.codigo, 0, note)) return *over;
  auto items = store_.Structure(caller->shop.codigo);
  if (!items) return StoreFailed(note, items.error());
  if (items->empty())
    return Refuse(200, "a estrutura desta loja ainda não foi importada no serviço (ovrinhub import)");
  auto tables = store_.Tables(caller->shop.codigo);
  if (!tables) return StoreFailed(note, tables.error());

  nlohmann::json schemas = nlohmann::json::array(), views = nlohmann::json::array(),
                 functions = nlohmann::json::array(), triggers = nlohmann::json::array();
  for (const auto& it : *items) {
    if (it.kind == "table") {
      int64_t count = 0;
      // A table without a primary key is keyed as the agent copied it whole (webapi::kWholeKeyColumn).
      std::vector<std::string> keys = it.primary_keys;
      for (const auto& t : *tables) {
        if (t.table != it.name) continue;
        count = t.rows;
        if (keys.empty()) keys = t.primary_keys;
      }
      schemas.push_back({{"table", it.name},
                         {"primary_keys", keys},
                         {"create_sql", it.create_sql},
                         {"row_count", count}});
      continue;
    }
    nlohmann::json e = {
        {"name", it.name}, {"table", it.table}, {"create_sql", it.create_sql}, {"drop_sql", it.drop_sql}};
    if (it.kind == "view") views.push_back(std::move(e));
    if (it.kind == "function") functions.push_back(std::move(e));
    if (it.kind == "trigger") triggers.push_back(std::move(e));
  }
  note.rows = schemas.size();
  nlohmann::json out = {{"ok", true},
                        {"schemas", std::move(schemas)},
                        {"views", std::move(views)},
                        {"functions", std::move(functions)},
                        {"triggers", std::move(triggers)}};
  return Reply{200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Reply Service::Pending(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  if (auto over = OverBudget(caller->shop.codigo, 0, note)) return *over;
  auto commands = store_.Commands(caller->shop.codigo, true);
  if (!commands) return StoreFailed(note, commands.error());
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : *commands) {
    list.push_back({{"id", c.id},
                    {"tipo", c.tipo},
                    {"tabela", c.tabela ? nlohmann::json(*c.tabela) : nlohmann::json()}});
  }
  note.rows = list.size();
  nlohmann::json out = {{"ok", true}, {"comandos", std::move(list)}};
  return Reply{200, out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

Reply Service::Complete(std::string_view text, CallNote& note) {
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  if (auto over = OverBudget(caller->shop.codigo, 0, note)) return *over;
  auto id = Integer(caller->body.Find("id"));
  const RawJson* ok = caller->body.Find("ok");
  const std::string* resultado = Text(caller->body.Find("resultado"));
  if (!id || ok == nullptr || ok->kind != RawJson::Kind::kBool)
    return Refuse(400, "confirmação inválida: \"id\" (inteiro) e \"ok\" (booleano) são obrigatórios");
  auto done = store_.CompleteCommand(caller->shop.codigo, *id, ok->boolean,
                                     resultado != nullptr ? *resultado : "", now_ms_());
  if (!done) return StoreFailed(note, done.error());
  if (!*done) return Refuse(404, fmt::format("comando {} desconhecido", *id));
  return Reply{200, R"({"ok":true})"};
}

namespace {

// What one verification request may still read: rows (keys and hashes, or texts), rows listed in
// its answer, and time. Past the rows, the ranges left are answered as differing without reading
// them (the shop asks again for their leaves); past the listed rows, each detailed range lists
// one row, so that the shop's next request moves on.
struct ReadAllowance {
  int64_t rows = 0;
  size_t listed = 0;
  std::chrono::steady_clock::time_point deadline;
  int64_t read = 0;  // rows read so far, charged to the shop's share
};

// A range's key as the copy stores it; none for an open end.
Result<std::optional<std::string>> RangeKey(const std::optional<std::string>& text,
                                            const std::vector<std::string>& keys) {
  if (!text) return std::optional<std::string>();
  auto parsed = base::ParseRawJSON(*text);
  if (!parsed || parsed->items.size() != keys.size())
    return Fail(fmt::format("chave da faixa não tem as {} coluna(s) da chave da tabela", keys.size()),
                ErrorKind::kInvalid);
  std::vector<const RawJson*> values;
  for (const auto& v : parsed->items) values.push_back(&v);
  auto key = EncodeKey(values);
  if (!key) return Fail(key.error().message(), ErrorKind::kInvalid);
  return std::optional<std::string>(std::move(*key));
}

// Ranges come in the copy's key order, one after another: none ends before it starts, and each
// starts where the one before ended or after it. Overlapping ranges would read the same rows again.
Status CheckOrder(const std::vector<webapi::VerifyRange>& ranges, const std::vector<std::string>& keys) {
  std::optional<std::string> previous_end;
  for (size_t i = 0; i < ranges.size(); ++i) {
    auto after = RangeKey(ranges[i].after, keys);
    if (!after) return Fail(std::move(after.error()));
    auto upto = RangeKey(ranges[i].upto, keys);
    if (!upto) return Fail(std::move(upto.error()));
    if (*after && *upto && **after > **upto)
      return Fail(fmt::format("faixa {} termina antes de começar", i + 1), ErrorKind::kInvalid);
    if (i > 0 && (!previous_end || !*after || **after < *previous_end))
      return Fail(fmt::format("faixa {} fora de ordem ou sobreposta à anterior", i + 1), ErrorKind::kInvalid);
    if (!*upto && i + 1 < ranges.size())
      return Fail(fmt::format("faixa {} vai até o fim da tabela e não é a última", i + 1), ErrorKind::kInvalid);
    previous_end = *upto;
  }
  return {};
}

// The copy's side of one range (protocol.h): its rows after `after` up to `upto`, read a page at
// a time (the memory a range takes is a page's), hashed as the shop hashes its own, within what
// `left` allows.
Result<webapi::RangeAnswer> CompareRange(Store& store, int64_t shop, const std::string& table,
                                         const std::vector<std::string>& keys, const webapi::VerifyRange& range,
                                         ReadAllowance& left) {
  webapi::RangeAnswer answer;
  if (!range.detail && left.rows <= 0) return answer;  // differs, as far as this request can tell
  auto after = RangeKey(range.detail_after ? range.detail_after : range.after, keys);
  if (!after) return Fail(std::move(after.error()));
  auto upto = RangeKey(range.upto, keys);
  if (!upto) return Fail(std::move(upto.error()));
  // The rows left out, by their stored keys: a key's text and its "$SYNC$B64$" form are one key.
  std::set<std::string> skip;
  for (const auto& k : range.skip) {
    auto key = RangeKey(k, keys);
    if (!key) return Fail(std::move(key.error()));
    skip.insert(std::move(**key));
  }

  webapi::RangeDigest digest;
  std::optional<std::string> cursor = *after;
  const size_t detail_limit = std::clamp<size_t>(left.listed, 1, webapi::kMaxVerifyDetail);
  // A detailed range stops once it is known to differ and its page of detail is full; the shop
  // asks again from the last key listed.
  bool stop = false, cut = false;
  // Pages sized by the rows the shop has there (a leaf of 64 rows reads about 64), growing when the
  // copy holds more; a page of keys and hashes is small, one of rows carries their text.
  const size_t most = range.detail ? 2000 : 20000;
  size_t limit = std::clamp<size_t>(static_cast<size_t>(std::max<int64_t>(0, range.rows)) + range.skip.size() + 16,
                                    64, most);
  while (!stop) {
    if (std::chrono::steady_clock::now() > left.deadline)
      return Fail("prazo do pedido esgotado", ErrorKind::kTimeout);
    if (!range.detail) {
      if (left.rows <= 0) {
        cut = true;
        break;
      }
      limit = std::min<size_t>(limit, static_cast<size_t>(left.rows));
    }
    // Keys and hashes alone where every row has its hash; the rows' text, a page of bounded size,
    // where rows are listed or some were kept without a hash (pushed before hashes were kept).
    bool texts = range.detail;
    Result<RowPage> page = RowPage{};
    if (!texts) {
      page = store.ReadRowHashes(shop, table, cursor, limit);
      if (!page) return Fail(std::move(page.error()));
      texts = std::ranges::any_of(page->rows, [](const StoredRow& r) { return r.hash.size() != 16; });
    }
    if (texts) page = store.ReadRows(shop, table, cursor, std::min<size_t>(limit, 2000), 4u << 20);
    limit = std::min<size_t>(limit * 4, most);
    if (!page) return Fail(std::move(page.error()));
    left.rows -= static_cast<int64_t>(page->rows.size());
    left.read += static_cast<int64_t>(page->rows.size());
    for (auto& row : page->rows) {
      if (*upto && row.key > **upto) {
        stop = true;
        break;
      }
      cursor = row.key;
      if (skip.contains(row.key)) continue;
      std::optional<base::RawJson> tree;
      if (texts) {
        // A stored row that does not read is the store's fault, never the request's.
        auto parsed = base::ParseRawJSON(row.json);
        if (!parsed) return Fail("linha armazenada ilegível: " + parsed.error().message());
        tree = std::move(*parsed);
        row.hash = webapi::RowHash(webapi::CanonicalRowText(*tree));
      }
      digest.Add(row.hash);
      if (range.detail) {
        if (answer.detail.size() == detail_limit) {
          answer.more = true;
          stop = true;
          break;
        }
        auto key = webapi::RowKeyText(*tree, keys);
        if (!key) return Fail("linha armazenada ilegível: " + key.error().message());
        answer.detail.emplace_back(std::move(*key), cipher::Hex(row.hash));
      }
    }
    if (!page->more) break;
  }
  left.listed -= std::min(left.listed, answer.detail.size());
  answer.rows = digest.rows;
  answer.same = !cut && !answer.more && !range.detail_after && digest.rows == range.rows &&
                (!range.digest || *range.digest == digest.Hex());
  if (answer.same) answer.detail.clear();
  return answer;
}

}  // namespace

Reply Service::Verify(std::string_view text, CallNote& note) {
  if (text.size() > webapi::kMaxVerifyBytes)
    return Refuse(413, fmt::format("pedido de verificação grande demais ({} bytes; no máximo {})", text.size(),
                                   webapi::kMaxVerifyBytes));
  auto caller = Identify(store_, text, note);
  if (!caller) return caller.error();
  const int64_t shop = caller->shop.codigo;
  const RawJson& body = caller->body;
  auto table = TableOf(body);
  if (!table) return table.error();
  auto ranges = webapi::ReadVerifyRanges(body);
  if (!ranges) return Refuse(400, fmt::format("tabela {}: {}", *table, ranges.error().message()));
  // A request and a row: a shop whose row share is spent (by its pushes or its last verification)
  // waits before reading more.
  if (auto over = OverBudget(shop, 1, note)) return *over;
  {
    std::lock_guard lock(verifying_mu_);
    if (!verifying_.insert(shop).second)
      return Reply{webapi::kWaitStatus,
                   webapi::RefusalBody("verificação desta loja já em andamento; tente de novo em 5 s",
                                       webapi::kWaitCode),
                   5};
  }
  struct Running {
    Service& s;
    int64_t shop;
    ~Running() {
      std::lock_guard lock(s.verifying_mu_);
      s.verifying_.erase(shop);
    }
  } running{*this, shop};
  auto held = store_.Table(shop, *table);
  if (!held) return StoreFailed(note, held.error());
  if (*held) {
    if (auto st = CheckOrder(*ranges, (*held)->primary_keys); !st)
      return Refuse(400, fmt::format("tabela {}: {}", *table, st.error().message()));
  }
  ReadAllowance left{verify_rows_, verify_listed_, note.deadline};
  std::vector<webapi::RangeAnswer> answers;
  Reply reply;
  for (const auto& range : *ranges) {
    if (!*held) {
      // A table the copy never received holds nothing in any range.
      answers.push_back({.same = range.rows == 0 && !range.detail_after, .rows = 0});
      continue;
    }
    auto answer = CompareRange(store_, shop, *table, (*held)->primary_keys, range, left);
    if (!answer) {
      if (answer.error().Is(ErrorKind::kInvalid)) {
        reply = Refuse(400, fmt::format("tabela {}: {}", *table, answer.error().message()));
      } else if (answer.error().Is(ErrorKind::kTimeout)) {
        note.detail = answer.error().message();
        reply = Refuse(503, "verificação interrompida: prazo do pedido esgotado; tente novamente mais tarde");
      } else {
        reply = StoreFailed(note, answer.error());
      }
      break;
    }
    answers.push_back(std::move(*answer));
  }
  // What was read is the shop's, answered or not.
  note.rows = static_cast<size_t>(left.read);
  if (budget_ && left.read > 1) budget_->Charge(shop, left.read - 1, now_ms_());
  if (reply.status != 200) return reply;
  return Reply{200, webapi::VerifyAnswerJSON(answers)};
}

}  // namespace ovrin::hub::calls
