/*
 * Checks the two stages apart and together: ParseQuery by the fields it fills, Match by the index
 * or the error it returns. The Match tests parse their text with ParseQuery first, so they also
 * depend on its classification. Errors are taken apart with base::As to reach the reason or the
 * tied indices, and a few full messages are compared word for word.
 */
#include "internal/target/target.h"

#include <gtest/gtest.h>

#include "base/text/format.h"

namespace internal::target {
namespace {

namespace apitypes = ::sdk::apitypes;

// The default argument is evaluated at each call, so windows built without an ID do not share one
// made earlier.
Candidate window(int64_t ordinal, std::string label, apitypes::WindowID id = apitypes::NewWindowID()) {
  return Candidate{"window", IDOf(id), apitypes::Label(std::move(label)), ordinal};
}

TEST(ParseQuery, Forms) {
  struct Row {
    std::string raw;
    std::string text, idKind, tail;
    int64_t ordinal;
  };
  // Twenty digits are more than an int64_t can hold (its maximum has 19), so this row has no
  // ordinal, yet the same text is still a valid tail.
  std::string nines(20, '9');
  const Row rows[] = {
      {"  work ", "work", "", "", 0},
      {"session:quiet-meadow", "session:quiet-meadow", "session", "", 0},
      {"Block:abc", "Block:abc", "", "", 0},
      {"007", "007", "", "", 7},
      {"0", "0", "", "", 0},
      {nines, nines, "", nines, 0},
      {"1234", "1234", "", "1234", 1234},
      {"abc", "abc", "", "", 0},
      {"ab-cd", "ab-cd", "", "abcd", 0},
      {"AB-cd", "AB-cd", "", "ABcd", 0},
      {"", "", "", "", 0},
      {"layer:x", "layer:x", "layer", "", 0},
  };
  for (const Row& r : rows) {
    auto q = ParseQuery(r.raw);
    ASSERT_TRUE(q) << r.raw;
    EXPECT_EQ(q->Raw, r.raw);
    EXPECT_EQ(q->text, r.text) << r.raw;
    EXPECT_EQ(q->idKind, r.idKind) << r.raw;
    EXPECT_EQ(q->tail, r.tail) << r.raw;
    EXPECT_EQ(q->ordinal, r.ordinal) << r.raw;
  }
}

TEST(ParseQuery, ControlCharactersAnywhereAreRefused) {
  // The bytes c2 85 are U+0085 in UTF-8, which shows that the check works on decoded characters.
  // The last string needs its explicit length, or it would end at the NUL.
  for (std::string raw : {std::string("work\t"), std::string("\nwork"), std::string("a\x7f"), std::string("a\xc2\x85"),
                          std::string("a\0b", 3)}) {
    auto q = ParseQuery(raw);
    ASSERT_FALSE(q) << raw;
    EXPECT_EQ(q.error().message(), "target " + base::Quote(raw) + " contains a control character");
  }
  EXPECT_TRUE(ParseQuery("caf\xc3\xa9"));  // U+00E9 is no control character
}

TEST(Match, Table) {
  apitypes::WindowID w1 = apitypes::NewWindowID(), w2 = apitypes::NewWindowID();
  // The first window is labelled "2" and the second stands at position 2, so the text "2" could
  // mean either one.
  std::vector<Candidate> wins = {window(1, "2", w1), window(2, "build", w2)};
  const Kind kw[] = {KindWindow};
  const Kind kb[] = {KindBlock};
  const Kind ksw[] = {KindSession, KindWindow};
  const Kind kswb[] = {KindSession, KindWindow, KindBlock};
  auto match = [&](std::span<const Kind> kinds, const std::vector<Candidate>& c, std::string raw) {
    auto q = ParseQuery(raw);
    EXPECT_TRUE(q);
    return Match(kinds, c, *q);
  };
  // The label wins over the ordinal.
  EXPECT_EQ(*match(kw, wins, "2"), 0u);
  EXPECT_EQ(*match(kw, wins, " BUILD "), 1u);
  EXPECT_EQ(*match(kw, wins, w2.String()), 1u);
  // A 36-character UUID without its prefix is a 32-digit tail.
  EXPECT_EQ(*match(kw, wins, w2.String().substr(7)), 1u);
  // No label reads "1" and one digit is too short for a tail, so only the ordinal can give this
  // match.
  EXPECT_EQ(*match(kw, wins, "1"), 0u);

  // Returns the reason of the expected NotFound. "matched" stands for an unwanted success, so that
  // it cannot pass for an empty reason.
  auto nf = [&](std::span<const Kind> kinds, const std::vector<Candidate>& c, std::string raw) {
    auto r = match(kinds, c, raw);
    EXPECT_FALSE(r) << raw;
    if (r) return std::string("matched");
    const auto* e = base::As<NotFound>(r.error());
    EXPECT_NE(e, nullptr) << raw;
    return e ? e->Reason : std::string();
  };
  EXPECT_EQ(nf(kb, wins, w1.String()),
            base::Quote(w1.String()) + " is a window ID, not a block");
  std::string layer = "layer:0190a0a0-0000-7000-8000-000000000001";
  EXPECT_EQ(nf(kswb, wins, layer), base::Quote(layer) + " is a layer ID; expected session, window, or block");
  EXPECT_EQ(nf(kw, wins, "window:quiet"), base::Quote("window:quiet") + " is not a valid window ID");
  EXPECT_EQ(nf(ksw, wins, "nothing"), "no session or window matched");
  EXPECT_EQ(nf(kw, wins, "nothing"), "");
  EXPECT_EQ(nf(kw, wins, "   "), "");
  // A well-formed window ID that is not in the list gets no reason, unlike the malformed one
  // above.
  EXPECT_EQ(nf(kw, wins, apitypes::NewWindowID().String()), "");
  auto r = match(ksw, wins, "nothing");
  EXPECT_EQ(r.error().message(), "session or window \"nothing\" not found: no session or window matched");
}

TEST(Match, TiesAreAmbiguousInCandidateOrder) {
  // The two IDs share their last six digits, 1234ab, and differ in the seventh from the end (0
  // against 1), so that tail hits both.
  auto a = apitypes::ParseWindowID("window:0190a0a0-0000-7000-8000-0000001234ab");
  auto b = apitypes::ParseWindowID("window:0190a0a0-0000-7000-8000-0000011234ab");
  ASSERT_TRUE(a && b);
  std::vector<Candidate> c = {window(1, "logs"), window(2, "x", *a), window(3, "logs"), window(4, "y", *b)};
  const Kind kw[] = {KindWindow};
  auto q = ParseQuery("1234ab");
  auto r = Match(kw, c, *q);
  ASSERT_FALSE(r);
  const auto* amb = base::As<Ambiguous>(r.error());
  ASSERT_NE(amb, nullptr);
  // Positions in the list counted from 0, not the windows' ordinals, which are 2 and 4.
  EXPECT_EQ(amb->Indices, (std::vector<size_t>{1, 3}));
  EXPECT_EQ(r.error().message(), "window \"1234ab\" is ambiguous");
  // The label step ignores case, so this ties the two "logs" windows before any other reading is
  // tried.
  q = ParseQuery("LOGS");
  r = Match(kw, c, *q);
  ASSERT_FALSE(r);
  EXPECT_EQ(base::As<Ambiguous>(r.error())->Indices, (std::vector<size_t>{0, 2}));
}

TEST(Match, KindWording) {
  EXPECT_EQ(kindWording({}), "target");
  const Kind two[] = {KindSession, KindBlock};
  EXPECT_EQ(kindWording(two), "session or block");
}

}  // namespace
}  // namespace internal::target
