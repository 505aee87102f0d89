// ovrinhub: the reference web service of the agent, and its administration.
//
//   ovrinhub COMMAND [options] [arguments]
//
// Storage for every command: -data FOLDER (SQLite, the default "ovrinhub-dados"), or
// -mariadb-host/-mariadb-port/-mariadb-user/-mariadb-database with the password in
// OVRINHUB_DB_PASSWORD (several service processes may share one MariaDB database).
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/flags.h"
#include "db/session.h"
#include "hub/admin/admin.h"
#include "hub/support/adminsite.h"
#include "hub/calls/service.h"
#include "hub/store/store.h"
#include "hub/admin/template_import.h"
#include "hub/calls/budget.h"
#include "hub/serve.h"
#include "platform/args.h"
#include "platform/env.h"
#include "platform/paths.h"
#include "webapi/protocol.h"

namespace {

using namespace ovrin;

// Turns one command line into one action on the service's store and an exit code. main finds the
// first word in kCommands, adds that entry's options to the storage options, and parses the rest
// into a Given. It then checks the argument count and the shop code, opens the store and calls the
// entry's function with both. Those functions rely on these checks: they index args and
// dereference shop without testing them again. A command that is stopped by an error prints the
// reason on stderr.
constexpr const char* kUsage =
    "Uso: ovrinhub COMANDO [opções] [argumentos]\n"
    "\n"
    "Comandos:\n"
    "  serve                          atende o serviço web (-listen, -cert, -key, -max-body,\n"
    "                                 -max-row, -max-tables-per-shop, -max-connections,\n"
    "                                 -max-per-client,\n"
    "                                 -header-timeout, -request-timeout, -trust-proxy,\n"
    "                                 -shop-rows-per-second, -shop-requests-per-second) e, com\n"
    "                                 -admin-listen, as páginas do suporte e /metrics (-silent-after,\n"
    "                                 -admin-behind-tls-proxy)\n"
    "  admin-token                    cria o token de administração das páginas do suporte e o mostra\n"
    "                                 (só desta vez); o anterior deixa de valer\n"
    "  metrics-token                  cria o token que o Prometheus usa em /metrics e o mostra (só desta "
    "vez)\n"
    "  add-shop CODIGO NOME           cadastra uma loja e mostra o seu token (só desta vez)\n"
    "  pause CODIGO                   pausa o envio da loja (o serviço responde 503 sync_paused)\n"
    "  resume CODIGO                  retoma o envio da loja\n"
    "  queue CODIGO TIPO [TABELA]     enfileira um comando para o agente da loja (TIPO: retry_erros,\n"
    "                                 preparar, verificar)\n"
    "  limit CODIGO LINHAS PEDIDOS    limite próprio da loja por segundo (0: sem limite; padrao: o do\n"
    "                                 serviço, -shop-rows-per-second e -shop-requests-per-second)\n"
    "  import CODIGO                  importa a estrutura de um banco modelo (-from-host, -from-port,\n"
    "                                 -from-user, -from-database; senha em OVRINHUB_TEMPLATE_PASSWORD)\n"
    "  status [-json]                 lojas, tabelas, últimos envios e comandos\n"
    "  help [COMANDO]                 esta ajuda, ou a de um comando\n"
    "\n"
    "Armazenamento (todos os comandos): -data PASTA (SQLite; padrão ovrinhub-dados) ou\n"
    "-mariadb-host, -mariadb-port, -mariadb-user, -mariadb-database (senha em OVRINHUB_DB_PASSWORD).\n"
    "Use ovrinhub COMANDO -h (ou ovrinhub help COMANDO) para as opções de um comando.\n"
    "\n"
    "Códigos de saída: 0 feito; 1 falhou (o motivo vem na saída de erro); 2 linha de comando inválida.\n";

// Gives back 1 so that a caller can report and leave in one statement. The text goes to stderr,
// which keeps stdout for results such as a token or the status JSON.
int Failed(const std::string& text) {
  std::cerr << "ovrinhub: " << text << "\n";
  return 1;
}

// Where the service's data lives. The host alone chooses the kind of store: empty means SQLite in
// the data folder, and anything else means MariaDB, with data then ignored by Open.
struct StorageFlags {
  std::string data = "ovrinhub-dados";
  std::string host, user, database;
  int64_t port = 3306;

  // Hands the flag set pointers to these members, so the object has to stay in place until parsing
  // is over; Open and main read the values after that.
  void Define(cli::FlagSet& f) {
    f.String("data", &data, data, "Pasta dos dados SQLite");
    f.String("mariadb-host", &host, "", "Servidor MariaDB/MySQL do armazenamento (em vez de -data)");
    f.Int("mariadb-port", &port, 3306, "Porta do servidor MariaDB/MySQL");
    f.String("mariadb-user", &user, "", "Usuário do servidor MariaDB/MySQL");
    f.String("mariadb-database", &database, "", "Banco do armazenamento no servidor MariaDB/MySQL");
  }
  Result<std::unique_ptr<hub::store::Store>> Open() const {
    if (host.empty()) return hub::store::OpenSQLiteStore(data);
    // A host without a user or a database is refused before any connection is tried. The password
    // is not demanded here; it comes from the environment and so never stands on the command line.
    if (user.empty() || database.empty())
      return Fail("com -mariadb-host, informe também -mariadb-user e -mariadb-database", ErrorKind::kInvalid);
    return hub::store::OpenMariaDBStore(hub::store::MariaDBTarget{host, static_cast<unsigned>(port), user,
                                                    platform::GetEnv("OVRINHUB_DB_PASSWORD"), database});
  }
};

// What a command was given: its options (those it defines) and its arguments.
struct Given {
  // The defaults that ServeOptions starts with are also what the option table shows and uses,
  // because the entries pass the current member as the default.
  hub::ServeOptions serve;
  std::string from_host = "127.0.0.1", from_user, from_database;
  int64_t from_port = 3306;
  bool as_json = false;
  std::vector<std::string> args;
  // Filled by main after ParseShopCode accepts the first argument, and left empty for commands
  // whose names_shop is false, which must not dereference it.
  std::optional<int64_t> shop;  // the first argument, for the commands that name a shop
};

// Blocks inside hub::Serve for as long as the service runs; an error from it becomes exit code 1.
int Serve(hub::store::Store& store, const Given& g) {
  if (auto st = hub::Serve(store, g.serve); !st) return Failed(st.error().message());
  return 0;
}

// The store receives the hash of the token, and the plain token exists only in this process. It is
// printed after the store has accepted the shop, so a failed registration shows no token that
// would not work.
int AddShop(hub::store::Store& s, const Given& g) {
  auto token = hub::calls::NewToken();
  if (!token) return Failed(token.error().message());
  if (auto st = s.AddShop(hub::store::Shop{*g.shop, g.args[1], hub::calls::HashToken(*token), false}); !st)
    return Failed(st.error().message());
  std::printf("Loja %lld (%s) cadastrada.\nToken (guarde agora; o serviço não o mostra de novo):\n%s\n",
              static_cast<long long>(*g.shop), g.args[1].c_str(), token->c_str());
  return 0;
}

// A new token for the support pages (`setting` names which), shown once and kept as its hash.
int NewSecret(hub::store::Store& s, const char* setting, const char* what) {
  auto token = hub::calls::NewToken();
  if (!token) return Failed(token.error().message());
  // Writing the hash under the same setting replaces the previous one, which is how the old token
  // stops being valid. It comes before the printing, so the token shown is already the stored one.
  if (auto st = s.SetSetting(setting, hub::calls::HashToken(*token)); !st) return Failed(st.error().message());
  std::printf("%s (guarde agora; o serviço não o mostra de novo; o anterior deixou de valer):\n%s\n", what,
              token->c_str());
  return 0;
}

// Shared by pause and resume, which differ only in the flag they pass. It changes the store and
// does not contact a running service itself.
int SetPaused(hub::store::Store& s, const Given& g, bool paused) {
  if (auto st = s.SetPaused(*g.shop, paused); !st) return Failed(st.error().message());
  std::printf("Loja %lld %s.\n", static_cast<long long>(*g.shop), paused ? "pausada" : "retomada");
  return 0;
}

// Adds a command for a shop's agent to the store; nothing is sent from here. The arguments are the
// shop code, the type and perhaps a table, so "queue 12 verificar vendas" has three and names the
// table vendas.
int Queue(hub::store::Store& s, const Given& g) {
  // An unknown type is a mistake in the command line, so it ends with 2 and leaves the store
  // unread; an unknown shop below ends with 1.
  if (!webapi::KnownCommand(g.args[1])) {
    std::cerr << "ovrinhub queue: tipo de comando desconhecido: " << g.args[1]
              << " (existem retry_erros, preparar e verificar)\n";
    return 2;
  }
  auto known = s.FindShop(*g.shop);
  // FindShop answers on two levels: the outer result fails when the store could not be read, and
  // the inner value is empty when there is no such shop. Both must be tested before going on.
  if (!known) return Failed(known.error().message());
  if (!*known) return Failed(fmt::format("loja {} desconhecida", *g.shop));
  // Left empty when no table was given, which stands for every table of the shop.
  std::optional<std::string> table;
  if (g.args.size() > 2) table = g.args[2];
  auto id = s.QueueCommand(*g.shop, g.args[1], table, hub::calls::SystemNowMs());
  if (!id) return Failed(id.error().message());
  std::printf("Comando #%lld enfileirado para a loja %lld.\n", static_cast<long long>(*id),
              static_cast<long long>(*g.shop));
  return 0;
}

// A shop's own share of the service: "limit CODIGO LINHAS PEDIDOS" (per second; 0 no limit), or
// "limit CODIGO padrao" for the service's.
int Limit(hub::store::Store& s, const Given& g) {
  auto known = s.FindShop(*g.shop);
  if (!known) return Failed(known.error().message());
  if (!*known) return Failed(fmt::format("loja {} desconhecida", *g.shop));
  std::string value;
  // The word padrao is accepted only when it stands alone after the shop code. Otherwise both
  // numbers are needed: "limit 12 500 2" is checked as "500,2", while "limit 12 500" reaches the
  // last branch and ends with 2.
  if (g.args.size() == 2 && g.args[1] == "padrao") {
    value = "";
  } else if (auto rates = g.args.size() == 3 ? hub::calls::ParseRates(g.args[1] + "," + g.args[2]) : std::nullopt) {
    // The text as typed is stored, not the parsed rates; parsing serves here only to reject what
    // ParseRates does not accept.
    value = g.args[1] + "," + g.args[2];
  } else {
    std::cerr << "ovrinhub limit: informe LINHAS PEDIDOS (por segundo, 0 sem limite) ou padrao\n";
    return 2;
  }
  // An empty value stands for the service's own limit. It differs from "0,0", which is a limit of
  // the shop's own that means no limit.
  if (auto st = s.SetSetting(hub::calls::RatesSetting(*g.shop), value); !st) return Failed(st.error().message());
  if (value.empty()) {
    std::printf("Loja %lld volta ao limite padrão do serviço.\n", static_cast<long long>(*g.shop));
  } else {
    std::printf("Loja %lld: até %s linha(s) e %s envio(s) por segundo (vale em até 1 min).\n",
                static_cast<long long>(*g.shop), g.args[1].c_str(), g.args[2].c_str());
  }
  return 0;
}

// Reads the structure of a template database and stores it for the shop. The connection is
// described by the -from options, and the password comes from the environment.
int Import(hub::store::Store& s, const Given& g) {
  // With the options incomplete the shop is still looked up first, so a wrong shop code is
  // reported ahead of the missing options. Both cases end with 1.
  if (g.from_user.empty() || g.from_database.empty()) {
    auto known = s.FindShop(*g.shop);
    if (!known) return Failed(known.error().message());
    if (!*known) return Failed(fmt::format("loja {} desconhecida", *g.shop));
    return Failed("informe -from-user e -from-database");
  }
  db::ConnSpec spec;
  spec.host = g.from_host;
  spec.port = static_cast<unsigned>(g.from_port);
  spec.user = g.from_user;
  spec.password = platform::GetEnv("OVRINHUB_TEMPLATE_PASSWORD");
  spec.database = g.from_database;
  // In seconds; it bounds the wait for a template server that does not answer.
  spec.connect_timeout_s = 30;
  auto imported = hub::admin::ImportTemplate(s, *g.shop, spec);
  if (!imported) return Failed(imported.error().message());
  std::printf(
      "Estrutura da loja %lld importada de %s: %zu tabela(s), %zu view(s), %zu function(s), %zu "
      "trigger(s).\n",
      static_cast<long long>(*g.shop), g.from_database.c_str(), imported->tables, imported->views,
      imported->functions, imported->triggers);
  // What was left out is listed for the operator but does not change the exit code: an import with
  // skipped items still returns 0.
  for (const auto& what : imported->skipped) std::printf("Ignorado: %s\n", what.c_str());
  return 0;
}

// The whole report is built before anything is printed, so a failure leaves stdout empty instead
// of holding half a JSON document.
int Status(hub::store::Store& s, const Given& g) {
  auto text = g.as_json ? hub::admin::StatusJSON(s) : hub::admin::StatusText(s, hub::calls::SystemNowMs());
  if (!text) return Failed(text.error().message());
  // fputs, not printf, because the report is data: a percent sign in it must not be read as a
  // format.
  std::fputs(text->c_str(), stdout);
  return 0;
}

// The commands: their names, how many arguments they take (the first names a shop when
// `names_shop`), their own options, and what they do.
struct Command {
  const char* name;
  const char* about;
  // Both bounds include the shop code, so add-shop with its code and name has 2 and 2. An entry
  // with names_shop needs a minimum of at least 1, since main reads the first argument.
  size_t min_args, max_args;
  bool names_shop;
  // Null when the command has only the storage options; main tests for that before calling it.
  void (*options)(cli::FlagSet&, Given&);
  // A plain function pointer, so a lambda in the table may not capture anything; what it needs
  // must come through the store and Given.
  int (*run)(hub::store::Store&, const Given&);
};
// The minimum of each entry must cover the arguments its function reads without a check. AddShop
// and Queue read args[1], hence their 2, while Queue tests the size before it reads the optional
// third.
const Command kCommands[] = {
    {"serve", "atende o serviço web das lojas e, com -admin-listen, as páginas do suporte e /metrics",
     0, 0, false,
     [](cli::FlagSet& f, Given& g) {
       f.String("listen", &g.serve.listen, g.serve.listen, "Endereço e porta (HOST:PORTA)");
       f.String("admin-listen", &g.serve.admin_listen, "",
                "Endereço e porta das páginas do suporte e de /metrics (HOST:PORTA; só a porta: 127.0.0.1)");
       f.Bool("admin-behind-tls-proxy", &g.serve.admin_behind_tls_proxy, false,
              "-admin-listen fora do loopback sem -cert: um proxy reverso na frente fala TLS com o suporte");
       f.Int("silent-after", &g.serve.silent_after, g.serve.silent_after,
             "Minutos sem envio aceito após os quais as páginas marcam a loja como sem envio");
       f.String("cert", &g.serve.cert, "", "Certificado PEM para HTTPS");
       f.String("key", &g.serve.key, "", "Chave privada PEM do certificado");
       f.Int("max-body", &g.serve.max_body, g.serve.max_body, "Maior corpo de pedido aceito, em bytes");
       f.Int("max-row", &g.serve.max_row, g.serve.max_row, "Maior linha aceita num envio, em bytes");
       f.Int("max-tables-per-shop", &g.serve.max_tables, g.serve.max_tables,
             "Tabelas que a cópia de uma loja pode ter (0: sem limite); acima, o envio é recusado");
       f.Bool("trust-proxy", &g.serve.trust_proxy, false,
              "O log nomeia o cliente pelo X-Forwarded-For (só atrás de um proxy reverso que o põe); "
              "sem limite de conexões por endereço");
       f.Int("max-connections", &g.serve.max_connections, g.serve.max_connections,
             "Conexões abertas ao mesmo tempo, no total");
       f.Int("max-per-client", &g.serve.max_per_client, g.serve.max_per_client,
             "Conexões abertas ao mesmo tempo por endereço de cliente (0: sem limite)");
       f.Int("header-timeout", &g.serve.header_timeout, g.serve.header_timeout,
             "Prazo dos cabeçalhos de um pedido, em segundos");
       f.Int("request-timeout", &g.serve.request_timeout, g.serve.request_timeout,
             "Prazo de um pedido inteiro (e da sua resposta), em segundos");
       f.Int("shop-rows-per-second", &g.serve.shop_rows_per_second, g.serve.shop_rows_per_second,
             "Linhas por segundo de cada loja (envios e exclusões; 0: sem limite); acima, 429 com Retry-After");
       f.Int("shop-requests-per-second", &g.serve.shop_requests_per_second, g.serve.shop_requests_per_second,
             "Envios por segundo de cada loja (0: sem limite)");
     },
     Serve},
    {"add-shop", "cadastra a loja CODIGO com o NOME dado e mostra o seu token (só desta vez)",
     2, 2, true, nullptr, AddShop},
    {"admin-token", "cria o token de administração das páginas do suporte e o mostra (só desta vez)",
     0, 0, false, nullptr,
     [](hub::store::Store& s, const Given&) {
       return NewSecret(s, hub::support::kAdminTokenSetting, "Token de administração");
     }},
    {"metrics-token", "cria o token de /metrics e o mostra (só desta vez)",
     0, 0, false, nullptr,
     [](hub::store::Store& s, const Given&) {
       return NewSecret(s, hub::support::kMetricsTokenSetting, "Token de métricas");
     }},
    {"pause", "pausa o envio da loja CODIGO (o serviço responde 503 sync_paused)",
     1, 1, true, nullptr, [](hub::store::Store& s, const Given& g) { return SetPaused(s, g, true); }},
    {"resume", "retoma o envio da loja CODIGO",
     1, 1, true, nullptr, [](hub::store::Store& s, const Given& g) { return SetPaused(s, g, false); }},
    {"queue", "enfileira um comando (retry_erros, preparar ou verificar) para o agente da loja CODIGO, para todas as tabelas ou só TABELA",
     2, 3, true, nullptr, Queue},
    {"limit", "limite próprio da loja CODIGO: LINHAS e PEDIDOS por segundo (0: sem limite), ou padrao",
     2, 3, true, nullptr, Limit},
    {"import", "importa a estrutura de um banco modelo para a loja CODIGO (senha em OVRINHUB_TEMPLATE_PASSWORD)",
     1, 1, true,
     [](cli::FlagSet& f, Given& g) {
       f.String("from-host", &g.from_host, g.from_host, "Servidor do banco modelo");
       f.Int("from-port", &g.from_port, 3306, "Porta do servidor do banco modelo");
       f.String("from-user", &g.from_user, "", "Usuário do banco modelo");
       f.String("from-database", &g.from_database, "", "Nome do banco modelo");
     },
     Import},
    {"status", "lojas, tabelas, últimos envios e comandos",
     0, 0, false,
     [](cli::FlagSet& f, Given& g) { f.Bool("json", &g.as_json, false, "Saída em JSON"); }, Status},
};

}  // namespace

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  // The count is tested first, so argv[1] is not read when it is absent. A missing command is an
  // error, with the usage on stderr and code 2; asked-for help goes to stdout with code 0.
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "-help" ||
      std::string(argv[1]) == "--help") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  std::string name = argv[1];
  std::vector<std::string> rest(argv + 2, argv + argc);
  // "help COMMAND" is "COMMAND -h".
  if (name == "help") {
    if (rest.empty()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    // The name has to be taken out before rest is replaced. "help queue" thus continues as "queue
    // -h", and further words after the command are dropped.
    name = rest[0];
    rest = {"-h"};
  }
  const Command* command = nullptr;
  for (const auto& c : kCommands) {
    if (name == c.name) command = &c;
  }
  if (command == nullptr) {
    std::cerr << "ovrinhub: comando desconhecido: " << name << "\n\n" << kUsage;
    return 2;
  }
  cli::FlagSet flags(std::string(argv[0]) + " " + name);
  StorageFlags storage;
  // Storage options and the command's own share one flag set, so a new option in kCommands must
  // not reuse a name defined here.
  storage.Define(flags);
  Given given;
  if (command->options != nullptr) command->options(flags, given);
  flags.Describe(fmt::format("ovrinhub {}: {}.", name, command->about),
                 {{0, "feito"}, {1, "falhou (o motivo vem na saída de erro)"}, {2, "linha de comando inválida"}});
  // A returned code means the run ends here with it; without one, parsing went through and the
  // plain arguments are in given.args.
  if (auto code = cli::ParseInterleaved(flags, std::move(rest), given.args))
    return *code;
  // Must come before the shop code is parsed, because that reads args[0].
  if (given.args.size() < command->min_args || given.args.size() > command->max_args) {
    std::cerr << "ovrinhub " << name << ": número de argumentos errado\n\n" << kUsage;
    return 2;
  }
  if (command->names_shop) {
    given.shop = hub::calls::ParseShopCode(given.args[0]);
    if (!given.shop) {
      std::cerr << "ovrinhub " << name << ": código de loja inválido: " << given.args[0] << "\n";
      return 2;
    }
  }
  // Only the commands that set a service up may start an empty data folder; the others would
  // report on a store that was never there.
  static constexpr std::string_view kCreating[] = {"serve", "add-shop", "admin-token", "metrics-token"};
  const bool creates = std::find(std::begin(kCreating), std::end(kCreating), name) != std::end(kCreating);
  // Made absolute so that the messages show the full folder, even when -data was relative or left
  // at its default.
  const std::string folder = platform::FromPath(std::filesystem::absolute(platform::ToPath(storage.data)));
  // Applies to SQLite only, and looks for the database file, not just the folder: "status" in a
  // folder without hub.sqlite3 ends with 1 before Open is called.
  if (storage.host.empty() && !creates &&
      !std::filesystem::exists(std::filesystem::path(platform::ToPath(folder)) / "hub.sqlite3")) {
    return Failed(fmt::format("nenhum armazenamento em {} (a pasta de -data ainda não tem um serviço: cadastre uma "
                              "loja com add-shop, ou indique a pasta certa com -data)",
                              folder));
  }
  auto store = storage.Open();
  if (!store) return Failed("armazenamento: " + store.error().message());
  if (name == "serve") {
    const std::string where = storage.host.empty()
                                  ? "SQLite em " + folder
                                  : fmt::format("MariaDB {}:{}, banco {}", storage.host, storage.port, storage.database);
    // On stderr, so the operator sees which store the service uses before it starts.
    std::fprintf(stderr, "ovrinhub: armazenamento %s\n", where.c_str());
  }
  // main keeps ownership of the store until the command returns, so for serve it lives as long as
  // the service does.
  return command->run(**store, given);
}
