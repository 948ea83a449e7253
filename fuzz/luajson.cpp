// JSON text into Lua values and back, as jov.json.decode and encode do for
// scripts. Checked: reading never fails but with "text is not valid JSON";
// what reads, writes (unless a number overflowed to an infinity); and the
// written text reads back to values that write the same bytes again.
#include "fuzz/oracle.h"
#include "internal/script/luajson/luajson.h"
#include "lua/state.h"

namespace luajson = ::internal::script::luajson;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  if (text.size() > 1 << 16) return 0;
  static lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true, .MemoryLimit = 64 << 20});
  lua::LState* L = state.get();
  auto v = luajson::ToLua(L, text);
  if (!v) {
    FUZZ_CHECK(v.error() == base::Error(luajson::ErrNotJSON), "reading failed with {}", v.error().message());
    return 0;
  }
  auto once = luajson::FromLua(v->get());
  if (!once && once.error().message() == "cannot encode infinity or NaN as JSON") return 0;
  FUZZ_CHECK(once.has_value(), "what read does not write: {}", once ? "" : once.error().message());
  if (once->empty()) return 0;  // null, or nothing
  auto again = luajson::ToLua(L, *once);
  FUZZ_CHECK(again.has_value(), "written text does not read: {}", *once);
  auto twice = luajson::FromLua(again->get());
  FUZZ_CHECK(twice.has_value() && *twice == *once, "a second round trip differs: {} then {}", *once,
             twice ? *twice : twice.error().message());
  return 0;
}
