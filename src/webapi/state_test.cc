/*
 * Takes the state report through both directions and pins what the reader refuses. One test fills
 * a report in memory, writes it as JSON, reads that back and compares; the others look at how the
 * writer shortens long texts and feed the reader hand-written JSON to fix the exact message of
 * each refusal. The limits come from kMaxStateText and kMaxStateTables, so the number of tables
 * written into one expected message must change together with its constant.
 */
#include "webapi/state.h"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::webapi {
namespace {

TEST(StateReport, WrittenAndReadBackTheSame) {
  StateReport r;
  r.versao = "26.12.16";
  r.sistema = "Windows 10.0.19045";
  r.servidor_banco = "10.11.6-MariaDB";
  r.codigo = 1;
  r.duracao_ms = 1234;
  r.relogio_diferenca_s = -7200;
  r.pausado = true;
  r.sem_tls = true;
  r.pasta_log_bytes = 4096;
  // The values follow the member order of TableState: 10 pending, 2 in error, 3 deletions pending,
  // the last error, then the three flags. The verification is left at none. Reordering the
  // struct's integers or flags would still compile and shift these values silently.
  r.tabelas.push_back({"vendas", 10, 2, 3, "erro ao ler vendas: Unknown column 'sinc_status'", true, false, true});
  // Counts of none must come back as none, not as 0: they say that the table could not be counted.
  r.tabelas.push_back({"itens", std::nullopt, std::nullopt, 0, std::nullopt, false, false, false});
  r.tabelas_fora = {{"itens venda", "nome fora do padrão de identificador"}, {"migracoes", "sem PRIMARY KEY"}};
  auto back = ReadState(StateJSON(r));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  // StateReport has no operator==, so the two are compared as written text. A member the writer
  // dropped would be absent from both texts and pass here, which is why some members are also
  // compared directly below.
  EXPECT_EQ(base::WriteJSON(StateJSON(*back)), base::WriteJSON(StateJSON(r)));
  EXPECT_EQ(back->tabelas[0].ultimo_erro, r.tabelas[0].ultimo_erro);
  EXPECT_EQ(back->relogio_diferenca_s, -7200);
  EXPECT_TRUE(back->sem_tls);
  EXPECT_EQ(back->tabelas_fora, r.tabelas_fora);
}

TEST(StateReport, TextsAreCutAndControlsEscapedOnTheWay) {
  StateReport r;
  // 15 bytes with a line break inside, then 3000 more, so that one text meets both the escaping
  // and the cut.
  r.erro = "linha 1\nlinha 2" + std::string(3000, 'x');
  const auto json = StateJSON(r);
  const std::string erro = json["erro"].get<std::string>();
  EXPECT_EQ(erro.find('\n'), std::string::npos);
  // The 64 bytes leave room for the mark that tells of the cut, which is added after the kept
  // text.
  EXPECT_LT(erro.size(), kMaxStateText + 64);
  EXPECT_NE(erro.find("cortado"), std::string::npos);
}

TEST(StateReport, ReadingRefusesWhatIsNotOfItsShape) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: read
  };
  const Case cases[] = {
      {"not an object", R"([1])", "relatório de estado inválido: estado"},
      {"code of another kind", R"({"codigo":"1"})", "relatório de estado inválido: codigo"},
      {"negative count", R"({"pasta_log_bytes":-1})", "relatório de estado inválido: pasta_log_bytes"},
      {"flag of another kind", R"({"pausado":1})", "relatório de estado inválido: pausado"},
      {"tables not a list", R"({"tabelas":{}})", "relatório de estado inválido: tabelas"},
      {"table without a name", R"({"tabelas":[{"pendentes":1}]})", "relatório de estado inválido: tabelas.tabela"},
      {"table count of another kind", R"({"tabelas":[{"tabela":"t","em_erro":1.5}]})",
       "relatório de estado inválido: tabelas.em_erro"},
      {"tables left out not a list", R"({"tabelas_fora":{}})", "relatório de estado inválido: tabelas_fora"},
      {"a table left out without a name", R"({"tabelas_fora":[{"motivo":"x"}]})",
       "relatório de estado inválido: tabelas_fora"},
      {"an empty report reads", R"({})", nullptr},
      {"unknown members are left", R"({"novo":[1,2],"tabelas":[{"tabela":"t","outro":true}]})", nullptr},
      {"a negative clock offset reads", R"({"relogio_diferenca_s":-30})", nullptr},
  };
  // The whole message is compared, so a fault inside a table must name its path, as in
  // "tabelas.em_erro", and not just the member.
  for (const auto& c : cases) {
    auto read = ReadState(base::Json::parse(c.json));
    if (c.error == nullptr) {
      EXPECT_TRUE(read.has_value()) << c.name << ": " << read.error().message();
    } else {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error().message(), c.error) << c.name;
    }
  }
  base::Json many = {{"tabelas", base::Json::array()}};
  // The bound is inclusive to make one table too many: i runs from 0 to 2000, which gives 2001.
  for (size_t i = 0; i <= kMaxStateTables; ++i) many["tabelas"].push_back({{"tabela", "t" + std::to_string(i)}});
  auto read = ReadState(many);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "relatório de estado com tabelas demais (2001; no máximo 2000)");
  // A text far over the limit is cut, and bytes that are not UTF-8 replaced.
  auto cut = ReadState({{"erro", std::string(5000, 'y')}, {"sistema", "Windows\xff"}});
  ASSERT_TRUE(cut.has_value());
  // The reader cuts at twice the writer's limit and adds no mark: the 5000 bytes end at exactly 2
  // × kMaxStateText.
  EXPECT_EQ(cut->erro->size(), 2 * kMaxStateText);
  // The single byte FF becomes U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(cut->sistema, "Windows\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ovrin::webapi
