// Kitty graphics control data: the decision on a prefix, the inspection of a
// whole sequence and the encoders.
//
// The input is an APC from its introducer, without the terminator. Checked:
//   - Decide on growing prefixes never says "need more" once it has seen
//     more than 4,097 bytes after the G;
//   - what Inspect gives, re-encoded as a direct transmission, is never held
//     again nor inspected (it is direct), and its quiet copy inspects to the
//     same medium with errors suppressed;
//   - the direct transmission carries the image bytes back through base64.
#include <cstdint>
#include <string>

#include "base/encoding/base64.h"
#include "blocks/terminal/internal/kittyapc/kittyapc.h"
#include "fuzz/oracle.h"

namespace kittyapc = blocks::terminal::internal::kittyapc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = fuzz::AsText(data, size);
  const size_t g = in.find('G');
  for (size_t n = 1; n <= in.size() && n <= 4200; n++) {
    const kittyapc::Decision d = kittyapc::Decide(in.substr(0, n));
    if (d != kittyapc::kNeedMore) break;
    FUZZ_CHECK(g == std::string_view::npos || n <= g + 1 + kittyapc::kMaxControlBytes,
               "still undecided after {} bytes of {}", n, fuzz::Show(in));
  }
  for (const char* term : {"\x1b", "\x9c"}) {
    const int kind = term[0] == '\x1b' ? 0 : 1;
    const std::string seq = std::string(in) + term;
    auto t = kittyapc::Inspect(seq, kind);
    if (!t) continue;
    const std::string image = "\x01\x02\x03 image bytes " + std::string(in.substr(0, 40));
    std::string direct;
    t->appendDirect(direct, image, false);
    FUZZ_CHECK(!kittyapc::Inspect(direct, kind), "direct form {} of {} inspects again", fuzz::Show(direct),
               fuzz::Show(seq));
    FUZZ_CHECK(kittyapc::Decide(direct.substr(0, direct.size() - 1)) != kittyapc::kHold,
               "direct form {} of {} would be held", fuzz::Show(direct), fuzz::Show(seq));
    const size_t semi = direct.find(';');
    FUZZ_CHECK(semi != std::string::npos, "no payload in {}", fuzz::Show(direct));
    auto back = base::StdEncoding.Decode(std::string_view(direct).substr(semi + 1, direct.size() - semi - 2));
    FUZZ_CHECK(back && *back == image, "payload of {} is not the image", fuzz::Show(direct));

    std::string quiet;
    t->AppendQuiet(quiet);
    if (t->control.text.size() < 4000) {
      auto q = kittyapc::Inspect(quiet, kind);
      FUZZ_CHECK(q && q->medium() == t->medium() && q->SuppressesErrors(), "quiet copy {} of {} differs",
                 fuzz::Show(quiet), fuzz::Show(seq));
    }
    std::string reply;
    t->AppendErrorResponse(reply, 7, "EINVAL: invalid data");
    FUZZ_CHECK(reply.empty() == t->SuppressesErrors(), "reply {} for {}", fuzz::Show(reply), fuzz::Show(seq));
  }
  return 0;
}
