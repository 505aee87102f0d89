// The two other JSON readers: the event reader (RapidJSON, numbers as written, UTF-8 checked, the
// nesting bounded), with a handler that checks the events pair up and stay within the depth it
// allows; and the tree reader of the web's answers (nlohmann), bounded the same way. Neither may
// hand over text that is not UTF-8.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "base/rapidjson_reader.h"
#include "base/text.h"
#include "fuzz/fuzz_util.h"

namespace {

class Checker : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Checker> {
 public:
  bool RawNumber(const char* text, unsigned length, bool) {
    OVRIN_FUZZ_CHECK(length > 0);
    (void)text;
    return true;
  }
  bool String(const char* text, unsigned length, bool) {
    OVRIN_FUZZ_CHECK(ovrin::base::ValidUTF8(std::string_view(text, length)));
    return true;
  }
  bool Key(const char* text, unsigned length, bool copy) { return String(text, length, copy); }
  bool StartObject() { return Open(); }
  bool StartArray() { return Open(); }
  bool EndObject(unsigned) { return Close(); }
  bool EndArray(unsigned) { return Close(); }
  bool too_deep() const { return too_deep_; }
  size_t depth() const { return depth_; }

 private:
  bool Open() {
    if (depth_ >= ovrin::base::kMaxJSONDepth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }
  bool Close() {
    OVRIN_FUZZ_CHECK(depth_ > 0);
    --depth_;
    return true;
  }
  size_t depth_ = 0;
  bool too_deep_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Checker checker;
  auto st = ovrin::base::ReadJSONEvents(text, checker);
  if (st)
    OVRIN_FUZZ_CHECK(checker.depth() == 0);
  else
    OVRIN_FUZZ_CHECK(!st.error().message().empty());

  auto tree = ovrin::base::ParseJSON(text);
  if (tree) {
    // What the agent writes of what it read is valid UTF-8 JSON that reads back.
    const std::string out = ovrin::base::WriteJSON(*tree);
    OVRIN_FUZZ_CHECK(ovrin::base::ValidUTF8(out));
    OVRIN_FUZZ_CHECK(ovrin::base::ParseJSON(out).has_value());
  } else {
    // A syntax error says where, never what: no byte of the input beyond the message's own words.
    OVRIN_FUZZ_CHECK(tree.error().message().size() < 200);
  }
  return 0;
}
