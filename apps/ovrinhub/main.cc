// ovrinhub: the reference web service of the agent, and its administration.
//
//   ovrinhub COMMAND [options] [arguments]
//
// Storage for every command: -data FOLDER (SQLite, the default "ovrinhub-dados"), or
// -mariadb-host/-mariadb-port/-mariadb-user/-mariadb-database with the password in
// OVRINHUB_DB_PASSWORD (several service processes may share one MariaDB database).
#include <atomic>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "cli/flags.h"
#include "db/session.h"
#include "hub/admin.h"
#include "hub/adminsite.h"
#include "hub/server.h"
#include "hub/service.h"
#include "hub/store.h"
#include "hub/template.h"
#include "platform/args.h"
#include "platform/env.h"
#include "webapi/protocol.h"

namespace {

using namespace ovrin;

constexpr const char* kUsage =
    "Uso: ovrinhub COMANDO [opções] [argumentos]\n"
    "\n"
    "Comandos:\n"
    "  serve                          atende o serviço web (-listen, -cert, -key, -max-body,\n"
    "                                 -max-row, -max-connections, -max-per-client,\n"
    "                                 -header-timeout, -request-timeout, -trust-proxy) e, com\n"
    "                                 -admin-listen, as páginas do suporte e /metrics (-silent-after)\n"
    "  admin-token                    cria o token de administração das páginas do suporte e o mostra\n"
    "                                 (só desta vez); o anterior deixa de valer\n"
    "  metrics-token                  cria o token que o Prometheus usa em /metrics e o mostra (só desta "
    "vez)\n"
    "  add-shop CODIGO NOME           cadastra uma loja e mostra o seu token (só desta vez)\n"
    "  pause CODIGO                   pausa o envio da loja (o serviço responde 503 sync_paused)\n"
    "  resume CODIGO                  retoma o envio da loja\n"
    "  queue CODIGO retry_erros [TABELA]  enfileira um comando para o agente da loja\n"
    "  import CODIGO                  importa a estrutura de um banco modelo (-from-host, -from-port,\n"
    "                                 -from-user, -from-database; senha em OVRINHUB_TEMPLATE_PASSWORD)\n"
    "  status [-json]                 lojas, tabelas, últimos envios e comandos\n"
    "\n"
    "Armazenamento (todos os comandos): -data PASTA (SQLite; padrão ovrinhub-dados) ou\n"
    "-mariadb-host, -mariadb-port, -mariadb-user, -mariadb-database (senha em OVRINHUB_DB_PASSWORD).\n"
    "Use ovrinhub COMANDO -h para as opções de um comando.\n";

std::string LocalNow() { return hub::LocalTime(hub::SystemNowMs()); }

int Failed(const std::string& text) {
  std::cerr << "ovrinhub: " << text << "\n";
  return 1;
}

// "HOST:PORT" of -listen: a port from 0 (any free one) to 65535.
std::optional<std::pair<std::string, int>> ListenAddress(const std::string& text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::string digits = text.substr(colon + 1);
  int port = 0;
  const char* end = digits.data() + digits.size();
  if (auto r = std::from_chars(digits.data(), end, port);
      digits.empty() || r.ec != std::errc() || r.ptr != end || port < 0 || port > 65535)
    return std::nullopt;
  return std::pair{text.substr(0, colon), port};
}

struct StorageFlags {
  std::string data = "ovrinhub-dados";
  std::string host, user, database;
  int64_t port = 3306;

  void Define(cli::FlagSet& f) {
    f.String("data", &data, data, "Pasta dos dados SQLite");
    f.String("mariadb-host", &host, "", "Servidor MariaDB/MySQL do armazenamento (em vez de -data)");
    f.Int("mariadb-port", &port, 3306, "Porta do servidor MariaDB/MySQL");
    f.String("mariadb-user", &user, "", "Usuário do servidor MariaDB/MySQL");
    f.String("mariadb-database", &database, "", "Banco do armazenamento no servidor MariaDB/MySQL");
  }
  Result<std::unique_ptr<hub::Store>> Open() const {
    if (host.empty()) return hub::OpenSQLiteStore(data);
    if (user.empty() || database.empty())
      return Fail("com -mariadb-host, informe também -mariadb-user e -mariadb-database", ErrorKind::kInvalid);
    return hub::OpenMariaDBStore(hub::MariaDBTarget{host, static_cast<unsigned>(port), user,
                                                    platform::GetEnv("OVRINHUB_DB_PASSWORD"), database});
  }
};

std::atomic<bool> g_stop{false};
extern "C" void OnSignal(int) { g_stop = true; }

// What a command was given: its options (those it defines) and its arguments.
struct Given {
  std::string listen = "127.0.0.1:8080", admin_listen, cert, key, from_host = "127.0.0.1", from_user,
              from_database;
  int64_t max_body = static_cast<int64_t>(hub::kDefaultMaxBody), from_port = 3306,
          max_row = static_cast<int64_t>(hub::kDefaultMaxRow), max_connections = 1000, max_per_client = 50,
          header_timeout = 10, request_timeout = 120, silent_after = 60;
  bool as_json = false, trust_proxy = false;
  std::vector<std::string> args;
  std::optional<int64_t> shop;  // the first argument, for the commands that name a shop
};

int Serve(hub::Store& store, const Given& g) {
  hub::ServerOptions options;
  auto address = ListenAddress(g.listen);
  if (!address) return Failed("endereço inválido em -listen (esperado HOST:PORTA): " + g.listen);
  options.host = address->first;
  options.port = address->second;
  options.cert_file = g.cert;
  options.key_file = g.key;
  if (g.max_body < 1024) return Failed("-max-body deve ser ao menos 1024 bytes");
  options.max_body = static_cast<size_t>(g.max_body);
  options.trust_proxy = g.trust_proxy;
  if (g.max_connections < 1) return Failed("-max-connections deve ser ao menos 1");
  if (g.max_per_client < 0) return Failed("-max-per-client não pode ser negativo");
  if (g.header_timeout < 1 || g.request_timeout < g.header_timeout)
    return Failed("-header-timeout deve ser ao menos 1 segundo e -request-timeout ao menos -header-timeout");
  options.max_connections = static_cast<size_t>(g.max_connections);
  options.max_per_client = static_cast<size_t>(g.max_per_client);
  options.header_timeout = std::chrono::seconds(g.header_timeout);
  options.request_timeout = std::chrono::seconds(g.request_timeout);

  if (g.max_row < 1024) return Failed("-max-row deve ser ao menos 1024 bytes");
  if (g.silent_after < 1) return Failed("-silent-after deve ser ao menos 1 minuto");

  // The support pages listen apart from the shops, on the loopback unless told otherwise.
  hub::ServerOptions admin_options;
  if (!g.admin_listen.empty()) {
    const std::string text =
        g.admin_listen.find(':') == std::string::npos ? ":" + g.admin_listen : g.admin_listen;
    auto admin = ListenAddress(text);
    if (!admin) return Failed("endereço inválido em -admin-listen (esperado HOST:PORTA): " + g.admin_listen);
    admin_options.host = admin->first.empty() ? "127.0.0.1" : admin->first;
    admin_options.port = admin->second;
    if (admin_options.port != 0 && admin_options.port == options.port)
      return Failed("-admin-listen deve usar outra porta que -listen");
    admin_options.cert_file = g.cert;
    admin_options.key_file = g.key;
    admin_options.max_body = 64 * 1024;
    admin_options.threads = 2;
    admin_options.max_connections = 100;
    admin_options.max_per_client = 20;
    admin_options.trust_proxy = g.trust_proxy;
    admin_options.header_timeout = options.header_timeout;
    admin_options.request_timeout = std::chrono::seconds(30);
  }

  hub::Service service(store);
  service.SetMaxRow(static_cast<size_t>(g.max_row));
  hub::Monitor monitor;
  options.monitor = &monitor;
  std::mutex log_mu;
  auto log = [&log_mu](const std::string& line) {
    std::lock_guard lock(log_mu);
    std::fprintf(stderr, "[%s] %s\n", LocalNow().c_str(), line.c_str());
  };
  auto server = hub::Server::Bind(service, options, log);
  if (!server) return Failed(server.error().message());
  hub::AdminOptions site_options;
  site_options.silent_after = std::chrono::minutes(g.silent_after);
  hub::AdminSite site(store, monitor, site_options);
  std::unique_ptr<hub::Server> admin;
  if (!g.admin_listen.empty()) {
    auto bound = hub::Server::Bind(
        [&site](const hub::HttpRequest& req, hub::CallNote& note) { return site.Handle(req, note); },
        admin_options, log);
    if (!bound) return Failed("-admin-listen: " + bound.error().message());
    admin = std::move(*bound);
  }
  std::fprintf(stderr, "[%s] ovrinhub atendendo em %s://%s:%d\n", LocalNow().c_str(),
               g.cert.empty() ? "http" : "https", options.host.c_str(), (*server)->port());
  if (admin)
    std::fprintf(stderr, "[%s] páginas do suporte e /metrics em %s://%s:%d\n", LocalNow().c_str(),
                 g.cert.empty() ? "http" : "https", admin_options.host.c_str(), admin->port());
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::thread watcher([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*server)->Stop();
    if (admin) admin->Stop();
  });
  std::thread admin_thread;
  if (admin) admin_thread = std::thread([&] { admin->Run(); });
  (*server)->Run();
  g_stop = true;
  watcher.join();
  if (admin_thread.joinable()) admin_thread.join();
  std::fprintf(stderr, "[%s] ovrinhub encerrado\n", LocalNow().c_str());
  return 0;
}

int AddShop(hub::Store& s, const Given& g) {
  auto token = hub::NewToken();
  if (!token) return Failed(token.error().message());
  if (auto st = s.AddShop(hub::Shop{*g.shop, g.args[1], hub::HashToken(*token), false}); !st)
    return Failed(st.error().message());
  std::printf("Loja %lld (%s) cadastrada.\nToken (guarde agora; o serviço não o mostra de novo):\n%s\n",
              static_cast<long long>(*g.shop), g.args[1].c_str(), token->c_str());
  return 0;
}

// A new token for the support pages (`setting` names which), shown once and kept as its hash.
int NewSecret(hub::Store& s, const char* setting, const char* what) {
  auto token = hub::NewToken();
  if (!token) return Failed(token.error().message());
  if (auto st = s.SetSetting(setting, hub::HashToken(*token)); !st) return Failed(st.error().message());
  std::printf("%s (guarde agora; o serviço não o mostra de novo; o anterior deixou de valer):\n%s\n", what,
              token->c_str());
  return 0;
}

int SetPaused(hub::Store& s, const Given& g, bool paused) {
  if (auto st = s.SetPaused(*g.shop, paused); !st) return Failed(st.error().message());
  std::printf("Loja %lld %s.\n", static_cast<long long>(*g.shop), paused ? "pausada" : "retomada");
  return 0;
}

int Queue(hub::Store& s, const Given& g) {
  if (g.args[1] != webapi::kRetryErros) {
    std::cerr << "ovrinhub queue: tipo de comando desconhecido: " << g.args[1]
              << " (só existe retry_erros)\n";
    return 2;
  }
  auto known = s.FindShop(*g.shop);
  if (!known) return Failed(known.error().message());
  if (!*known) return Failed(fmt::format("loja {} desconhecida", *g.shop));
  std::optional<std::string> table;
  if (g.args.size() > 2) table = g.args[2];
  auto id = s.QueueCommand(*g.shop, g.args[1], table, hub::SystemNowMs());
  if (!id) return Failed(id.error().message());
  std::printf("Comando #%lld enfileirado para a loja %lld.\n", static_cast<long long>(*id),
              static_cast<long long>(*g.shop));
  return 0;
}

int Import(hub::Store& s, const Given& g) {
  auto known = s.FindShop(*g.shop);
  if (!known) return Failed(known.error().message());
  if (!*known) return Failed(fmt::format("loja {} desconhecida", *g.shop));
  if (g.from_user.empty() || g.from_database.empty()) return Failed("informe -from-user e -from-database");
  db::ConnSpec spec;
  spec.host = g.from_host;
  spec.port = static_cast<unsigned>(g.from_port);
  spec.user = g.from_user;
  spec.password = platform::GetEnv("OVRINHUB_TEMPLATE_PASSWORD");
  spec.database = g.from_database;
  spec.connect_timeout_s = 30;
  auto session = db::Session::Open(spec);
  if (!session) return Failed("banco modelo: " + session.error().message());
  std::vector<std::string> skipped;
  auto items = hub::ReadTemplate(*session, &skipped);
  if (!items) return Failed("banco modelo: " + items.error().message());
  if (auto st = s.SetStructure(*g.shop, *items); !st) return Failed(st.error().message());
  size_t counts[4] = {};
  for (const auto& it : *items) {
    counts[it.kind == "table" ? 0 : it.kind == "view" ? 1 : it.kind == "function" ? 2 : 3]++;
  }
  std::printf(
      "Estrutura da loja %lld importada de %s: %zu tabela(s), %zu view(s), %zu function(s), %zu "
      "trigger(s).\n",
      static_cast<long long>(*g.shop), g.from_database.c_str(), counts[0], counts[1], counts[2], counts[3]);
  for (const auto& what : skipped) std::printf("Ignorado: %s\n", what.c_str());
  return 0;
}

int Status(hub::Store& s, const Given& g) {
  auto text = g.as_json ? hub::StatusJSON(s) : hub::StatusText(s, hub::SystemNowMs());
  if (!text) return Failed(text.error().message());
  std::fputs(text->c_str(), stdout);
  return 0;
}

// The commands: their names, how many arguments they take (the first names a shop when
// `names_shop`), their own options, and what they do.
struct Command {
  const char* name;
  size_t min_args, max_args;
  bool names_shop;
  void (*options)(cli::FlagSet&, Given&);
  int (*run)(hub::Store&, const Given&);
};
const Command kCommands[] = {
    {"serve", 0, 0, false,
     [](cli::FlagSet& f, Given& g) {
       f.String("listen", &g.listen, g.listen, "Endereço e porta (HOST:PORTA)");
       f.String("admin-listen", &g.admin_listen, "",
                "Endereço e porta das páginas do suporte e de /metrics (HOST:PORTA; só a porta: 127.0.0.1)");
       f.Int("silent-after", &g.silent_after, g.silent_after,
             "Minutos sem envio aceito após os quais as páginas marcam a loja como sem envio");
       f.String("cert", &g.cert, "", "Certificado PEM para HTTPS");
       f.String("key", &g.key, "", "Chave privada PEM do certificado");
       f.Int("max-body", &g.max_body, g.max_body, "Maior corpo de pedido aceito, em bytes");
       f.Int("max-row", &g.max_row, g.max_row, "Maior linha aceita num envio, em bytes");
       f.Bool("trust-proxy", &g.trust_proxy, false,
              "O log nomeia o cliente pelo X-Forwarded-For (só atrás de um proxy reverso que o põe); "
              "sem limite de conexões por endereço");
       f.Int("max-connections", &g.max_connections, g.max_connections,
             "Conexões abertas ao mesmo tempo, no total");
       f.Int("max-per-client", &g.max_per_client, g.max_per_client,
             "Conexões abertas ao mesmo tempo por endereço de cliente (0: sem limite)");
       f.Int("header-timeout", &g.header_timeout, g.header_timeout,
             "Prazo dos cabeçalhos de um pedido, em segundos");
       f.Int("request-timeout", &g.request_timeout, g.request_timeout,
             "Prazo de um pedido inteiro (e da sua resposta), em segundos");
     },
     Serve},
    {"add-shop", 2, 2, true, nullptr, AddShop},
    {"admin-token", 0, 0, false, nullptr,
     [](hub::Store& s, const Given&) {
       return NewSecret(s, hub::kAdminTokenSetting, "Token de administração");
     }},
    {"metrics-token", 0, 0, false, nullptr,
     [](hub::Store& s, const Given&) {
       return NewSecret(s, hub::kMetricsTokenSetting, "Token de métricas");
     }},
    {"pause", 1, 1, true, nullptr, [](hub::Store& s, const Given& g) { return SetPaused(s, g, true); }},
    {"resume", 1, 1, true, nullptr, [](hub::Store& s, const Given& g) { return SetPaused(s, g, false); }},
    {"queue", 2, 3, true, nullptr, Queue},
    {"import", 1, 1, true,
     [](cli::FlagSet& f, Given& g) {
       f.String("from-host", &g.from_host, g.from_host, "Servidor do banco modelo");
       f.Int("from-port", &g.from_port, 3306, "Porta do servidor do banco modelo");
       f.String("from-user", &g.from_user, "", "Usuário do banco modelo");
       f.String("from-database", &g.from_database, "", "Nome do banco modelo");
     },
     Import},
    {"status", 0, 0, false,
     [](cli::FlagSet& f, Given& g) { f.Bool("json", &g.as_json, false, "Saída em JSON"); }, Status},
};

// Parses the options wherever they stand, before, between or after the arguments, as the README
// writes them ("import 7 -from-user modelo"). Returns the exit code to end with, or nullopt.
std::optional<int> ParseAnywhere(cli::FlagSet& flags, std::vector<std::string> left,
                                 std::vector<std::string>& args) {
  while (true) {
    switch (flags.Parse(left, std::cerr)) {
      case cli::FlagSet::Outcome::kHelp:
        return 0;
      case cli::FlagSet::Outcome::kError:
        return 2;
      case cli::FlagSet::Outcome::kOk:
        break;
    }
    const auto& rest = flags.Rest();
    if (rest.empty()) return std::nullopt;
    args.push_back(rest.front());
    left.assign(rest.begin() + 1, rest.end());
  }
}

}  // namespace

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "-help" ||
      std::string(argv[1]) == "--help") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string name = argv[1];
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
  storage.Define(flags);
  Given given;
  if (command->options != nullptr) command->options(flags, given);
  if (auto code = ParseAnywhere(flags, std::vector<std::string>(argv + 2, argv + argc), given.args))
    return *code;
  if (given.args.size() < command->min_args || given.args.size() > command->max_args) {
    std::cerr << "ovrinhub " << name << ": número de argumentos errado\n\n" << kUsage;
    return 2;
  }
  if (command->names_shop) {
    given.shop = hub::ParseShopCode(given.args[0]);
    if (!given.shop) {
      std::cerr << "ovrinhub " << name << ": código de loja inválido: " << given.args[0] << "\n";
      return 2;
    }
  }
  auto store = storage.Open();
  if (!store) return Failed("armazenamento: " + store.error().message());
  return command->run(**store, given);
}
