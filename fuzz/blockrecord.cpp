// The connection record a block plug-in program writes on its pipe: the
// plug-in is another program, so every byte is outside input, and it comes
// in whatever pieces the pipe hands over.
//
// Checked:
//   - the outcome does not depend on how the bytes are split: fed whole, in
//     pieces whose sizes come from the input, and a byte at a time, the
//     decoder accepts or refuses alike, with the same record or message;
//   - nothing is decided by bytes after the first value: the value's bytes
//     followed by other bytes give the outcome they give alone;
//   - an accepted record writes and reads back to the same record.
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/json/valueend.h"
#include "fuzz/oracle.h"
#include "sdk/blockexec/blockexec.h"

namespace be = sdk::blockexec;
using fuzz::Show;

namespace {

using Outcome = base::Result<sdk::blockcmd::ConnectionInfoPayload>;

// Feeds text in pieces of the sizes step gives, then ends the stream.
template <class Step>
Outcome feed(std::string_view text, Step step) {
  be::detail::RecordDecoder dec;
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = std::min({step(i), text.size() - i, dec.Room()});
    if (auto done = dec.Feed(text.substr(i, n))) return std::move(*done);
    i += n;
  }
  return dec.End();
}

std::string show(const Outcome& o) {
  if (!o) return "error " + o.error().message();
  auto text = base::json::Marshal(o->Info);
  return text ? *text : text.error().message();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  const Outcome whole = feed(text, [](size_t) { return size_t(1) << 30; });
  const Outcome bytewise = feed(text, [](size_t) { return size_t(1); });
  const Outcome pieces = feed(text, [&](size_t i) { return size_t(1) + static_cast<unsigned char>(text[i]) % 7; });
  FUZZ_CHECK(show(whole) == show(bytewise) && show(whole) == show(pieces),
             "the split decides the outcome of {}: {} / {} / {}", Show(text), show(whole), show(bytewise),
             show(pieces));

  // The first value alone decides.
  base::json::ValueEnd end;
  if (auto n = end.Feed(text); n && *n < text.size()) {
    const Outcome alone = feed(text.substr(0, *n), [](size_t) { return size_t(1) << 30; });
    // A bare number needs the byte after it to end; alone it ends with the stream.
    FUZZ_CHECK(show(alone) == show(whole), "bytes after the value changed the outcome of {}: {} then {}",
               Show(text), show(alone), show(whole));
  }

  if (whole) {
    auto written = base::json::Marshal(*whole);
    FUZZ_CHECK(bool(written), "an accepted record does not write: {}", Show(text));
    sdk::blockcmd::ConnectionInfoPayload back;
    FUZZ_CHECK(base::json::Unmarshal(*written, back).nil() && back.Info == whole->Info,
               "an accepted record does not read back: {}", Show(*written));
  }
  return 0;
}
