/*
 * Exercises record reading and writing from end to end: structs declare their members with
 * JOV_JSON_FIELDS, and the tests pass JSON text through Marshal, Unmarshal or a Reader and compare
 * members or exact output. The first structs embed one another to check which member a name
 * reaches, and later ones cover wide, nested and self-containing records. Expected strings depend
 * on declaration order and on which members are omitempty, so reordering or retagging a member
 * changes them. An Error converts to true on failure, which is why success is tested with
 * ASSERT_FALSE or EXPECT_FALSE.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/json/tables.h"

namespace base::json {
namespace {

// The member shadowed goes by the JSON name "name", so it collides with Derived::name when
// embedded there but is an ordinary member in Event, which has no "name" of its own.
struct Base {
  std::string id;
  int32_t rev = 0;
  std::string shadowed;
  JOV_JSON_FIELDS(field(&Base::id, "id"), field(&Base::rev, "rev", omitempty), field(&Base::shadowed, "name"))
};

struct Other {
  std::string clash;
  std::string only;
  JOV_JSON_FIELDS(field(&Other::clash, "clash"), field(&Other::only, "only", omitempty))
};

// Exists to give "clash" a second owner at the same depth as the one in Other.
struct Other2 {
  std::string clash;
  JOV_JSON_FIELDS(field(&Other2::clash, "clash"))
};

// Flattened, this has "name" at depths 0 and 1 and "clash" twice at depth 1, which covers both the
// hiding rule and the ambiguity rule.
struct Derived {
  std::string name;
  Base base;
  Other other;
  Other2 other2;
  int32_t tail = 0;
  JOV_JSON_FIELDS(field(&Derived::name, "name"), embed(&Derived::base), embed(&Derived::other),
                  embed(&Derived::other2), field(&Derived::tail, "tail"))
};

// In the written text "rev" and "only" are missing for another reason than "clash": they are
// omitempty and hold 0 and "".
TEST(JsonRecord, EmbeddedMembersCountAsOwn) {
  Derived d;
  d.name = "outer";
  d.base.id = "b1";
  d.base.shadowed = "hidden";
  d.other.clash = "c1";
  d.other2.clash = "c2";
  d.tail = 9;
  // The outer "name" hides the embedded one; "clash" is ambiguous at one
  // depth and belongs to neither.
  EXPECT_EQ(*Marshal(d), R"({"name":"outer","id":"b1","tail":9})");

  Derived r;
  // "REV" reaches rev through the fold lookup. "clash" is in no table slot, so it is skipped like
  // an unknown member, which is not an error by default.
  ASSERT_FALSE(Unmarshal(R"({"id":"x","REV":3,"name":"n","clash":"c","only":"o","tail":1})", r));
  EXPECT_EQ(r.base.id, "x");
  EXPECT_EQ(r.base.rev, 3);
  EXPECT_EQ(r.name, "n");
  EXPECT_EQ(r.base.shadowed, "");
  EXPECT_EQ(r.other.clash, "");
  EXPECT_EQ(r.other2.clash, "");
  EXPECT_EQ(r.other.only, "o");
  EXPECT_EQ(r.tail, 1);
}

// Puts the members of Base two levels down: "id" is at depth 2, while Derived's "name" at depth 1
// still beats Base's at depth 2.
struct Deep {
  Derived derived;
  bool flag = false;
  JOV_JSON_FIELDS(embed(&Deep::derived), field(&Deep::flag, "flag", omitempty))
};

TEST(JsonRecord, EmbeddingNests) {
  Deep d;
  ASSERT_FALSE(Unmarshal(R"({"id":"i","flag":true,"name":"n"})", d));
  EXPECT_EQ(d.derived.base.id, "i");
  EXPECT_EQ(d.derived.name, "n");
  EXPECT_TRUE(d.flag);
  // Output follows declaration order, not the order of the input, and "tail" appears as 0 because
  // it is not omitempty.
  EXPECT_EQ(*Marshal(d), R"({"name":"n","id":"i","tail":0,"flag":true})");
}

struct Empty {
  JOV_JSON_FIELDS()
};

// With no fields, each name is unknown, and a nested value such as [{}] has to be skipped whole.
// An array in place of the object is still a mismatch.
TEST(JsonRecord, RecordWithoutMembers) {
  Empty e;
  EXPECT_EQ(*Marshal(e), "{}");
  EXPECT_FALSE(Unmarshal(R"({"a":1,"b":[{}]})", e));
  EXPECT_TRUE(Unmarshal("[]", e));
}

// A record of many fields finds each by exact name and by fold.
struct Wide {
  int32_t a0 = 0, a1 = 0, a2 = 0, a3 = 0, a4 = 0, a5 = 0, a6 = 0, a7 = 0, a8 = 0, a9 = 0;
  int32_t b0 = 0, b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0, b6 = 0, b7 = 0, b8 = 0, b9 = 0;
  JOV_JSON_FIELDS(field(&Wide::a0, "a0"), field(&Wide::a1, "a1"), field(&Wide::a2, "a2"), field(&Wide::a3, "a3"),
                  field(&Wide::a4, "a4"), field(&Wide::a5, "a5"), field(&Wide::a6, "a6"), field(&Wide::a7, "a7"),
                  field(&Wide::a8, "a8"), field(&Wide::a9, "a9"), field(&Wide::b0, "b0"), field(&Wide::b1, "b1"),
                  field(&Wide::b2, "b2"), field(&Wide::b3, "b3"), field(&Wide::b4, "b4"), field(&Wide::b5, "b5"),
                  field(&Wide::b6, "b6"), field(&Wide::b7, "b7"), field(&Wide::b8, "b8"), field(&Wide::b9, "b9"))
};

// The a members are given in their declared spelling and the b members in upper case, so both the
// exact and the fold table are probed with 20 fields. Values run from 1 to 20, so a lookup that
// lands on a wrong neighbour shows up.
TEST(JsonRecord, LookupInWideRecord) {
  Wide w;
  std::string text = "{";
  for (int i = 0; i < 10; ++i) text += "\"a" + std::to_string(i) + "\":" + std::to_string(i + 1) + ",";
  for (int i = 0; i < 10; ++i) text += "\"B" + std::to_string(i) + "\":" + std::to_string(i + 11) + ",";
  // An unknown member closes the object: it takes up the trailing comma left by the loops and must
  // be skipped.
  text += "\"c0\":0}";
  ASSERT_FALSE(Unmarshal(text, w));
  EXPECT_EQ(w.a0, 1);
  EXPECT_EQ(w.a9, 10);
  EXPECT_EQ(w.b0, 11);
  EXPECT_EQ(w.b9, 20);
}

// ---------------------------------------------------------------- round trips

struct Tag {
  std::string key;
  std::optional<std::string> value;
  JOV_JSON_FIELDS(field(&Tag::key, "key"), field(&Tag::value, "value", omitempty))
};

// Brings together the kinds of member a record can hold: numbers of several widths, lists, maps
// with string and integer keys, optionals, raw text, bytes, a free value and a fixed array, next
// to an embedded record.
struct Event {
  Base base;
  std::string kind;
  double at = 0;
  float scale = 0;
  uint64_t seq = 0;
  int8_t small = 0;
  std::vector<Tag> tags;
  std::map<std::string, std::vector<int32_t>> groups;
  std::map<int32_t, std::string> by_num;
  std::optional<Tag> main;
  std::optional<std::vector<std::string>> maybe;
  Raw payload;
  Bytes blob;
  Value extra;
  std::array<double, 2> pair{};
  JOV_JSON_FIELDS(embed(&Event::base), field(&Event::kind, "kind", "The event's name."),
                  field(&Event::at, "at"), field(&Event::scale, "scale"), field(&Event::seq, "seq"),
                  field(&Event::small, "small", omitempty), field(&Event::tags, "tags"),
                  field(&Event::groups, "groups", omitempty), field(&Event::by_num, "by_num"),
                  field(&Event::main, "main", omitempty), field(&Event::maybe, "maybe"),
                  field(&Event::payload, "payload", omitempty), field(&Event::blob, "blob"),
                  field(&Event::extra, "extra"), field(&Event::pair, "pair"))
};

// Compares the text of two writes rather than the structs: what is read back from the first output
// must write the same bytes again.
TEST(JsonRecord, RoundTripsAreByteIdentical) {
  Event full;
  full.base.id = "block:1";
  full.base.rev = 7;
  full.base.shadowed = "n";
  full.kind = "session.<x>&\xe2\x80\xa8";
  full.at = 1712345678.125;
  full.scale = 0.1f;
  // The largest uint64_t, 2^64-1, which would be lost if the number passed through int64_t or
  // double.
  full.seq = 18446744073709551615u;
  full.small = -3;
  full.tags = {{"a", "b"}, {"c", std::nullopt}};
  full.groups = {{"z", {1, 2}}, {"a", {}}};
  full.by_num = {{10, "ten"}, {2, "two"}};
  full.main = Tag{"m", ""};
  full.maybe = std::vector<std::string>{"x"};
  full.payload.text = R"({"nested":[1,2,{"k":"\u00e9"}],"rep":1,"rep":2})";
  full.blob.data = {0, 1, 2, 250};
  full.extra = Value(Value::Object{{"q", Value(Value::Array{Value(1), Value("s"), Value(nullptr)})}});
  full.pair = {1e21, 1e-7};

  const Event samples[] = {Event{}, full};
  for (const Event& e : samples) {
    auto first = Marshal(e);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    // A fresh target for each sample, since members absent from the text would otherwise keep
    // earlier values.
    Event back;
    Error err = Unmarshal(*first, back);
    ASSERT_FALSE(err) << err.message() << "\n" << *first;
    auto second = Marshal(back);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(*first, *second);
  }
  // Pins the form of empty values: rev, small, groups, main and payload are omitempty and vanish,
  // while an empty list is [], an empty map {}, an empty optional null and empty bytes "".
  EXPECT_EQ(*Marshal(Event{}),
            R"({"id":"","name":"","kind":"","at":0,"scale":0,"seq":0,"tags":[],"by_num":{},"maybe":null,)"
            R"("blob":"","extra":null,"pair":[0,0]})");
}

}  // namespace
}  // namespace base::json

namespace base::json {
namespace {

struct Inner {
  int32_t n = 0;
  JOV_JSON_FIELDS(field(&Inner::n, "n"))
};
// Holds Inner as a named member, not embedded, so "inner" is read as an object of its own with its
// own table.
struct Outer {
  std::string id;
  Inner inner;
  JOV_JSON_FIELDS(field(&Outer::id, "id"), field(&Outer::inner, "inner"))
};

TEST(JsonRecord, RefusingUnknownFields) {
  struct Case {
    std::string_view text;
    bool refuse;
    std::string_view error;  // empty: success
  };
  // The same texts run with refusal on and off. The case with "m" shows that the setting reaches
  // nested records, and that its message carries no "inner" path: UnderMember adds a step only to
  // a TypeError.
  const Case cases[] = {
      {R"({"id":"a","extra":1})", false, ""},
      {R"({"id":"a","extra":1})", true, "unknown field \"extra\""},
      {R"({"ID":"a"})", true, ""},  // a case-folded match is a declared member
      {R"({"inner":{"n":1,"m":2}})", true, "unknown field \"m\""},
      {R"({"inner":{"n":1,"m":2}})", false, ""},
  };
  for (const auto& c : cases) {
    Outer out;
    Reader r(c.text);
    r.set_refuse_unknown_fields(c.refuse);
    Error err = r.read(out);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.text << ": " << err.message();
    } else {
      EXPECT_EQ(err.message(), c.error) << c.text;
    }
  }
}

// Reaches itself through both kids and named, so preparing its tables ends only because visited
// types are remembered.
struct Tree {
  std::string name;
  std::vector<Tree> kids;
  std::map<std::string, Tree> named;
  Deep deep;  // embeds records two levels down
  JOV_JSON_FIELDS(field(&Tree::name, "name"), field(&Tree::kids, "kids", omitempty),
                  field(&Tree::named, "named", omitempty), field(&Tree::deep, "deep"))
};

// Tables made ahead, for a record that holds itself through a list and a
// map and holds records that embed others: the walk ends, and what is read
// and written is what the tables made at first use give.
TEST(JsonRecord, TablesMadeAheadReadAndWriteAsMadeAtFirstUse) {
  // Written just as Marshal would write it, with members in declared order and empty omitempty
  // ones left out, so the last check can compare whole strings.
  const std::string text =
      R"({"name":"root","kids":[{"name":"a","deep":{"name":"n","id":"i","tail":2}}],)"
      R"("named":{"k":{"name":"b","deep":{"name":"","id":"","tail":0,"flag":true}}},)"
      R"("deep":{"name":"","id":"x","rev":4,"tail":0}})";
  // Comes before the first read of a Tree, so that the read uses tables made ahead. The list type
  // leads back to Tree through its element, and int has no table to make.
  PrepareTablesOf<Tree, int, std::vector<Tree>>();
  PrepareTablesOf<Tree>();  // again: nothing changes
  Tree t;
  ASSERT_FALSE(Unmarshal(text, t));
  ASSERT_EQ(t.kids.size(), 1u);
  EXPECT_EQ(t.kids[0].deep.derived.base.id, "i");
  // If "k" had not been read, operator[] would insert a default Tree whose flag is false, so the
  // check would still fail.
  EXPECT_TRUE(t.named["k"].deep.flag);
  EXPECT_EQ(t.deep.derived.base.rev, 4);
  EXPECT_EQ(*Marshal(t), text);
}

}  // namespace
}  // namespace base::json
