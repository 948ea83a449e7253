#include "internal/settings/resolve.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

namespace internal::settings {
namespace {

using Words = std::vector<std::string>;

Registry layerRegistry() {
  Key trust;
  trust.Name = "resume.trust";
  trust.Side = Side::server;
  trust.Items = true;
  trust.NamedMaps = {"flags", "env"};
  Key defaults;
  defaults.Name = "resume.defaults";
  defaults.Side = Side::server;
  defaults.Type = Type::boolean;
  return *NewRegistry({trust, defaults});
}

Words keysOf(const Layer& l) {
  Words out;
  for (const auto& e : l.Entries) out.push_back("set " + e.Key + " " + e.Value);
  for (const auto& r : l.Removals) out.push_back("remove " + r.Key);
  return out;
}

TEST(Builder, MergesAndReplaces) {
  const Registry reg = layerRegistry();
  Builder b(reg);
  ASSERT_FALSE(b.Set("resume.trust.claude", R"({"command":["claude"]})", "init.lua", 1));
  ASSERT_FALSE(b.Set("resume.trust.claude.flags.x", R"("keep")", "init.lua", 2));
  Layer l = b.Layer();
  EXPECT_EQ(keysOf(l), (Words{R"(set resume.trust.claude {"command":["claude"],"flags":{"x":"keep"}})"}));
  ASSERT_EQ(l.Entries[0].Members.size(), 1u);
  EXPECT_EQ(l.Entries[0].Members[0], (Member{"resume.trust.claude.flags.x", {"init.lua", 2}, false}));
  ASSERT_FALSE(b.Set("resume.trust.claude.flags.x", "false", "init.lua", 3));
  l = b.Layer();
  EXPECT_EQ(keysOf(l), (Words{R"(set resume.trust.claude {"command":["claude"],"flags":{}})"}));
  EXPECT_TRUE(l.Entries[0].Members.back().Removed);
  ASSERT_FALSE(b.Set("resume.trust.claude", R"({})", "init.lua", 4));
  EXPECT_TRUE(b.Layer().Entries[0].Members.empty());
  ASSERT_FALSE(b.Set("resume.trust.claude", "false", "init.lua", 5));
  EXPECT_EQ(keysOf(b.Layer()), (Words{"remove resume.trust.claude"}));

  Builder c(reg);
  ASSERT_FALSE(c.Set("resume.trust.claude.flags.x", R"("keep")", "", 0));
  ASSERT_FALSE(c.Set("resume.trust.claude", R"({})", "", 0));
  EXPECT_EQ(keysOf(c.Layer()), (Words{"set resume.trust.claude {}"}));

  Builder d(reg);
  ASSERT_FALSE(d.Set("resume.trust.claude.run", R"("x")", "", 0));
  EXPECT_EQ(d.Set("resume.trust.claude.run.x", "1", "", 0).message(),
            "\"resume.trust.claude.run\" is a string, not a table, so \"resume.trust.claude.run.x\" cannot be set");
  EXPECT_EQ(keysOf(d.Layer()), (Words{R"(set resume.trust.claude.run "x")"}));

  Builder e(reg);
  EXPECT_EQ(e.Set("resume.trust", R"({"a": {}, "b": "x"})", "", 0).message(),
            "\"resume.trust.b\" must be a table, or false to remove it, got string");
  EXPECT_TRUE(keysOf(e.Layer()).empty());
}

Layer layer(std::string name, const Registry& reg, std::vector<std::pair<std::string, std::string>> sets) {
  Builder b(reg);
  for (const auto& [p, v] : sets) EXPECT_FALSE(b.Set(p, v, name + ".lua", 1));
  Layer l = b.Layer();
  l.Name = std::move(name);
  return l;
}

TEST(Resolve, Layers) {
  const Registry reg = layerRegistry();
  Resolution none = reg.Resolve(std::vector<Layer>{Layer{}, Layer{}});
  EXPECT_EQ(none.Resolved.Len(), 0u);
  EXPECT_TRUE(none.Resolved.Removed().empty());
  EXPECT_FALSE(none.Resolved.Get("resume.trust.claude"));
  EXPECT_TRUE(Resolved{}.All().empty());

  const Layer first = layer("default", reg, {{"resume.trust.claude", R"({"command":["claude"]})"},
                                             {"resume.trust.codex", R"({"command":["codex"]})"}});
  Layer removing = layer("user", reg, {{"resume.trust.claude", "false"}, {"resume.trust.ghost", "false"}});
  Resolution r = reg.Resolve(std::vector<Layer>{first, removing});
  EXPECT_FALSE(r.Resolved.Get("resume.trust.claude"));
  ASSERT_EQ(r.Resolved.Removed().size(), 1u);
  EXPECT_EQ(r.Resolved.Removed()[0].Key, "resume.trust.claude");
  EXPECT_EQ(r.Resolved.Removed()[0].Layer, "user");

  const Layer member = layer("user", reg, {{"resume.trust.claude.flags.x", R"("keep")"}});
  r = reg.Resolve(std::vector<Layer>{first, member});
  auto claude = r.Resolved.Get("resume.trust.claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Layer, "default");
  EXPECT_EQ(claude->Source.String(), "default.lua:1");
  EXPECT_EQ(claude->Value, R"({"command":["claude"],"flags":{"x":"keep"}})");
  ASSERT_EQ(claude->Members.size(), 1u);
  EXPECT_EQ(claude->Members[0].Key, "resume.trust.claude.flags.x");
  EXPECT_EQ(claude->Members[0].Source.String(), "user.lua:1");

  const Layer only = layer("user", reg, {{"resume.trust.x.env.HOME", R"("keep")"}});
  r = reg.Resolve(std::vector<Layer>{only});
  EXPECT_EQ(r.Resolved.Get("resume.trust.x")->Value, R"({"env":{"HOME":"keep"}})");
  EXPECT_EQ(r.Resolved.Get("resume.trust.x")->Layer, "user");

  Layer unsourced;
  unsourced.Name = "default";
  unsourced.Entries = {Entry{"resume.defaults", "true", {}, {}}, Entry{"resume.unknown", "1", {}, {}},
                       Entry{"resume.defaults.x", "1", {}, {}}};
  r = reg.Resolve(std::vector<Layer>{unsourced});
  EXPECT_EQ(r.Resolved.Get("resume.defaults")->Source.String(), "default");
  EXPECT_TRUE(r.Diagnostics.empty());

  Layer wrong;
  wrong.Name = "user";
  wrong.Entries = {Entry{"resume.defaults", "\"yes\"", {"init.lua", 7}, {}}, Entry{"resume.trust.y", "{", {}, {}}};
  wrong.Silent = true;
  EXPECT_TRUE(reg.Resolve(std::vector<Layer>{wrong}).Diagnostics.empty());
  wrong.Silent = false;
  r = reg.Resolve(std::vector<Layer>{wrong});
  ASSERT_EQ(r.Diagnostics.size(), 2u);
  EXPECT_EQ(r.Diagnostics[0].Source, "init.lua:7");
  EXPECT_EQ(r.Diagnostics[0].Message,
            "setting: \"resume.defaults\" must be a boolean, got string, so this setting is ignored");
  EXPECT_EQ(r.Diagnostics[0].Severity, sdk::apitypes::DiagnosticSeverityWarning);

  r = reg.Resolve(std::vector<Layer>{first, unsourced});
  Words items;
  for (const auto& s : r.Resolved.Items("resume.trust")) items.push_back(s.Item);
  EXPECT_EQ(items, (Words{"claude", "codex"}));
  EXPECT_TRUE(r.Resolved.Items("resume.defaults").empty());
  EXPECT_FALSE(r.Resolved.Get("resume.trust.claude.flags"));

  // Shared among readers while new ones are made.
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(r.Resolved.Get("resume.trust.codex"));
        Resolution again = reg.Resolve(std::vector<Layer>{first, member});
        EXPECT_EQ(again.Resolved.Len(), 2u);
      }
    });
  }
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace internal::settings

namespace internal::settings {
namespace {

// Random requests against a plain table per setting key.
TEST(Resolve, ModelOfOneLayer) {
  Key trust;
  trust.Name = "resume.trust";
  trust.Side = Side::server;
  trust.Items = true;
  trust.NamedMaps = {"flags", "env"};
  // An action alone keeps the earlier entry's other members.
  trust.MergeNamedItem = [](std::string_view prev, std::string_view next) -> MergeResult {
    auto p = decode(prev);
    auto n = decode(next);
    if (!p || !n || !p->table() || !n->string()) return {};
    Table t = *p->table();
    t["1"] = *n;
    return {encode(Value(t)), true};
  };
  Key typed;
  typed.Name = "resume.defaults";
  typed.Side = Side::server;
  typed.Type = Type::boolean;
  const Registry reg = *NewRegistry({trust, typed});

  std::mt19937 rng(71);
  const auto pick = [&](std::initializer_list<const char*> xs) {
    return std::string(*(xs.begin() + std::uniform_int_distribution<size_t>(0, xs.size() - 1)(rng)));
  };
  int records = 0;
  for (int round = 0; round < 300; ++round) {
    Builder b(reg);
    std::map<std::string, Value> model;
    std::set<std::string> explicitItems;  // set as a whole in this layer
    std::map<std::string, int64_t> lastTouch;  // path -> line of the last request at it
    const int n = 1 + int(rng() % 12);
    for (int i = 0; i < n; ++i) {
      const std::string path = pick({"resume.trust", "resume.trust.a", "resume.trust.b", "resume.trust.a.flags",
                                     "resume.trust.a.flags.-x", "resume.trust.a.flags.-y.z", "resume.trust.b.env.H",
                                     "resume.trust.a.run", "resume.trust.a.run.w", "resume.defaults"});
      const std::string value = pick({"false", "true", "\"keep\"", "\"drop\"", R"({"1":"keep","values":1})",
                                      R"({"flags":{"-x":{"1":"keep","values":"many"},"-q":false}})", R"({"a":{}})",
                                      R"({"a":false,"b":{"run":"x"}})", "[1]", "{}"});
      // A layer keeps no trace of a member set that a later removal of the
      // same entry undid, so an item that only such a set had made is not
      // made at all; the plain model would keep it as an empty shell. Such
      // removals are left out of the comparison.
      const Path parsed = *reg.Parse(path);
      if (value == "false" && parsed.isNamedItem() && !explicitItems.contains(parsed.SettingKey())) continue;
      const bool accepted = !b.Set(path, value, "m.lua", i + 1);
      // The model: the same request, applied whole or not at all.
      auto ops = settings::ops(*reg.Parse(path), *decode(value), {});
      std::map<std::string, Value> next = model;
      bool ok = ops.has_value();
      for (size_t k = 0; ok && k < ops->size(); ++k) {
        const op& o = (*ops)[k];
        const std::string key = o.path.SettingKey();
        if (o.path.Member.empty()) {
          if (o.remove) {
            next.erase(key);
          } else {
            next[key] = *o.value;
          }
          continue;
        }
        if (o.remove && !next.contains(key)) continue;
        Value& item = next.try_emplace(key, Value(Table{})).first->second;
        Table* t = item.table();
        for (size_t m = 0; ok && m + 1 < o.path.Member.size(); ++m) {
          auto it = t->find(o.path.Member[m]);
          if (it == t->end()) {
            if (o.remove) break;
            it = t->emplace(o.path.Member[m], Value(Table{})).first;
          }
          t = it->second.table();
          ok = t != nullptr;
        }
        if (!ok || !t) break;
        const std::string& last = o.path.Member.back();
        if (o.remove) {
          t->erase(last);
        } else if (auto it = t->find(last); it != t->end()) {
          it->second = mergeNamedItem(it->second, o.path, false, *o.value);
        } else {
          t->emplace(last, *o.value);
        }
      }
      ASSERT_EQ(accepted, ok) << path << " = " << value;
      if (!ok) continue;
      model = std::move(next);
      for (const auto& o : *ops) lastTouch[o.path.String()] = i + 1;
      for (const auto& o : *ops) {
        if (!o.path.Member.empty() || o.path.Item.empty()) continue;
        if (o.remove) {
          explicitItems.erase(o.path.SettingKey());
        } else {
          explicitItems.insert(o.path.SettingKey());
        }
      }
    }
    Resolution r = reg.Resolve(std::vector<Layer>{b.Layer()});
    EXPECT_TRUE(r.Diagnostics.empty());
    std::map<std::string, std::string> got, want;
    for (const auto& s : r.Resolved.All()) got[s.Key] = s.Value;
    for (const auto& [k, v] : model) want[k] = encode(v);
    ASSERT_EQ(got, want) << "round " << round;
    // Member records name the last request that touched each member.
    for (const auto& s : r.Resolved.All()) {
      for (const auto& m : s.Members) {
        EXPECT_EQ(m.Source.Line, lastTouch[m.Key]) << m.Key << " in round " << round;
        EXPECT_EQ(m.Source.File, "m.lua");
        ++records;
      }
    }
  }
  EXPECT_GT(records, 100);  // the generator does reach member records
}

}  // namespace
}  // namespace internal::settings
