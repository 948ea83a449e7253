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
#include "internal/jsonscan/cursor.h"
#include "internal/jsonscan/jsonscan.h"
#include "internal/server/registry/routing.h"

namespace internal::server {
namespace {

namespace input = ::sdk::block::input;

constexpr std::string_view kKeyMembers[] = {"key",  "mods", "consumed_mods", "text", "unshifted_codepoint",
                                            "composing", "action"};
enum keyMember { kKey, kMods, kConsumedMods, kText, kUnshiftedCodepoint, kComposing, kAction };

// The member a name stands for: -1 for none, -2 when only the reader's
// folding of the decoded name can tell. A name can only match the member
// of its own length, so that is the one compared.
int keyMemberOf(std::string_view name, bool plain) {
  if (!plain) return -2;
  int which;
  switch (name.size()) {
    case 3: which = kKey; break;
    case 4: which = (name[0] | 0x20) == 'm' ? kMods : kText; break;
    case 6: which = kAction; break;
    case 9: which = kComposing; break;
    case 13: which = kConsumedMods; break;
    case 19: which = kUnshiftedCodepoint; break;
    default: return -1;
  }
  return jsonscan::CursorName{name, true}.Is(kKeyMembers[which]).value_or(false) ? which : -1;
}

bool isStringMember(int which) { return which == kKey || which == kMods || which == kConsumedMods || which == kText; }

// The content of a string value without escapes whose bytes are valid UTF-8
// (the reader would replace invalid bytes), else nothing. The scanner has
// already checked the value, so a leading quote means a whole string.
std::optional<std::string_view> plainString(std::string_view v) {
  if (v.size() < 2 || v.front() != '"') return std::nullopt;
  std::string_view s = v.substr(1, v.size() - 2);
  if (s.find('\\') != std::string_view::npos) return std::nullopt;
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

// The scanner's rules, shared by both ways of walking the payload: which
// members it takes, and how it reads each kind of value. False gives the
// text to the reader.
struct keyScan {
  input::KeyEvent& ev;
  unsigned seen = 0;

  // Unknown, or repeated (also under another case): the reader decides.
  bool take(int which) {
    if (which < 0 || (seen & (1u << which))) return false;
    seen |= 1u << which;
    return true;
  }

  // The bytes between the quotes of a string without escapes.
  bool string(int which, std::string_view s) {
    if (!base::ValidString(s)) return false;
    if (which == kKey) input::UnmarshalText(s, ev.Key);
    if (which == kMods) input::UnmarshalText(s, ev.Mods);
    if (which == kConsumedMods) input::UnmarshalText(s, ev.ConsumedMods);
    if (which == kText) ev.Text.assign(s);
    return true;
  }

  bool codepoint(std::string_view number) {
    auto n = plainInt32(number);
    if (!n) return false;
    ev.UnshiftedCodepoint = *n;
    return true;
  }

  void composing(bool v) { ev.Composing = v; }

  // The codec's own reading of the member's raw text.
  bool action(std::string_view raw) {
    int64_t a = int64_t(ev.Action);
    if (input::detail::ReadAction(input::detail::kKeyActionNames, raw, a)) return false;
    ev.Action = input::KeyAction(a);
    return true;
  }

  // One member with its raw value.
  bool member(const jsonscan::TopLevelMember& m) {
    const int which = keyMemberOf(m.Name, m.PlainName);
    if (!take(which)) return false;
    if (m.Value == "null") return true;  // the reader leaves the member as it is
    if (isStringMember(which)) {
      auto s = plainString(m.Value);
      return s && string(which, *s);
    }
    switch (which) {
      case kUnshiftedCodepoint:
        return codepoint(m.Value);
      case kComposing:
        if (m.Value != "true" && m.Value != "false") return false;
        composing(m.Value == "true");
        return true;
      case kAction:
        return action(m.Value);
      default:
        return false;
    }
  }

  // One member whose value is at the cursor, read in place.
  bool member(jsonscan::Cursor& c, const jsonscan::CursorName& name) {
    const int which = keyMemberOf(name.Bytes, name.Plain);
    if (!take(which)) return false;
    if (c.Null()) return true;
    if (isStringMember(which)) {
      auto s = c.PlainString();
      return s && string(which, *s);
    }
    switch (which) {
      case kUnshiftedCodepoint: {
        auto n = c.Number();
        return n && codepoint(*n);
      }
      case kComposing: {
        auto b = c.Bool();
        if (!b) return false;
        composing(*b);
        return true;
      }
      case kAction: {
        auto raw = c.Value();
        return raw && action(*raw);
      }
      default:
        return false;
    }
  }
};

}  // namespace

std::optional<input::KeyEvent> scanKeyEventPayload(std::string_view payload) {
  input::KeyEvent ev;
  keyScan scan{ev};
  auto visit = [&scan](const jsonscan::TopLevelMember& m) { return scan.member(m); };
  if (!jsonscan::TopLevelMembers(payload, visit)) return std::nullopt;
  return ev;
}

bool readKeyEventPayload(jsonscan::Cursor& c, input::KeyEvent& out) {
  if (!c.EnterObject()) return false;
  out = input::KeyEvent{};
  keyScan scan{out};
  jsonscan::CursorName name;
  while (c.NextMember(name)) {
    if (!scan.member(c, name)) return false;
  }
  return !c.Failed();
}

}  // namespace internal::server
