#include "syncpull/gui/model.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace ovrin::syncpull::gui {

Model::Model() : lines_{"Restore da web | aguarde…"}, status_("Iniciando restore…"), dirty_(true) {}

void Model::postLine(std::string_view text) {
  if (base::Trim(text).empty()) return;
  std::string shown = base::EscapeControls(text, /*keep_line_breaks=*/true);
  std::lock_guard g(mu_);
  pending_.push_back(std::move(shown));
  dirty_ = true;
}

void Model::postStatus(std::string_view text) {
  std::lock_guard g(mu_);
  status_ = text;
  dirty_ = true;
}

void Model::postProgress(int value) {
  std::lock_guard g(mu_);
  progress_on_ = value >= 0;
  progress_ = std::clamp(value, 0, 100);
  dirty_ = true;
}

Frame Model::Flush() {
  std::lock_guard g(mu_);
  Frame f;
  if (!dirty_) return f;
  std::move(pending_.begin(), pending_.end(), std::back_inserter(lines_));
  pending_.clear();
  if (!finished_ && lines_.size() > kMaxLines) lines_.erase(lines_.begin(), lines_.end() - kMaxLines);
  f.changed = true;
  f.status = status_;
  f.move_progress = progress_on_;
  f.progress = progress_;
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (i > 0) f.log += "\r\n";
    f.log += lines_[i];
  }
  dirty_ = false;
  return f;
}

void Model::Finish(int code) {
  {
    std::lock_guard g(mu_);
    exit_code_ = code;
    finished_ = true;
  }
  if (code != 0) {
    postStatus("Restore encerrado com erros | veja o log e feche a janela (X)");
    postLine(fmt::format("=== RESTORE ENCERRADO COM ERROS (codigo {}) ===", code));
  } else {
    postStatus("Restore concluido | feche a janela manualmente (X)");
    postLine("=== RESTORE FINALIZADO COM SUCESSO ===");
  }
  postLine("Esta janela NAO fecha sozinha. Feche manualmente quando quiser.");
}

bool Model::finished() {
  std::lock_guard g(mu_);
  return finished_;
}

int Model::exitCode() {
  std::lock_guard g(mu_);
  return exit_code_;
}

}  // namespace ovrin::syncpull::gui
