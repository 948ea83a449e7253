// The key event payload of block.event read with the scanner. Key presses are
// by far the most frequent call a client makes, and the record reader costs
// more than everything else on their way to the block together. The scanner
// takes only the form clients write (the event's own members, each once,
// under plain ASCII names, with plain values) and leaves everything else to
// the reader, so the two never give different events for one text.
#include <charconv>
#include <cstdint>
#include <limits>

#include "base/text/utf8.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/routing.h"

namespace internal::server {
namespace {

namespace input = ::sdk::block::input;

constexpr std::string_view kKeyMembers[] = {"key",  "mods", "consumed_mods", "text", "unshifted_codepoint",
                                            "composing", "action"};
enum keyMember { kKey, kMods, kConsumedMods, kText, kUnshiftedCodepoint, kComposing, kAction };

// The member a name stands for: -1 for none, -2 when only the reader's
// folding of the decoded name can tell.
int keyMemberOf(const jsonscan::TopLevelMember& m) {
  for (int i = 0; i < int(std::size(kKeyMembers)); ++i) {
    auto is = jsonscan::PlainNameIs(m, kKeyMembers[i]);
    if (!is) return -2;
    if (*is) return i;
  }
  return -1;
}

// The content of a string value without escapes whose bytes are valid UTF-8
// (the reader would replace invalid bytes), else nothing. The scanner has
// already checked the value, so a leading quote means a whole string.
std::optional<std::string_view> plainString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string_view s = v.substr(1, v.size() - 2);
  if (s.find('\\') != std::string_view::npos || !base::ValidString(s)) return std::nullopt;
  return s;
}

// A 32-bit integer written without fraction or exponent, as the reader takes it.
std::optional<int32_t> plainInt32(std::string_view v) {
  if (v.empty() || !(v.front() == '-' || (v.front() >= '0' && v.front() <= '9'))) return std::nullopt;
  if (v.find_first_of(".eE") != std::string_view::npos) return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return int32_t(n);
}

struct keyScan {
  input::KeyEvent ev;
  unsigned seen = 0;

  // False gives the text to the reader.
  bool member(const jsonscan::TopLevelMember& m) {
    const int which = keyMemberOf(m);
    if (which < 0 || (seen & (1u << which))) return false;  // unknown, or repeated (also under another case)
    seen |= 1u << which;
    if (m.Value == "null") return true;  // the reader leaves the member as it is
    switch (which) {
      case kKey:
      case kMods:
      case kConsumedMods:
      case kText: {
        auto s = plainString(m.Value);
        if (!s) return false;
        if (which == kKey) input::UnmarshalText(*s, ev.Key);
        if (which == kMods) input::UnmarshalText(*s, ev.Mods);
        if (which == kConsumedMods) input::UnmarshalText(*s, ev.ConsumedMods);
        if (which == kText) ev.Text.assign(*s);
        return true;
      }
      case kUnshiftedCodepoint: {
        auto n = plainInt32(m.Value);
        if (!n) return false;
        ev.UnshiftedCodepoint = *n;
        return true;
      }
      case kComposing:
        if (m.Value != "true" && m.Value != "false") return false;
        ev.Composing = m.Value == "true";
        return true;
      case kAction: {
        // The codec's own reading of the member's raw text.
        int64_t a = int64_t(ev.Action);
        if (input::detail::ReadAction(input::detail::kKeyActionNames, m.Value, a)) return false;
        ev.Action = input::KeyAction(a);
        return true;
      }
      default:
        return false;
    }
  }
};

}  // namespace

std::optional<input::KeyEvent> scanKeyEventPayload(std::string_view payload) {
  keyScan scan;
  auto visit = [&scan](const jsonscan::TopLevelMember& m) { return scan.member(m); };
  if (!jsonscan::TopLevelMembers(payload, visit)) return std::nullopt;
  return std::move(scan.ev);
}

}  // namespace internal::server
