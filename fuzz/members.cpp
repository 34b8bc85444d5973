// readStringMembers over any bytes: never crashes, and agrees with the tree reader wherever the
// tree reader reads the text (it gives up on lone surrogate escapes and on nesting past 500).
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "shell/json.h"
#include "shell/json_members.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = vesk::readStringMembers(text, {"id", "name", "action"});
  FUZZ_CHECK(got.size() == 3);
  auto tree = vesk::decodeFirstJson(text);
  if (tree.ok()) {
    bool object = tree->isObject();
    FUZZ_CHECK(got[0] == (object ? tree->stringMember("id") : ""));
    FUZZ_CHECK(got[1] == (object ? tree->stringMember("name") : ""));
    FUZZ_CHECK(got[2] == (object ? tree->stringMember("action") : ""));
    return 0;
  }
  // Text the tree reader refuses for its syntax is refused here too.
  if (size < 500 && text.find("\\u") == std::string_view::npos)
    FUZZ_CHECK(got[0].empty() && got[1].empty() && got[2].empty());
  return 0;
}
