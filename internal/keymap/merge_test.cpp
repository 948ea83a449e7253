#include "internal/keymap/merge.h"

#include <gtest/gtest.h>

#include <random>

namespace internal::keymap {
namespace {

namespace apitypes = ::sdk::apitypes;
namespace input = ::sdk::block::input;

input::KeyBinding key(std::string_view text) {
  auto k = input::ParseKeyBinding(text);
  EXPECT_TRUE(k) << text;
  return k ? *k : input::KeyBinding{};
}

Binding bound(std::string_view k, std::string action, std::string mode = "", std::string args = "") {
  return Binding{.Key = key(k), .Action = std::move(action), .Args = {std::move(args)}, .Mode = std::move(mode)};
}
Binding sequence(std::string_view a, std::string_view b, std::string action) {
  return Binding{.Key = key(a), .Rest = {key(b)}, .Action = std::move(action)};
}
Removal removal(std::string_view k, std::string action = "", std::string mode = "") {
  return Removal{.Key = key(k), .Action = std::move(action), .Mode = std::move(mode)};
}

Layer layer(std::string name, std::vector<Binding> b, std::vector<Removal> r = {}, std::vector<Mode> m = {}) {
  Layer l;
  l.Name = name;
  for (auto& x : b) {
    if (x.Source.IsZero()) x.Source = {name, 0};
  }
  for (auto& x : r) {
    if (x.Source.IsZero()) x.Source = {name, 0};
  }
  l.Entries = std::move(b);
  l.Removals = std::move(r);
  l.Modes = std::move(m);
  return l;
}

std::vector<std::string> actionsOf(const Merged& m) {
  std::vector<std::string> out;
  for (const auto& b : m.Bindings) out.push_back(b.Action + "@" + b.Source);
  return out;
}
std::vector<std::string> messagesOf(const Merged& m) {
  std::vector<std::string> out;
  for (const auto& d : m.Diagnostics) out.push_back(d.Message);
  return out;
}

using strings = std::vector<std::string>;

TEST(KeymapMerge, Cases) {
  struct Row {
    std::string name;
    std::vector<Layer> layers;
    strings bindings, messages;
  };
  Layer silent = layer("d", {sequence("ctrl+a", "b", "seq")});
  silent.Silent = true;
  Layer fn = layer("f", {Binding{.Key = key("f1"), .Script = true, .Source = {"init.lua", 4}},
                         Binding{.Key = key("f2"), .Script = true, .Source = {"init.lua", 5}, .Mode = "resize"}});
  Layer fnRun = fn;
  fnRun.ScriptAction = "client.key.forward";
  const std::vector<Row> rows = {
      {"own binding stays, removal warns below", {layer("a", {bound("ctrl+a", "x")}, {removal("ctrl+a")})},
       {"x@a"}, {R"(nothing is bound to "ctrl+a")"}},
      {"removal takes lower", {layer("a", {bound("ctrl+a", "x")}), layer("b", {bound("ctrl+a", "y")}, {removal("ctrl+a")})},
       {"y@b"}, {}},
      {"not bound to", {layer("a", {bound("left", "x", "resize")}, {}, {{"resize"}}), layer("b", {}, {removal("left", "y", "resize")})},
       {"x@a"}, {R"("y" is not bound to "resize/left")"}},
      {"block in mode", {layer("a", {}, {removal("x", "", "m"), removal("x", "", "m")})}, {}, {}},
      {"remove missing mode", {layer("a", {}, {Removal{.Mode = "gone"}})}, {}, {}},
      {"redeclared mode", {layer("a", {}, {}, {{"m"}}), layer("b", {}, {Removal{.Mode = "m"}}), layer("c", {}, {}, {{"m"}})},
       {}, {R"(mode "m" is declared but nothing is bound in it)"}},
      {"duplicate", {layer("a", {bound("ctrl+a", "x", "", "{}"), bound("ctrl+a", "x", "", "{}"), bound("ctrl+a", "x", "", "{ }")})},
       {"x@a", "x@a"}, {R"("ctrl+a" is already bound to "x" at a, so the duplicate at a is ignored)"}},
      {"same in two layers", {layer("a", {bound("ctrl+a", "x")}), layer("b", {bound("ctrl+a", "x")})}, {"x@b", "x@a"}, {}},
      {"function bindings", {fn}, {},
       {"nothing can run this function binding, so it is ignored", "a binding in a mode cannot run a function, so it is ignored"}},
      {"function binding runs", {fnRun}, {"client.key.forward@init.lua:4"},
       {"a binding in a mode cannot run a function, so it is ignored"}},
      {"enter undefined", {layer("a", {bound("r", "client.mode.enter", "", R"({"name":"resize"})"), bound("s", "client.mode.enter", "", "{}")})},
       {"client.mode.enter@a", "client.mode.enter@a"}, {R"(mode "resize" is not defined)"}},
      {"single below sequence", {layer("a", {bound("ctrl+a", "x")}), layer("b", {sequence("ctrl+a", "b", "y")})},
       {"y@b", "x@a"}, {R"("ctrl+a" (a) cannot fire, because key sequence "ctrl+a b" is bound above it (b))"}},
      {"sequence below single", {layer("a", {sequence("ctrl+a", "b", "y")}), layer("b", {bound("ctrl+a", "x")})},
       {"x@b", "y@a"}, {R"(key sequence "ctrl+a b" (a) cannot start, because "ctrl+a" is bound to "x" above it (b))"}},
      {"silent lower charged above", {silent, layer("b", {bound("ctrl+a", "x")})}, {"x@b", "seq@d"},
       {R"(key sequence "ctrl+a b" (d) cannot start, because "ctrl+a" is bound to "x" above it (b))"}},
      {"empty", {layer("a", {}), layer("b", {})}, {}, {}},
      {"both stay, removal takes both",
       {layer("d", {bound("ctrl+a", "x")}), layer("init.lua", {bound("ctrl+a", "y")})}, {"y@init.lua", "x@d"}, {}},
      {"removal outside mode leaves mode", {layer("a", {bound("ctrl+a", "x", "resize"), bound("ctrl+a", "z")}), layer("b", {}, {removal("ctrl+a")})},
       {"x@a"}, {}},
  };
  for (const auto& row : rows) {
    Merged m = Merge({}, row.layers);
    EXPECT_EQ(actionsOf(m), row.bindings) << row.name;
    EXPECT_EQ(messagesOf(m), row.messages) << row.name;
  }
}

TEST(KeymapMerge, ModesAndDiagnosticFields) {
  Layer a = layer("a", {bound("ctrl+a", "x"), bound("left", "move", "resize")}, {removal("q", "", "view"), removal("q", "", "view")},
                  {{"resize", false, {"init.lua", 2}}, {"resize", true, {"init.lua", 3}}});
  a.Diagnostics.push_back({.Severity = apitypes::DiagnosticSeverityError, .Message = "own"});
  Layer b = layer("b", {}, {removal("left", "nope", "resize")});
  Merged m = Merge({.Actions = {{.Name = "x"}}}, {a, b});
  ASSERT_EQ(m.Modes.size(), 2u);
  EXPECT_EQ(m.Modes[0], (apitypes::KeymapMode{.Name = "resize", .Exclusive = true}));
  EXPECT_EQ(m.Modes[1], (apitypes::KeymapMode{.Name = "view", .Blocked = {{"q"}}}));
  ASSERT_EQ(m.Diagnostics.size(), 3u);
  EXPECT_EQ(m.Diagnostics[0].Message, "own");
  EXPECT_EQ(m.Diagnostics[1], (apitypes::ConfigDiagnostic{.Severity = apitypes::DiagnosticSeverityWarning,
                                                          .Source = "a",
                                                          .Message = R"(unknown action "move")",
                                                          .Action = "move",
                                                          .Key = "left",
                                                          .Mode = "resize"}));
  EXPECT_EQ(m.Diagnostics[2].Message, R"("nope" is not bound to "resize/left")");
  EXPECT_EQ(m.Diagnostics[2].Mode, "resize");
}

TEST(KeymapMerge, PinnedOnlyByIdenticalSpelling) {
  auto client = ClientLayers({.Overrides = {{.Name = "o", .Bindings = {{.Keys = {"nokey!!"}, .Action = "x"}, {.Keys = {"ctrl+a", "b"}, .Action = "y"}}},
                                            {.Name = "p", .Bindings = {{.Keys = {"ctrl+a"}, .Action = "z"}}, .Removals = {{.Keys = {"nokey!!"}}}}}});
  ASSERT_TRUE(client);
  Merged m = Merge({}, client->Overrides);
  EXPECT_EQ(actionsOf(m), (strings{"z@p", "y@o"}));
  EXPECT_EQ(messagesOf(m), (strings{R"(key sequence "ctrl+a b" (o) cannot start, because "ctrl+a" is bound to "z" above it (p))"}));
}

// The naive model: apply layers from the lowest, removals drop matching
// earlier bindings, then bindings append unless a live same-layer binding
// has the same action and argument bytes; emit highest layer first, newest
// first.
TEST(KeymapMerge, AgainstModel) {
  std::mt19937 rng(7);
  const strings keys = {"a", "b", "ctrl+a", "x"};
  const strings actions = {"p", "q"};
  const strings modes = {"", "m"};
  for (int round = 0; round < 300; ++round) {
    std::vector<Layer> layers;
    const int n = 1 + int(rng() % 4);
    for (int d = 0; d < n; ++d) {
      Layer l = layer("l" + std::to_string(d), {});
      const int nb = int(rng() % 6), nr = int(rng() % 3);
      for (int i = 0; i < nb; ++i) {
        Binding b = rng() % 4 == 0 ? sequence(keys[rng() % 4], keys[rng() % 4], actions[rng() % 2])
                                   : bound(keys[rng() % 4], actions[rng() % 2], modes[rng() % 2], rng() % 2 ? "" : "{}");
        if (rng() % 8 == 0) {
          b = Binding{.Action = "r", .Source = {l.Name, 0}, .spelling = {"zz?"}, .pinned = true};
        }
        b.Source = {l.Name, 0};
        l.Entries.push_back(b);
      }
      for (int i = 0; i < nr; ++i) {
        Removal r = rng() % 5 == 0 ? Removal{.Mode = "m"} : removal(keys[rng() % 4], rng() % 2 ? "" : actions[rng() % 2], modes[rng() % 2]);
        r.Source = {l.Name, 0};
        l.Removals.push_back(r);
      }
      layers.push_back(std::move(l));
    }
    struct entry {
      std::string index, action, args, mode;
      int depth;
      bool live = true;
    };
    std::vector<entry> model;
    for (int d = 0; d < n; ++d) {
      for (const auto& r : layers[size_t(d)].Removals) {
        for (auto& e : model) {
          if (!e.live) continue;
          if (r.RemovesMode() ? e.mode == r.Mode : (e.index == r.indexKey() && (r.Action.empty() || e.action == r.Action))) {
            e.live = false;
          }
        }
      }
      for (const auto& b : layers[size_t(d)].Entries) {
        bool dup = false;
        for (const auto& e : model) {
          dup |= e.live && e.depth == d && e.index == b.indexKey() && e.action == b.Action && e.args == b.Args.text;
        }
        if (!dup) model.push_back({b.indexKey(), b.Action, b.Args.text, b.Mode, d});
      }
    }
    strings want;
    for (int d = n - 1; d >= 0; --d) {
      for (size_t i = model.size(); i-- > 0;) {
        if (model[i].live && model[i].depth == d) want.push_back(model[i].action + "@l" + std::to_string(d));
      }
    }
    EXPECT_EQ(actionsOf(Merge({}, layers)), want) << "round " << round;
  }
}

TEST(KeymapMerge, HostileStacksStayLinear) {
  std::vector<Layer> layers;
  for (int d = 0; d < 64; ++d) {
    Layer l = layer("l" + std::to_string(d), {});
    l.Entries.reserve(10000);
    for (int i = 0; i < 10000; ++i) l.Entries.push_back(bound("ctrl+a", "x", d % 2 ? "m" : "", "{\"i\":" + std::to_string(i) + "}"));
    layers.push_back(std::move(l));
  }
  Merged m = Merge({.Actions = {{.Name = "client.mode.enter"}}}, layers);
  EXPECT_EQ(m.Bindings.size(), 640000u);

  Layer modesLayer = layer("modes", {});
  for (int i = 0; i < 10000; ++i) {
    modesLayer.Modes.push_back({"m"});
    modesLayer.Removals.push_back(Removal{.Mode = "m"});
  }
  modesLayer.Entries.push_back(bound("e", "client.mode.enter", "", "[1]"));
  modesLayer.Entries.push_back(bound("f", "client.mode.enter", "", "{\"name\":\"" + std::string(1 << 20, 'n') + "\"}"));
  m = Merge({}, {modesLayer, layer("top", {}, {Removal{.Mode = "m"}})});
  EXPECT_EQ(m.Bindings.size(), 2u);
  EXPECT_TRUE(m.Modes.empty());
}

}  // namespace
}  // namespace internal::keymap
