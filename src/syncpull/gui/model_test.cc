#include "syncpull/gui/model.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace ovrin::syncpull::gui {
namespace {

int Lines(const std::string& log) {
  return log.empty() ? 0 : 1 + static_cast<int>(std::count(log.begin(), log.end(), '\n'));
}

TEST(RestoreWindowModel, LinesStatusAndProgress) {
  Model m;
  Frame first = m.Flush();
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.status, "Iniciando restore…");
  EXPECT_EQ(first.log, "Restore da web | aguarde…");
  EXPECT_FALSE(first.move_progress);
  EXPECT_FALSE(m.Flush().changed) << "nothing new: no redraw";

  GUIUI ui(&m);
  ui.Line("   ");
  ui.Line("");
  EXPECT_FALSE(m.Flush().changed) << "blank lines are dropped";
  ui.Linef("[{}] {}", "1/2", "vendas");
  ui.Line("\n--- [1/2] vendas ---");
  ui.SetStatus("[1/2] vendas | 5 / 10 (50.0%)");
  ui.SetProgress(150);
  Frame f = m.Flush();
  EXPECT_EQ(f.log, "Restore da web | aguarde…\r\n[1/2] vendas\r\n\n--- [1/2] vendas ---");
  EXPECT_EQ(f.status, "[1/2] vendas | 5 / 10 (50.0%)");
  EXPECT_TRUE(f.move_progress);
  EXPECT_EQ(f.progress, 100);
  ui.SetProgress(-1);
  f = m.Flush();
  EXPECT_FALSE(f.move_progress) << "the bar stays where it was";

  GUIUI nothing(nullptr);
  nothing.Line("x");  // no model: nothing happens
}

TEST(RestoreWindowModel, The200LastLinesWhileRunningAndEveryLineAfterTheEnd) {
  Model m;
  for (int i = 1; i <= 500; ++i) m.postLine(fmt::format("linha {}", i));
  Frame f = m.Flush();
  EXPECT_EQ(Lines(f.log), 200);
  EXPECT_EQ(f.log.substr(0, 10), "linha 301\r");
  m.Finish(0);
  for (int i = 1; i <= 300; ++i) m.postLine(fmt::format("depois {}", i));
  f = m.Flush();
  EXPECT_EQ(Lines(f.log), 200 + 2 + 300) << "no cut after the finish";
  EXPECT_EQ(f.status, "Restore concluido | feche a janela manualmente (X)");
  EXPECT_NE(
      f.log.find("=== RESTORE FINALIZADO COM SUCESSO ===\r\nEsta janela NAO fecha sozinha. Feche manualmente "
                 "quando quiser."),
      std::string::npos);
  EXPECT_EQ(m.exitCode(), 0);
}

TEST(RestoreWindowModel, FinalTextsOfAFailureAndOneWorker) {
  Model m;
  m.Finish(1);
  Frame f = m.Flush();
  EXPECT_EQ(f.status, "Restore encerrado com erros | veja o log e feche a janela (X)");
  EXPECT_NE(f.log.find("=== RESTORE ENCERRADO COM ERROS (codigo 1) ==="), std::string::npos);
  EXPECT_EQ(m.exitCode(), 1);
  EXPECT_TRUE(m.finished());
  EXPECT_TRUE(m.TakeWorkerStart());
  EXPECT_FALSE(m.TakeWorkerStart()) << "a second start message starts no second worker";
}

}  // namespace
}  // namespace ovrin::syncpull::gui
