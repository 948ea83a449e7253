// The tunnel's end-to-end messages as the server end's bridge takes them
// from the bytes a relay link delivered, in pieces of any size.
//
// The input's first byte picks the size of the pieces the bytes arrive in;
// the rest is the stream. Checked:
//   - taking messages from what has arrived gives the same messages, in the
//     same order, as reading them one by one from the whole stream;
//   - each message taken is non-empty and at most 65535 bytes, and used is
//     its length with the two-byte prefix;
//   - taking fails only where reading fails with an empty message, and a
//     stream cut inside a message yields nothing for that message.
#include <cstdint>
#include <string>
#include <vector>

#include "base/io/io.h"
#include "fuzz/oracle.h"
#include "internal/pairing/relay/frame.h"

namespace relay = internal::pairing::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = size_t(data[0]) + 1;
  const std::string in(fuzz::AsText(data + 1, size - 1));

  std::vector<std::string> read;
  bool readRefused = false;
  {
    base::StringReader r(in);
    for (std::string m;;) {
      base::Error err = relay::ReadMessage(r, m);
      if (err) {
        readRefused = base::Is(err, relay::ErrBadFrame);
        break;
      }
      read.push_back(m);
    }
  }

  std::vector<std::string> taken;
  bool takeRefused = false;
  std::string buf;
  for (size_t at = 0; at < in.size() && !takeRefused;) {
    const size_t n = std::min(piece, in.size() - at);
    buf.append(in, at, n);
    at += n;
    for (;;) {
      size_t used = 99;
      auto m = relay::TakeMessage(buf, used);
      if (!m) {
        FUZZ_CHECK(used == 0, "used {} on a refusal", used);
        takeRefused = true;
        break;
      }
      if (used == 0) {
        FUZZ_CHECK(m->empty(), "a message without its length taken");
        break;
      }
      FUZZ_CHECK(!m->empty() && m->size() <= 65535 && used == m->size() + 2, "message of {} used {}", m->size(), used);
      taken.emplace_back(*m);
      buf.erase(0, used);
    }
  }
  FUZZ_CHECK(taken == read, "{} messages taken, {} read", taken.size(), read.size());
  FUZZ_CHECK(takeRefused == readRefused, "taking refused {}, reading refused {}", takeRefused, readRefused);
  return 0;
}
