// The restore's checkpoint file, which a power cut may have cut short or a person edited: read, it
// gives the progress it holds or none, never a failure; what it gives is written back and read
// again the same.
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "fuzz/fuzz_util.h"
#include "logx/logx.h"
#include "syncpull/checkpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ovrin::syncpull::Checkpoint;
  static const std::string kit = [] {
    std::string k = ovrin::fuzz::ScratchFolder() + "/kit";
    std::filesystem::create_directories(ovrin::logx::LogDir(k));
    return k;
  }();
  const std::string path = ovrin::logx::LogDir(kit) + "/pull-checkpoint.json";
  ovrin::fuzz::WriteWhole(path, std::string_view(reinterpret_cast<const char*>(data), size));
  Checkpoint cp = Checkpoint::LoadCheckpoint(kit);
  const auto completed = cp.CompletedTables();
  for (const auto& table : completed) OVRIN_FUZZ_CHECK(cp.IsTableCompleted(table));
  const auto identity = cp.Identity();
  if (identity) cp.SetIdentity(*identity);
  // A table's progress survives a rewrite of the file.
  if (auto st = cp.MarkTableCompleted("fuzz_tabela"); st) {
    Checkpoint again = Checkpoint::LoadCheckpoint(kit);
    OVRIN_FUZZ_CHECK(again.IsTableCompleted("fuzz_tabela"));
    for (const auto& table : completed) OVRIN_FUZZ_CHECK(again.IsTableCompleted(table));
    OVRIN_FUZZ_CHECK(again.Identity() == identity);
  }
  return 0;
}
