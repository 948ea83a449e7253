/*
 * Checks that sets and maps answer alike whether they scan or use the index. A seeded generator
 * makes colliding bindings and events, and a plain loop over KeyBinding::Match supplies the
 * expected answers, so the property test compares ways of searching and takes Match itself as
 * given. The parameterised map cases spell out their expected results and run at sizes on both
 * sides of the scan limit. The remaining tests cover wide keys, empty groups and bindings that
 * never match.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "sdk/block/input/binding.h"
#include "sdk/block/input/binding_map.h"
#include "sdk/block/input/binding_set.h"

namespace sdk::block::input {
namespace {

// A text that does not parse records a failure and yields the zero binding, so the test carries on
// with a binding that matches nothing.
KeyBinding Parse(std::string_view text) {
  auto b = ParseKeyBinding(text);
  EXPECT_TRUE(b) << text;
  return b.value_or(KeyBinding{});
}

KeyEvent Ev(Mods m, Key k, int32_t cp, KeyAction a = KeyAction::Press) {
  KeyEvent ev;
  ev.Mods = m;
  ev.Key = k;
  ev.UnshiftedCodepoint = cp;
  ev.Action = a;
  return ev;
}

// A generator whose bindings and events collide often: few keys, few
// characters, every kind of binding, and the odd values a hand-made binding
// or event can carry.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  KeyBinding Binding() {
    // 0 to 15 covers each combination of the four modifier bits that matching compares.
    Mods m = Mods(Pick(16));
    if (Pick(8) == 0) m |= Mods::CapsLock;  // travels along, never counts
    switch (Pick(12)) {
      case 0: case 1: case 2:
        return KeyBinding{.Mods = m, .Key = SmallKey(), .Physical = true};
      case 3: case 4: case 5: {
        int32_t r = Rune();
        // Key and rune are drawn independently, so they may disagree: rune 'a' with KeyB matches
        // code point 'a', but KeyB when the event has no code point. One in four has no fallback
        // key at all.
        return KeyBinding{.Mods = m, .Key = Pick(4) == 0 ? Key::Unidentified : SmallKey(), .Rune = r};
      }
      case 6: case 7: case 8:
        return KeyBinding{.Mods = m, .Key = SmallKey()};
      case 9:
        return KeyBinding{.Mods = m};  // matches nothing
      case 10:
        return KeyBinding{.Mods = m, .Key = Key::Unidentified, .Physical = true};  // matches nothing
      default: {
        // A parsed binding of the common texts.
        static const char* texts[] = {"ctrl+a", "a", "shift+a", "[KeyA]", "ctrl+[KeyB]", "b", "enter",
                                      "shift+enter", "ctrl++", "+", "up", "ctrl+space", "1", "f5"};
        return Parse(texts[Pick(std::size(texts))]);
      }
    }
  }

  KeyEvent Event() {
    Mods m = Mods(Pick(16));
    // These bits lie outside the four compared ones. IndexKey has to mask them, or the index would
    // miss events that the scan matches.
    if (Pick(4) == 0) m |= Mods::NumLock | Mods::ShiftSide;
    Key k = SmallKey();
    if (Pick(20) == 0) k = Key::Unidentified;
    // Zero sends the event to the fallback keys. The override below lowers the share of such
    // events from a third to three in ten.
    int32_t cp = Pick(3) == 0 ? 0 : Rune();
    if (Pick(10) == 0) cp = 'A' + int32_t(Pick(3));  // capitals match no lower-case binding
    return Ev(m, k, cp, KeyAction(Pick(3)));
  }

  // Uniform over 0 to n - 1. n must be at least 1, since n - 1 wraps around for zero.
  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

 private:
  Key SmallKey() {
    static const Key keys[] = {Key::KeyA, Key::KeyB, Key::Digit1, Key::Enter, Key::Space, Key::F5, Key::Equal};
    return keys[Pick(std::size(keys))];
  }
  int32_t Rune() {
    static const int32_t runes[] = {'a', 'b', '1', ' ', '+', '=', 0x0444};
    return runes[Pick(std::size(runes))];
  }
  std::mt19937 rng_;
};

// The answers a plain scan in list order gives.
struct Scan {
  // Held by reference, so the list must outlive the Scan.
  const std::vector<KeyBinding>& bs;
  int First(const KeyEvent& ev) const {
    for (size_t i = 0; i < bs.size(); ++i) {
      if (bs[i].Match(ev)) return int(i);
    }
    return -1;
  }
  std::vector<int> All(const KeyEvent& ev) const {
    std::vector<int> out;
    for (size_t i = 0; i < bs.size(); ++i) {
      if (bs[i].Match(ev)) out.push_back(int(i));
    }
    return out;
  }
};

TEST(KeyBindingSetProperty, AnswersAsAScanDoes) {
  // The fixed seed makes a failure repeatable with the same standard library. Adding or moving a
  // Pick call changes everything drawn after it.
  Gen g(20240611);
  // Sizes 1 to 8 are scanned and 9 to 48 indexed, because the generator makes no key wider than 32
  // bits.
  for (size_t n = 1; n <= 48; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<KeyBinding> bs;
      for (size_t i = 0; i < n; ++i) bs.push_back(g.Binding());
      std::vector<KeyBindingEntry<int>> entries;
      // The value is the entry's position, so a result shows which entry won and compares directly
      // with the scan's numbers.
      for (size_t i = 0; i < n; ++i) entries.push_back({bs[i], int(i)});
      KeyBindingSet set = NewKeyBindingSet(bs);
      KeyBindingMap<int> map = NewKeyBindingMap(entries);
      ASSERT_EQ(set.Len(), int64_t(n));
      ASSERT_EQ(map.Len(), int64_t(n));
      Scan scan{bs};
      for (int e = 0; e < 60; ++e) {
        KeyEvent ev = g.Event();
        int first = scan.First(ev);
        std::vector<int> all = scan.All(ev);
        // The set's MatchPress refuses only releases, while the map's accepts only presses and
        // repeats. One flag serves both as long as the generator draws no other action.
        bool press = ev.Action != KeyAction::Release;

        ASSERT_EQ(set.Match(ev), first >= 0) << "n=" << n;
        ASSERT_EQ(set.MatchPress(ev), press && first >= 0) << "n=" << n;

        const int* got = map.Match(ev);
        ASSERT_EQ(got ? *got : -1, first) << "n=" << n;
        const int* got_press = map.MatchPress(ev);
        ASSERT_EQ(got_press ? *got_press : -1, press ? first : -1) << "n=" << n;
        ASSERT_EQ(map.AppendMatches({}, ev), all) << "n=" << n;
      }
    }
  }
}

// Values the scan alone can answer exactly: keys beyond 32 bits must not be
// confused with the keys whose low bits they share.
TEST(KeyBindingSetProperty, KeysBeyondThirtyTwoBits) {
  // Adding 2^32 leaves the low 32 bits alone, so a bare cast to uint32_t would turn the wide key
  // back into k.
  auto wide = [](Key k) { return Key((int64_t(1) << 32) + int64_t(k)); };
  std::vector<KeyBinding> bs;
  // Twelve fillers push the list past the scan limit and put the three probed bindings at
  // positions 12, 13 and 14.
  for (int i = 0; i < 12; ++i) bs.push_back(Parse("ctrl+f1"));
  bs.push_back(Parse("[KeyA]"));
  bs.push_back(Parse("enter"));
  bs.push_back(Parse("b"));
  KeyBindingSet set = NewKeyBindingSet(bs);
  // Without a code point, these keys are answered by the physical, named and fallback tables in
  // turn.
  for (Key k : {Key::KeyA, Key::Enter, Key::KeyB}) {
    EXPECT_TRUE(set.Match(Ev(Mods::None, k, 0))) << String(k);
    EXPECT_FALSE(set.Match(Ev(Mods::None, wide(k), 0))) << String(k);
  }
  EXPECT_FALSE(set.Match(Ev(Mods::None, Key(-1), 0)));

  // A binding of such a key, made by hand, matches its own key only.
  bs.push_back(KeyBinding{.Key = wide(Key::KeyA), .Physical = true});
  // The sixteenth binding is not indexable, so the set now scans, as does the map built from the
  // same list below.
  set = NewKeyBindingSet(bs);
  EXPECT_TRUE(set.Match(Ev(Mods::None, wide(Key::KeyA), 0)));
  std::vector<KeyBindingEntry<int>> entries;
  for (size_t i = 0; i < bs.size(); ++i) entries.push_back({bs[i], int(i)});
  auto map = NewKeyBindingMap(entries);
  ASSERT_NE(map.Match(Ev(Mods::None, wide(Key::KeyA), 0)), nullptr);
  EXPECT_EQ(*map.Match(Ev(Mods::None, wide(Key::KeyA), 0)), 15);
  EXPECT_EQ(*map.Match(Ev(Mods::None, Key::KeyA, 0)), 12);
}

TEST(KeyBindingSet, EmptyMatchesNothing) {
  KeyBindingSet zero;
  EXPECT_EQ(zero.Len(), 0);
  EXPECT_FALSE(zero.Match(Ev(Mods::None, Key::KeyA, 'a')));
  KeyBindingSet empty = NewKeyBindingSet({});
  EXPECT_EQ(empty.Len(), 0);
  EXPECT_FALSE(empty.MatchPress(Ev(Mods::None, Key::Unidentified, 0)));
}

// Labels each value with its text and position, so that equal bindings stay distinguishable, as in
// "ctrl+a#0" and "ctrl+a#2".
std::vector<KeyBindingEntry<std::string>> Entries(std::vector<std::string_view> texts) {
  std::vector<KeyBindingEntry<std::string>> out;
  for (auto t : texts) out.push_back({Parse(t), std::string(t) + "#" + std::to_string(out.size())});
  return out;
}

// The cases below run once against a scanned map (8 entries) and once against
// an indexed one (the same entries padded to 9 and more with bindings that
// match none of the events).
class KeyBindingMapTest : public ::testing::TestWithParam<size_t> {
 protected:
  // Padding goes behind the listed entries, so their positions and labels are the same at each
  // size.
  KeyBindingMap<std::string> Build(std::vector<std::string_view> texts) {
    auto entries = Entries(texts);
    while (entries.size() < GetParam()) entries.push_back({Parse("ctrl+alt+shift+cmd+f25"), "pad"});
    return NewKeyBindingMap(entries);
  }
};

TEST_P(KeyBindingMapTest, DuplicateBindings) {
  auto m = Build({"ctrl+a", "ctrl+b", "ctrl+a"});
  KeyEvent ev = Ev(Mods::Ctrl, Key::KeyA, 'a');
  ASSERT_NE(m.Match(ev), nullptr);
  EXPECT_EQ(*m.Match(ev), "ctrl+a#0");
  EXPECT_EQ(m.AppendMatches({"x"}, ev), (std::vector<std::string>{"x", "ctrl+a#0", "ctrl+a#2"}));
}

TEST_P(KeyBindingMapTest, CharacterBindingFollowsTheLayout) {
  auto m = Build({"ctrl+n"});
  auto match = [&](KeyEvent ev) { return m.Match(ev) != nullptr; };
  EXPECT_TRUE(match(Ev(Mods::Ctrl, Key::KeyN, 'n')));
  EXPECT_TRUE(match(Ev(Mods::Ctrl, Key::KeyN, 0)));
  // A non-zero code point rules out the fallback, even though the key is still KeyN.
  EXPECT_FALSE(match(Ev(Mods::Ctrl, Key::KeyN, 0x0442)));
  EXPECT_FALSE(match(Ev(Mods::Ctrl, Key::KeyN, 'N')));
  EXPECT_TRUE(match(Ev(Mods::Ctrl | Mods::CapsLock | Mods::NumLock, Key::KeyN, 'n')));
  EXPECT_FALSE(match(Ev(Mods::Ctrl | Mods::Shift, Key::KeyN, 'n')));
}

TEST_P(KeyBindingMapTest, PlusNeedsACodePoint) {
  auto m = Build({"+"});
  // "+" has no fallback key, so an unidentified key must not count as equal to it.
  EXPECT_EQ(m.Match(Ev(Mods::None, Key::Unidentified, 0)), nullptr);
  EXPECT_EQ(m.Match(Ev(Mods::None, Key::Equal, 0)), nullptr);
  EXPECT_NE(m.Match(Ev(Mods::None, Key::Equal, '+')), nullptr);
}

TEST_P(KeyBindingMapTest, PressesAndReleases) {
  auto m = Build({"ctrl+c", "[KeyC]"});
  KeyEvent rel = Ev(Mods::Ctrl, Key::KeyC, 'c', KeyAction::Release);
  EXPECT_NE(m.Match(rel), nullptr);
  EXPECT_EQ(m.MatchPress(rel), nullptr);
  KeyEvent rep = Ev(Mods::Ctrl, Key::KeyC, 'c', KeyAction::Repeat);
  ASSERT_NE(m.MatchPress(rep), nullptr);
  EXPECT_EQ(*m.MatchPress(rep), "ctrl+c#0");
  // An action that is neither press nor repeat is refused, even if it is not a release.
  EXPECT_EQ(m.MatchPress(Ev(Mods::Ctrl, Key::KeyC, 'c', KeyAction(7))), nullptr);
  // "[KeyC]" is absent because it asks for no modifiers and the event carries ctrl.
  EXPECT_EQ(m.AppendMatches({}, rel), (std::vector<std::string>{"ctrl+c#0"}));
}

TEST_P(KeyBindingMapTest, MergesKindsInOrder) {
  // One event matched by a named, a physical and a character binding, filed
  // in three different lists of the index.
  auto m = Build({"shift+enter", "shift+[Enter]", "b", "shift+[KeyB]", "shift+b", "shift+enter"});
  // No character binding has code point 13, so the merge takes 0 and 5 from the named list and 1
  // from the physical one.
  EXPECT_EQ(m.AppendMatches({}, Ev(Mods::Shift, Key::Enter, 13)),
            (std::vector<std::string>{"shift+enter#0", "shift+[Enter]#1", "shift+enter#5"}));
  EXPECT_EQ(m.AppendMatches({}, Ev(Mods::Shift, Key::KeyB, 'b')),
            (std::vector<std::string>{"shift+[KeyB]#3", "shift+b#4"}));
  ASSERT_NE(m.Match(Ev(Mods::Shift, Key::KeyB, 0)), nullptr);
  // With no code point, "shift+b" matches too, through its fallback key, but position 3 beats 4.
  EXPECT_EQ(*m.Match(Ev(Mods::Shift, Key::KeyB, 0)), "shift+[KeyB]#3");
}

// 8 is the largest scanned size and 9 the smallest indexed one.
INSTANTIATE_TEST_SUITE_P(ScannedAndIndexed, KeyBindingMapTest, ::testing::Values(8, 9, 40),
                         [](const auto& info) { return "Len" + std::to_string(info.param); });

TEST(KeyBindingMap, ZeroAndEmpty) {
  KeyBindingMap<int> zero;
  auto empty = NewKeyBindingMap(std::vector<KeyBindingEntry<int>>{});
  for (const auto* m : {&zero, &empty}) {
    EXPECT_EQ(m->Len(), 0);
    KeyEvent ev = Ev(Mods::None, Key::KeyA, 'a');
    EXPECT_EQ(m->Match(ev), nullptr);
    EXPECT_EQ(m->MatchPress(ev), nullptr);
    // Values already in the list are kept when nothing matches.
    EXPECT_EQ(m->AppendMatches({1, 2}, ev), (std::vector<int>{1, 2}));
  }
}

TEST(KeyBindingMap, LenCountsBindingsThatNeverMatch) {
  // The index files none of these, so Len has to come from the input's size.
  std::vector<KeyBindingEntry<int>> entries(12);  // zero bindings
  auto m = NewKeyBindingMap(entries);
  EXPECT_EQ(m.Len(), 12);
  // The event's key equals the bindings' unidentified key, yet that must not count as a match.
  EXPECT_EQ(m.Match(Ev(Mods::None, Key::Unidentified, 0)), nullptr);
}

}  // namespace
}  // namespace sdk::block::input
