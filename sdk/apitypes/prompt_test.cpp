/*
 * Checks the JSON text of one input prompt and one pick prompt, built first and then marshalled
 * into a table, to show that members left at their defaults stay off the wire.
 */
#include "sdk/apitypes/prompt.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/enums.h"

namespace sdk::apitypes {
namespace {

TEST(Prompt, Writing) {
  Prompt input;
  input.Kind = PromptKindInput;
  input.Title = "T";
  Prompt pick;
  pick.Kind = PromptKindPick;
  pick.Title = "P";
  pick.AllowOther = true;
  // Sets just the ID and title, so the expected item has those two members.
  pick.Items = {PromptItem{"a", "A"}};

  struct Case {
    std::string name;
    base::Result<std::string> got;
    std::string want;
  } cases[] = {
      {"prompt without items", base::json::Marshal(input), R"({"kind":"input","title":"T"})"},
      {"pick", base::json::Marshal(pick),
       R"({"kind":"pick","title":"P","allow_other":true,"items":[{"id":"a","title":"A"}]})"},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(*c.got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace sdk::apitypes
