#pragma once

#include <string>

namespace ovrin::testing {

// A fresh folder under the temporary folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name
  std::string file(const std::string& name) const;
  // Writes `content` to path()/name (creating parent folders) and returns the full path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// The whole content of a file, or empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Today's daily log of `prefix` ("Erro_Agente_", "Sucesso_Pull_", ...) in the kit's log folder, or
// empty when there is none.
std::string TodayLog(const TempDir& kit, const std::string& prefix);

}  // namespace ovrin::testing
