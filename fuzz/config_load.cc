// The configuration as the programs load it: config.json bytes in any of its three encodings
// (UTF-8, UTF-8 with a mark, UTF-16LE with a mark), read from a kit folder and checked. Gives a
// configuration or an error in words; an error never quotes the file (it may hold the password).
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "config/config.h"
#include "webapi/addresses.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kit = [] {
    std::string k = ovrin::fuzz::ScratchFolder() + "/kit";
    std::filesystem::create_directories(k);
    return k;
  }();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  ovrin::fuzz::WriteWhole(kit + "/config.json", bytes);
  auto loaded = ovrin::config::Load(kit);
  if (!loaded) {
    OVRIN_FUZZ_CHECK(!loaded.error().message().empty());
  } else {
    // A loaded configuration names its web addresses.
    (void)ovrin::webapi::ResolvePushURL(loaded->API);
    (void)ovrin::webapi::ResolvePullURL(loaded->API);
  }
  auto text = ovrin::config::decodeConfigJSONBytes(bytes);
  if (text) (void)ovrin::config::decodeConfig(*text);
  return 0;
}
