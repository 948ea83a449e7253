/*
 * Checks the wire form of a block's method table and its two conversions into a Descriptor. The
 * JSON test compares exact text and reads it back. The strict test expects the first fault to fail
 * the whole conversion, and the pruned test expects the faulty parts to be dropped and reported in
 * order while the rest survives. Error messages are mostly compared by their start, since the rest
 * comes from the schema reader.
 */
#include "sdk/apitypes/blockapidesc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "sdk/block/api/spec.h"

namespace sdk::apitypes {
namespace {

using base::json::Raw;

// Gives a null error a printable form, so a comparison with an expected message fails with
// readable text instead of reading the message of an error that is not there.
std::string Text(const base::Error& err) { return err ? err.message() : "<nil>"; }

TEST(BlockAPIDesc, JSON) {
  BlockAPIDesc d;
  d.Events["bell"] = Raw{R"({"type":"object"})"};
  BlockMethodDesc write;
  write.Description = "Writes bytes.";
  write.InputSchema = Raw{R"({"type":"object","properties":{"data":{"type":"string"}}})"};
  write.Actions = {BlockActionDesc{"reset", "Reset Terminal", "", "Terminal", "clear", Raw{R"({"data":"\u001bc"})"}, true}};
  d.Methods["write"] = write;
  // Added after write but expected before it, because the map orders names. With nothing set it is
  // written as an empty object, not left out.
  d.Methods["ping"] = BlockMethodDesc{};
  constexpr std::string_view want =
      R"({"events":{"bell":{"type":"object"}},"methods":{"ping":{},"write":{"description":"Writes bytes.","input_schema":{"type":"object","properties":{"data":{"type":"string"}}},"actions":[{"name":"reset","title":"Reset Terminal","category":"Terminal","keywords":"clear","args":{"data":"\u001bc"},"repeats":true}]}}})";
  auto text = base::json::Marshal(d);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, want);
  BlockAPIDesc back;
  // Unmarshal returns an error, so false here means success, the reverse of the Result checks
  // around it.
  ASSERT_FALSE(base::json::Unmarshal(want, back));
  EXPECT_TRUE(back == d);

  EXPECT_EQ(*base::json::Marshal(BlockAPIDesc{}), "{}");
  // An action always writes its name and title.
  EXPECT_EQ(*base::json::Marshal(BlockActionDesc{}), R"({"name":"","title":""})");
}

TEST(BlockAPIDesc, StrictConversion) {
  auto empty = BlockAPIDesc{}.BlockAPI();
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->Events.empty());
  EXPECT_TRUE(empty->Methods.empty());

  BlockAPIDesc d;
  // An empty raw value stands for an event without a schema; it must convert, and its name must
  // stay in the table.
  d.Events["bell"] = Raw{};
  d.Events["title"] = Raw{R"({"type":"object"})"};
  BlockMethodDesc m;
  m.Description = "Pings.";
  // A bare true is a valid JSON Schema, so this must give a schema and not null.
  m.OutputSchema = Raw{"true"};
  m.Actions = {BlockActionDesc{"poke", "Poke", "d", "c", "k", {}, true}};
  d.Methods["ping"] = m;
  auto ok = d.BlockAPI();
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Events.size(), 2u);
  EXPECT_EQ(ok->Events.at("bell"), nullptr);  // an empty schema is no schema
  ASSERT_NE(ok->Events.at("title"), nullptr);
  const auto& ping = ok->Methods.at("ping");
  EXPECT_EQ(ping.Description, "Pings.");
  EXPECT_EQ(ping.Input, nullptr);
  ASSERT_NE(ping.Output, nullptr);
  ASSERT_EQ(ping.Actions.size(), 1u);
  EXPECT_EQ(ping.Actions[0], (block::api::ActionSpec{"poke", "Poke", "d", "c", "k", {}, true}));

  struct Case {
    std::string name;
    BlockAPIDesc desc;
    // Only the fixed start is listed. An empty prefix matches any message, so the dotted action is
    // only shown to fail here, and its text is checked after the loop.
    std::string error;  // prefix
  } cases[] = {
      {"input schema not a schema", BlockAPIDesc{{}, {{"m", BlockMethodDesc{"", Raw{"[]"}, {}, {}}}}},
       "method \"m\": decoding input schema: "},
      {"output schema not a schema", BlockAPIDesc{{}, {{"m", BlockMethodDesc{"", {}, Raw{R"({"type":5})"}, {}}}}},
       "method \"m\": decoding output schema: "},
      {"event schema not a schema", BlockAPIDesc{{{"e", Raw{"7"}}}, {}}, "decoding event schema \"e\": "},
      // A long name is shown by its start.
      {"long method name", BlockAPIDesc{{}, {{std::string(1 << 20, 'm'), BlockMethodDesc{"", Raw{"[]"}, {}, {}}}}},
       "method \"" + std::string(60, 'm') + "\"...: decoding input schema: "},
      {"long event name", BlockAPIDesc{{{std::string(1 << 20, 'e'), Raw{"7"}}}, {}},
       "decoding event schema \"" + std::string(60, 'e') + "\"...: "},
      {"action with a dot", BlockAPIDesc{{}, {{"m", BlockMethodDesc{"", {}, {}, {BlockActionDesc{"a.b", "T"}}}}}},
       ""},
  };
  for (const auto& c : cases) {
    auto got = c.desc.BlockAPI();
    // Must be an ASSERT: the next line reads the error, which a successful result does not have.
    ASSERT_FALSE(got) << c.name;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(got.error().message().rfind(c.error, 0), 0u) << c.name << ": " << got.error().message();
  }

  // The action rules' own error comes back unchanged.
  block::api::Descriptor by_hand;
  // The same bad action is put straight into a Descriptor, so the expected text comes from
  // ValidateActions itself and the test need not spell it out.
  by_hand.Methods["m"].Actions = {block::api::ActionSpec{"a.b", "T"}};
  BlockAPIDesc dotted{{}, {{"m", BlockMethodDesc{"", {}, {}, {BlockActionDesc{"a.b", "T"}}}}}};
  EXPECT_EQ(dotted.BlockAPI().error().message(), Text(by_hand.ValidateActions()));
}

TEST(BlockAPIDesc, PrunedConversion) {
  BlockAPIDesc d;
  d.Events["b"] = Raw{"[]"};
  d.Events["a"] = Raw{"5"};
  d.Events["ok"] = Raw{"true"};
  d.Methods["bad"] = BlockMethodDesc{"", Raw{"[]"}, {}, {}};
  d.Methods["good"] = BlockMethodDesc{"Fine.", {}, {}, {BlockActionDesc{"go", "Go"}}};
  d.Methods["worse"] = BlockMethodDesc{"", {}, Raw{"\"x\""}, {}};
  // A name of 1,048,576 characters must not fill the message: 60 of them are quoted, then three
  // dots.
  d.Methods[std::string(1 << 20, 'z')] = BlockMethodDesc{"", Raw{"[]"}, {}, {}};
  d.Events[std::string(1 << 20, 'y')] = Raw{"[]"};
  auto [desc, problems] = d.PrunedBlockAPI();
  // Events come first, then methods, each by name: a, b, the long y name, bad, worse, the long z
  // name. The entries ok and good convert and add nothing.
  ASSERT_EQ(problems.size(), 6u);
  EXPECT_EQ(problems[2].message().rfind("event \"" + std::string(60, 'y') + "\"... left out: ", 0), 0u)
      << problems[2].message().substr(0, 100);
  EXPECT_EQ(problems[5].message().rfind("method \"" + std::string(60, 'z') + "\"... left out: ", 0), 0u)
      << problems[5].message().substr(0, 100);
  // The two long names are checked already. The later one goes first, so that index 2 still points
  // at the y name; what remains is a, b, bad, worse.
  problems.erase(problems.begin() + 5);
  problems.erase(problems.begin() + 2);
  EXPECT_EQ(problems[0].message().rfind("event \"a\" left out: ", 0), 0u) << problems[0].message();
  EXPECT_EQ(problems[1].message().rfind("event \"b\" left out: ", 0), 0u) << problems[1].message();
  EXPECT_EQ(problems[2].message().rfind("method \"bad\" left out: decoding input schema: ", 0), 0u)
      << problems[2].message();
  EXPECT_EQ(problems[3].message().rfind("method \"worse\" left out: decoding output schema: ", 0), 0u)
      << problems[3].message();
  EXPECT_EQ(desc.Events.size(), 1u);
  EXPECT_TRUE(desc.Events.count("ok"));
  ASSERT_EQ(desc.Methods.size(), 1u);
  EXPECT_EQ(desc.Methods.at("good").Actions.size(), 1u);

  // Nothing usable gives absent maps and only problems.
  BlockAPIDesc only_bad{{{"e", Raw{"1"}}}, {{"m", BlockMethodDesc{"", Raw{"1"}, {}, {}}}}};
  auto [none, why] = only_bad.PrunedBlockAPI();
  EXPECT_TRUE(none.Events.empty());
  EXPECT_TRUE(none.Methods.empty());
  // One problem for the event and one for the method; a dropped method is not reported again by
  // Prune.
  EXPECT_EQ(why.size(), 2u);

  // The action rules are Prune's: a bad action is dropped, its method kept.
  BlockAPIDesc dotted{{}, {{"m", BlockMethodDesc{"", {}, {}, {BlockActionDesc{"a.b", "T"}, BlockActionDesc{"c", "C"}}}}}};
  auto [kept, dropped] = dotted.PrunedBlockAPI();
  ASSERT_EQ(kept.Methods.size(), 1u);
  ASSERT_EQ(kept.Methods.at("m").Actions.size(), 1u);
  EXPECT_EQ(kept.Methods.at("m").Actions[0].Name, "c");
  // The single problem is the action a.b, as both schemas of the method are empty and convert
  // without error.
  EXPECT_EQ(dropped.size(), 1u);

  auto [empty, nothing] = BlockAPIDesc{}.PrunedBlockAPI();
  EXPECT_TRUE(empty.Events.empty() && empty.Methods.empty() && nothing.empty());
}

}  // namespace
}  // namespace sdk::apitypes
