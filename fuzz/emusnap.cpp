// The snapshot decoder on bytes read back from a file.
//
// The input follows a valid header, so the decoder replays it. Checked: it
// never fails past the header, raises no effect, and what it builds encodes
// to a snapshot that decodes to the same state.
#include <cstdint>
#include <string>

#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"
#include "fuzz/oracle.h"

namespace emu = blocks::terminal::internal::emu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::string snap = "\x1b_jovsnap;1;17;5;8;16\x1b\\";
  snap.append(fuzz::AsText(data, size));
  emu::testing::Recorder rec;
  emu::Options o;
  o.max_history_bytes = 20'000;
  o.effects = &rec;
  auto t = emu::Terminal::Decode(snap, o);
  FUZZ_CHECK(t.has_value(), "decoding failed: {}", t.error().message());
  FUZZ_CHECK(rec.log.empty(), "decoding raised {}", rec.log.front());
  std::string again;
  (*t)->encode_snapshot(again);
  auto back = emu::Terminal::Decode(again, o);
  FUZZ_CHECK(back.has_value(), "re-decoding failed");
  FUZZ_CHECK((*back)->describe() == (*t)->describe(), "a re-encoded snapshot differs for {}", fuzz::Show(snap));
  return 0;
}
