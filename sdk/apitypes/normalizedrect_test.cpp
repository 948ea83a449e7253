#include "sdk/apitypes/normalizedrect.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "sdk/apitypes/normalizedrect_schema.h"

namespace sdk::apitypes {
namespace {

TEST(NormalizedRect, Marshal) {
  EXPECT_EQ(*NormalizedRect({0, 0.5, 1, 0.5}).MarshalJSON(), "[0,0.5,1,0.5]");
  EXPECT_EQ(*NormalizedRect({0.1, 1e-7, 0.3333333333333333, -2}).MarshalJSON(), "[0.1,1e-7,0.3333333333333333,-2]");
  EXPECT_FALSE(NormalizedRect({std::nan(""), 0, 0, 0}).MarshalJSON());
  EXPECT_FALSE(NormalizedRect({0, 0, INFINITY, 0}).MarshalJSON());
}

TEST(NormalizedRect, Unmarshal) {
  const NormalizedRect want{0.1, 0.2, 0.3, 0.4};
  const NormalizedRect before{9, 9, 9, 9};
  struct Case {
    std::string_view text;
    std::optional<NormalizedRect> rect;  // the result; none: an error
    std::string error;                   // the exact text, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"[0.1,0.2,0.3,0.4]", want, ""},
      {R"({"x":0.1,"y":0.2,"w":0.3,"h":0.4})", want, ""},
      {R"({"X":0.1,"Y":0.2,"W":0.3,"H":0.4})", want, ""},
      {R"( {"h":0.4,"w":0.3,"y":0.2,"x":0.1,"other":[1]} )", want, ""},
      {" [0.1, 0.2, 0.3, 0.4]\n", want, ""},
      {"null", before, ""},
      {"  null ", before, ""},
      {R"({"x":0.5})", NormalizedRect{0.5, 0, 0, 0}, ""},
      {"[]", std::nullopt, "rectangle must be [x, y, w, h], got 0 numbers"},
      {"[1,2,3,4,5]", std::nullopt, "rectangle must be [x, y, w, h], got 5 numbers"},
      {R"("0,0,1,1")", std::nullopt, "rectangle must be [x, y, w, h]: "},
      {R"([1,2,"3",4])", std::nullopt, "rectangle must be [x, y, w, h]: "},
      {"[1,2,3,4", std::nullopt, "rectangle must be [x, y, w, h]: "},
      {R"({"x":"left"})", std::nullopt, ""},  // the reader's error, unchanged
      {R"({"x":1} [])", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    NormalizedRect r = before;
    base::Error err = r.UnmarshalJSON(c.text);
    if (c.rect) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(r, *c.rect);
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(r, before);  // a failure changes nothing
    if (c.error.empty()) {
      EXPECT_FALSE(err.message().starts_with("rectangle")) << err.message();
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(err.message().starts_with(c.error)) << err.message();
      EXPECT_FALSE(err.causes().empty());  // the reader's error stays reachable
    } else {
      EXPECT_EQ(err.message(), c.error);
    }
  }
}

struct Layer {
  NormalizedRect bounds;
  std::optional<NormalizedRect> maybe;
  JOV_JSON_FIELDS(field(&Layer::bounds, "bounds"), field(&Layer::maybe, "maybe", omitempty))
};

TEST(NormalizedRect, AsAMember) {
  Layer l;
  ASSERT_FALSE(base::json::Unmarshal(R"({"bounds":{"x":0.25,"y":0,"w":0.5,"h":1},"maybe":[1,1,0,0]})", l));
  EXPECT_EQ(l.bounds, (NormalizedRect{0.25, 0, 0.5, 1}));
  ASSERT_TRUE(l.maybe);
  EXPECT_EQ(*l.maybe, (NormalizedRect{1, 1, 0, 0}));
  EXPECT_EQ(*base::json::Marshal(l), R"({"bounds":[0.25,0,0.5,1],"maybe":[1,1,0,0]})");
  base::Error err = base::json::Unmarshal(R"({"bounds":[1]})", l);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "rectangle must be [x, y, w, h], got 1 numbers");
}

TEST(NormalizedRect, InputSchema) {
  auto s = NormalizedRectInputSchema();
  auto parsed = base::json::Parse(*internal::jsonschema::Write(*s));
  auto want = base::json::Parse(R"({"anyOf": [
    {"type": "array",
     "description": "A rectangle as [x, y, w, h]. x and y place its top-left corner and w and h give its size, each as a fraction of the window's width or height.",
     "items": {"type": "number"}, "minItems": 4, "maxItems": 4},
    {"type": "object",
     "description": "The same rectangle as an object, the form that earlier clients send.",
     "properties": {
       "x": {"type": "number", "description": "The left edge, as a fraction of the window's width."},
       "y": {"type": "number", "description": "The top edge, as a fraction of the window's height."},
       "w": {"type": "number", "description": "The width, as a fraction of the window's width."},
       "h": {"type": "number", "description": "The height, as a fraction of the window's height."}},
     "required": ["x", "y", "w", "h"]}
  ]})");
  ASSERT_TRUE(parsed && want);
  EXPECT_EQ(*parsed, *want);
  EXPECT_EQ(s->any_of.at(1)->property_order, (std::vector<std::string>{"x", "y", "w", "h"}));
  EXPECT_NE(NormalizedRectInputSchema().get(), s.get());

  auto r = internal::jsonschema::Resolve(*s);
  ASSERT_TRUE(r) << r.error().message();
  for (std::string_view ok : {"[0,0,1,1]", R"({"x":0,"y":0,"w":1,"h":1,"z":2})"})
    EXPECT_FALSE(r->Validate(*base::json::Parse(ok))) << ok;
  for (std::string_view bad : {"[0,0,1]", R"({"x":0.5})", R"("0,0,1,1")", "null"})
    EXPECT_TRUE(r->Validate(*base::json::Parse(bad))) << bad;
}

}  // namespace
}  // namespace sdk::apitypes
