// The request bodies read from outside: the session create body, the action body and the
// client's connect body. Any bytes are read without a crash; each route reads the members the
// member reader gives (which the members target checks against the tree reader).
#include <string>
#include <string_view>

#include "cmd/client/server_link.h"
#include "cmd/server/actions.h"
#include "cmd/server/presence_routes.h"
#include "cmd/server/session_record.h"
#include "fuzz/check.h"
#include "shell/json.h"
#include "shell/json_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  vesk::server::CreateFields f = vesk::server::readCreateBody(body);
  std::string action = vesk::server::readActionName(body);
  std::string server = vesk::client::readConnectBody(body);
  auto members = vesk::readStringMembers(body, {"id", "name", "kind", "action", "server"});
  FUZZ_CHECK(f.id == members[0]);
  FUZZ_CHECK(f.name == members[1]);
  FUZZ_CHECK(f.kind == members[2]);
  FUZZ_CHECK(action == members[3]);
  FUZZ_CHECK(server == members[4]);
  // The stored record and the session list encode whatever the members hold.
  vesk::server::SessionInfo rec{f.id, f.name, f.kind, "2025-03-01T14:05:09+08:00", "2025-03-01T14:05:09+08:00"};
  std::string wire;
  vesk::server::appendSessionJson(wire, rec);
  FUZZ_CHECK(wire == vesk::encodeJson(vesk::server::sessionJson(rec)));
  FUZZ_CHECK(vesk::decodeFirstJson(wire).ok());
  std::string normal = vesk::client::normalizeServer(server);
  FUZZ_CHECK(!normal.empty());
  return 0;
}
