// The terminal emulator's parser and snapshots against themselves.
//
// The input is program output; its first byte seeds where it is cut. Checked:
//   - written whole, or in pieces cut at the seeded offsets, it gives the same
//     state and the same effects in the same order;
//   - written with write_until at every ground and APC boundary it gives the
//     same state, every ground stop is at ground and every APC stop follows
//     an introducer;
//   - a snapshot decodes to the same state and encodes again to the same bytes;
//   - a snapshot taken at the middle cut, decoded, then given the rest, stays
//     equal to the terminal that was given everything.
#include <cstdint>
#include <string>
#include <string_view>

#include "blocks/terminal/internal/emu/capabilities.h"
#include "blocks/terminal/internal/emu/terminal.h"
#include "blocks/terminal/internal/emu/testing.h"
#include "fuzz/oracle.h"

namespace {

namespace emu = blocks::terminal::internal::emu;
using fuzz::Show;

struct Subject {
  emu::testing::Recorder rec;
  std::unique_ptr<emu::Terminal> term;
  Subject() {
    emu::Options o;
    o.cols = 23;
    o.rows = 7;
    o.cell_width = 8;
    o.cell_height = 16;
    o.max_history_bytes = 40'000;
    o.effects = &rec;
    o.capabilities = &emu::BuiltinCapabilities();
    o.terminfo_name = "xterm-jov";
    term = emu::Terminal::Create(o).value();
    term->set_capture_limit(16);
    rec.term = term.get();
  }
};

std::unique_ptr<emu::Terminal> Decode(const std::string& snap) {
  emu::Options o;
  o.max_history_bytes = 40'000;
  auto t = emu::Terminal::Decode(snap, o);
  FUZZ_CHECK(t.has_value(), "a snapshot does not decode: {}", t.error().message());
  return std::move(*t);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 1 << 16) return 0;
  uint32_t seed = data[0];
  std::string_view out = fuzz::AsText(data + 1, size - 1);

  Subject whole;
  whole.term->write(out);
  const std::string state = whole.term->describe();

  Subject split;
  size_t mid = out.size() / 2;
  for (size_t i = 0; i < out.size();) {
    seed = seed * 1103515245u + 12345u;
    size_t n = std::min<size_t>(1 + (seed >> 16) % 13, out.size() - i);
    split.term->write(out.substr(i, n));
    i += n;
  }
  FUZZ_CHECK(split.term->describe() == state, "pieces differ from one write for {}", Show(out));
  FUZZ_CHECK(split.rec.log == whole.rec.log, "pieces raise other effects for {}", Show(out));

  Subject looped;
  std::string_view rest = out;
  while (!rest.empty()) {
    emu::WriteResult r = looped.term->write_until(rest, emu::kStopGround | emu::kStopApc);
    FUZZ_CHECK(r.consumed <= rest.size(), "consumed more than given");
    if (r.boundary == emu::Boundary::kGround) {
      FUZZ_CHECK(looped.term->at_ground(), "a ground stop not at ground");
      if (r.consumed == 0) r.consumed = looped.term->write_until(rest.substr(0, 1), 0).consumed;
    } else if (r.boundary == emu::Boundary::kApc) {
      uint8_t last = static_cast<uint8_t>(rest[r.consumed - 1]);
      FUZZ_CHECK(last == r.introducer && (last == '_' || last == 0x9F), "an APC stop after {:#x}", last);
    }
    rest.remove_prefix(r.consumed);
  }
  FUZZ_CHECK(looped.term->describe() == state, "write_until differs from one write for {}", Show(out));
  FUZZ_CHECK(looped.rec.log == whole.rec.log, "write_until raises other effects for {}", Show(out));

  std::string snap;
  whole.term->encode_snapshot(snap);
  auto back = Decode(snap);
  FUZZ_CHECK(back->describe() == state, "a decoded snapshot differs for {}", Show(out));
  std::string again;
  back->encode_snapshot(again);
  FUZZ_CHECK(again == snap, "a decoded snapshot encodes differently for {}", Show(out));

  Subject half;
  half.term->write(out.substr(0, mid));
  std::string snap_mid;
  half.term->encode_snapshot(snap_mid);
  auto resumed = Decode(snap_mid);
  resumed->write(out.substr(mid));
  FUZZ_CHECK(resumed->describe() == state, "a snapshot taken at {} differs after the rest of {}", mid, Show(out));
  return 0;
}
