/*
 * Checks edits, paths, descriptions and fusing by translating small JSON bodies and comparing
 * exact text, failures included. Most tests are tables of cases, run through Translate for a
 * single change or through FuseRun for a run of them, while the tests for broken bodies and for
 * threads also go through a Registry. The helper result keeps a failure's message in the same
 * field as a translated body, so one comparison serves both.
 */
#include "sdk/compat/jsonchange/jsonchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace sdk::compat::jsonchange {
namespace {

// A failure is recorded without ending the test, and the caller then gets a null pointer.
ChangePtr MustOk(base::Result<ChangePtr> c) {
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c : nullptr;
}

struct Outcome {
  std::string body;  // the result, or the failure's text
  bool failed = false;
  bool same = false;  // the very body given came back
};

// Calls the change directly, with no registry around it, so failure texts come without the
// revision prefix that the registry adds in HostileBodies.
Outcome Translate(const Change& c, Direction d, const std::string& text) {
  Message in{KindResponse, "m", MakeBody(text)};
  base::Result<Message> got = d == DirectionUp ? c.Upgrade(in) : c.Downgrade(in);
  if (!got) return {got.error().message(), true, false};
  // Compares the two Body values rather than their text: hiding an absent member gives equal text
  // but goes through MakeBody again.
  return {*got->Body, false, got->Body == in.Body};
}

TEST(JsonChange, Edits) {
  struct Case {
    std::string what;
    ChangePtr change;
    Direction dir;
    std::string body;
    std::string want;  // the result, or with fails the failure
    bool fails = false;
  };
  ChangePtr hideA = Hide(1, "m", {"/a"});
  // The middle token visits each element. In {"a":[{"b":1,"c":2},{"b":3},5]} the first object
  // keeps c, the second becomes {} and the 5 is copied as it is.
  ChangePtr hideElems = Hide(1, "m", {"/a/-/b"});
  ChangePtr rename = Rename(1, "m", "/anchor_block_id", "/anchor_id");
  const Case cases[] = {
      {"empty body", hideA, DirectionDown, "", ""},
      {"empty body, rename", rename, DirectionUp, "", ""},
      {"white space only", hideA, DirectionDown, "  ", "unexpected end of JSON input", true},
      {"two values", hideA, DirectionDown, "{} {}", "jsonchange: body has more than one JSON value", true},
      {"trailing garbage", hideA, DirectionDown, "{} }", "invalid character '}' after top-level value", true},
      {"hide present", hideA, DirectionDown, R"({"a":1,"b":2})", R"({"b":2})"},
      {"hide absent", hideA, DirectionDown, R"({"b":2})", R"({"b":2})"},
      {"hide both ways", hideA, DirectionUp, R"({"a":{"deep":[1]},"b":2})", R"({"b":2})"},
      {"hide in elements", hideElems, DirectionDown, R"({"a":[{"b":1,"c":2},{"b":3},5]})", R"({"a":[{"c":2},{},5]})"},
      {"dash on an object", hideElems, DirectionDown, R"({"a":{"x":1}})", R"({"a":{"x":1}})"},
      {"dash member", hideElems, DirectionDown, R"({"a":{"-":{"b":1}}})", R"({"a":{"-":{}}})"},
      {"scalar under path", Hide(1, "m", {"/x/y"}), DirectionDown, R"({"x":5})", R"({"x":5})"},
      {"top-level array", hideA, DirectionDown, R"([{"a":1}])", R"([{"a":1}])"},
      {"rename up", rename, DirectionUp, R"({"a":1,"anchor_block_id":7,"b":2})", R"({"a":1,"anchor_id":7,"b":2})"},
      {"rename down", rename, DirectionDown, R"({"a":1,"anchor_id":7,"b":2})", R"({"a":1,"anchor_block_id":7,"b":2})"},
      {"rename with both", rename, DirectionUp, R"({"anchor_block_id":7,"anchor_id":8})",
       R"(jsonchange: cannot rename /anchor_block_id to "anchor_id": the object already has that member)", true},
      {"rename with both, target first", rename, DirectionUp, R"({"anchor_id":8,"anchor_block_id":7})",
       R"(jsonchange: cannot rename /anchor_block_id to "anchor_id": the object already has that member)", true},
      {"target alone stays", rename, DirectionUp, R"({"anchor_id":8})", R"({"anchor_id":8})"},
      {"white space dropped", hideA, DirectionDown, "{\"a\" : 1 , \"c\" : [ 1 , { \"d\" : null } ] }",
       R"({"c":[1,{"d":null}]})"},
      {"escaped name matches", hideA, DirectionDown, R"({"\u0061":1,"b":2})", R"({"b":2})"},
      {"escaped name kept", hideA, DirectionDown, R"({"\u0062":2})", R"({"b":2})"},
      {"repeated name", hideA, DirectionDown, R"({"b":1,"b":2})", R"(duplicate object member name "b")", true},
      {"repeated name in a copied value", hideA, DirectionDown, R"({"c":{"q":1,"q":2}})",
       R"(duplicate object member name "q")", true},
      {"truncated", hideA, DirectionDown, R"({"a":1,"b":)", "unexpected end of JSON input", true},
      {"invalid UTF-8 in a name", hideA, DirectionDown, "{\"\xff\":1}", "invalid UTF-8 in string literal", true},
      {"invalid UTF-8 in a copied value", hideA, DirectionDown, "{\"b\":[\"\xc3\"]}", "invalid UTF-8 in string literal",
       true},
      {"single slash names the empty member", Hide(1, "m", {"/"}), DirectionDown, R"({"":1,"a":2})", R"({"a":2})"},
      {"escaped path tokens", Hide(1, "m", {"/a~1b/c~0d"}), DirectionDown, R"({"a/b":{"c~d":1,"e":2}})",
       R"({"a/b":{"e":2}})"},
      {"same path twice", Hide(1, "m", {"/a", "/a"}), DirectionDown, R"({"a":1,"b":2})", R"({"b":2})"},
      {"drop down", Drop(1, {"m"}), DirectionDown, R"({"a":1})", "compat: message does not exist at this revision",
       true},
      {"drop up", Drop(1, {"m"}), DirectionUp, R"({"a":1})", R"({"a":1})"},
  };
  for (const auto& c : cases) {
    Outcome got = Translate(*c.change, c.dir, c.body);
    EXPECT_EQ(got.failed, c.fails) << c.what << ": " << got.body;
    EXPECT_EQ(got.body, c.fails ? c.want : c.want) << c.what;
    // An empty body and a drop going up are answered without writing a new body, so the Body given
    // must come back itself.
    if (c.body.empty() || c.what == "drop up") {
      EXPECT_TRUE(got.same) << c.what;
    }
  }
}

TEST(JsonChange, Paths) {
  struct Case {
    std::string path;
    std::vector<std::string> tokens;
    // Empty for a valid path, in which case tokens is what parsePath must return.
    std::string error;
  } cases[] = {
      {"", {}, R"(jsonchange: invalid path "")"},
      {"a/b", {}, R"(jsonchange: invalid path "a/b")"},
      {"/a~2", {}, R"(jsonchange: invalid path "/a~2")"},
      {"/a~", {}, R"(jsonchange: invalid path "/a~")"},
      {"/\xff", {}, R"(jsonchange: invalid path "/\xff")"},
      {"/a/-", {}, R"(jsonchange: path "/a/-" must end in a member name, not "-")"},
      {"/", {""}, ""},
      {"//", {"", ""}, ""},
      {"/a//b", {"a", "", "b"}, ""},
      {"/-/a", {"-", "a"}, ""},
      {"/0", {"0"}, ""},
      {"/~01/~10", {"~1", "/0"}, ""},
  };
  for (const auto& c : cases) {
    // In "/~01/~10" the first token turns ~0 into ~ and keeps the 1, and the second turns ~1 into
    // / and keeps the 0, which gives "~1" and "/0".
    auto got = parsePath(c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.path;
      EXPECT_EQ(got.error().message(), c.error);
      // The bad path stands second, so newHide has to check beyond the first one.
      EXPECT_FALSE(newHide(1, "m", {"/ok", c.path})) << c.path;
      continue;
    }
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.tokens) << c.path;
    // The round trip is exact because each token has a single escaped spelling.
    EXPECT_EQ(joinTokens(*got), c.path);
  }
  // The parents compared here are "/a" and the empty text, so the rename would move the member to
  // another object.
  auto bad = newRename(1, "m", "/a/b", "/c");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(jsonchange: Rename "/a/b" to "/c" must stay in one object)");
  // parsePath refuses the final "-" before the parents are compared. Further up a path the token
  // is allowed, as the next line shows.
  EXPECT_FALSE(newRename(1, "m", "/a", "/a/-"));
  EXPECT_TRUE(newRename(1, "m", "/x/-/a", "/x/-/b"));
  // EXPECT_DEATH runs the call in a child process and matches what it prints to stderr, which is
  // where Abort writes the message before ending the program.
  EXPECT_DEATH(Hide(1, "m", {"nope"}), "jsonchange: invalid path \"nope\"");
  EXPECT_DEATH(Rename(1, "m", "/a/b", "/c"), "must stay in one object");
}

TEST(JsonChange, DescribeAndSpec) {
  // The value has loose white space on purpose: newFill stores it compacted, and both the
  // description and the spec below expect {"x":1}.
  auto fill = MustOk(testing::newFill(3, "m", "/mode", R"( {"x" : 1} )"));
  struct Case {
    ChangePtr change;
    std::string describe, spec;
  } cases[] = {
      {Hide(2, "server.status", {"/api_revision", "/a~1b"}), "server.status: added /api_revision, /a~1b",
       R"({"kind":"hide","name":"server.status","paths":["/api_revision","/a~1b"]})"},
      {Rename(1, "session.new_split", "/anchor_block_id", "/anchor_id"),
       "session.new_split: renamed /anchor_block_id to /anchor_id",
       R"({"kind":"rename","name":"session.new_split","from":"/anchor_block_id","to":"/anchor_id"})"},
      {Drop(4, {"server.stop", "x"}), "added server.stop, x", R"({"kind":"drop","names":["server.stop","x"]})"},
      {fill, R"(m: removed /mode (older revisions see {"x":1}))",
       R"({"kind":"fill","name":"m","path":"/mode","value":{"x":1}})"},
  };
  for (const auto& c : cases) {
    auto* jc = dynamic_cast<const change*>(c.change.get());
    // A null here ends the test before jc is used.
    ASSERT_NE(jc, nullptr);
    EXPECT_EQ(jc->Describe(), c.describe);
    // Members left unset do not appear in the JSON, so each kind shows only its own fields.
    auto text = base::json::Marshal(jc->Spec());
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.spec);
  }
  // Spec is a copy: changing it changes nothing of the change.
  auto* jc = dynamic_cast<const change*>(cases[0].change.get());
  Spec s = jc->Spec();
  s.Paths.clear();
  EXPECT_EQ(jc->Spec().Paths.size(), 2u);
  // An unfinished value is refused when the fill is made, not when a message first meets it.
  EXPECT_FALSE(testing::newFill(3, "m", "/mode", "{"));
}

TEST(JsonChange, Fill) {
  // The fill lies one level down, so it acts only where the body has an object a: {"b":{}} stays
  // as it is and no a is made for it. A mode that is already there keeps its own value going down,
  // and going up it is removed whatever it holds.
  auto fill = MustOk(testing::newFill(3, "m", "/a/mode", R"("plain")"));
  struct Case {
    Direction dir;
    std::string body, want;
  } cases[] = {
      {DirectionDown, R"({"a":{"x":1}})", R"({"a":{"x":1,"mode":"plain"}})"},
      {DirectionDown, R"({"a":{"mode":"fancy","x":1}})", R"({"a":{"mode":"fancy","x":1}})"},
      {DirectionDown, R"({"a":{}})", R"({"a":{"mode":"plain"}})"},
      {DirectionDown, R"({"b":{}})", R"({"b":{}})"},
      {DirectionUp, R"({"a":{"mode":"fancy","x":1}})", R"({"a":{"x":1}})"},
  };
  for (const auto& c : cases) {
    Outcome got = Translate(*fill, c.dir, c.body);
    EXPECT_FALSE(got.failed) << got.body;
    EXPECT_EQ(got.body, c.want) << c.body;
  }
}

// The run a chain would give to Fuse, newest first for down.
Fused FuseRun(std::vector<ChangePtr> run, Direction d) {
  auto* f = dynamic_cast<const Fuser*>(run.front().get());
  return f->Fuse(run, d);
}

TEST(JsonChange, Fusing) {
  struct Case {
    std::string what;
    // Fused from front to back, whatever revisions the changes carry.
    std::vector<ChangePtr> run;
    Direction dir;
    size_t want_n;     // 0: nothing fused
    std::string body;  // then its fused result, or the failure
    std::string want;
  } cases[] = {
      {"hide under hide", {Hide(2, "m", {"/a"}), Hide(1, "m", {"/a/b"})}, DirectionDown, 2, R"({"a":{"b":1},"c":2})",
       R"({"c":2})"},
      {"hide then hide below", {Hide(2, "m", {"/a/b"}), Hide(1, "m", {"/a"})}, DirectionDown, 2,
       R"({"a":{"b":1},"c":2})", R"({"c":2})"},
      {"rename under hide refused", {Hide(2, "m", {"/a"}), Rename(1, "m", "/a/b", "/a/c")}, DirectionDown, 0},
      {"hide onto a renamed name refused", {Rename(2, "m", "/x", "/y"), Hide(1, "m", {"/y"})}, DirectionUp, 0},
      {"hide onto a renamed name, three long",
       {Hide(3, "m", {"/q"}), Rename(2, "m", "/x", "/y"), Hide(1, "m", {"/y"})},
       DirectionUp,
       2,
       R"({"q":1,"x":2,"z":3})",
       R"({"y":2,"z":3})"},  // the fused pass does the first two only
      {"disjoint renames", {Rename(2, "m", "/a", "/b"), Rename(1, "m", "/c", "/d")}, DirectionUp, 2,
       R"({"a":1,"c":2})", R"({"b":1,"d":2})"},
      {"two hides and a drop", {Hide(3, "m", {"/a"}), Hide(2, "m", {"/b"}), Drop(1, {"m"})}, DirectionDown, 3,
       R"({"a":1})", "compat: message does not exist at this revision"},
      {"two drops up", {Drop(2, {"m"}), Drop(1, {"m"})}, DirectionUp, 2, R"({"a":1})", R"({"a":1})"},
      {"one change alone", {Hide(1, "m", {"/a"})}, DirectionDown, 0},
  };
  // In the case that is three long, /q is hidden, /x becomes /y and the name y is reserved. The
  // hide of /y is then refused, so n is 2 and y is still in the result. Where the second of two
  // changes is refused, one is left, which is too few to fuse, and n is 0.
  for (const auto& c : cases) {
    Fused f = FuseRun(c.run, c.dir);
    EXPECT_EQ(f.n, c.want_n) << c.what;
    // The count and the function go together: a run that fuses nothing has neither.
    EXPECT_EQ(bool(f.fn), c.want_n > 0) << c.what;
    if (!f.fn || c.body.empty()) continue;
    Message in{KindResponse, "m", MakeBody(c.body)};
    auto got = f.fn(in);
    EXPECT_EQ(got ? *got->Body : got.error().message(), c.want) << c.what;
  }
  // keepMessage and skipMessage hand back the very message.
  Fused keep = FuseRun({Drop(2, {"m"}), Drop(1, {"m"})}, DirectionUp);
  Message in{KindEvent, "m", MakeBody("{}")};
  // Drops going up bring no editor, so the fused function passes the message on without reading or
  // rewriting its body.
  EXPECT_EQ(keep.fn(in)->Body, in.Body);
  // A hide's run through the same rename that a later hide targets would
  // hide the wrong member in one pass; unfused it is right.
}

TEST(JsonChange, ManyRenamesAndFillsUnderOneObject) {
  // More renames and fills in one object than the inline word of marks holds.
  std::vector<ChangePtr> run;
  std::string body = "{", want = "{";
  // No two renames share a name, so all 150 merge. The root then has 300 children, the old names
  // and the reserved new ones, far more than find will scan, so lookups go through the index.
  for (int i = 0; i < 150; ++i) {
    std::string k = std::to_string(i);
    run.push_back(Rename(1, "m", "/o" + k, "/n" + k));
    body += (i ? "," : "") + std::string("\"o") + k + "\":" + k;
    want += (i ? "," : "") + std::string("\"n") + k + "\":" + k;
  }
  body += "}";
  want += "}";
  Fused f = FuseRun(run, DirectionUp);
  ASSERT_EQ(f.n, run.size());
  auto got = f.fn({KindEvent, "m", MakeBody(body)});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got->Body, want);
  // A clash at a high position is still seen.
  std::string clash = body.substr(0, body.size() - 1) + ",\"n140\":0}";
  // The renames merge in loop order, so o140 has position 140. That is past the inline word: (140
  // - 64) / 64 is 1 and 140 % 64 is 12, so its marks are bit 12 of the second grown word.
  auto bad = f.fn({KindEvent, "m", MakeBody(clash)});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(jsonchange: cannot rename /o140 to "n140": the object already has that member)");

  bitset b;
  // These stand at the edges of the words: 63 is the last inline bit, 64 the first bit of the
  // first grown word and 128 the first of the second. Setting 300 then takes the grown words from
  // two to four in one step.
  for (size_t p : {0u, 63u, 64u, 127u, 128u, 300u}) b.set(p);
  for (size_t p : {0u, 63u, 64u, 127u, 128u, 300u}) EXPECT_TRUE(b.test(p)) << p;
  // The neighbours show that no other bit was set, and 5000 lies beyond the grown words, where
  // test must answer false without reading.
  for (size_t p : {1u, 62u, 65u, 126u, 129u, 299u, 301u, 5000u}) EXPECT_FALSE(b.test(p)) << p;
}

TEST(JsonChange, HostileBodies) {
  ChangePtr hide = Hide(1, "m", {"/a/-/b", "/c"});
  const std::string good = R"({"a":[{"b":1,"k":"\u00e9x"},{"z":[1,2,{"q":null}]}],"c":true,"d":-1.5e3})";
  // Truncation at every byte fails with the reader's error, never crashes.
  for (size_t n = 0; n < good.size(); ++n) {
    Outcome got = Translate(*hide, DirectionDown, good.substr(0, n));
    if (n == 0) {
      EXPECT_TRUE(got.same);
      continue;
    }
    EXPECT_TRUE(got.failed) << n << ": " << got.body;
  }
  EXPECT_FALSE(Translate(*hide, DirectionDown, good).failed);
  // Through a registry, a failing body comes back as it entered the step.
  Config config;
  // The message exists from revision 0, so a translation between 0 and 3 crosses both hides.
  config.Current = 3;
  config.Since = {{"m", 0}};
  config.Changes = {hide, Hide(2, "m", {"/z"})};
  Registry reg = Must(New(config));
  // The first body stops right after "k": and before its value. The others have a repeated name, a
  // second value after the first, a broken UTF-8 sequence and 5000 arrays that are never closed.
  for (const std::string& bad : {good.substr(0, 17), std::string(R"({"q":1,"q":2})"), std::string("{} []"),
                                 std::string("{\"k\":\"\xf0\x28\"}"), std::string(5000, '[')}) {
    Message in{KindResponse, "m", MakeBody(bad)};
    for (Direction d : {DirectionDown, DirectionUp}) {
      Translation t = d == DirectionUp ? reg.Upgrade(0, in) : reg.Downgrade(0, in);
      EXPECT_TRUE(t.error) << bad.substr(0, 40);
      EXPECT_EQ(t.message.Body, in.Body) << bad.substr(0, 40);
      // The fused pass fails; the rerun names the first change the body met.
      const char* first = d == DirectionUp ? "compat: change at revision 1 (m: added /a/-/b, /c): "
                                           : "compat: change at revision 2 (m: added /z): ";
      EXPECT_TRUE(t.error.message().starts_with(first)) << t.error.message();
    }
  }
  // Deep nesting: along the rules and through raw copies.
  for (const std::string& prefix : {std::string(R"({"a":)"), std::string(R"({"x":)"), std::string()}) {
    std::string deep = prefix + std::string(100000, '[') + std::string(100000, ']') + (prefix.empty() ? "" : "}");
    Outcome got = Translate(*hide, DirectionDown, deep);
    EXPECT_TRUE(got.failed);
    EXPECT_EQ(got.body, "exceeded max depth of 100");
  }
  std::string deep_objects;
  for (int i = 0; i < 50000; ++i) deep_objects += R"({"a":[)";
  // The rules lead through the first object, its array and the object inside, whose a has no rule
  // and is copied raw. Nothing is ever closed, so the body is both too deep and cut short, and the
  // test asks only that it fails.
  Outcome got = Translate(*hide, DirectionDown, deep_objects);
  EXPECT_TRUE(got.failed);
}

}  // namespace
}  // namespace sdk::compat::jsonchange

namespace sdk::compat::jsonchange {
namespace {

TEST(JsonChange, ConcurrentPassesShareThePool) {
  Config c;
  c.Current = 5;
  c.Since = {{"m", 0}};
  // Going down, the newest change comes first: y becomes x, then c leaves the elements of b, then
  // a is hidden.
  c.Changes = {Hide(2, "m", {"/a"}), Hide(3, "m", {"/b/-/c"}), Rename(4, "m", "/x", "/y")};
  Registry reg = Must(New(c));
  // Small bodies go back to the pool, large ones do not; both at once.
  std::string large = R"({"a":1,"y":[)";
  while (large.size() < 70000) large += R"({"c":1,"d":2},)";
  // The loop leaves a comma at the end, which is turned into the closing bracket.
  large.back() = ']';
  large += "}";
  // From the first bracket on, the output equals the input; before it, a is gone and y has become
  // x.
  const std::string large_want = "{\"x\":" + large.substr(large.find('['));
  const std::vector<std::pair<std::string, std::string>> bodies = {
      {R"({"a":1,"y":2})", R"({"x":2})"},
      {R"({"b":[{"c":1,"d":2}],"y":[]})", R"({"b":[{"d":2}],"x":[]})"},
      {large, large_want},
  };
  // The threads only count mismatches, and the one expectation is checked after they have all
  // joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Six threads with 40 rounds each make 240 translations. i is captured by value because the loop
  // goes on changing it while the threads run.
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 40; ++k) {
        // Adding i starts neighbouring threads on different bodies, so small and large ones are in
        // work at the same time.
        const auto& [body, want] = bodies[size_t(i + k) % bodies.size()];
        Translation t = reg.Downgrade(0, {KindResponse, "m", MakeBody(body)});
        if (t.error || *t.message.Body != want) wrong.fetch_add(1);
      }
    });
  }
  // The threads use reg, bodies and wrong by reference, so they must end before those go out of
  // scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace sdk::compat::jsonchange
