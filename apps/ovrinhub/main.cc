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
#include "hub/server.h"
#include "hub/service.h"
#include "hub/store.h"
#include "hub/template.h"
#include "platform/args.h"
#include "platform/env.h"

namespace {

using namespace ovrin;

constexpr const char* kUsage =
    "Uso: ovrinhub COMANDO [opções] [argumentos]\n"
    "\n"
    "Comandos:\n"
    "  serve                          atende o serviço web (-listen, -cert, -key, -max-body)\n"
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

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

int Failed(const std::string& text) {
  std::cerr << "ovrinhub: " << text << "\n";
  return 1;
}

std::optional<int64_t> ShopCode(const std::string& text) {
  int64_t n = 0;
  const char* end = text.data() + text.size();
  if (auto r = std::from_chars(text.data(), end, n); r.ec != std::errc() || r.ptr != end || n < 0)
    return std::nullopt;
  return n;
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

int Serve(hub::Store& store, const std::string& listen, const std::string& cert, const std::string& key,
          int64_t max_body) {
  hub::ServerOptions options;
  const size_t colon = listen.rfind(':');
  auto port = colon == std::string::npos ? std::nullopt : ShopCode(listen.substr(colon + 1));
  if (!port || *port > 65535) return Failed("endereço inválido em -listen (esperado HOST:PORTA): " + listen);
  options.host = listen.substr(0, colon);
  options.port = static_cast<int>(*port);
  options.cert_file = cert;
  options.key_file = key;
  if (max_body < 1024) return Failed("-max-body deve ser ao menos 1024 bytes");
  options.max_body = static_cast<size_t>(max_body);

  hub::Service service(store);
  std::mutex log_mu;
  auto server = hub::Server::Bind(service, options, [&log_mu](const std::string& line) {
    std::lock_guard lock(log_mu);
    std::fprintf(stderr, "[%s] %s\n", LocalNow().c_str(), line.c_str());
  });
  if (!server) return Failed(server.error().message());
  std::fprintf(stderr, "[%s] ovrinhub atendendo em %s://%s:%d\n", LocalNow().c_str(),
               cert.empty() ? "http" : "https", options.host.c_str(), (*server)->port());
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::thread watcher([&] {
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    (*server)->Stop();
  });
  (*server)->Run();
  g_stop = true;
  watcher.join();
  std::fprintf(stderr, "[%s] ovrinhub encerrado\n", LocalNow().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ovrin::platform::Utf8Args(argc, argv);
  if (argc < 2 || std::string(argv[1]) == "-h" || std::string(argv[1]) == "-help" ||
      std::string(argv[1]) == "--help") {
    std::fputs(kUsage, argc < 2 ? stderr : stdout);
    return argc < 2 ? 2 : 0;
  }
  const std::string command = argv[1];
  cli::FlagSet flags(std::string(argv[0]) + " " + command);
  StorageFlags storage;
  storage.Define(flags);
  std::string listen = "127.0.0.1:8080", cert, key, from_host = "127.0.0.1", from_user, from_database;
  int64_t max_body = static_cast<int64_t>(hub::kDefaultMaxBody), from_port = 3306;
  bool as_json = false;
  size_t min_args = 0, max_args = 0;
  if (command == "serve") {
    flags.String("listen", &listen, listen, "Endereço e porta (HOST:PORTA)");
    flags.String("cert", &cert, "", "Certificado PEM para HTTPS");
    flags.String("key", &key, "", "Chave privada PEM do certificado");
    flags.Int("max-body", &max_body, max_body, "Maior corpo de pedido aceito, em bytes");
  } else if (command == "add-shop") {
    min_args = max_args = 2;
  } else if (command == "pause" || command == "resume") {
    min_args = max_args = 1;
  } else if (command == "queue") {
    min_args = 2;
    max_args = 3;
  } else if (command == "import") {
    min_args = max_args = 1;
    flags.String("from-host", &from_host, from_host, "Servidor do banco modelo");
    flags.Int("from-port", &from_port, 3306, "Porta do servidor do banco modelo");
    flags.String("from-user", &from_user, "", "Usuário do banco modelo");
    flags.String("from-database", &from_database, "", "Nome do banco modelo");
  } else if (command == "status") {
    flags.Bool("json", &as_json, false, "Saída em JSON");
  } else {
    std::cerr << "ovrinhub: comando desconhecido: " << command << "\n\n" << kUsage;
    return 2;
  }
  std::vector<std::string> args(argv + 2, argv + argc);
  switch (flags.Parse(args, std::cerr)) {
    case cli::FlagSet::Outcome::kHelp:
      return 0;
    case cli::FlagSet::Outcome::kError:
      return 2;
    case cli::FlagSet::Outcome::kOk:
      break;
  }
  const auto& rest = flags.Rest();
  if (rest.size() < min_args || rest.size() > max_args) {
    std::cerr << "ovrinhub " << command << ": número de argumentos errado\n\n" << kUsage;
    return 2;
  }
  std::optional<int64_t> shop;
  if (!rest.empty() && command != "status") {
    shop = ShopCode(rest[0]);
    if (!shop) {
      std::cerr << "ovrinhub " << command << ": código de loja inválido: " << rest[0] << "\n";
      return 2;
    }
  }

  auto store = storage.Open();
  if (!store) return Failed("armazenamento: " + store.error().message());
  hub::Store& s = **store;

  if (command == "serve") return Serve(s, listen, cert, key, max_body);
  if (command == "add-shop") {
    auto token = hub::NewToken();
    if (!token) return Failed(token.error().message());
    if (auto st = s.AddShop(hub::Shop{*shop, rest[1], hub::HashToken(*token), false}); !st)
      return Failed(st.error().message());
    std::printf("Loja %lld (%s) cadastrada.\nToken (guarde agora; o serviço não o mostra de novo):\n%s\n",
                static_cast<long long>(*shop), rest[1].c_str(), token->c_str());
    return 0;
  }
  if (command == "pause" || command == "resume") {
    if (auto st = s.SetPaused(*shop, command == "pause"); !st) return Failed(st.error().message());
    std::printf("Loja %lld %s.\n", static_cast<long long>(*shop),
                command == "pause" ? "pausada" : "retomada");
    return 0;
  }
  if (command == "queue") {
    if (rest[1] != "retry_erros") {
      std::cerr << "ovrinhub queue: tipo de comando desconhecido: " << rest[1]
                << " (só existe retry_erros)\n";
      return 2;
    }
    auto known = s.FindShop(*shop);
    if (!known) return Failed(known.error().message());
    if (!*known) return Failed(fmt::format("loja {} desconhecida", *shop));
    std::optional<std::string> table;
    if (rest.size() > 2) table = rest[2];
    auto id = s.QueueCommand(*shop, rest[1], table, NowMs());
    if (!id) return Failed(id.error().message());
    std::printf("Comando #%lld enfileirado para a loja %lld.\n", static_cast<long long>(*id),
                static_cast<long long>(*shop));
    return 0;
  }
  if (command == "import") {
    auto known = s.FindShop(*shop);
    if (!known) return Failed(known.error().message());
    if (!*known) return Failed(fmt::format("loja {} desconhecida", *shop));
    if (from_user.empty() || from_database.empty()) return Failed("informe -from-user e -from-database");
    db::ConnSpec spec;
    spec.host = from_host;
    spec.port = static_cast<unsigned>(from_port);
    spec.user = from_user;
    spec.password = platform::GetEnv("OVRINHUB_TEMPLATE_PASSWORD");
    spec.database = from_database;
    spec.connect_timeout_s = 30;
    auto session = db::Session::Open(spec);
    if (!session) return Failed("banco modelo: " + session.error().message());
    std::vector<std::string> skipped;
    auto items = hub::ReadTemplate(*session, &skipped);
    if (!items) return Failed("banco modelo: " + items.error().message());
    if (auto st = s.SetStructure(*shop, *items); !st) return Failed(st.error().message());
    size_t counts[4] = {};
    for (const auto& it : *items) {
      counts[it.kind == "table" ? 0 : it.kind == "view" ? 1 : it.kind == "function" ? 2 : 3]++;
    }
    std::printf(
        "Estrutura da loja %lld importada de %s: %zu tabela(s), %zu view(s), %zu function(s), %zu "
        "trigger(s).\n",
        static_cast<long long>(*shop), from_database.c_str(), counts[0], counts[1], counts[2], counts[3]);
    for (const auto& what : skipped) std::printf("Ignorado: %s\n", what.c_str());
    return 0;
  }
  auto text = as_json ? hub::StatusJSON(s) : hub::StatusText(s, NowMs());
  if (!text) return Failed(text.error().message());
  std::fputs(text->c_str(), stdout);
  return 0;
}
