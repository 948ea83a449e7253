// What the server sends that the workspace commands read as JSON: an event
// a wait looks at, and the raw replies that inspect reshapes.
//
// The input is two texts split at the first NUL byte. Checked:
//   - decodeStreamEvent either fails or gives an event; an unknown event
//     keeps a non-empty type;
//   - the block-end handler of a wait, for the session and block the event
//     may name, passes over the event, ends the wait with a status from 0 to
//     255, or fails; it ends the wait only with a payload that is JSON;
//   - the inspect JSON of (first, second) is an object with a "clients"
//     member when both texts read as objects, and reshaping it again keeps
//     it byte for byte;
//   - the raw window at index 0 of the first text is one JSON value.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/cli/session.h"
#include "internal/cli/wait.h"
#include "internal/cli/window.h"
#include "internal/rawjson/indent.h"
#include "internal/rawjson/rawjson.h"

namespace {

namespace apitypes = sdk::apitypes;
namespace cli = internal::cli;

// The session and block of an event, so the handler is also driven down the
// paths that match.
std::pair<apitypes::SessionID, apitypes::BlockID> waitFuzzSubject(const apitypes::Event& ev) {
  if (const auto* d = std::get_if<apitypes::SessionDestroyed>(&ev)) return {d->SessionID, {}};
  if (const auto* s = std::get_if<apitypes::SessionEvent>(&ev); s && s->Event) {
    if (const auto* c = std::get_if<apitypes::BlockClosed>(&*s->Event)) return {s->SessionID, c->BlockID};
    if (const auto* b = std::get_if<apitypes::BlockEvent>(&*s->Event)) return {s->SessionID, b->BlockID};
    return {s->SessionID, {}};
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text = fuzz::AsText(data, size);
  const size_t nul = text.find('\0');
  const std::string_view first = text.substr(0, nul);
  const std::string_view second = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);

  if (auto ev = cli::decodeStreamEvent(first)) {
    if (const auto* u = std::get_if<apitypes::UnknownEvent>(&*ev)) {
      FUZZ_CHECK(!u->Type.empty(), "unknown event without a type from {}", fuzz::Show(first));
    }
    const auto [session, block] = waitFuzzSubject(*ev);
    for (bool terminal : {false, true}) {
      auto result = std::make_shared<cli::waitResult>();
      base::Error err = cli::newBlockEndHandler(session, block, terminal, result)(*ev, first);
      if (base::Is(err, cli::errWaitDone)) {
        FUZZ_CHECK(result->exitStatus >= 0 && result->exitStatus <= 255, "status {}", result->exitStatus);
        FUZZ_CHECK(bool(internal::rawjson::Compact(result->payload.text)), "payload {} is no JSON",
                   fuzz::Show(result->payload.text));
      }
    }
  }

  if (auto shaped = cli::renderSessionInspectJSON(first, second)) {
    auto obj = internal::rawjson::DecodeObject(*shaped);
    FUZZ_CHECK(bool(obj), "inspect JSON {} does not read back", fuzz::Show(*shaped));
    bool found = false;
    (void)obj->Get("clients", &found);
    FUZZ_CHECK(found, "no clients member in {}", fuzz::Show(*shaped));
    auto again = cli::renderSessionInspectJSON(*shaped, second);
    FUZZ_CHECK(again && *again == *shaped, "reshaping {} changed it", fuzz::Show(*shaped));
  }

  if (auto w = cli::rawWindow(first, 0)) {
    FUZZ_CHECK(bool(internal::rawjson::Compact(*w)), "window {} is no JSON value", fuzz::Show(*w));
  }
  return 0;
}
