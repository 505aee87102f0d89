// The shop's till beside a catch-up: writes rows into one table at a steady rate while the agent
// drains the backlog, and says how long its statements took. Each tick inserts a new row (keys
// after FIRST_NEW_KEY) and edits the "obs" of an old one (keys 1 to EDITED_KEYS), each in its own
// transaction, as a shop's software commits them; it stops at the first tick after STOP_FILE
// appears and prints the rows written and the statements' times (p50, p99, max), then the keys
// and values it left, one "key<TAB>obs" line each, for the check of the copy.
//   catchup_till HOST PORT USER DATABASE TABLE ROWS_PER_SECOND FIRST_NEW_KEY EDITED_KEYS STOP_FILE
//   (password in OVRIN_TILL_PASSWORD)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/session.h"

namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  using namespace ovrin;
  if (argc != 10) {
    std::fprintf(stderr,
                 "uso: catchup_till HOST PORTA USUARIO BANCO TABELA LINHAS_POR_SEGUNDO PRIMEIRA_CHAVE_NOVA "
                 "CHAVES_EDITADAS ARQUIVO_DE_PARADA\n");
    return 2;
  }
  db::ConnSpec spec;
  spec.host = argv[1];
  spec.port = static_cast<unsigned>(std::atoi(argv[2]));
  spec.user = argv[3];
  spec.database = argv[4];
  const char* password = std::getenv("OVRIN_TILL_PASSWORD");
  spec.password = password != nullptr ? password : "";
  const std::string table = argv[5];
  const double rate = std::atof(argv[6]);
  const int64_t first_new = std::atoll(argv[7]);
  const int64_t edited = std::atoll(argv[8]);
  const std::filesystem::path stop = argv[9];
  if (rate <= 0 || edited <= 0 || table.find('`') != std::string::npos) {
    std::fprintf(stderr, "catchup_till: argumentos inválidos\n");
    return 2;
  }
  auto session = db::Session::Open(spec);
  if (!session) {
    std::fprintf(stderr, "catchup_till: %s\n", session.error().message().c_str());
    return 1;
  }
  const std::string insert = "INSERT INTO `" + table +
                             "` (id, cliente, total, quando, obs) VALUES (?, 'Caixa', 9.90, NOW(), ?)";
  const std::string edit = "UPDATE `" + table + "` SET obs = ? WHERE id = ?";
  // Two rows per tick: one new, one edited.
  const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(2.0 / rate));
  std::vector<double> ms;
  std::map<int64_t, std::string> left;
  auto next = Clock::now();
  for (int64_t i = 1; !std::filesystem::exists(stop); ++i) {
    const int64_t new_key = first_new + i, old_key = 1 + (i * 7919) % edited;
    const std::string obs_new = "novo no caixa " + std::to_string(i), obs_old = "editado no caixa " + std::to_string(i);
    const db::Param insert_params[] = {db::Param::Int(new_key), db::Param::Text(obs_new)};
    const db::Param edit_params[] = {db::Param::Text(obs_old), db::Param::Int(old_key)};
    for (auto [sql, params] : {std::pair{&insert, std::span<const db::Param>(insert_params)},
                               std::pair{&edit, std::span<const db::Param>(edit_params)}}) {
      const auto started = Clock::now();
      if (auto r = session->Exec(*sql, params); !r) {
        std::fprintf(stderr, "catchup_till: %s\n", r.error().message().c_str());
        return 1;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    }
    left[new_key] = obs_new;
    left[old_key] = obs_old;
    next += period;
    std::this_thread::sleep_until(next);
  }
  std::printf("%zu linha(s) escritas; p50 %.1f ms, p99 %.1f ms, máximo %.1f ms\n", ms.size(), Percentile(ms, 0.5),
              Percentile(ms, 0.99), Percentile(ms, 1.0));
  for (const auto& [key, obs] : left) std::printf("%lld\t%s\n", static_cast<long long>(key), obs.c_str());
  return 0;
}
