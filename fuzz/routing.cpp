// Arguments of the calls that the server routes by session and block: the
// session methods' session_id, block.method, block.event and the creator
// method rewrite. Checked: the scanner's reading, wherever it applies, gives
// what the full decode gives and fails exactly when it fails (block.event's
// one walk, wherever it answers, gives the full decode's result); the session
// that requestSessionID names is the one routing uses; a rewritten creator
// method body is one object whose first member is the method.
#include <cstdint>
#include <string>

#include "base/json/json.h"
#include "fuzz/oracle.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/registry/routing.h"

namespace server = internal::server;

namespace {

void checkNamed(std::string_view text, const server::SessionID& routed) {
  server::RequestSessionID named = server::requestSessionID(text);
  if (routed.IsZero()) {
    FUZZ_CHECK(named.kind == server::RequestSessionID::Kind::absent ||
                   (named.kind == server::RequestSessionID::Kind::repeated && named.id.IsZero()),
               "routing uses no session for {}, but requestSessionID names one", fuzz::Show(text));
  } else {
    FUZZ_CHECK(named.id == routed, "routing uses {} for {}, requestSessionID names {}", routed.String(),
               fuzz::Show(text), named.id.String());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto full = server::decodeSessionMethodArgsFull(text);
      if (auto fast = server::decodeSessionMethodArgsFast(text)) {
        FUZZ_CHECK(bool(*fast) == bool(full), "session args {}: the two readings disagree", fuzz::Show(text));
        if (*fast) FUZZ_CHECK(**fast == *full, "session args {}: different results", fuzz::Show(text));
      }
      if (auto routed = server::decodeSessionMethodArgs(text)) checkNamed(text, routed->id);
      break;
    }
    case 1: {
      auto full = server::decodeBlockMethodInputFallback(text);
      if (auto fast = server::decodeBlockMethodInputFast(text)) {
        FUZZ_CHECK(bool(*fast) == bool(full), "block.method {}: the two readings disagree", fuzz::Show(text));
        if (*fast) FUZZ_CHECK(**fast == *full, "block.method {}: different results", fuzz::Show(text));
      }
      if (auto routed = server::decodeBlockMethodInput(text)) checkNamed(text, routed->SessionID);
      break;
    }
    case 2: {
      auto full = server::decodeBlockEventInputFallback(text);
      if (auto fast = server::decodeBlockEventInputFast(text)) {
        FUZZ_CHECK(bool(*fast) == bool(full), "block.event {}: the two readings disagree", fuzz::Show(text));
        if (*fast) FUZZ_CHECK(**fast == *full, "block.event {}: different results", fuzz::Show(text));
      }
      // The one walk answers only what the readings above answer with success.
      server::DecodedBlockEvent one;
      if (server::decodeBlockEventInputOnePass(text, one)) {
        FUZZ_CHECK(bool(full), "block.event {}: the one walk takes it, the full decode fails: {}", fuzz::Show(text),
                   full.error().message());
        FUZZ_CHECK(one == *full, "block.event {}: the one walk and the full decode give different results",
                   fuzz::Show(text));
      }
      if (auto routed = server::decodeBlockEventInput(text)) checkNamed(text, routed->session);
      break;
    }
    default: {
      auto body = server::injectBlockMethod(text, "write");
      if (!body) break;
      // The members are copied as written, so a value the reader refuses
      // (a number beyond a double's range) stays in the body for the block
      // to refuse; the body is then still one object to the scanner.
      base::json::Value in, v;
      if (!base::json::Unmarshal(text, in)) {
        FUZZ_CHECK(!base::json::Unmarshal(*body, v) && v.is_object(), "rewritten body {} is not an object",
                   fuzz::Show(*body));
      }
      FUZZ_CHECK(internal::jsonscan::TopLevelFields(*body, {}), "rewritten body {} is not one object",
                 fuzz::Show(*body));
      auto method = internal::jsonscan::TopLevelString(*body, "method");
      FUZZ_CHECK(method && *method == "write", "rewritten body {} does not call write", fuzz::Show(*body));
      break;
    }
  }
  return 0;
}
