/*
 * Turns texts such as "ctrl+shift+a" or "ctrl+k>[KeyB]" into bindings, prints them back, and
 * compares them with key events. A sequence is cut at ">" and each piece goes through
 * ParseKeyBinding, which tries a fast path and then cuts tokens at "+", each being a modifier word
 * or a key. A physical binding, written in brackets, matches by key; a logical one matches by
 * character when both sides have one. Keys are computed by offset from KeyA, Digit0, F1 and
 * Numpad0, so each of those runs must stay contiguous and in order in the enumeration.
 */
#include "sdk/block/input/binding.h"

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>

#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"
#include "sdk/block/input/text.h"

namespace sdk::block::input {

namespace {

using detail::AsciiLower;
using detail::IsBlank;
using base::QuoteExcerpt;
using base::TrimSpace;

// ---------------------------------------------------------------- modifier words

struct ModWord {
  std::string_view word;
  Mods mod;
};

// Several words share one flag. The parser ORs them together, so naming a modifier twice, as in
// "cmd+super+a", is the same as naming it once.
constexpr std::array<ModWord, 12> kModWords = {{
    {"shift", Mods::Shift},
    {"ctrl", Mods::Ctrl},
    {"control", Mods::Ctrl},
    {"alt", Mods::Alt},
    {"opt", Mods::Alt},
    {"option", Mods::Alt},
    {"super", Mods::Super},
    {"cmd", Mods::Super},
    {"command", Mods::Super},
    {"meta", Mods::Super},
    {"win", Mods::Super},
    {"windows", Mods::Super},
}};

std::optional<Mods> ModifierWord(std::string_view tok) {
  for (const auto& w : kModWords) {
    if (base::EqualFoldASCII(tok, w.word)) return w.mod;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- character keys

struct CharKey {
  Key key = Key::Unidentified;
  // The character typed without Shift, in lower case for letters.
  int32_t rune = 0;
};

// The one-character key texts, indexed by ASCII code; rune 0 means "no key".
constexpr std::array<CharKey, 128> MakeCharKeys() {
  std::array<CharKey, 128> t{};
  for (int i = 0; i < 26; ++i) {
    t['a' + i] = {Key(int64_t(Key::KeyA) + i), 'a' + i};
    // A capital maps to the same entry and does not imply Shift: "ctrl+A" reads as "ctrl+a".
    t['A' + i] = {Key(int64_t(Key::KeyA) + i), 'a' + i};
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = {Key(int64_t(Key::Digit0) + i), '0' + i};
  t['`'] = {Key::Backquote, '`'};
  t['-'] = {Key::Minus, '-'};
  t['='] = {Key::Equal, '='};
  t['['] = {Key::BracketLeft, '['};
  t[']'] = {Key::BracketRight, ']'};
  t['\\'] = {Key::Backslash, '\\'};
  t[';'] = {Key::Semicolon, ';'};
  t['\''] = {Key::Quote, '\''};
  t[','] = {Key::Comma, ','};
  t['.'] = {Key::Period, '.'};
  t['/'] = {Key::Slash, '/'};
  // "+" and ">" separate keys in binding texts, so they have no key of their
  // own here; they are matched by character only.
  t['+'] = {Key::Unidentified, '+'};
  t['>'] = {Key::Unidentified, '>'};
  return t;
}

constexpr auto kCharKeys = MakeCharKeys();

// Takes a single ASCII byte only, so a character of several UTF-8 bytes is not found.
std::optional<CharKey> LookupCharKey(std::string_view tok) {
  if (tok.size() != 1) return std::nullopt;
  // Where char is signed, a byte of 128 or more would be negative and index before the table.
  auto c = static_cast<unsigned char>(tok[0]);
  if (c >= 128 || kCharKeys[c].rune == 0) return std::nullopt;
  return kCharKeys[c];
}

// Inverts the table above: from a key to its unshifted character, with 0 for keys that print
// nothing.
constexpr std::array<int32_t, kKeyCount> MakePrintableRunes() {
  std::array<int32_t, kKeyCount> t{};
  for (int c = 0; c < 128; ++c) {
    // "+" and ">" both carry Unidentified, and without this check that key would gain a printable
    // character.
    if (kCharKeys[c].rune == 0 || kCharKeys[c].key == Key::Unidentified) continue;
    t[size_t(kCharKeys[c].key)] = kCharKeys[c].rune;  // lower case wins: same rune either way
  }
  // Space is missing from the character table because tokens are trimmed; it is written as the
  // word "space", and its character is supplied here.
  t[size_t(Key::Space)] = ' ';
  return t;
}

constexpr auto kPrintableRunes = MakePrintableRunes();

// ---------------------------------------------------------------- logical names

struct LogicalName {
  std::string_view name;
  Key key;
};

constexpr std::array<LogicalName, 20> kLogicalNames = {{
    {"up", Key::ArrowUp},
    {"down", Key::ArrowDown},
    {"left", Key::ArrowLeft},
    {"right", Key::ArrowRight},
    {"home", Key::Home},
    {"end", Key::End},
    {"pageup", Key::PageUp},
    {"page_up", Key::PageUp},
    {"pagedown", Key::PageDown},
    {"page_down", Key::PageDown},
    {"insert", Key::Insert},
    {"delete", Key::Delete},
    {"enter", Key::Enter},
    {"tab", Key::Tab},
    {"esc", Key::Escape},
    {"escape", Key::Escape},
    {"backspace", Key::Backspace},
    {"space", Key::Space},
    {"bracketleft", Key::BracketLeft},
    {"bracketright", Key::BracketRight},
}};

// The printed names of named bindings, where they differ from the key's own
// name or are needed to read back.
struct PrintedName {
  Key key;
  std::string_view name;
};

// Every name here also stands in kLogicalNames, so a printed binding can be read back. A new entry
// needs its counterpart there.
constexpr std::array<PrintedName, 14> kPrintedNames = {{
    {Key::ArrowUp, "up"},
    {Key::ArrowDown, "down"},
    {Key::ArrowLeft, "left"},
    {Key::ArrowRight, "right"},
    {Key::Home, "home"},
    {Key::End, "end"},
    {Key::PageUp, "pageup"},
    {Key::PageDown, "pagedown"},
    {Key::Insert, "insert"},
    {Key::Delete, "delete"},
    {Key::Enter, "enter"},
    {Key::Tab, "tab"},
    {Key::Escape, "esc"},
    {Key::Backspace, "backspace"},
}};

// The longest logical name: no longer text lowers into one, so such a text is
// not lowered (a copy as long as the text) to look it up again.
constexpr size_t kLongestLogicalName = [] {
  // Works out to 12 with the present names, the length of "bracketright".
  size_t n = 0;
  for (const auto& l : kLogicalNames) n = std::max(n, l.name.size());
  return n;
}();

// FunctionKeyNumber reads the decimal digits of "f5", "F05": the number 1..25
// or 0 when digits is no such number. Leading zeros are allowed.
int FunctionKeyNumber(std::string_view digits) {
  if (digits.empty()) return 0;
  int n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
    // Stopping inside the loop keeps n from overflowing on a long run of digits. "007" gives 7,
    // while "26" and "0" both give 0.
    if (n > 25) return 0;
  }
  return n;
}

// n must be 1 to 25: F5 is F1 + 4.
Key FunctionKey(int n) { return Key(int64_t(Key::F1) + n - 1); }

// LookupLogical matches a logical key name exactly (the names are lower
// case). "plus" is not among them: it is tried last, after the characters.
std::optional<Key> LookupLogical(std::string_view name) {
  for (const auto& l : kLogicalNames) {
    if (l.name == name) return l.key;
  }
  if (name.size() >= 2 && name[0] == 'f') {
    // Zero doubles as "not a function key", so "f26" falls through to nullopt.
    if (int n = FunctionKeyNumber(name.substr(1))) return FunctionKey(n);
  }
  return std::nullopt;
}

// Keys that print get their character too, so "bracketleft" equals the binding read from "[",
// while "enter" has Rune 0 and is matched by key.
KeyBinding LogicalBinding(Key k) { return KeyBinding{.Key = k, .Rune = detail::keyPrintableRune(k)}; }

// ---------------------------------------------------------------- physical names

struct PhysicalTables {
  std::array<std::string_view, kKeyCount> name_of{};
  // The keys are views into storage, unlike those of lowered, which own their text.
  std::unordered_map<std::string_view, Key> exact;
  std::unordered_map<std::string, Key> lowered;
  size_t longest = 0;  // of the names
  std::deque<std::string> storage;  // the texts the views point into; a deque never moves them
};

// Built on first use and not destroyed, so the views that PhysicalKeyName returns stay valid for
// the rest of the process.
const PhysicalTables& Physical() {
  static const auto* t = [] {
    auto* p = new PhysicalTables();
    auto add = [&](std::string name, Key k) {
      p->storage.push_back(std::move(name));
      // The view is taken from the stored string, not from the parameter: a short string keeps its
      // characters inside the object, and they would go with it.
      std::string_view v = p->storage.back();
      p->name_of[size_t(k)] = v;
      p->exact.emplace(v, k);
      p->lowered.emplace(AsciiLower(v), k);
      p->longest = std::max(p->longest, v.size());
    };
    for (int i = 0; i < 26; ++i) add(std::string("Key") + char('A' + i), Key(int64_t(Key::KeyA) + i));
    for (int i = 0; i < 10; ++i) add(std::string("Digit") + char('0' + i), Key(int64_t(Key::Digit0) + i));
    for (int i = 1; i <= 25; ++i) add("F" + std::to_string(i), FunctionKey(i));
    for (int i = 0; i < 10; ++i) add(std::string("Numpad") + char('0' + i), Key(int64_t(Key::Numpad0) + i));
    const std::pair<const char*, Key> others[] = {
        {"Backquote", Key::Backquote},
        {"Minus", Key::Minus},
        {"Equal", Key::Equal},
        {"BracketLeft", Key::BracketLeft},
        {"BracketRight", Key::BracketRight},
        {"Backslash", Key::Backslash},
        {"Semicolon", Key::Semicolon},
        {"Quote", Key::Quote},
        {"Comma", Key::Comma},
        {"Period", Key::Period},
        {"Slash", Key::Slash},
        {"IntlBackslash", Key::IntlBackslash},
        {"IntlRo", Key::IntlRo},
        {"IntlYen", Key::IntlYen},
        {"ArrowLeft", Key::ArrowLeft},
        {"ArrowUp", Key::ArrowUp},
        {"ArrowRight", Key::ArrowRight},
        {"ArrowDown", Key::ArrowDown},
        {"PageUp", Key::PageUp},
        {"PageDown", Key::PageDown},
        {"End", Key::End},
        {"Home", Key::Home},
        {"Tab", Key::Tab},
        {"Enter", Key::Enter},
        {"Escape", Key::Escape},
        {"Space", Key::Space},
        {"Backspace", Key::Backspace},
        {"Delete", Key::Delete},
        {"Insert", Key::Insert},
        {"Pause", Key::Pause},
        {"CapsLock", Key::CapsLock},
        {"NumpadMultiply", Key::NumpadMultiply},
        {"NumpadAdd", Key::NumpadAdd},
        {"NumpadComma", Key::NumpadComma},
        {"NumpadSubtract", Key::NumpadSubtract},
        {"NumpadDecimal", Key::NumpadDecimal},
        {"NumpadDivide", Key::NumpadDivide},
        {"NumpadEnter", Key::NumpadEnter},
        {"NumpadEqual", Key::NumpadEqual},
    };
    for (const auto& [name, k] : others) add(name, k);
    return p;
  }();
  return *t;
}

std::optional<Key> LookupPhysicalExact(std::string_view name) {
  const auto& t = Physical();
  auto it = t.exact.find(name);
  if (it == t.exact.end()) return std::nullopt;
  return it->second;
}

std::optional<Key> LookupPhysical(std::string_view name) {
  // The exact spelling is tried first, since it needs no lowered copy.
  if (auto k = LookupPhysicalExact(name)) return k;
  const auto& t = Physical();
  // A name longer than the longest known one cannot match, so a huge token is not copied just to
  // be refused.
  if (name.size() <= t.longest) {
    auto it = t.lowered.find(AsciiLower(name));
    if (it != t.lowered.end()) return it->second;
  }
  // "F05": a capital F with leading zeros. The lowered table knows only "f5".
  if (name.size() >= 2 && name[0] == 'F') {
    if (int n = FunctionKeyNumber(name.substr(1))) return FunctionKey(n);
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- key tokens

bool Bracketed(std::string_view tok) { return !tok.empty() && (tok.front() == '[' || tok.back() == ']'); }

// tok must not be empty, as its first character is read below; both callers' tokens come from
// ParseKeyBinding, which refuses empty ones.
base::Result<KeyBinding> ParseKeyToken(std::string_view tok) {
  // A lone "[" or "]" is the character key. With more characters a bracket on either side claims a
  // physical key, so "[a" and "[]" are reported as invalid and not looked up.
  if (tok.size() > 1 && Bracketed(tok)) {
    if (tok.size() > 2 && tok.front() == '[' && tok.back() == ']') {
      if (auto k = LookupPhysical(tok.substr(1, tok.size() - 2))) return KeyBinding{.Key = *k, .Physical = true};
      return base::Unexpected(base::Errorf("unknown physical key {}", QuoteExcerpt(tok)));
    }
    return base::Unexpected(base::Errorf("invalid physical key {}", QuoteExcerpt(tok)));
  }
  // Exact names and single characters come before the lowered form, so the usual spellings cost no
  // copy.
  if (auto k = LookupLogical(tok)) return LogicalBinding(*k);
  if (auto c = LookupCharKey(tok)) return KeyBinding{.Key = c->key, .Rune = c->rune};
  if (tok.size() <= kLongestLogicalName) {
    // Other capitalisations are found here: "PageUp" becomes "pageup".
    std::string lowered = AsciiLower(tok);
    if (lowered != tok) {
      if (auto k = LookupLogical(lowered)) return LogicalBinding(*k);
    }
    // Gives the separator a spelled-out name. The binding has no key, only the character, just
    // like the one read from "+".
    if (lowered == "plus") return KeyBinding{.Key = Key::Unidentified, .Rune = '+'};
  } else if (tok[0] == 'F') {
    // "F0005": the one longer spelling that lowering would find.
    if (int n = FunctionKeyNumber(tok.substr(1))) return LogicalBinding(FunctionKey(n));
  }
  return base::Unexpected(base::Errorf("unknown key {}", QuoteExcerpt(tok)));
}

// ---------------------------------------------------------------- separators

// scanSeparatorKey finds the next separator at or after pos: the index of a
// character of seps that ends a key, or s.size(). A separator character
// followed (past blanks) by another separator or by the end is itself a key,
// which is how "ctrl++" and "a>>" read. seps is one or two characters.
size_t scanSeparatorKey(std::string_view s, size_t pos, std::string_view seps) {
  const size_t n = s.size();
  // Compared in place rather than looked up in seps: this runs over every
  // byte of the text, which may be as long as the sender likes.
  const char a = seps[0], b = seps.back();
  auto is_sep = [a, b](char c) { return c == a || c == b; };
  size_t q = pos;
  while (q < n && IsBlank(s[q])) ++q;
  if (q < n && is_sep(s[q])) {
    size_t r = q + 1;
    while (r < n && IsBlank(s[r])) ++r;
    // In "ctrl++" the second call starts at 5 on a "+", finds the end at 6 and returns 6, which
    // leaves "+" as the token.
    if (r == n || is_sep(s[r])) return r;
  }
  // Starts again at pos, so a leading separator followed by a key ends an empty token: "+a"
  // returns 0, and the caller reports the error.
  for (size_t i = pos; i < n; ++i) {
    if (is_sep(s[i])) return i;
  }
  return n;
}

// ---------------------------------------------------------------- fast path

// parseCanonicalKeyBinding reads the commonest texts, one canonical modifier
// prefix and a key written exactly as printed, without cutting tokens. It
// never gives a result the general reading would not give.
std::optional<KeyBinding> parseCanonicalKeyBinding(std::string_view text) {
  // "ctrl+shift+" stands before "ctrl+" because the first prefix that fits decides. The other way
  // round, "ctrl+shift+a" would still be read correctly, but by the slow path.
  static constexpr std::pair<std::string_view, Mods> kPrefixes[] = {
      {"alt+", Mods::Alt},
      {"ctrl+shift+", Mods::Ctrl | Mods::Shift},
      {"ctrl+", Mods::Ctrl},
      {"cmd+", Mods::Super},
      {"shift+", Mods::Shift},
  };
  for (const auto& [prefix, mods] : kPrefixes) {
    if (text.size() <= prefix.size() || !text.starts_with(prefix)) continue;
    std::string_view rest = text.substr(prefix.size());
    std::optional<KeyBinding> b;
    if (rest.size() == 1) {
      if (!IsBlank(rest[0])) {
        if (auto c = LookupCharKey(rest)) b = KeyBinding{.Key = c->key, .Rune = c->rune};
      }
    } else if (rest.size() > 2 && rest.front() == '[' && rest.back() == ']') {
      if (auto k = LookupPhysicalExact(rest.substr(1, rest.size() - 2))) b = KeyBinding{.Key = *k, .Physical = true};
    } else if (auto k = LookupLogical(rest)) {
      b = LogicalBinding(*k);
    }
    // Giving up is no error: the general reading then decides, as for "alt+PageUp", whose key is
    // not in canonical case.
    if (!b) return std::nullopt;
    b->Mods = mods;
    return b;
  }
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------- tables

namespace detail {

int32_t keyPrintableRune(Key k) {
  auto v = static_cast<int64_t>(k);
  // Key values may lie outside the table, so they are checked before indexing.
  if (v < 0 || v >= kKeyCount) return 0;
  return kPrintableRunes[size_t(v)];
}

// Follows the US layout. Characters without an entry, such as space, come back unchanged.
int32_t usShiftedRune(int32_t r) {
  if (r >= 'a' && r <= 'z') return r - 'a' + 'A';
  switch (r) {
    case '`': return '~';
    case '1': return '!';
    case '2': return '@';
    case '3': return '#';
    case '4': return '$';
    case '5': return '%';
    case '6': return '^';
    case '7': return '&';
    case '8': return '*';
    case '9': return '(';
    case '0': return ')';
    case '-': return '_';
    case '=': return '+';
    case '[': return '{';
    case ']': return '}';
    case '\\': return '|';
    case ';': return ':';
    case '\'': return '"';
    case ',': return '<';
    case '.': return '>';
    case '/': return '?';
    default: return r;
  }
}

// The view is empty for a value out of range and for a key without a physical name.
std::string_view PhysicalKeyName(Key k) {
  auto v = static_cast<int64_t>(k);
  if (v < 0 || v >= kKeyCount) return {};
  return Physical().name_of[size_t(v)];
}

}  // namespace detail

// ---------------------------------------------------------------- parsing

base::Result<KeyBinding> ParseKeyBinding(std::string_view text) {
  if (auto b = parseCanonicalKeyBinding(text)) return *b;
  std::string_view t = TrimSpace(text);
  if (t.empty()) return base::Unexpected(base::Errorf("key binding is empty"));
  // A second try is worthwhile only if trimming removed something; otherwise it would fail as
  // before.
  if (t.size() != text.size()) {
    if (auto b = parseCanonicalKeyBinding(t)) return *b;
  }

  Mods mods = Mods::None;
  std::optional<KeyBinding> key;
  size_t pos = 0;
  // Modifiers may come in any order, even after the key: "a+ctrl" gives the same binding as
  // "ctrl+a".
  while (true) {
    size_t end = scanSeparatorKey(t, pos, "+");
    std::string_view tok = TrimSpace(t.substr(pos, end - pos));
    // Also catches a trailing separator: in "ctrl+a+" the last round starts at the end of the text
    // and cuts nothing.
    if (tok.empty()) return base::Unexpected(base::Errorf("invalid key binding {}", QuoteExcerpt(text)));
    std::optional<Mods> mod;
    if (!Bracketed(tok)) mod = ModifierWord(tok);
    if (mod) {
      mods |= *mod;
    } else {
      if (key) return base::Unexpected(base::Errorf("key binding {} has multiple keys", QuoteExcerpt(text)));
      JOV_ASSIGN_OR_RETURN(key, ParseKeyToken(tok));
    }
    if (end >= t.size()) break;
    pos = end + 1;
  }
  // Reached when each token was a modifier, as in "ctrl+shift".
  if (!key) return base::Unexpected(base::Errorf("key binding {} is missing a key", QuoteExcerpt(text)));
  key->Mods = mods & kBindingMods;
  return *key;
}

base::Error KeyBinding::UnmarshalText(std::string_view text) {
  JOV_ASSIGN_OR_RETURN(*this, ParseKeyBinding(text));
  return {};
}

void KeyBinding::write_json(base::json::Writer& w) const { w.string(String()); }

base::Error KeyBinding::read_json(base::json::Reader& r) {
  std::string text;
  bool set = false;
  JOV_CHECK_ERR(detail::ReadTextMember(r, "KeyBinding", text, set));
  // Null keeps the present binding, whereas an empty string goes to the parser and fails as an
  // empty binding.
  if (!set) return {};
  return UnmarshalText(text);
}

base::Result<KeySequence> ParseKeySequence(std::string_view text) {
  // The pieces between the ">" separators; "+" separators join within a
  // binding and are skipped over.
  std::vector<std::string_view> pieces;
  // start marks the current piece and pos the scan within it; only ">" moves both.
  // "ctrl+k>ctrl++>a" is cut at 6 and 13 into "ctrl+k", "ctrl++" and "a".
  size_t start = 0, pos = 0;
  while (true) {
    // Both separators must be scanned for. Looking for ">" alone would cut "ctrl+>" after the "+",
    // though there ">" is the key.
    size_t sep = scanSeparatorKey(text, pos, "+>");
    if (sep >= text.size()) break;
    if (text[sep] == '>') {
      pieces.push_back(text.substr(start, sep - start));
      start = sep + 1;
    }
    pos = sep + 1;
  }
  if (pieces.empty()) {
    if (TrimSpace(text).empty()) {
      return base::Unexpected(base::Errorf("key sequence {} has an empty key", QuoteExcerpt(text)));
    }
    // Without a separator the binding's own error is passed on, with no mention of a sequence.
    JOV_ASSIGN_OR_RETURN(KeyBinding only, ParseKeyBinding(text));
    return KeySequence{std::move(only)};
  }
  // The text after the last separator. For "a>" it is empty and is refused below.
  pieces.push_back(text.substr(start));

  KeySequence seq;
  seq.reserve(pieces.size());
  for (size_t i = 0; i < pieces.size(); ++i) {
    std::string_view piece = TrimSpace(pieces[i]);
    if (piece.empty()) return base::Unexpected(base::Errorf("key sequence {} has an empty key", QuoteExcerpt(text)));
    auto b = ParseKeyBinding(piece);
    // Keys are counted from 1 in the message, so a bad second piece is reported as key 2.
    if (!b) return base::Unexpected(base::Errorf("key sequence {}: key {}: {}", QuoteExcerpt(text), i + 1, b.error()));
    seq.push_back(*b);
  }
  return seq;
}

// ---------------------------------------------------------------- printing

std::string KeyBinding::String() const {
  // The order is fixed, so equal bindings print alike: "shift+ctrl+a" comes out as "ctrl+shift+a".
  std::string out;
  if (Has(Mods, Mods::Ctrl)) out += "ctrl+";
  if (Has(Mods, Mods::Alt)) out += "alt+";
  if (Has(Mods, Mods::Shift)) out += "shift+";
  if (Has(Mods, Mods::Super)) out += "cmd+";
  if (Physical) {
    std::string_view name = detail::PhysicalKeyName(Key);
    out += '[';
    out += name.empty() ? std::string_view("Unidentified") : name;
    out += ']';
  } else if (Rune == ' ') {
    // A bare blank would be trimmed away when the text is read again.
    out += "space";
  } else if (Rune != 0) {
    // "+" needs no special form: "ctrl++" is read back by the separator rule.
    base::AppendRune(out, char32_t(Rune));
  } else {
    for (const auto& p : kPrintedNames) {
      if (p.key == Key) {
        out += p.name;
        return out;
      }
    }
    // Qualified because the member function of the same name hides the free one.
    out += input::String(Key);
  }
  return out;
}

std::string KeySequence::String() const {
  std::string out;
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) out += '>';
    out += (*this)[i].String();
  }
  return out;
}

// ---------------------------------------------------------------- matching

bool KeyBinding::Match(const KeyEvent& ev) const {
  // The modifiers must be equal, not merely included: "ctrl+a" does not match ctrl+shift+a. Flags
  // outside kBindingMods are ignored on both sides.
  if ((Mods & kBindingMods) != (ev.Mods & kBindingMods)) return false;
  // The character decides alone, so bindings follow the user's layout: if the key KeyA reports
  // 'q', the binding "q" matches and "a" does not.
  if (!Physical && Rune != 0 && ev.UnshiftedCodepoint != 0) return Rune == ev.UnshiftedCodepoint;
  // Used for physical bindings and whenever either side lacks a character. Unidentified is
  // excluded, or the binding "+" would match any unidentified key that reports no character.
  return Key != ::sdk::block::input::Key::Unidentified && Key == ev.Key;
}

// Repeats count as presses, so a held key goes on matching.
bool KeyBinding::MatchPress(const KeyEvent& ev) const { return ev.Action != KeyAction::Release && Match(ev); }

KeyEvent KeyBinding::Event(KeyAction action) const {
  // A physical binding has no character of its own, so [KeyA] takes 'a' from the key.
  int32_t cp = Rune != 0 ? Rune : detail::keyPrintableRune(Key);
  KeyEvent ev;
  ev.Key = Key;
  ev.Mods = Mods;
  ev.UnshiftedCodepoint = cp;
  ev.Action = action;
  ev.Composing = false;
  // Text is produced only for a press or repeat of a printing key without Ctrl, Alt or Super:
  // "ctrl+a" yields none.
  bool types = (action == KeyAction::Press || action == KeyAction::Repeat) && cp != 0 &&
               (Mods & (Mods::Ctrl | Mods::Alt | Mods::Super)) == Mods::None;
  if (types) {
    if (Has(Mods, Mods::Shift)) {
      base::AppendRune(ev.Text, char32_t(detail::usShiftedRune(cp)));
      // Shift went into choosing the character, as when "shift+1" types "!", so it is reported as
      // consumed.
      ev.ConsumedMods = Mods::Shift;
    } else {
      base::AppendRune(ev.Text, char32_t(cp));
    }
  }
  return ev;
}

KeyBinding KeyEvent::LogicalKeyBinding() const {
  int32_t r = UnshiftedCodepoint;
  // Bindings store letters in lower case; 'A' (65) becomes 'a' (97), or the two would not compare
  // equal.
  if (r >= 'A' && r <= 'Z') r += 32;
  // If the event carries no character, the key's usual one is used; keys that print nothing stay
  // at 0.
  if (r == 0) r = detail::keyPrintableRune(Key);
  return KeyBinding{.Mods = Mods & kBindingMods, .Key = Key, .Rune = r, .Physical = false};
}

KeyBinding KeyEvent::PhysicalKeyBinding() const {
  // Rune stays 0 because a physical binding is matched and printed by its key alone.
  return KeyBinding{.Mods = Mods & kBindingMods, .Key = Key, .Rune = 0, .Physical = true};
}

}  // namespace sdk::block::input
