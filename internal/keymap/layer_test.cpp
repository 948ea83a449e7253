/*
 * Checks the conversion of client layers, with its exact error texts and index strings, and the
 * splitting and validation of modes. Requests are built in memory and passed to ClientLayers, and
 * the tests read back the resulting layers or the error message. Mode syntax is covered by a table
 * of specs run through SplitMode. The tests share no state, just two small helpers.
 */
#include "internal/keymap/layer.h"

#include <gtest/gtest.h>

namespace internal::keymap {
namespace {

namespace apitypes = ::sdk::apitypes;

apitypes::KeymapLayer named(std::string name) { return apitypes::KeymapLayer{.Name = std::move(name)}; }

// Gives an empty string on success, so a row that wants "" expects the request to be accepted.
std::string errorOf(const apitypes::ClientKeymapInput& in) {
  auto got = ClientLayers(in);
  return got ? std::string() : got.error().message();
}

TEST(KeymapClientLayers, Errors) {
  struct Row {
    apitypes::ClientKeymapInput in;
    std::string want;
  };
  apitypes::KeymapLayer badMode = named("default");
  // Five default bindings, of which the first four pass with no keys and no mode, so the error
  // must name index 4.
  badMode.Bindings.resize(5);
  badMode.Bindings[4].Mode = "Resize";
  apitypes::KeymapLayer badRemoval = named("r");
  badRemoval.Removals.push_back({.Action = "x", .Mode = "resize"});
  apitypes::KeymapLayer badRemovalMode = named("r");
  // The explicit length keeps the text after the zero byte; without it the mode would be the valid
  // name a.
  badRemovalMode.Removals.push_back({.Keys = {"a"}, .Mode = std::string("a\0b", 3)});
  // The row with two layers named a:b fails on the first one's colon, before the second can count
  // as a duplicate.
  const std::vector<Row> rows = {
      {{}, ""},
      {{.Defaults = {named("")}}, "defaults[0]: a layer needs a name, which is what its bindings report as their source"},
      {{.Defaults = {named("a")}, .Overrides = {named("a")}},
       R"(overrides[0]: layer name "a" is used by another layer of this request)"},
      {{.Defaults = {named("a:b"), named("a:b")}},
       R"(defaults[0]: layer name "a:b" contains a colon, which is reserved for the "file:line" of a configuration)"},
      {{.Defaults = {named("x"), named("y"), badMode}},
       R"(defaults[2] (default): bindings[4]: mode name "Resize" may contain only lowercase letters, digits, underscores and hyphens)"},
      {{.Overrides = {badRemoval}},
       R"(overrides[0] (r): removals[0]: a removal with no keys removes mode "resize" and cannot name action "x")"},
      {{.Overrides = {badRemovalMode}},
       R"(overrides[0] (r): removals[0]: mode name "a\x00b" may contain only lowercase letters, digits, underscores and hyphens)"},
  };
  for (const auto& row : rows) EXPECT_EQ(errorOf(row.in), row.want);
}

TEST(KeymapClientLayers, KeysAndIndexStrings) {
  apitypes::KeymapLayer l = named("mine");
  // The cases in order: an unparsable second key, no keys at all, a sequence in a mode, and a key
  // that needs canonical spelling.
  l.Bindings = {
      {.Keys = {"ctrl+a", ""}, .Action = "x"},
      {.Keys = {}, .Action = "y"},
      {.Keys = {"ctrl+a", "b"}, .Action = "z", .Args = {R"({"a":1})"}, .Source = "ignored", .Mode = "resize"},
      {.Keys = {" Ctrl+A "}, .Action = "w"},
  };
  l.Removals = {
      {.Mode = "resize"},
      {.Action = "q"},
      {.Keys = {"ctrl+a"}},
  };
  auto got = ClientLayers({.Defaults = {named("d")}, .Overrides = {l}});
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Defaults.size(), 1u);
  EXPECT_TRUE(got->Defaults[0].Silent);
  EXPECT_EQ(got->Defaults[0].Scope, overlay::Scope::base);
  const Layer& o = got->Overrides[0];
  EXPECT_FALSE(o.Silent);
  EXPECT_EQ(o.Scope, overlay::Scope::device);
  EXPECT_EQ(o.Origin, overlay::Origin::client);

  const Binding& pinned = o.Entries[0];
  EXPECT_TRUE(pinned.pinned);
  EXPECT_EQ(pinned.spelling, (std::vector<std::string>{"ctrl+a", ""}));
  // One leading zero byte, six bytes for ctrl+a and one separator before the empty second key make
  // 8.
  EXPECT_EQ(pinned.indexKey(), std::string("\0ctrl+a\0", 8));
  EXPECT_EQ(pinned.Source.String(), "mine");
  EXPECT_EQ(o.Entries[1].indexKey(), std::string(1, '\0'));
  EXPECT_TRUE(o.Entries[1].pinned);

  const Binding& seq = o.Entries[2];
  EXPECT_FALSE(seq.pinned);
  // The literal is split because c is a hex digit and would be read into the escape before it. The
  // length is 1 + 6 + 1 + 6 + 1 + 1 = 16.
  EXPECT_EQ(seq.indexKey(), std::string("\x01resize\x01" "ctrl+a\0b", 16));
  EXPECT_EQ(seq.keyString(), "ctrl+a b");
  EXPECT_EQ(JoinMode(seq.Mode, seq.keyString()), "resize/ctrl+a b");
  EXPECT_EQ(seq.Source.String(), "mine");
  EXPECT_EQ(seq.Args.text, R"({"a":1})");
  EXPECT_EQ(o.Entries[3].keys(), (std::vector<std::string>{"ctrl+a"}));

  EXPECT_TRUE(o.Removals[0].RemovesMode());
  EXPECT_FALSE(o.Removals[1].RemovesMode());
  EXPECT_TRUE(o.Removals[1].pinned);
  // The same index string as the binding sent without keys, so this removal can reach it.
  EXPECT_EQ(o.Removals[1].indexKey(), std::string(1, '\0'));
  // A parsed removal stores no spelling, so keys() spells it from Key.
  EXPECT_TRUE(o.Removals[2].spelling.empty());
  EXPECT_EQ(o.Removals[2].keys(), (std::vector<std::string>{"ctrl+a"}));

  // A script binding of the same key is addressed by the same removal.
  Binding script{.Key = o.Removals[2].Key, .Script = true, .Source = {"init.lua", 3}};
  EXPECT_EQ(script.indexKey(), o.Removals[2].indexKey());
  EXPECT_EQ(script.indexKey(), "ctrl+a");
}

TEST(KeymapModes, SplitAndValidate) {
  struct Row {
    std::string spec, mode, keys, err;
  };
  const std::vector<Row> rows = {
      {"resize/left", "resize", "left", ""},
      {"ctrl+/", "", "ctrl+/", ""},
      {"/", "", "/", ""},
      {"a>b/c", "", "a>b/c", ""},
      {"left", "", "left", ""},
      {"resize/", "", "", R"("resize/" names mode "resize" but no key after the slash)"},
      {"Resize/left", "", "", R"(mode name "Resize" may contain only lowercase letters, digits, underscores and hyphens)"},
      {"root/x", "", "", R"(mode name "root" is reserved for bindings outside every mode)"},
  };
  for (const auto& row : rows) {
    auto got = SplitMode(row.spec);
    if (!row.err.empty()) {
      ASSERT_FALSE(got) << row.spec;
      EXPECT_EQ(got.error().message(), row.err);
      continue;
    }
    ASSERT_TRUE(got) << row.spec << ": " << got.error().message();
    EXPECT_EQ(got->mode, row.mode);
    EXPECT_EQ(got->keys, row.keys);
  }
  EXPECT_EQ(ValidateModeName("").message(), "a mode needs a name");
  EXPECT_EQ(ValidateModeName("Root").message(),
            R"(mode name "Root" may contain only lowercase letters, digits, underscores and hyphens)");
  // An Error converts to false when there is none.
  EXPECT_FALSE(ValidateModeName("a_b-9"));
  EXPECT_EQ(JoinMode("", "x"), "x");
}

TEST(KeymapClientLayers, HostileSizesStayBounded) {
  apitypes::KeymapLayer l = named("big");
  l.Bindings.resize(100000, apitypes::KeymapBinding{.Keys = {"a"}, .Action = "x"});
  // A key name of 1 MiB doesn't parse, so it is pinned instead of failing the request.
  l.Bindings.push_back({.Keys = {std::string(1 << 20, 'k')}, .Action = "x"});
  l.Bindings.push_back({.Keys = {std::string("\xff\0", 2)}, .Action = std::string("\0", 1)});
  l.Removals.push_back({});
  auto got = ClientLayers({.Overrides = {l}});
  ASSERT_TRUE(got);
  // 100000 equal bindings plus the two odd ones: the conversion keeps duplicates, which the merge
  // drops later.
  EXPECT_EQ(got->Overrides[0].Entries.size(), 100002u);
  EXPECT_TRUE(got->Overrides[0].Entries[100000].pinned);
  EXPECT_TRUE(got->Overrides[0].Removals[0].pinned);
}

}  // namespace
}  // namespace internal::keymap
