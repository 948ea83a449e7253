/*
 * Checks how IDs built from a kind prefix and a UUID, and anchors that hold a block or a split ID,
 * are parsed, printed, ordered, generated and carried in JSON. Many cases lean on one sample, so
 * kText, Sample() and the literals spelling the same UUID have to change together. Parse functions
 * return a result that is true on success, while UnmarshalJSON returns an error that is true on
 * failure, so ASSERT_FALSE on a read means it worked. Where an error text is given it is matched
 * in full, so rewording a message breaks these tests.
 */
#include "sdk/apitypes/ids.h"

#include <gtest/gtest.h>

#include "base/json/json.h"

#include <algorithm>
#include <set>
#include <thread>
#include <vector>

namespace sdk::apitypes {
namespace {

// Has to stay in the form String() writes, lowercase with hyphens, because output is compared with
// it. Its 42 characters are the 6 of "block:" and the 36 of the UUID, which is why
// EncodeUUIDString cuts it at 6.
constexpr std::string_view kText = "block:01a10d99-0c06-7795-bf67-798ce4c36a33";

// Dereferences the result unchecked, so kText must parse.
BlockID Sample() { return *ParseBlockID(kText); }

TEST(TypedID, AcceptedFormsParseToCanonicalText) {
  // After the prefix these are 36, 36, 32, 38, 38, 45 and 45 characters long: 32 is bare digits,
  // 38 has one extra character at each end, and 45 has the nine of "urn:uuid:" in front.
  const char* inputs[] = {
      "block:01a10d99-0c06-7795-bf67-798ce4c36a33",
      "block:01A10D99-0C06-7795-BF67-798CE4C36A33",
      "block:01a10d990c067795bf67798ce4c36a33",
      "block:{01a10d99-0c06-7795-bf67-798ce4c36a33}",
      "block:(01a10d99-0c06-7795-bf67-798ce4c36a33)",  // the outer characters are not examined
      "block:URN:UUID:01a10d99-0c06-7795-bf67-798ce4c36a33",
      "block:urn:uuid:01a10d99-0c06-7795-bf67-798ce4c36a33",
  };
  for (const char* in : inputs) {
    auto id = ParseBlockID(in);
    // The next line dereferences id, so a refused form has to end the test here.
    ASSERT_TRUE(id) << in << ": " << id.error().message();
    EXPECT_EQ(id->String(), kText) << in;
  }
}

TEST(TypedID, ParseErrors) {
  // A wrong prefix is reported first, then a wrong UUID length, then a wrong character. The case
  // ending in "}}" has 38 characters after the prefix, an accepted length, and fails because a
  // brace stands where the last digit belongs. The very long text is cut to 60 characters in the
  // message: the 6 of "block-" and 54 of the x's.
  struct Case {
    std::string input;
    std::string error;
  } cases[] = {
      {"Block:01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(block ID must start with "block:": "Block:01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {"block-01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(block ID must start with "block:": "block-01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {"block", R"(block ID must start with "block:": "block")"},
      {"", R"(block ID must start with "block:": "")"},
      {"window:01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(block ID must start with "block:": "window:01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {"block\t\x01", R"(block ID must start with "block:": "block\t\x01")"},
      // A long text is shown by its start.
      {"block-" + std::string(1 << 20, 'x'),
       R"(block ID must start with "block:": "block-)" + std::string(54, 'x') + R"("...)"},
      {"block:", "invalid block ID UUID: invalid UUID length: 0"},
      {"block:01a10", "invalid block ID UUID: invalid UUID length: 5"},
      {"block:01a10d99-0c06-7795-bf67-798ce4c36a331", "invalid block ID UUID: invalid UUID length: 37"},
      {"block:urx:uuid:01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(invalid block ID UUID: invalid urn prefix: "urx:uuid:")"},
      {"block:01a10d99x0c06-7795-bf67-798ce4c36a33", "invalid block ID UUID: invalid UUID format"},
      {"block:01a10d99-0c06-7795-bf67-798ce4c36a3g", "invalid block ID UUID: invalid UUID format"},
      {"block:01a10d990c067795bf67798ce4c36a3-", "invalid block ID UUID: invalid UUID format"},
      {"block:{01a10d99-0c06-7795-bf67-798ce4c36a3}}", "invalid block ID UUID: invalid UUID format"},
      {"block:urn:uuid:01a10d99-0c06-7795-bf67+798ce4c36a33", "invalid block ID UUID: invalid UUID format"},
  };
  for (const auto& c : cases) {
    auto id = ParseBlockID(c.input);
    // Only a failed parse has an error to read, so a success must not reach the message
    // comparison.
    ASSERT_FALSE(id) << c.input;
    EXPECT_EQ(id.error().message(), c.error) << c.input;
  }
}

TEST(TypedID, EveryKindHasItsPrefixAndLengths) {
  // Generic, so one body serves the different ID types. The text is the prefix, a colon and 36
  // characters: "host" gives 4 + 1 + 36 = 41 and "session" gives 44. The JSON bound adds two
  // quotes, making 43 and 46.
  auto check = [](auto id, std::string_view prefix, size_t text_len) {
    EXPECT_EQ(id.Prefix(), prefix);
    EXPECT_EQ(id.String().size(), text_len) << prefix;
    EXPECT_EQ(id.String().substr(0, prefix.size() + 1), std::string(prefix) + ":");
    EXPECT_EQ(id.MaxJSONEncodedLen(), text_len + 2) << prefix;
  };
  check(NewBlockID(), "block", 42);
  check(NewLayerID(), "layer", 42);
  check(NewSplitID(), "split", 42);
  check(NewWindowID(), "window", 43);
  check(NewClientID(), "client", 43);
  check(NewSessionID(), "session", 44);
  check(NewHostRecordID(), "host", 41);

  EXPECT_TRUE(ParseWindowID(NewWindowID().String()));
  EXPECT_TRUE(ParseSplitID(NewSplitID().String()));
  EXPECT_TRUE(ParseSessionID(NewSessionID().String()));
  EXPECT_TRUE(ParseClientID(NewClientID().String()));
  EXPECT_TRUE(ParseHostRecordID(NewHostRecordID().String()));
  // The UUID itself is fine here; the kind alone makes the session parser refuse it, so IDs of
  // different kinds cannot be swapped as text.
  EXPECT_EQ(ParseSessionID("block:01a10d99-0c06-7795-bf67-798ce4c36a33").error().message(),
            R"(session ID must start with "session:": "block:01a10d99-0c06-7795-bf67-798ce4c36a33")");
}

TEST(TypedID, ZeroID) {
  // An all-zero UUID parses like any other and equals a default-constructed ID. A caller that
  // needs a real ID therefore has to ask IsZero() as well as check the result.
  auto zero = ParseBlockID("block:00000000-0000-0000-0000-000000000000");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->IsZero());
  EXPECT_EQ(*zero, BlockID{});
  EXPECT_EQ(zero->String(), "block:00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(zero->Short(), "000000");
  EXPECT_FALSE(Sample().IsZero());
}

TEST(TypedID, VersionAndVariantAreNotExamined) {
  // The version digit here is f and the variant bits are 11, where NewBlockID gives 7 and 10. A
  // parsed ID is thus no proof that its leading bytes hold a time.
  auto id = ParseBlockID("block:ffffffff-ffff-ffff-ffff-ffffffffffff");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->String(), "block:ffffffff-ffff-ffff-ffff-ffffffffffff");
}

TEST(TypedID, ParseBytes) {
  std::string text(kText);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  auto id = ParseBlockIDBytes(bytes);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, Sample());
  // The byte 0xff cannot occur in UTF-8, so the message has to show it as an escape to stay
  // readable text.
  std::vector<uint8_t> bad = {'s', 'e', 's', 0xff};
  EXPECT_EQ(ParseSessionIDBytes(bad).error().message(), R"(session ID must start with "session:": "ses\xff")");
}

TEST(TypedID, ShortAndSuffix) {
  BlockID id = Sample();
  // Short takes the last six digits. A version 7 UUID begins with its time, so IDs made close
  // together share their first digits and would look alike.
  EXPECT_EQ(id.Short(), "c36a33");
  // Digits are matched from the end, with hyphens dropped and case ignored: "6a-33" becomes 6a33,
  // which ends c36a33. A lone "3" matches too, so half a byte is enough. Input with no digits left
  // must not match, or an empty suffix would select every ID.
  struct Case {
    std::string suffix;
    bool match;
  } cases[] = {
      {"6A33", true},
      {"6a-33", true},
      {"798ce4c36a33", true},
      {"3", true},
      {"01a10d99-0c06-7795-bf67-798ce4c36a33", true},
      {"01A10D990C067795BF67798CE4C36A33", true},
      {"", false},
      {"-", false},
      {"---", false},
      {"001a10d990c067795bf67798ce4c36a33", false},  // 33 digits
      {"01a10d99", false},                           // the start, not the end
      {"block:01a10d99-0c06-7795-bf67-798ce4c36a33", false},
      {":798ce4c36a33", false},
      {"6a34", false},
  };
  for (const auto& c : cases) EXPECT_EQ(id.HasSuffix(c.suffix), c.match) << c.suffix;
}

TEST(TypedID, ComparedByBytesAndOrderedLikeText) {
  auto a = *ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a33");
  // Differs from the ID above in its last byte alone, 0x34 against 0x33. Byte order and text order
  // agree because the hex is lowercase and of fixed width, and ASCII puts 0-9 before a-f.
  auto b = *ParseBlockID("block:01a10d99-0c06-7795-bf67-798ce4c36a34");
  EXPECT_LT(a, b);
  EXPECT_LT(a.String(), b.String());
  EXPECT_EQ(a, Sample());
  // Expected of this pair only; unequal IDs may share a hash, so lookups still depend on equality.
  EXPECT_NE(std::hash<BlockID>{}(a), std::hash<BlockID>{}(b));
}

TEST(TypedID, NewIDsAreVersion7) {
  // Read before and after the call so that the two values enclose the ID's timestamp; this needs a
  // system clock that does not step back in between.
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  BlockID id = NewBlockID();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  // The version is the high half of byte 6 and the variant the top two bits of byte 8. In the
  // sample UUID those bytes are 0x77 and 0xbf, which give 7 and 0b10.
  EXPECT_EQ(id.uuid[6] >> 4, 7);
  EXPECT_EQ(id.uuid[8] >> 6, 0b10);
  int64_t ms = 0;
  // The first six bytes are Unix milliseconds, highest byte first. The shift binds tighter than
  // the |, so each turn computes (ms << 8) | byte, and 01 a1 0d 99 0c 06 becomes 0x01a10d990c06.
  for (int i = 0; i < 6; ++i) ms = ms << 8 | id.uuid[size_t(i)];
  // The counter may run ahead of the clock by the IDs made before this one.
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1000);
}

TEST(TypedID, ConcurrentNewIDsAreUniqueAndOrdered) {
  constexpr int kThreads = 8, kPerThread = 5000;
  // Sized before the threads start and not resized after, so each thread can append to its own
  // inner vector without a lock.
  std::vector<std::vector<SessionID>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The loop changes t while threads are running, so it is captured by value; made outlives the
    // joined threads and can be a reference.
    threads.emplace_back([&made, t] {
      made[size_t(t)].reserve(kPerThread);
      for (int i = 0; i < kPerThread; ++i) made[size_t(t)].push_back(NewSessionID());
    });
  }
  // The vectors may be read only after this, and a std::thread destroyed while still joinable
  // would terminate the program.
  for (auto& th : threads) th.join();

  // Equal texts collapse in the set, so it reaches 8 * 5000 = 40000 entries only if no ID was made
  // twice, within a thread or across threads.
  std::set<std::string> all;
  for (const auto& ids : made) {
    // Each thread's IDs sort, by their text, in the order it made them.
    for (size_t i = 1; i < ids.size(); ++i) ASSERT_LT(ids[i - 1].String(), ids[i].String());
    for (const auto& id : ids) all.insert(id.String());
  }
  EXPECT_EQ(all.size(), size_t(kThreads * kPerThread));
}

TEST(TypedID, EncodeUUIDString) {
  // Exactly as long as the UUID text, with no room for a terminator, hence the view with an
  // explicit length below.
  char buf[kUUIDTextLen];
  encodeUUIDString(Sample().uuid, buf);
  EXPECT_EQ(std::string_view(buf, kUUIDTextLen), kText.substr(6));
}

TEST(AnchorID, MembersAndText) {
  BlockID b = Sample();
  SplitID s = *ParseSplitID("split:01a10d99-0c06-7795-bf67-798ce4c36a33");

  AnchorID none;
  EXPECT_TRUE(none.IsZero());
  EXPECT_FALSE(none.Block());
  EXPECT_FALSE(none.Split());
  // This text does not parse back, since ParseAnchorID refuses "". Absence has to be tested with
  // IsZero(), or carried in JSON as null.
  EXPECT_EQ(none.String(), "");

  AnchorID ab = BlockAnchorID(b);
  EXPECT_FALSE(ab.IsZero());
  EXPECT_EQ(ab.Block(), b);
  EXPECT_FALSE(ab.Split());
  EXPECT_EQ(ab.String(), kText);

  AnchorID as = SplitAnchorID(s);
  EXPECT_EQ(as.Split(), s);
  EXPECT_FALSE(as.Block());
  EXPECT_EQ(as.String(), "split:01a10d99-0c06-7795-bf67-798ce4c36a33");

  // Zero is judged by the ID held, not by whether a kind was chosen, so wrapping an unset BlockID
  // still counts as no anchor.
  EXPECT_TRUE(BlockAnchorID(BlockID{}).IsZero());
}

TEST(AnchorID, Parse) {
  auto a = ParseAnchorID(kText);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Block(), Sample());
  auto s = ParseAnchorID("split:01A10D99-0C06-7795-BF67-798CE4C36A33");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->String(), "split:01a10d99-0c06-7795-bf67-798ce4c36a33");

  // The text before the first colon picks the parser, whose error comes through unchanged:
  // "split:xyz" reports a split UUID of length 3. The long text is again cut at 60 characters, the
  // 7 of "window:" and 53 of the x's.
  struct Case {
    std::string input, error;
  } cases[] = {
      {"window:01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(anchor ID must start with "block:" or "split:": "window:01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {"blocks", R"(anchor ID must start with "block:" or "split:": "blocks")"},
      // Without a colon the whole text is the kind, so a bare kind reaches its parser.
      {"block", R"(block ID must start with "block:": "block")"},
      {"", R"(anchor ID must start with "block:" or "split:": "")"},
      {"Block:01a10d99-0c06-7795-bf67-798ce4c36a33",
       R"(anchor ID must start with "block:" or "split:": "Block:01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {"split:xyz", "invalid split ID UUID: invalid UUID length: 3"},
      {"window:" + std::string(1 << 20, 'x'),
       R"(anchor ID must start with "block:" or "split:": "window:)" + std::string(53, 'x') + R"("...)"},
      {"block:", "invalid block ID UUID: invalid UUID length: 0"},
  };
  for (const auto& c : cases) {
    auto r = ParseAnchorID(c.input);
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error().message(), c.error);
  }
}

struct IDRecord {
  BlockID block;
  SessionID session;
  WindowID window;
  AnchorID anchor;
  // The members carry different omission options on purpose, so that one zero record shows what
  // each option does to an unset ID.
  JOV_JSON_FIELDS(field(&IDRecord::block, "block_id"), field(&IDRecord::session, "session_id", omitzero),
                  field(&IDRecord::window, "window_id", omitempty), field(&IDRecord::anchor, "anchor_id", omitzero))
};

TEST(TypedIDJSON, Writing) {
  EXPECT_EQ(Sample().MarshalJSON(), "\"block:01a10d99-0c06-7795-bf67-798ce4c36a33\"");
  EXPECT_EQ(BlockID().MarshalJSON(), "null");
  EXPECT_EQ(*base::json::Marshal(Sample()), Sample().MarshalJSON());
  // A nonzero ID fills the bound exactly, 42 + 2 = 44 characters for a block; a zero ID needs just
  // the four of null.
  EXPECT_EQ(Sample().MarshalJSON().size(), BlockID::MaxJSONEncodedLen());
  EXPECT_EQ(NewSessionID().MarshalJSON().size(), SessionID::MaxJSONEncodedLen());
  EXPECT_EQ(NewHostRecordID().MarshalJSON().size(), HostRecordID::MaxJSONEncodedLen());

  IDRecord rec;
  // Only omitzero drops a zero ID; omitempty never counts an ID as empty.
  EXPECT_EQ(*base::json::Marshal(rec), R"({"block_id":null,"window_id":null})");
  rec.block = Sample();
  rec.session = *ParseSessionID("session:01a10d99-0c06-7795-bf67-798ce4c36a33");
  rec.anchor = SplitAnchorID(*ParseSplitID("split:01a10d99-0c06-7795-bf67-798ce4c36a33"));
  EXPECT_EQ(*base::json::Marshal(rec),
            R"({"block_id":"block:01a10d99-0c06-7795-bf67-798ce4c36a33",)"
            R"("session_id":"session:01a10d99-0c06-7795-bf67-798ce4c36a33","window_id":null,)"
            R"("anchor_id":"split:01a10d99-0c06-7795-bf67-798ce4c36a33"})");
}

TEST(TypedIDJSON, Reading) {
  BlockID id;
  ASSERT_FALSE(id.UnmarshalJSON(R"("block:01A10D99-0C06-7795-BF67-798CE4C36A33")"));
  EXPECT_EQ(id, Sample());
  // null is a successful read that clears the ID, so the value read above must not survive it.
  ASSERT_FALSE(id.UnmarshalJSON("null"));
  EXPECT_TRUE(id.IsZero());

  // An empty error accepts any failure, for the inputs that are not well-formed JSON.
  struct Case {
    std::string json, error;
  } cases[] = {
      {"5", "want a string, got a number"},
      {"{}", "want a string, got an object"},
      {"[]", "want a string, got an array"},
      {"true", "want a string, got a boolean"},
      {R"("")", R"(block ID must start with "block:": "")"},
      {R"("window:01a10d99-0c06-7795-bf67-798ce4c36a33")",
       R"(block ID must start with "block:": "window:01a10d99-0c06-7795-bf67-798ce4c36a33")"},
      {R"("block:xyz")", "invalid block ID UUID: invalid UUID length: 3"},
      {R"("block:01a10d99-0c06-7795-bf67-798ce4c36a33)", ""},  // unterminated: a syntax error
      {R"("block:01a10d99-0c06-7795-bf67-798ce4c36a33" x)", ""},
      {"nul", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Starts from a nonzero ID, since a target that began at zero could not show that a failed
    // read had cleared it.
    BlockID target = Sample();
    base::Error err = target.UnmarshalJSON(c.json);
    ASSERT_TRUE(err) << c.json;
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error) << c.json;
    }
    EXPECT_EQ(target, Sample()) << "a failed read must leave the ID alone: " << c.json;
  }
}

TEST(TypedIDJSON, ReadingInsideRecords) {
  IDRecord rec;
  // "Block_ID" differs in case from the declared "block_id" and still has to reach its member.
  ASSERT_FALSE(base::json::Unmarshal(
      R"({"Block_ID":"block:01a10d99-0c06-7795-bf67-798ce4c36a33","session_id":null,"anchor_id":"block:01a10d99-0c06-7795-bf67-798ce4c36a33"})",
      rec));
  EXPECT_EQ(rec.block, Sample());
  EXPECT_TRUE(rec.session.IsZero());
  EXPECT_EQ(rec.anchor.Block(), Sample());

  base::Error err = base::json::Unmarshal(R"({"window_id":7})", rec);
  ASSERT_TRUE(err);
  // The kind of error must still be found after passing through the record, so callers can tell a
  // wrong type from bad syntax.
  EXPECT_NE(base::As<base::json::TypeError>(err), nullptr) << err.message();
}

TEST(AnchorIDJSON, RoundTrip) {
  EXPECT_EQ(AnchorID().MarshalJSON(), "null");
  EXPECT_EQ(BlockAnchorID(Sample()).MarshalJSON(), std::string("\"") + std::string(kText) + "\"");

  AnchorID a = BlockAnchorID(Sample());
  ASSERT_FALSE(a.UnmarshalJSON(R"("split:01a10d99-0c06-7795-bf67-798ce4c36a33")"));
  EXPECT_FALSE(a.Block()) << "a split anchor replaces both members";
  ASSERT_TRUE(a.Split());
  ASSERT_FALSE(a.UnmarshalJSON("null"));
  EXPECT_TRUE(a.IsZero());

  // One anchor goes through three failures: an unknown kind, a value that is not a string, and a
  // split ID with a bad UUID. The last comparison shows that none of them changed it.
  AnchorID keep = BlockAnchorID(Sample());
  base::Error err = keep.UnmarshalJSON(R"("layer:01a10d99-0c06-7795-bf67-798ce4c36a33")");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            R"(anchor ID must start with "block:" or "split:": "layer:01a10d99-0c06-7795-bf67-798ce4c36a33")");
  EXPECT_TRUE(keep.UnmarshalJSON("12"));
  EXPECT_TRUE(keep.UnmarshalJSON(R"("split:zz")"));
  EXPECT_EQ(keep, BlockAnchorID(Sample()));
}

}  // namespace
}  // namespace sdk::apitypes
