/*
 * Checks that the records of a client's own methods keep a missing member apart from an empty one,
 * and that a keymap request survives writing and reading. The first matters because an empty
 * script list unloads all scripts, while a missing one must not be taken for that.
 */
#include "sdk/apitypes/client_methods.h"

#include <gtest/gtest.h>

namespace sdk::apitypes {
namespace {

// The server tells a missing member from an empty one, so these must read
// apart.
TEST(ClientMethodRecords, MissingMembersReadApartFromEmptyOnes) {
  ClientSetScriptInput none;
  ASSERT_FALSE(base::json::Unmarshal("{}", none));
  EXPECT_FALSE(none.Scripts.has_value());

  ClientSetScriptInput empty;
  ASSERT_FALSE(base::json::Unmarshal(R"({"scripts":[]})", empty));
  ASSERT_TRUE(empty.Scripts.has_value());
  EXPECT_TRUE(empty.Scripts->empty());

  ClientSetScriptInput named;
  // Each script lacks a different member: the first has no source, the second an empty one, and
  // only the second may have a value.
  ASSERT_FALSE(base::json::Unmarshal(R"({"scripts":[{"name":"init.lua"},{"source":""}]})", named));
  ASSERT_EQ(named.Scripts->size(), 2u);
  EXPECT_FALSE((*named.Scripts)[0].Source.has_value());
  EXPECT_EQ((*named.Scripts)[1].Source, std::optional<std::string>(""));

  struct Case {
    const char* text;
    bool hasKey;
  };
  // Null reads like a missing key; only an object gives a value.
  const Case keys[] = {{"{}", false}, {R"({"key":null})", false}, {R"({"key":{"key":"KeyX","text":"x"}})", true}};
  for (const auto& c : keys) {
    ClientKeyInput in;
    ASSERT_FALSE(base::json::Unmarshal(c.text, in)) << c.text;
    EXPECT_EQ(in.Key.has_value(), c.hasKey) << c.text;
  }
}

TEST(ClientMethodRecords, KeymapInputRoundTrips) {
  // Nests a binding and a removal inside a layer, so the comparison covers the inner records too.
  // Overrides stays empty and must come back empty.
  ClientKeymapInput in{
      .Actions = {{.Name = "copy", .Kind = ActionKindClient}},
      .ServerActions = "none",
      .Defaults = {{.Name = "base",
                    .Bindings = {{.Keys = {"ctrl+c"}, .Action = "copy"}},
                    .Removals = {{.Keys = {"ctrl+v"}}}}},
  };
  std::string text = base::json::Marshal(in).value();
  ClientKeymapInput back;
  ASSERT_FALSE(base::json::Unmarshal(text, back));
  EXPECT_EQ(back, in);
  EXPECT_EQ(base::json::Marshal(ClientSetLabelOutput{}).value(), "{}");
}

}  // namespace
}  // namespace sdk::apitypes
