// Key bindings, key sequences and the key vocabulary's text forms.
//
// The input is one text. Checked:
//   - a binding that parses prints a text that parses as the same binding
//     and prints the same again; so does a sequence; a binding is the
//     one-chord sequence of its own text;
//   - the fast path for canonical modifier prefixes gives what the general
//     reading gives (the same text with the prefix in capitals skips it);
//   - the binding's own event matches it, and the event reads back as the
//     binding; its JSON form reads back;
//   - key names, modifier sets, key actions and key event records read back
//     from what they write.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "base/text/utf8.h"
#include "fuzz/oracle.h"
#include "sdk/block/input/binding.h"
#include "sdk/block/input/key.h"

namespace {

namespace input = sdk::block::input;
using fuzz::Show;

std::string Describe(const input::KeyBinding& b) {
  return fmt::format("{{mods {:#x}, key {}, rune {}, physical {}}}", uint16_t(b.Mods), int64_t(b.Key), b.Rune,
                     b.Physical);
}

std::string Describe(const base::Result<input::KeyBinding>& b) {
  return b ? Describe(*b) : "error: " + b.error().message();
}

// Whether text holds white space other than the ASCII blanks.
bool HasOtherSpace(std::string_view text) {
  while (!text.empty()) {
    auto [r, n] = base::DecodeRune(text);
    if (r > 0x7f && base::IsSpace(r)) return true;
    text.remove_prefix(n > 0 ? n : 1);
  }
  return false;
}

void CheckBinding(std::string_view text) {
  auto parsed = input::ParseKeyBinding(text);

  // The prefixes the fast path knows, in capitals: only the general reading
  // takes those, and it must come to the same answer.
  static constexpr std::string_view kPrefixes[] = {"alt+", "ctrl+shift+", "ctrl+", "cmd+", "shift+"};
  for (std::string_view prefix : kPrefixes) {
    if (!text.starts_with(prefix)) continue;
    std::string upper(text);
    for (size_t i = 0; i < prefix.size(); ++i) upper[i] = char(std::toupper(static_cast<unsigned char>(upper[i])));
    auto general = input::ParseKeyBinding(upper);
    FUZZ_CHECK(parsed.has_value() == general.has_value() && (!parsed || *parsed == *general),
               "{} reads as {}, {} as {}", Show(text), Describe(parsed), Show(upper), Describe(general));
    break;
  }

  input::KeyBinding via_text;
  base::Error err = via_text.UnmarshalText(text);
  FUZZ_CHECK(!err == parsed.has_value(), "UnmarshalText and ParseKeyBinding disagree on {}", Show(text));
  if (!parsed) return;
  const input::KeyBinding& b = *parsed;
  FUZZ_CHECK(via_text == b, "UnmarshalText and ParseKeyBinding read {} differently", Show(text));
  FUZZ_CHECK((b.Mods & ~input::kBindingMods) == input::Mods::None, "{} reads with modifiers {:#x}", Show(text),
             uint16_t(b.Mods));

  const std::string printed = b.String();
  auto again = input::ParseKeyBinding(printed);
  FUZZ_CHECK(again.has_value() && *again == b, "{} reads as {}, prints {}, which reads as {}", Show(text), Describe(b),
             Show(printed), Describe(again));
  FUZZ_CHECK(again->String() == printed, "{} prints {} then {}", Show(text), Show(printed), Show(again->String()));

  // Trimming knows every Unicode space but the separator scan only ASCII
  // blanks, so a "+" or ">" beside another space (U+00A0, say) may read as a
  // key in a binding and as a separator in a sequence.
  auto seq = input::ParseKeySequence(text);
  FUZZ_CHECK(HasOtherSpace(text) || (seq.has_value() && seq->size() == 1 && (*seq)[0] == b),
             "the binding {} ({}) is not the one-chord sequence of its text: {}", Show(text), Describe(b),
             seq ? Show(seq->String()) : seq.error().message());

  // JSON: the text as a string.
  auto json = base::json::Marshal(b);
  FUZZ_CHECK(json.has_value(), "cannot write {} as JSON: {}", Describe(b), json.error());
  input::KeyBinding from_json;
  err = base::json::Unmarshal(*json, from_json);
  FUZZ_CHECK(!err && from_json == b, "the JSON {} of {} reads back as {}", Show(*json), Describe(b),
             err ? err.message() : Describe(from_json));

  // The chord's own event is the chord.
  for (auto action : {input::KeyAction::Press, input::KeyAction::Repeat, input::KeyAction::Release}) {
    const input::KeyEvent ev = b.Event(action);
    FUZZ_CHECK(b.Match(ev), "{} does not match its own event (action {})", Show(printed), int64_t(action));
    FUZZ_CHECK(b.MatchPress(ev) == (action != input::KeyAction::Release), "{}: MatchPress of its own event (action {})",
               Show(printed), int64_t(action));
    const input::KeyBinding back = b.Physical ? ev.PhysicalKeyBinding() : ev.LogicalKeyBinding();
    FUZZ_CHECK(back == b, "{} ({}) makes an event that reads back as {}", Show(printed), Describe(b), Describe(back));
  }
}

void CheckSequence(std::string_view text) {
  auto seq = input::ParseKeySequence(text);
  if (!seq) return;
  FUZZ_CHECK(!seq->empty(), "the sequence {} holds no binding", Show(text));
  const std::string printed = seq->String();
  auto again = input::ParseKeySequence(printed);
  FUZZ_CHECK(again.has_value() && *again == *seq, "{} prints as {}, which reads as {}", Show(text), Show(printed),
             again ? Show(again->String()) : again.error().message());
  FUZZ_CHECK(again->String() == printed, "{} prints {} then {}", Show(text), Show(printed), Show(again->String()));
  for (const auto& b : *seq) {
    auto one = input::ParseKeyBinding(b.String());
    FUZZ_CHECK(one.has_value() && *one == b, "chord {} of {} does not read back alone", Show(b.String()), Show(text));
  }
}

void CheckVocabulary(std::string_view text) {
  // Keys: exact names only, and UnmarshalText is the lenient twin of ParseKey.
  input::Key lenient = input::Key::KeyA;
  input::UnmarshalText(text, lenient);
  if (auto k = input::ParseKey(text)) {
    FUZZ_CHECK(input::String(*k) == text, "ParseKey reads {} as the key named {}", Show(text), Show(input::String(*k)));
    FUZZ_CHECK(lenient == *k, "ParseKey and UnmarshalText read {} differently", Show(text));
    FUZZ_CHECK(input::MarshalText(*k) == text, "key {} marshals as {}", Show(text), Show(input::MarshalText(*k)));
  } else {
    FUZZ_CHECK(lenient == input::Key::Unidentified, "UnmarshalText reads the unknown key {} as {}", Show(text),
               Show(input::String(lenient)));
  }

  // Modifier sets: whatever is read prints in a form that reads back.
  input::Mods mods = input::Mods::None;
  input::UnmarshalText(text, mods);
  const std::string mods_text = input::String(mods);
  input::Mods mods_back = input::Mods::Ctrl;
  input::UnmarshalText(mods_text, mods_back);
  FUZZ_CHECK(mods_back == mods, "modifiers {} read as {:#x}, print {}, read back as {:#x}", Show(text),
             uint16_t(mods), Show(mods_text), uint16_t(mods_back));
  FUZZ_CHECK(input::MarshalText(mods) == mods_text, "modifiers {:#x}: MarshalText and String differ", uint16_t(mods));

  // Key actions from JSON.
  input::KeyAction action = input::KeyAction::Repeat;
  if (!input::UnmarshalJSON(text, action)) {
    auto json = input::MarshalJSON(action);
    FUZZ_CHECK(json.has_value(), "{} reads as the action {}, which does not write: {}", Show(text), int64_t(action),
               json.error());
    input::KeyAction back = input::KeyAction::Press;
    base::Error err = input::UnmarshalJSON(*json, back);
    FUZZ_CHECK(!err && back == action, "action {} writes {}, which reads back as {}", int64_t(action), Show(*json),
               int64_t(back));
  }

  // Key event records: write, read, write is stable, and the event the same.
  input::KeyEvent ev;
  if (!base::json::Unmarshal(text, ev)) {
    auto w1 = base::json::Marshal(ev);
    FUZZ_CHECK(w1.has_value(), "the key event {} does not write: {}", Show(text), w1.error());
    input::KeyEvent back;
    base::Error err = base::json::Unmarshal(*w1, back);
    FUZZ_CHECK(!err, "the key event {} does not read back: {}", Show(*w1), err);
    FUZZ_CHECK(back == ev, "the key event {} reads back as another event (from {})", Show(*w1), Show(text));
    auto w2 = base::json::Marshal(back);
    FUZZ_CHECK(w2.has_value() && *w2 == *w1, "key event: write, read, write is not stable: {} then {}", Show(*w1),
               Show(w2 ? *w2 : w2.error().message()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  CheckBinding(text);
  CheckSequence(text);
  CheckVocabulary(text);
  return 0;
}
