/*
 * Pins down how key chords and key sequences are read from text, printed, matched against key
 * events and turned back into events. Most tests walk a table of texts through the parser and
 * compare the result with a binding built by hand, so a parser slip cannot be hidden by a matching
 * slip in the printer. Printed forms are then parsed again, which ties the two directions
 * together. The matching tests build events field by field and ask a parsed binding about them.
 * Failed expectations carry the input text, so a broken row can be found without a debugger.
 */
#include "sdk/block/input/binding.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/text/format.h"

namespace sdk::block::input {
namespace {

// A text that does not parse fails the test here but still yields an empty binding, so the
// caller's remaining checks run. The streamed b.error() is evaluated only when the expectation
// fails, that is, when there is an error to read.
KeyBinding Parse(std::string_view text) {
  auto b = ParseKeyBinding(text);
  EXPECT_TRUE(b) << text << ": " << b.error().message();
  return b.value_or(KeyBinding{});
}

// A text that unexpectedly parses comes back as "parsed as ...", which equals no expected message.
// The comparison in the caller then fails and shows what was read.
std::string ErrorOf(std::string_view text) {
  auto b = ParseKeyBinding(text);
  if (b) return "parsed as " + b->String();
  return b.error().message();
}

// Char leaves Physical and Named leaves both Rune and Physical at their defaults. Equality covers
// these fields, so choosing the wrong helper makes a row fail even when the key is right.
KeyBinding Char(Mods m, Key k, int32_t r) { return KeyBinding{.Mods = m, .Key = k, .Rune = r}; }
KeyBinding Named(Mods m, Key k) { return KeyBinding{.Mods = m, .Key = k}; }
KeyBinding Phys(Mods m, Key k) { return KeyBinding{.Mods = m, .Key = k, .Physical = true}; }

constexpr Mods C = Mods::Ctrl, S = Mods::Shift, A = Mods::Alt, W = Mods::Super, N = Mods::None;

TEST(KeyBindingParse, ReadsAndPrints) {
  struct Case {
    std::string_view text;
    KeyBinding want;
    std::string_view printed;
  };
  // Modifiers may come in any order, on either side of the key, and twice; printing settles on
  // ctrl, alt, shift, cmd. So "super+shift+alt+ctrl+x" prints as "ctrl+alt+shift+cmd+x". Letters
  // are stored in lower case without adding Shift: "ctrl+A" is ctrl+a. The characters + and >
  // carry Key::Unidentified and are known by their rune alone, while "[" has both a key and a
  // rune. Brackets around a name select the physical key, which has no rune.
  const Case cases[] = {
      {"ctrl+shift+a", Char(C | S, Key::KeyA, 'a'), "ctrl+shift+a"},
      {"shift+ctrl+a", Char(C | S, Key::KeyA, 'a'), "ctrl+shift+a"},
      {"a+shift+ctrl", Char(C | S, Key::KeyA, 'a'), "ctrl+shift+a"},
      {"  Ctrl + Shift + A  ", Char(C | S, Key::KeyA, 'a'), "ctrl+shift+a"},
      {"ctrl+A", Char(C, Key::KeyA, 'a'), "ctrl+a"},
      {"super+alt+x", Char(A | W, Key::KeyX, 'x'), "alt+cmd+x"},
      {"meta+alt+x", Char(A | W, Key::KeyX, 'x'), "alt+cmd+x"},
      {"win+alt+x", Char(A | W, Key::KeyX, 'x'), "alt+cmd+x"},
      {"alt+command+x", Char(A | W, Key::KeyX, 'x'), "alt+cmd+x"},
      {"super+shift+alt+ctrl+x", Char(C | A | S | W, Key::KeyX, 'x'), "ctrl+alt+shift+cmd+x"},
      {"ctrl+ctrl+x", Char(C, Key::KeyX, 'x'), "ctrl+x"},
      // The plus key.
      {"ctrl++", Char(C, Key::Unidentified, '+'), "ctrl++"},
      {"ctrl+ +", Char(C, Key::Unidentified, '+'), "ctrl++"},
      {"ctrl+plus", Char(C, Key::Unidentified, '+'), "ctrl++"},
      {"ctrl+PLUS", Char(C, Key::Unidentified, '+'), "ctrl++"},
      {"+", Char(N, Key::Unidentified, '+'), "+"},
      {"plus", Char(N, Key::Unidentified, '+'), "+"},
      {" + ", Char(N, Key::Unidentified, '+'), "+"},
      {"+ + ctrl", Char(C, Key::Unidentified, '+'), "ctrl++"},
      {">", Char(N, Key::Unidentified, '>'), ">"},
      {"ctrl+>", Char(C, Key::Unidentified, '>'), "ctrl+>"},
      // Physical keys.
      {"ctrl+[KeyA]", Phys(C, Key::KeyA), "ctrl+[KeyA]"},
      {"ctrl+[keya]", Phys(C, Key::KeyA), "ctrl+[KeyA]"},
      {"ctrl+[KEYA]", Phys(C, Key::KeyA), "ctrl+[KeyA]"},
      {"shift+[keya]", Phys(S, Key::KeyA), "shift+[KeyA]"},
      {"[Numpad5]", Phys(N, Key::Numpad5), "[Numpad5]"},
      {"[F05]", Phys(N, Key::F5), "[F5]"},
      {"[f5]", Phys(N, Key::F5), "[F5]"},
      {"[F25]", Phys(N, Key::F25), "[F25]"},
      {"[numpadenter]", Phys(N, Key::NumpadEnter), "[NumpadEnter]"},
      // Logical names.
      {"Enter", Named(N, Key::Enter), "enter"},
      {"ENTER", Named(N, Key::Enter), "enter"},
      {"enter", Named(N, Key::Enter), "enter"},
      {"escape", Named(N, Key::Escape), "esc"},
      {"Esc", Named(N, Key::Escape), "esc"},
      {"page_up", Named(N, Key::PageUp), "pageup"},
      {"PageDown", Named(N, Key::PageDown), "pagedown"},
      {"bracketleft", Char(N, Key::BracketLeft, '['), "["},
      {"BracketRight", Char(N, Key::BracketRight, ']'), "]"},
      {"space", Char(N, Key::Space, ' '), "space"},
      {"shift+Space", Char(S, Key::Space, ' '), "shift+space"},
      {"F5", Named(N, Key::F5), "f5"},
      {"f05", Named(N, Key::F5), "f5"},
      {"F0025", Named(N, Key::F25), "f25"},
      // Leading zeros past the length of every other name.
      {"F000000000000000000025", Named(N, Key::F25), "f25"},
      {"f000000000000000000005", Named(N, Key::F5), "f5"},
      {"[F000000000000000000005]", Phys(N, Key::F5), "[F5]"},
      {"cmd+left", Named(W, Key::ArrowLeft), "cmd+left"},
      // Characters.
      {"[", Char(N, Key::BracketLeft, '['), "["},
      {"]", Char(N, Key::BracketRight, ']'), "]"},
      {"ctrl+[", Char(C, Key::BracketLeft, '['), "ctrl+["},
      {"`", Char(N, Key::Backquote, '`'), "`"},
      {"\\", Char(N, Key::Backslash, '\\'), "\\"},
      {"shift+1", Char(S, Key::Digit1, '1'), "shift+1"},
      // White space in the Unicode sense is trimmed at the ends.
      {"\xc2\xa0" "ctrl+a\xe2\x80\x83", Char(C, Key::KeyA, 'a'), "ctrl+a"},
  };
  for (const auto& c : cases) {
    KeyBinding got = Parse(c.text);
    // The fields are compared before the printed form because two different bindings could print
    // alike.
    EXPECT_EQ(got, c.want) << c.text << " read as " << got.String();
    EXPECT_EQ(got.String(), c.printed) << c.text;
  }
}

TEST(KeyBindingParse, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Which message appears depends on the order of the checks. Parts are read from the left:
  // "nosuchkey+a" stops at the unknown name, but in "a+nosuchkey" the second part is already one
  // key too many, whatever it says. In "++a" the first + is the plus key and the second a
  // separator, so a is a second key; in "ctrl++a" a part between separators is empty. Quoted texts
  // keep their outer blanks and show a tab as \t.
  const Case cases[] = {
      {"", "key binding is empty"},
      {" \t\n", "key binding is empty"},
      {"\xe3\x80\x80", "key binding is empty"},
      {"ctrl+", "invalid key binding \"ctrl+\""},
      {"ctrl++a", "invalid key binding \"ctrl++a\""},
      {"+ctrl", "invalid key binding \"+ctrl\""},
      {" ctrl+ ", "invalid key binding \" ctrl+ \""},
      {"ctrl+\t+a", "invalid key binding \"ctrl+\\t+a\""},
      {"++a", "key binding \"++a\" has multiple keys"},
      {"a+b", "key binding \"a+b\" has multiple keys"},
      {"a+nosuchkey", "key binding \"a+nosuchkey\" has multiple keys"},
      {"[KeyA]+a", "key binding \"[KeyA]+a\" has multiple keys"},
      {"ctrl", "key binding \"ctrl\" is missing a key"},
      {"ctrl+shift", "key binding \"ctrl+shift\" is missing a key"},
      {" Control + OPTION ", "key binding \" Control + OPTION \" is missing a key"},
      {"nosuchkey+a", "unknown key \"nosuchkey\""},
      {"ctrl+!", "unknown key \"!\""},
      {"f0", "unknown key \"f0\""},
      {"f26", "unknown key \"f26\""},
      {"f+1", "key binding \"f+1\" has multiple keys"},
      {"fx", "unknown key \"fx\""},
      {"F00000000000000000000x", "unknown key \"F00000000000000000000x\""},
      {"F000000000000000000026", "unknown key \"F000000000000000000026\""},
      {"Bracketrightbracket", "unknown key \"Bracketrightbracket\""},
      {"[F00000000000000000000x]", "unknown physical key \"[F00000000000000000000x]\""},
      {"[NumpadSubtractNumpad]", "unknown physical key \"[NumpadSubtractNumpad]\""},
      {"f-1", "unknown key \"f-1\""},
      {"ctrl+\xc3\xa9", "unknown key \"\xc3\xa9\""},
      {"ctrl+[]", "invalid physical key \"[]\""},
      {"[KeyA", "invalid physical key \"[KeyA\""},
      {"KeyA]", "invalid physical key \"KeyA]\""},
      {"[ctrl]", "unknown physical key \"[ctrl]\""},
      {"[Numpad10]", "unknown physical key \"[Numpad10]\""},
      {"[f05]", "unknown physical key \"[f05]\""},
      {"[F26]", "unknown physical key \"[F26]\""},
      {"[F0]", "unknown physical key \"[F0]\""},
      {"[ KeyA ]", "unknown physical key \"[ KeyA ]\""},
      {"[[]", "unknown physical key \"[[]\""},
      {"[Fn]", "unknown physical key \"[Fn]\""},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(c.text), c.message) << c.text;
}

// Every spelling the reader knows, with every modifier word: parse, print and
// parse again must give the same binding, and printing is stable.
TEST(KeyBindingParse, RoundTripOverEveryName) {
  // Collects the key spellings that are later combined with modifiers. Different spellings of one
  // key are kept on purpose, since each has to reach the same stable printed form by itself.
  std::vector<std::string> keys;
  for (char c = 'a'; c <= 'z'; ++c) keys.push_back(std::string(1, c));
  for (char c = 'A'; c <= 'Z'; ++c) keys.push_back(std::string(1, c));
  for (char c = '0'; c <= '9'; ++c) keys.push_back(std::string(1, c));
  for (std::string_view c : {"`", "-", "=", "[", "]", "\\", ";", "'", ",", ".", "/", "+", ">"}) keys.emplace_back(c);
  for (std::string_view n : {"up", "down", "left", "right", "home", "end", "pageup", "page_up", "pagedown",
                             "page_down", "insert", "delete", "enter", "tab", "esc", "escape", "backspace",
                             "space", "bracketleft", "bracketright", "plus", "Up", "PAGE_DOWN", "Escape"}) {
    keys.emplace_back(n);
  }
  // The "f0" form covers leading zeros, which do not count: for i = 10 the text is "f010" and
  // still means F10.
  for (int i = 1; i <= 25; ++i) {
    keys.push_back("f" + std::to_string(i));
    keys.push_back("F" + std::to_string(i));
    keys.push_back("f0" + std::to_string(i));
  }
  std::vector<std::string> physical;
  for (char c = 'A'; c <= 'Z'; ++c) physical.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) physical.push_back(std::string("Digit") + c);
  for (char c = '0'; c <= '9'; ++c) physical.push_back(std::string("Numpad") + c);
  for (int i = 1; i <= 25; ++i) physical.push_back("F" + std::to_string(i));
  for (std::string_view n :
       {"Backquote", "Minus", "Equal", "BracketLeft", "BracketRight", "Backslash", "Semicolon", "Quote", "Comma",
        "Period", "Slash", "IntlBackslash", "IntlRo", "IntlYen", "ArrowLeft", "ArrowUp", "ArrowRight", "ArrowDown",
        "PageUp", "PageDown", "End", "Home", "Tab", "Enter", "Escape", "Space", "Backspace", "Delete", "Insert",
        "Pause", "CapsLock", "NumpadMultiply", "NumpadAdd", "NumpadComma", "NumpadSubtract", "NumpadDecimal",
        "NumpadDivide", "NumpadEnter", "NumpadEqual"}) {
    physical.emplace_back(n);
  }
  // Guards the lists above against a dropped or added name: 26 letters, 10 digits, 10 numpad
  // digits, 25 function keys and 39 names make 110. A new physical key needs both its name and
  // this count changed.
  ASSERT_EQ(physical.size(), 110u);
  for (const auto& p : physical) {
    keys.push_back("[" + p + "]");
    std::string lower = p, upper = p;
    // std::tolower and std::toupper are defined for values that fit an unsigned char (or EOF), so
    // a plain char, which may be signed, is cast first.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    keys.push_back("[" + lower + "]");
    keys.push_back("[" + upper + "]");
    // The canonical name comes back whatever the spelling.
    EXPECT_EQ(Parse("[" + upper + "]").String(), "[" + p + "]");
  }

  struct Word {
    std::string_view word;
    Mods mod;
  };
  // Several words share one modifier, so a binding does not remember which was typed. The case
  // variants show that the words are read without regard to case.
  const Word words[] = {
      {"shift", S},   {"SHIFT", S},  {"ctrl", C},     {"control", C}, {"Ctrl", C},      {"alt", A},
      {"opt", A},     {"option", A}, {"ALT", A},      {"super", W},   {"cmd", W},       {"command", W},
      {"meta", W},    {"win", W},    {"windows", W},  {"Windows", W}, {"CMD", W},
  };

  // ASSERT_TRUE returns from this lambda, not from the test, so one bad spelling is reported and
  // the loops go on. The early return is also needed because first and second hold no binding to
  // dereference after a failure. The modifiers are checked apart from the round trip: a parser
  // that dropped them would otherwise still agree with itself.
  auto check = [](const std::string& text, Mods want_mods) {
    auto first = ParseKeyBinding(text);
    ASSERT_TRUE(first) << text << ": " << first.error().message();
    EXPECT_EQ(first->Mods, want_mods) << text;
    std::string printed = first->String();
    auto second = ParseKeyBinding(printed);
    ASSERT_TRUE(second) << text << " printed as " << printed << ": " << second.error().message();
    EXPECT_EQ(*second, *first) << text << " printed as " << printed;
    EXPECT_EQ(second->String(), printed) << text;
  };

  for (const auto& k : keys) {
    check(k, N);
    for (const auto& w : words) {
      // With the key "+" these three texts become "shift++", "++shift" and " shift + + ", so the
      // plus key is tried beside separators on both sides and with blanks between.
      check(std::string(w.word) + "+" + k, w.mod);
      check(k + "+" + std::string(w.word), w.mod);
      check(" " + std::string(w.word) + " + " + k + " ", w.mod);
    }
    // Runs through all 16 sets of the four modifiers, where bits 1, 2, 4 and 8 are Shift, Ctrl,
    // Alt and Super; Mods(bits) relies on those values. The words are joined in an order that
    // differs from the printed one. For bits = 11 and the key a, the text is
    // "control+windows+shift+a" and prints as "ctrl+shift+cmd+a".
    for (int bits = 0; bits < 16; ++bits) {
      std::string text;
      if (bits & 2) text += "control+";
      if (bits & 8) text += "windows+";
      if (bits & 1) text += "shift+";
      if (bits & 4) text += "option+";
      check(text + k, Mods(bits));
    }
  }
}

TEST(KeyBindingParse, UnmarshalTextPassesTheErrorOn) {
  KeyBinding b;
  // A base::Error is true when something went wrong, so EXPECT_FALSE here means success. The
  // parser's message has to arrive without a prefix.
  EXPECT_FALSE(b.UnmarshalText("ctrl+q"));
  EXPECT_EQ(b, Char(C, Key::KeyQ, 'q'));
  base::Error err = b.UnmarshalText("ctrl+");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid key binding \"ctrl+\"");
}

TEST(KeyBindingPrint, BindingsNoTextMakes) {
  // Printing must give some text for any field values. A key number outside the table falls back
  // to the unidentified name, and 0xD800, a surrogate that UTF-8 cannot encode, becomes the
  // replacement character U+FFFD. The rune 0xe9 is encoded normally, as the two bytes C3 A9.
  EXPECT_EQ(KeyBinding{}.String(), "unidentified");
  EXPECT_EQ(Named(C, Key::CapsLock).String(), "ctrl+caps_lock");
  EXPECT_EQ(Named(N, Key::NumpadEnter).String(), "numpad_enter");
  EXPECT_EQ(Phys(N, Key::Fn).String(), "[Unidentified]");
  EXPECT_EQ(Phys(N, Key(900)).String(), "[Unidentified]");
  EXPECT_EQ(Char(N, Key::Unidentified, 0xe9).String(), "\xc3\xa9");
  EXPECT_EQ(Char(N, Key::Unidentified, 0xD800).String(), "\xef\xbf\xbd");
  // Only the four binding modifiers are printed.
  EXPECT_EQ(Char(C | Mods::CapsLock, Key::KeyA, 'a').String(), "ctrl+a");
}

TEST(KeySequenceParse, ReadsAndPrints) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> bindings;
  };
  // The character > is both separator and key. In these rows it is the key where a chord still
  // lacks one and the rest of the text is blank or starts with another >. So "a>>>b" gives a, >
  // and b: the first > ends a, the second is followed by > and is the key, the third separates.
  // "ctrl+>>a" works the same way, with ctrl+> as its first chord.
  const Case cases[] = {
      {"ctrl+x>ctrl+s", {"ctrl+x", "ctrl+s"}},
      {"ctrl+x > ctrl+s", {"ctrl+x", "ctrl+s"}},
      {"ctrl+>", {"ctrl+>"}},
      {">", {">"}},
      {"a>>", {"a", ">"}},
      {">>a", {">", "a"}},
      {"a>>>b", {"a", ">", "b"}},
      {"ctrl++>a", {"ctrl++", "a"}},
      {"ctrl+>>a", {"ctrl+>", "a"}},
      {"a > > ", {"a", ">"}},
      {"g>g", {"g", "g"}},
      {"+>+", {"+", "+"}},
      {"ctrl+a", {"ctrl+a"}},
      {"[KeyA]>shift+[Digit1]>esc", {"[KeyA]", "shift+[Digit1]", "esc"}},
  };
  for (const auto& c : cases) {
    auto seq = ParseKeySequence(c.text);
    ASSERT_TRUE(seq) << c.text << ": " << seq.error().message();
    // The sizes must agree before the loop below indexes the sequence, hence ASSERT rather than
    // EXPECT.
    ASSERT_EQ(seq->size(), c.bindings.size()) << c.text << " read as " << seq->String();
    std::string joined;
    for (size_t i = 0; i < c.bindings.size(); ++i) {
      EXPECT_EQ((*seq)[i].String(), c.bindings[i]) << c.text;
      if (i) joined += '>';
      joined += c.bindings[i];
    }
    // Printing drops the blanks around separators: "ctrl+x > ctrl+s" comes back as
    // "ctrl+x>ctrl+s". Parsing that text again must find the same chords, also where a > key
    // stands next to a > separator.
    EXPECT_EQ(seq->String(), joined);
    auto again = ParseKeySequence(seq->String());
    ASSERT_TRUE(again) << seq->String();
    EXPECT_EQ(*again, *seq) << c.text;
  }
}

TEST(KeySequenceParse, Errors) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // In "a>>b" the second > is followed by b, so it separates and leaves an empty key between the
  // two; compare "a>>>b", which is valid. Errors inside a longer sequence name the key, counted
  // from 1.
  const Case cases[] = {
      {"", "key sequence \"\" has an empty key"},
      {"  ", "key sequence \"  \" has an empty key"},
      {"a>", "key sequence \"a>\" has an empty key"},
      {"a>>b", "key sequence \"a>>b\" has an empty key"},
      {"a> >b", "key sequence \"a> >b\" has an empty key"},
      // One key: the binding's own error, unwrapped.
      {"ctrl+", "invalid key binding \"ctrl+\""},
      {"nosuch", "unknown key \"nosuch\""},
      {"ctrl+x>nosuch", "key sequence \"ctrl+x>nosuch\": key 2: unknown key \"nosuch\""},
      {"ctrl>x", "key sequence \"ctrl>x\": key 1: key binding \"ctrl\" is missing a key"},
      {"a+>b", "key sequence \"a+>b\": key 1: invalid key binding \"a+\""},
      {"x>y>a+b", "key sequence \"x>y>a+b\": key 3: key binding \"a+b\" has multiple keys"},
      // The first failure ends the reading.
      {"bad>", "key sequence \"bad>\": key 1: unknown key \"bad\""},
  };
  for (const auto& c : cases) {
    auto seq = ParseKeySequence(c.text);
    ASSERT_FALSE(seq) << c.text << " read as " << seq->String();
    EXPECT_EQ(seq.error().message(), c.message) << c.text;
  }
}

// Every message that quotes the text shows only the start of a long one,
// cut at a character boundary and marked.
TEST(KeyBindingParse, LongTextsAreShownByTheirStart) {
  // About a million bytes, so a message that copied its input would be plainly visible.
  const size_t n = 1 << 20;
  // Whole pieces are appended until the length reaches n, so the result can run past it: "+ctrl"
  // has 5 bytes and ends at 1048580 rather than 1048576. The expected messages depend on the start
  // alone, so the excess does not matter.
  auto repeat = [&](std::string_view piece) {
    std::string s;
    while (s.size() < n) s += piece;
    return s;
  };
  const std::string q(n, 'q'), mods = repeat("+ctrl");
  // An excerpt holds at most 60 bytes of the text, counting its first characters: "[" plus 59 q,
  // or "ctrl" plus 56 bytes of modifiers. In the accented row the a and 29 two-byte characters
  // make 59 bytes; one more would end at 61, so the cut falls before it. The dots stand outside
  // the closing quote, which tells a cut text from one that really ends in dots.
  struct Case {
    std::string what, text, message;
    // Rows that leave this out go to the chord parser through ErrorOf; the rows with true go to
    // the sequence parser.
    bool sequence = false;
  } cases[] = {
      {"unknown key", q, R"(unknown key ")" + q.substr(0, 60) + R"("...)"},
      {"unknown key, cut before a character", "a" + repeat("\u00e9"),
       R"(unknown key "a)" + repeat("\u00e9").substr(0, 58) + R"("...)"},
      {"unknown physical key", "[" + q + "]", R"(unknown physical key "[)" + q.substr(0, 59) + R"("...)"},
      {"invalid physical key", "[" + q, R"(invalid physical key "[)" + q.substr(0, 59) + R"("...)"},
      {"invalid key binding", "ctrl" + mods + "+", R"(invalid key binding "ctrl)" + mods.substr(0, 56) + R"("...)"},
      {"multiple keys", "a+b" + mods, R"(key binding "a+b)" + mods.substr(0, 57) + R"("... has multiple keys)"},
      {"missing a key", "ctrl" + mods, R"(key binding "ctrl)" + mods.substr(0, 56) + R"("... is missing a key)"},
      {"sequence, empty key", ">" + q, R"(key sequence ">)" + q.substr(0, 59) + R"("... has an empty key)", true},
      {"sequence, blank", std::string(n, ' '), R"(key sequence ")" + std::string(60, ' ') + R"("... has an empty key)",
       true},
      {"sequence, second key", "a>" + q,
       R"(key sequence "a>)" + q.substr(0, 58) + R"("...: key 2: unknown key ")" + q.substr(0, 60) + R"("...)", true},
      {"sequence, one key", q, R"(unknown key ")" + q.substr(0, 60) + R"("...)", true},
  };
  for (const auto& c : cases) {
    std::string message;
    if (c.sequence) {
      auto seq = ParseKeySequence(c.text);
      ASSERT_FALSE(seq) << c.what;
      message = seq.error().message();
    } else {
      message = ErrorOf(c.text);
    }
    EXPECT_EQ(message, c.message) << c.what;
    // The limit does not depend on n. It leaves room for two excerpts, which the second-key row
    // needs: one of the sequence and one of the key inside it.
    EXPECT_LE(message.size(), 2 * 4 * base::kExcerptBytes + 64) << c.what;
  }
}

// A cp of 0 stands for an event that brings no code point, which makes matching fall back on the
// key.
KeyEvent Ev(Mods m, Key k, int32_t cp, KeyAction a = KeyAction::Press) {
  KeyEvent ev;
  ev.Mods = m;
  ev.Key = k;
  ev.UnshiftedCodepoint = cp;
  ev.Action = a;
  return ev;
}

TEST(KeyBindingMatch, FollowsTheLayoutForCharacters) {
  // The binding holds both KeyN and the rune n. If the event has a code point, that decides and
  // the key is ignored; otherwise the key decides.
  KeyBinding n = Parse("n");
  EXPECT_TRUE(n.Match(Ev(N, Key::KeyJ, 'n')));     // another layout puts n elsewhere
  EXPECT_TRUE(n.Match(Ev(N, Key::KeyN, 0)));       // no code point: by key
  EXPECT_FALSE(n.Match(Ev(N, Key::KeyN, 0x0442)));  // the key types another letter
  EXPECT_FALSE(n.Match(Ev(N, Key::KeyN, 'N')));    // no case folding
  // Building a binding from the event does fold N to n, unlike Match above. The result equals n
  // although n does not match this very event.
  EXPECT_EQ(Ev(N, Key::KeyN, 'N').LogicalKeyBinding(), n);

  KeyBinding plus = Parse("ctrl++");
  // On this event the key is Equal while the binding has Key::Unidentified; the code point + alone
  // makes the match.
  EXPECT_TRUE(plus.Match(Ev(C, Key::Equal, '+')));
  EXPECT_FALSE(plus.Match(Ev(C, Key::Unidentified, 0)));  // no key to fall back on
}

TEST(KeyBindingMatch, PhysicalAndNamed) {
  // A physical binding looks at the key and ignores the code point, so it stays in place when the
  // layout changes: J typing n is refused, N typing a Cyrillic letter is accepted.
  KeyBinding kn = Parse("[KeyN]");
  EXPECT_TRUE(kn.Match(Ev(N, Key::KeyN, 0x0442)));
  EXPECT_TRUE(kn.Match(Ev(N, Key::KeyN, 0)));
  EXPECT_FALSE(kn.Match(Ev(N, Key::KeyJ, 'n')));
  KeyBinding enter = Parse("shift+enter");
  // Enter has no rune in the binding, so the event's code point 13 plays no part and the key is
  // compared.
  EXPECT_TRUE(enter.Match(Ev(S, Key::Enter, 13)));
  EXPECT_FALSE(enter.Match(Ev(N, Key::Enter, 0)));
  // Two unidentified keys are not the same key. Without this rule an empty binding would fire on
  // unrecognised keys.
  EXPECT_FALSE(KeyBinding{}.Match(Ev(N, Key::Unidentified, 0)));
  EXPECT_FALSE(Phys(N, Key::Unidentified).Match(Ev(N, Key::Unidentified, 0)));
}

TEST(KeyBindingMatch, OnlyTheFourBindingModifiersCount) {
  KeyBinding kn = Parse("ctrl+[KeyN]");
  // Lock states and the side bits must not stop a shortcut, so they are masked out before
  // comparing. Among the four that count, the sets must be equal: with ctrl+[KeyN] an additional
  // Shift is refused just as a missing Ctrl is.
  for (Mods extra : {Mods::CapsLock, Mods::NumLock, Mods::ShiftSide, Mods::CtrlSide, Mods::AltSide,
                     Mods::SuperSide, Mods(0x8000)}) {
    EXPECT_TRUE(kn.Match(Ev(C | extra, Key::KeyN, 'n'))) << uint16_t(extra);
  }
  EXPECT_FALSE(kn.Match(Ev(C | S, Key::KeyN, 'n')));
  EXPECT_FALSE(kn.Match(Ev(N, Key::KeyN, 'n')));
  // A binding built by hand with extra bits matches as if it had none.
  EXPECT_TRUE(Phys(C | Mods::NumLock, Key::KeyN).Match(Ev(C, Key::KeyN, 0)));
}

TEST(KeyBindingMatch, MatchPressRefusesReleases) {
  KeyBinding cc = Parse("ctrl+c");
  // A held key's repeats count as presses. Match itself does not look at the action, so a caller
  // that uses it for a command would also react to the release.
  EXPECT_TRUE(cc.MatchPress(Ev(C, Key::KeyC, 'c', KeyAction::Press)));
  EXPECT_TRUE(cc.MatchPress(Ev(C, Key::KeyC, 'c', KeyAction::Repeat)));
  EXPECT_FALSE(cc.MatchPress(Ev(C, Key::KeyC, 'c', KeyAction::Release)));
  EXPECT_TRUE(cc.Match(Ev(C, Key::KeyC, 'c', KeyAction::Release)));
}

TEST(KeyBindingEvent, TypesWhatAUsKeyboardWould) {
  struct Case {
    std::string_view binding;
    KeyAction action;
    std::string_view text;
    Mods consumed;
    int32_t codepoint;
  };
  // Text appears for a press or repeat with no modifier besides Shift, and Shift is listed as
  // consumed when such text is produced, even for shift+space, where the text stays a blank. The
  // code point is the one without Shift: shift+2 gives "@" with '2'. Enter and F5 type nothing, so
  // their text is empty, their code point 0, and Shift stays unconsumed.
  const Case cases[] = {
      {"shift+a", KeyAction::Press, "A", S, 'a'},
      {"shift+a", KeyAction::Release, "", N, 'a'},
      {"shift+a", KeyAction::Repeat, "A", S, 'a'},
      {"a", KeyAction::Press, "a", N, 'a'},
      {"ctrl+a", KeyAction::Press, "", N, 'a'},
      {"alt+a", KeyAction::Press, "", N, 'a'},
      {"cmd+a", KeyAction::Press, "", N, 'a'},
      {"shift+2", KeyAction::Press, "@", S, '2'},
      {"shift+'", KeyAction::Press, "\"", S, '\''},
      {"shift+enter", KeyAction::Press, "", N, 0},
      {"space", KeyAction::Press, " ", N, ' '},
      {"shift+space", KeyAction::Press, " ", S, ' '},
      {"[KeyQ]", KeyAction::Press, "q", N, 'q'},
      {"[Digit9]", KeyAction::Press, "9", N, '9'},
      {"shift+[Backquote]", KeyAction::Press, "~", S, '`'},
      {"+", KeyAction::Press, "+", N, '+'},
      {"[F5]", KeyAction::Press, "", N, 0},
  };
  for (const auto& c : cases) {
    KeyBinding b = Parse(c.binding);
    KeyEvent ev = b.Event(c.action);
    // The event keeps the binding's key even where that is Key::Unidentified, as for "+". Such a
    // chord can match its own event because the code point is filled in from the rune.
    EXPECT_EQ(ev.Key, b.Key) << c.binding;
    EXPECT_EQ(ev.Mods, b.Mods) << c.binding;
    EXPECT_EQ(ev.Action, c.action) << c.binding;
    EXPECT_EQ(ev.Text, c.text) << c.binding;
    EXPECT_EQ(ev.ConsumedMods, c.consumed) << c.binding;
    EXPECT_EQ(ev.UnshiftedCodepoint, c.codepoint) << c.binding;
    EXPECT_FALSE(ev.Composing);
    // A chord's own event is matched by the chord.
    EXPECT_TRUE(b.Match(ev)) << c.binding;
  }
}

TEST(KeyEventBinding, LogicalAndPhysical) {
  KeyEvent caps = Ev(N, Key::CapsLock, 0);
  EXPECT_EQ(caps.LogicalKeyBinding().String(), "caps_lock");

  // The numpad key has no printable rune in the table tested below, so the 1 comes from the
  // event's code point. That is why the plain binding "1" also fires on the numpad.
  KeyEvent one = Ev(N, Key::Numpad1, '1');
  EXPECT_EQ(one.LogicalKeyBinding().String(), "1");
  EXPECT_TRUE(Parse("1").Match(one));

  // Caps Lock is dropped from both bindings and N is folded to n, so the same chord is recorded
  // whether or not the lock is on.
  KeyEvent cap = Ev(S | Mods::CapsLock, Key::KeyN, 'N');
  EXPECT_EQ(cap.LogicalKeyBinding(), Char(S, Key::KeyN, 'n'));
  EXPECT_EQ(cap.PhysicalKeyBinding(), Phys(S, Key::KeyN));
  EXPECT_EQ(cap.PhysicalKeyBinding().String(), "shift+[KeyN]");

  // Without a code point the rune is taken from the key's table entry, giving '/' for Slash.
  KeyEvent nocp = Ev(C, Key::Slash, 0);
  EXPECT_EQ(nocp.LogicalKeyBinding(), Char(C, Key::Slash, '/'));
}

TEST(KeyBindingTables, PrintableAndShiftedRunes) {
  EXPECT_EQ(detail::keyPrintableRune(Key::KeyA), 'a');
  EXPECT_EQ(detail::keyPrintableRune(Key::Space), ' ');
  EXPECT_EQ(detail::keyPrintableRune(Key::Quote), '\'');
  // Zero means that no rune is known. Key(-3) checks that a value below the table is caught before
  // it is used to look anything up.
  EXPECT_EQ(detail::keyPrintableRune(Key::Unidentified), 0);
  EXPECT_EQ(detail::keyPrintableRune(Key::Numpad1), 0);
  EXPECT_EQ(detail::keyPrintableRune(Key(-3)), 0);
  EXPECT_EQ(detail::usShiftedRune('z'), 'Z');
  EXPECT_EQ(detail::usShiftedRune('/'), '?');
  // Runes without a shifted partner are returned unchanged, so a caller need not test for a
  // missing entry.
  EXPECT_EQ(detail::usShiftedRune('A'), 'A');
  EXPECT_EQ(detail::usShiftedRune(0xe9), 0xe9);
}

}  // namespace
}  // namespace sdk::block::input
