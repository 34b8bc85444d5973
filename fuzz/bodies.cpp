// The request bodies read from outside: the session create body, the action body and the
// client's connect body. Any bytes are read without a crash; what is read is a string member.
#include <string>
#include <string_view>

#include "cmd/client/server_link.h"
#include "cmd/server/actions.h"
#include "cmd/server/presence.h"
#include "fuzz/check.h"
#include "shell/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  vesk::server::createFields f = vesk::server::readCreateBody(body);
  std::string action = vesk::server::readActionName(body);
  std::string server = vesk::client::readConnectBody(body);
  vesk::JsonParse p = vesk::decodeFirstJSON(body);
  if (!p.ok || !p.value.isObject()) {
    FUZZ_CHECK(f.id.empty() && f.name.empty() && f.kind.empty() && action.empty() && server.empty());
    return 0;
  }
  FUZZ_CHECK(f.id == p.value.stringMember("id"));
  FUZZ_CHECK(f.kind == p.value.stringMember("kind"));
  FUZZ_CHECK(action == p.value.stringMember("action"));
  FUZZ_CHECK(server == p.value.stringMember("server"));
  // The stored record and the session list encode whatever the members hold.
  vesk::server::sessionInfo rec{f.id, f.name, f.kind, "2025-03-01T14:05:09+08:00", "2025-03-01T14:05:09+08:00"};
  std::string wire;
  vesk::server::appendSessionJSON(wire, rec);
  FUZZ_CHECK(wire == vesk::encodeJSON(vesk::server::sessionJson(rec)));
  FUZZ_CHECK(vesk::decodeFirstJSON(wire).ok);
  std::string normal = vesk::client::normalizeServer(server);
  FUZZ_CHECK(!normal.empty());
  return 0;
}
