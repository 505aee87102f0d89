/*
 * Converts the shop's state report to JSON and back. StateJSON shortens what is too long or too
 * many, while ReadState checks what it is given and names the member that is wrong. Reading goes
 * through Members, whose getters do not stop at a bad value but remember the first one, so
 * ReadState reads a whole object and then has to test wrong() before using the result. Missing and
 * null members are treated alike, and members it does not look up are ignored.
 */
#include "webapi/state.h"

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::webapi {

namespace {

base::Json Text(const std::optional<std::string>& t) {
  if (!t) return nullptr;
  return base::ClipForLog(*t, kMaxStateText);
}

// Null keeps "not known" apart from a real 0.
base::Json Number(const std::optional<int64_t>& n) {
  if (!n) return nullptr;
  return *n;
}

// Reads the members of one object of the report, each of its kind; the first one of the wrong
// kind is kept as the error.
class Members {
 public:
  // Holds a reference, so the JSON object must outlive this reader and the pointers Find returns.
  explicit Members(const base::Json& object) : object_(object) {}

  // Missing, null and wrong kind all give an empty string; only the last is also recorded as an
  // error.
  void Text(const char* name, std::string& out) {
    std::optional<std::string> v;
    OptionalText(name, v);
    out = v.value_or("");
  }
  void OptionalText(const char* name, std::optional<std::string>& out) {
    const base::Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_string()) return Wrong(name);
    const auto& s = v->get_ref<const std::string&>();
    // An overlong text is cut, not refused. The cut is at 1000 bytes, twice the limit StateJSON
    // writes with.
    out = base::ToValidUTF8(base::TruncateUTF8(s, 2 * kMaxStateText));
  }
  void Count(const char* name, int64_t& out) {
    std::optional<int64_t> v;
    OptionalCount(name, v);
    out = v.value_or(0);
  }
  void OptionalCount(const char* name, std::optional<int64_t>& out) {
    const base::Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    // An unsigned number past INT64_MAX turns negative when read as int64_t, so the same test
    // refuses it: 9223372036854775808 becomes -9223372036854775808. A fraction such as 1.0 is not
    // an integer kind and is refused too.
    if (!v->is_number_integer() || v->get<int64_t>() < 0) return Wrong(name);
    out = v->get<int64_t>();
  }
  // Unlike a count, this may be negative, since the shop's clock can be behind.
  void Offset(const char* name, std::optional<int64_t>& out) {
    const base::Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    // The JSON library keeps integers parsed without a minus sign as unsigned. So -30 passes
    // straight through, 30 enters the block and passes because it fits in int64_t, and 2.5 enters
    // it and is refused for not being unsigned.
    if (!v->is_number_integer() || v->is_number_unsigned()) {
      if (!(v->is_number_unsigned() && v->get<uint64_t>() <= INT64_MAX)) return Wrong(name);
    }
    out = v->get<int64_t>();
  }
  // A missing or null flag leaves `out` untouched, so the default of the caller's structure
  // stands.
  void Flag(const char* name, bool& out) {
    const base::Json* v = Find(name);
    if (v == nullptr || v->is_null()) return;
    if (!v->is_boolean()) return Wrong(name);
    out = v->get<bool>();
  }
  const base::Json* Find(const char* name) const {
    auto it = object_.find(name);
    return it == object_.end() ? nullptr : &*it;
  }
  const std::optional<std::string>& wrong() const { return wrong_; }

 private:
  void Wrong(const char* name) {
    // Later faults do not replace the first, so the error names the earliest bad member in reading
    // order.
    if (!wrong_) wrong_ = name;
  }
  const base::Json& object_;
  std::optional<std::string> wrong_;
};

base::Json VerificationJSON(const std::optional<TableVerification>& v) {
  if (!v) return nullptr;
  // The JSON library makes an object of a braced list when every item is a pair starting with a
  // string.
  return {{"quando_ms", v->quando_ms}, {"linhas", v->linhas},   {"diferentes", v->diferentes},
          {"so_web", v->so_web},       {"so_loja", v->so_loja}, {"contagem", v->contagem},
          {"linhas_web", v->linhas_web}};
}

Error Invalid(std::string_view member) { return Error(fmt::format("relatório de estado inválido: {}", member)); }

}  // namespace

base::Json StateJSON(const StateReport& report) {
  base::Json tables = base::Json::array();
  // Tables past the limit are left out here, because ReadState refuses a whole report that lists
  // more.
  for (size_t i = 0; i < report.tabelas.size() && i < kMaxStateTables; ++i) {
    const TableState& t = report.tabelas[i];
    tables.push_back({{"tabela", base::ClipForLog(t.tabela, kMaxStateText)},
                      {"pendentes", Number(t.pendentes)},
                      {"em_erro", Number(t.em_erro)},
                      {"exclusoes_pendentes", t.exclusoes_pendentes},
                      {"ultimo_erro", Text(t.ultimo_erro)},
                      {"colunas", t.colunas},
                      {"gatilhos", t.gatilhos},
                      {"exclusoes", t.exclusoes},
                      {"verificacao", VerificationJSON(t.verificacao)}});
  }
  base::Json left_out = base::Json::array();
  for (size_t i = 0; i < report.tabelas_fora.size() && i < kMaxStateTables; ++i) {
    left_out.push_back({{"tabela", base::ClipForLog(report.tabelas_fora[i].tabela, kMaxStateText)},
                        {"motivo", base::ClipForLog(report.tabelas_fora[i].motivo, kMaxStateText)}});
  }
  return {{"versao", base::ClipForLog(report.versao, kMaxStateText)},
          {"sistema", base::ClipForLog(report.sistema, kMaxStateText)},
          {"servidor_banco", Text(report.servidor_banco)},
          {"codigo", Number(report.codigo)},
          {"erro", Text(report.erro)},
          {"duracao_ms", report.duracao_ms},
          {"relogio_diferenca_s", Number(report.relogio_diferenca_s)},
          {"pausado", report.pausado},
          {"sem_tls", report.sem_tls},
          {"pasta_log_bytes", report.pasta_log_bytes},
          {"ultima_verificacao", Text(report.ultima_verificacao)},
          {"tabelas", std::move(tables)},
          {"tabelas_fora", std::move(left_out)}};
}

Result<StateReport> ReadState(const base::Json& estado) {
  if (!estado.is_object()) return Fail(Invalid(kStateMember));
  StateReport r;
  Members m(estado);
  m.Text("versao", r.versao);
  m.Text("sistema", r.sistema);
  m.OptionalText("servidor_banco", r.servidor_banco);
  m.OptionalCount("codigo", r.codigo);
  m.OptionalText("erro", r.erro);
  m.Count("duracao_ms", r.duracao_ms);
  m.Offset("relogio_diferenca_s", r.relogio_diferenca_s);
  m.Flag("pausado", r.pausado);
  m.Flag("sem_tls", r.sem_tls);
  m.Count("pasta_log_bytes", r.pasta_log_bytes);
  m.OptionalText("ultima_verificacao", r.ultima_verificacao);
  // One test covers all the getters above. The calls to Find below look members up without
  // recording an error, so each kind is checked by hand.
  if (m.wrong()) return Fail(Invalid(*m.wrong()));
  if (const base::Json* out = m.Find("tabelas_fora"); out != nullptr && !out->is_null()) {
    if (!out->is_array() || out->size() > kMaxStateTables) return Fail(Invalid("tabelas_fora"));
    for (const auto& item : *out) {
      if (!item.is_object()) return Fail(Invalid("tabelas_fora"));
      LeftOutTable t;
      Members lm(item);
      lm.Text("tabela", t.tabela);
      lm.Text("motivo", t.motivo);
      // The table's name is required; an empty reason is accepted.
      if (lm.wrong() || t.tabela.empty()) return Fail(Invalid("tabelas_fora"));
      r.tabelas_fora.push_back(std::move(t));
    }
  }
  const base::Json* tables = m.Find("tabelas");
  // A report without "tabelas" is valid and returns with the members read so far, the left-out
  // tables included.
  if (tables == nullptr || tables->is_null()) return r;
  if (!tables->is_array()) return Fail(Invalid("tabelas"));
  if (tables->size() > kMaxStateTables)
    return Fail(fmt::format("relatório de estado com tabelas demais ({}; no máximo {})", tables->size(),
                            kMaxStateTables));
  for (const auto& item : *tables) {
    if (!item.is_object()) return Fail(Invalid("tabelas"));
    // A new object for each item, since Flag would otherwise leave the previous table's values
    // where a member is missing.
    TableState t;
    Members tm(item);
    tm.Text("tabela", t.tabela);
    tm.OptionalCount("pendentes", t.pendentes);
    tm.OptionalCount("em_erro", t.em_erro);
    tm.Count("exclusoes_pendentes", t.exclusoes_pendentes);
    tm.OptionalText("ultimo_erro", t.ultimo_erro);
    tm.Flag("colunas", t.colunas);
    tm.Flag("gatilhos", t.gatilhos);
    tm.Flag("exclusoes", t.exclusoes);
    // The path tells the level: a negative "pendentes" is reported as tabelas.pendentes, and a bad
    // "linhas" inside the verification as tabelas.verificacao.linhas.
    if (tm.wrong()) return Fail(Invalid("tabelas." + *tm.wrong()));
    // Missing or null leaves t.verificacao without a value, which StateJSON writes as null again.
    if (const base::Json* v = tm.Find("verificacao"); v != nullptr && !v->is_null()) {
      if (!v->is_object()) return Fail(Invalid("tabelas.verificacao"));
      TableVerification tv;
      Members vm(*v);
      vm.Count("quando_ms", tv.quando_ms);
      vm.Count("linhas", tv.linhas);
      vm.Count("diferentes", tv.diferentes);
      vm.Count("so_web", tv.so_web);
      vm.Count("so_loja", tv.so_loja);
      vm.Flag("contagem", tv.contagem);
      vm.Count("linhas_web", tv.linhas_web);
      if (vm.wrong()) return Fail(Invalid("tabelas.verificacao." + *vm.wrong()));
      t.verificacao = tv;
    }
    // Tested after the kinds, so this catches a name that is missing, null or empty; one of the
    // wrong kind has already been refused above.
    if (t.tabela.empty()) return Fail(Invalid("tabelas.tabela"));
    r.tabelas.push_back(std::move(t));
  }
  return r;
}

}  // namespace ovrin::webapi
