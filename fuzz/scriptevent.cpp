// Event message bodies as a standalone script receives them: any bytes
// either decode to an event or fail with one of the decoder's texts, and a
// decoded event always gives its tables in a Lua state or an error, never a
// crash.
#include "fuzz/oracle.h"
#include "internal/script/host.h"
#include "internal/script/script.h"
#include "lua/state.h"

namespace script = ::internal::script;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  if (text.size() > 1 << 16) return 0;
  static lua::StatePtr state = lua::NewState(lua::Options{.SkipOpenLibs = true, .MemoryLimit = 64 << 20});
  auto ev = script::FromWireEvent(text);
  if (!ev) {
    const std::string msg = ev.error().message();
    FUZZ_CHECK(msg.starts_with("decoding ") || msg == "event has no type" || msg == "session event has no type",
               "unexpected failure {}", msg);
    return 0;
  }
  FUZZ_CHECK(!ev->Type.empty(), "an event without a type decoded");
  FUZZ_CHECK(ev->Source == "server" || ev->Source == "session", "source {}", ev->Source);
  (void)ev->Names();
  (void)script::eventTables(state.get(), *ev);
  return 0;
}
