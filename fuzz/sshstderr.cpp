// What ssh prints on standard error: one line per "\n".
//
// Checked: the ring keeps at most 64 lines of at most 1024 bytes, the last
// ones, oldest first; the classification names a known kind, and its detail
// is one of the lines, a sentence about the proxy, or empty for kind other;
// the lines for people are at most 10, at most 2000 bytes in all, none empty
// and none with a control character.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/oracle.h"
#include "internal/sshtunnel/errors.h"

namespace ssht = internal::sshtunnel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string> lines;
  ssht::ring r;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view l = text.substr(start, nl - start);
    lines.emplace_back(l.substr(0, ssht::kRingLineBytes));
    r.add(l);
    start = nl + 1;
  }
  const std::vector<std::string> kept = r.snapshot();
  FUZZ_CHECK(kept.size() == std::min(lines.size(), ssht::kRingLines), "ring kept {} of {} lines", kept.size(),
             lines.size());
  for (size_t i = 0; i < kept.size(); ++i) {
    FUZZ_CHECK(kept[i] == lines[lines.size() - kept.size() + i], "ring line {} is {}", i, fuzz::Show(kept[i]));
  }

  const ssht::Classification c = ssht::classifyStderr(kept);
  FUZZ_CHECK(c.kind >= ssht::KindOther && c.kind <= ssht::KindInUse, "kind {}", static_cast<int>(c.kind));
  if (c.kind == ssht::KindOther) {
    FUZZ_CHECK(c.detail.empty(), "kind other with detail {}", fuzz::Show(c.detail));
  } else {
    bool known = c.detail.starts_with("its ProxyCommand or ProxyJump stopped before ssh could log in");
    for (const std::string& l : kept) known = known || l == c.detail;
    FUZZ_CHECK(known, "detail {} is none of the lines", fuzz::Show(c.detail));
  }

  const base::Error err = ssht::classified("dest", kept, {});
  const auto* e = base::As<ssht::Error>(err);
  FUZZ_CHECK(e != nullptr, "classified gives no Error");
  (void)e->DroppedBeforeLogin();
  (void)e->LoginTimedOut();
  FUZZ_CHECK(!err.message().empty(), "empty error text");

  size_t total = 0;
  const std::vector<std::string> people = ssht::PrintedLines(err);
  FUZZ_CHECK(people.size() <= 10, "{} lines for people", people.size());
  for (const std::string& l : people) {
    FUZZ_CHECK(!l.empty(), "an empty line for people");
    for (unsigned char ch : l) FUZZ_CHECK(ch >= 32 && ch != 127, "control byte in {}", fuzz::Show(l));
    total += l.size();
  }
  FUZZ_CHECK(total <= 2000, "{} bytes for people", total);
  return 0;
}
