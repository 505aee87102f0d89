// Every byte a stranger can send to ovrinhub's calls: the credentials scan, the push body read as a
// stream, the pull request with its cursor, the structure request, the deletes, the commands, the
// state report, the verification's ranges. The
// first byte picks the call (and, with its top bit, puts shop 7's right credentials in front of the
// rest, so that the input reaches past them); the rest is the body. The answer is always JSON with
// a status the service means to give, never a storage failure.
#include <cstddef>
#include <cstdint>

#include "base/json.h"
#include "fuzz/fuzz_util.h"
#include "hub/calls/service.h"
#include "hub/store/store.h"

namespace {

constexpr const char* kToken = "segredo-da-loja-7";

ovrin::hub::store::Store& TheStore() {
  static std::unique_ptr<ovrin::hub::store::Store> store = [] {
    auto s = ovrin::hub::store::OpenSQLiteStore(ovrin::fuzz::ScratchFolder() + "/hub");
    if (!s) ovrin::fuzz::Broken("the store opens");
    (void)(*s)->AddShop(ovrin::hub::store::Shop{7, "Padaria", ovrin::hub::calls::HashToken(kToken), false});
    (void)(*s)->AddShop(ovrin::hub::store::Shop{8, "Pausada", ovrin::hub::calls::HashToken(kToken), true});
    return std::move(*s);
  }();
  return *store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ovrin::hub::calls::Service service(TheStore(), [] { return int64_t{1700000000000}; });
  if (size < 1) return 0;
  static constexpr const char* kPaths[] = {"/sync/push",
                                           "/sync/pull",
                                           "/sync/pull/schema",
                                           "/sync/exclusoes",
                                           "/sync/comandos/pendentes",
                                           "/sync/comandos/concluir",
                                           "/ping",
                                           "/sync/push/",
                                           "/sync/estado",
                                           "/sync/verificar"};
  const char* path = kPaths[(data[0] & 0x7F) % std::size(kPaths)];
  std::string body;
  if (data[0] & 0x80)
    body = std::string(R"({"empresa_vok_codigo":7,"empresa_sync_token":")") + kToken + "\",";
  body.append(reinterpret_cast<const char*>(data + 1), size - 1);

  ovrin::hub::calls::CallNote note;
  const bool ping = std::string_view(path) == "/ping";
  const auto reply = service.Handle(ping ? "GET" : "POST", std::string("/api/v1") + path, body, note);
  // 404: a command the shop does not have.
  OVRIN_FUZZ_CHECK(reply.status == 200 || reply.status == 400 || reply.status == 401 || reply.status == 404 ||
                   reply.status == 413 || reply.status == 503);
  OVRIN_FUZZ_CHECK(note.detail.empty());
  auto answer = ovrin::base::ParseJSON(reply.body);
  OVRIN_FUZZ_CHECK(answer.has_value() && answer->is_object());
  if (reply.status != 200) OVRIN_FUZZ_CHECK(answer->contains("error"));
  return 0;
}
