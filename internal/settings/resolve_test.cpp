/*
 * Checks how a Builder turns Set requests into a Layer and how Registry::Resolve stacks layers,
 * lowest first, into resolved settings and diagnostics. Hand-written cases pin exact values,
 * sources and messages. Random requests are then replayed on a plain map from setting key to
 * Value, and the two results must agree. Control runs from Set to Layer() to Resolve, with the
 * model kept in step on the side. A last case loads one builder with ten thousand items.
 */
#include "internal/settings/resolve.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <thread>

namespace internal::settings {
namespace {

using Words = std::vector<std::string>;

// Offers one key that holds items with two named maps, and one plain boolean key. The result of
// NewRegistry is dereferenced unchecked, so the keys given here must be ones it accepts.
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

// Flattens a layer into words, entries before removals, so one comparison covers both lists and
// their order. Sources and member records are left out and need their own checks.
Words keysOf(const Layer& l) {
  Words out;
  for (const auto& e : l.Entries) out.push_back("set " + e.Key + " " + e.Value);
  for (const auto& r : l.Removals) out.push_back("remove " + r.Key);
  return out;
}

TEST(Builder, MergesAndReplaces) {
  const Registry reg = layerRegistry();
  Builder b(reg);
  // Set returns an error that tests false when the request was accepted, hence ASSERT_FALSE for
  // success.
  ASSERT_FALSE(b.Set("resume.trust.claude", R"({"command":["claude"]})", "init.lua", 1));
  // A member set joins the entry already recorded for its item: the missing "flags" table is made,
  // and the member gets a record with its own line, 2.
  ASSERT_FALSE(b.Set("resume.trust.claude.flags.x", R"("keep")", "init.lua", 2));
  Layer l = b.Layer();
  EXPECT_EQ(keysOf(l), (Words{R"(set resume.trust.claude {"command":["claude"],"flags":{"x":"keep"}})"}));
  ASSERT_EQ(l.Entries[0].Members.size(), 1u);
  EXPECT_EQ(l.Entries[0].Members[0], (Member{"resume.trust.claude.flags.x", {"init.lua", 2}, false}));
  // Setting a member to false takes it out of the value but leaves the emptied "flags" table, and
  // the member's record stays, marked Removed.
  ASSERT_FALSE(b.Set("resume.trust.claude.flags.x", "false", "init.lua", 3));
  l = b.Layer();
  EXPECT_EQ(keysOf(l), (Words{R"(set resume.trust.claude {"command":["claude"],"flags":{}})"}));
  EXPECT_TRUE(l.Entries[0].Members.back().Removed);
  // Setting the whole item starts it afresh, so member records gathered before it must go too.
  ASSERT_FALSE(b.Set("resume.trust.claude", R"({})", "init.lua", 4));
  EXPECT_TRUE(b.Layer().Entries[0].Members.empty());
  // False for a whole item turns its entry into a removal, so the key moves from Entries to
  // Removals.
  ASSERT_FALSE(b.Set("resume.trust.claude", "false", "init.lua", 5));
  EXPECT_EQ(keysOf(b.Layer()), (Words{"remove resume.trust.claude"}));

  // The reverse order: a member set first is swallowed by the later whole-item set, and no "flags"
  // table survives.
  Builder c(reg);
  ASSERT_FALSE(c.Set("resume.trust.claude.flags.x", R"("keep")", "", 0));
  ASSERT_FALSE(c.Set("resume.trust.claude", R"({})", "", 0));
  EXPECT_EQ(keysOf(c.Layer()), (Words{"set resume.trust.claude {}"}));

  // A string cannot hold members. The refused request names both paths and leaves the earlier
  // entry as it was.
  Builder d(reg);
  ASSERT_FALSE(d.Set("resume.trust.claude.run", R"("x")", "", 0));
  EXPECT_EQ(d.Set("resume.trust.claude.run.x", "1", "", 0).message(),
            "\"resume.trust.claude.run\" is a string, not a table, so \"resume.trust.claude.run.x\" cannot be set");
  EXPECT_EQ(keysOf(d.Layer()), (Words{R"(set resume.trust.claude.run "x")"}));

  // One request is taken whole or not at all: "a" is fine by itself, but the bad "b" keeps both
  // out of the layer.
  Builder e(reg);
  EXPECT_EQ(e.Set("resume.trust", R"({"a": {}, "b": "x"})", "", 0).message(),
            "\"resume.trust.b\" must be a table, or false to remove it, got string");
  EXPECT_TRUE(keysOf(e.Layer()).empty());
}

Layer layer(std::string name, const Registry& reg, std::vector<std::pair<std::string, std::string>> sets) {
  Builder b(reg);
  for (const auto& [p, v] : sets) EXPECT_FALSE(b.Set(p, v, name + ".lua", 1));
  Layer l = b.Layer();
  // Moved only here because the loop above still reads name for the source.
  l.Name = std::move(name);
  return l;
}

TEST(Resolve, Layers) {
  const Registry reg = layerRegistry();
  // Empty layers, and a default-made Resolved, must answer lookups as empty.
  Resolution none = reg.Resolve(std::vector<Layer>{Layer{}, Layer{}});
  EXPECT_EQ(none.Resolved.Len(), 0u);
  EXPECT_TRUE(none.Resolved.Removed().empty());
  EXPECT_FALSE(none.Resolved.Get("resume.trust.claude"));
  EXPECT_TRUE(Resolved{}.All().empty());

  const Layer first = layer("default", reg, {{"resume.trust.claude", R"({"command":["claude"]})"},
                                             {"resume.trust.codex", R"({"command":["codex"]})"}});
  // Only a removal that took something away is reported: "claude" is listed with the layer that
  // removed it, while "ghost", which no layer set, is not.
  Layer removing = layer("user", reg, {{"resume.trust.claude", "false"}, {"resume.trust.ghost", "false"}});
  Resolution r = reg.Resolve(std::vector<Layer>{first, removing});
  EXPECT_FALSE(r.Resolved.Get("resume.trust.claude"));
  ASSERT_EQ(r.Resolved.Removed().size(), 1u);
  EXPECT_EQ(r.Resolved.Removed()[0].Key, "resume.trust.claude");
  EXPECT_EQ(r.Resolved.Removed()[0].Layer, "user");

  // A member set over a lower layer's item merges into it. The item keeps the lower layer and
  // source, and only the member record points to the upper one.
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

  // With no item below, the member set makes the item and its "env" table, and the item then
  // belongs to the layer that set the member.
  const Layer only = layer("user", reg, {{"resume.trust.x.env.HOME", R"("keep")"}});
  r = reg.Resolve(std::vector<Layer>{only});
  EXPECT_EQ(r.Resolved.Get("resume.trust.x")->Value, R"({"env":{"HOME":"keep"}})");
  EXPECT_EQ(r.Resolved.Get("resume.trust.x")->Layer, "user");

  // An entry without a source reports its layer's name instead. The unknown key and the member
  // below a boolean key raise no diagnostic.
  Layer unsourced;
  unsourced.Name = "default";
  unsourced.Entries = {Entry{"resume.defaults", "true", {}, {}}, Entry{"resume.unknown", "1", {}, {}},
                       Entry{"resume.defaults.x", "1", {}, {}}};
  r = reg.Resolve(std::vector<Layer>{unsourced});
  EXPECT_EQ(r.Resolved.Get("resume.defaults")->Source.String(), "default");
  EXPECT_TRUE(r.Diagnostics.empty());

  Layer wrong;
  wrong.Name = "user";
  // Two unusable entries, a string for a boolean key and a text that is not JSON. Silent mutes
  // both warnings; with it off there is one for each.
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
  // The threads hold r, reg, first and member by reference and only read them, so these must stay
  // unchanged until the joins below.
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        EXPECT_TRUE(r.Resolved.Get("resume.trust.codex"));
        Resolution again = reg.Resolve(std::vector<Layer>{first, member});
        // Two settings: "codex", and "claude" with the upper layer's member merged into it.
        EXPECT_EQ(again.Resolved.Len(), 2u);
      }
    });
  }
  // Joined before the locals go out of scope; destroying a thread that is still joinable would
  // also end the program.
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace internal::settings

namespace internal::settings {
namespace {

using Model = std::map<std::string, Value>;

// Applies one operation to the plain model, whole or not at all.
bool applyToModel(Model& model, const op& o) {
  const std::string key = o.path.SettingKey();
  // Without a member path the operation concerns the whole setting, so it replaces or erases and
  // cannot be refused.
  if (o.path.Member.empty()) {
    if (o.remove) {
      model.erase(key);
    } else {
      model[key] = *o.value;
    }
    return true;
  }
  // Checked before try_emplace below, which would otherwise leave an empty item behind a removal
  // that had nothing to remove.
  if (o.remove && !model.contains(key)) return true;
  // Work goes on in a copy because tables may be made on the way before an obstacle is met; the
  // model takes the copy only at the end.
  Model next = model;
  Value& item = next.try_emplace(key, Value(Table{})).first->second;
  Table* t = item.table();
  // Walks to the table that holds the last member, making missing tables for a set. With "run"
  // holding "x", a step below "run" makes t null, which ends the loop and refuses the operation.
  for (size_t m = 0; t && m + 1 < o.path.Member.size(); ++m) {
    auto it = t->find(o.path.Member[m]);
    if (it == t->end()) {
      // A missing step means there is nothing to remove. This counts as success, and the copy is
      // dropped.
      if (o.remove) return true;
      it = t->emplace(o.path.Member[m], Value(Table{})).first;
    }
    t = it->second.table();
  }
  if (!t) return false;
  const std::string& last = o.path.Member.back();
  if (o.remove) {
    t->erase(last);
  } else if (auto it = t->find(last); it != t->end()) {
    // A member that exists is combined through mergeNamedItem, so its rule is not restated here; a
    // new member is stored as given.
    it->second = mergeNamedItem(it->second, o.path, false, *o.value);
  } else {
    t->emplace(last, *o.value);
  }
  model = std::move(next);
  return true;
}

// The same keys as layerRegistry, plus a merge hook, so that setting an existing named item can do
// more than replace it.
Registry modelRegistry() {
  Key trust;
  trust.Name = "resume.trust";
  trust.Side = Side::server;
  trust.Items = true;
  trust.NamedMaps = {"flags", "env"};
  // An action alone keeps the earlier entry's other members.
  trust.MergeNamedItem = [](std::string_view prev, std::string_view next) -> MergeResult {
    auto p = decode(prev);
    auto n = decode(next);
    // Only a string over a table is merged: "drop" over {"1":"keep","values":1} gives
    // {"1":"drop","values":1}. Other pairs return the default result.
    if (!p || !n || !p->table() || !n->string()) return {};
    Table t = *p->table();
    t["1"] = *n;
    return {encode(Value(t)), true};
  };
  Key typed;
  typed.Name = "resume.defaults";
  typed.Side = Side::server;
  typed.Type = Type::boolean;
  return *NewRegistry({trust, typed});
}

// The tests seed rng with fixed numbers, so a failing round comes up again on a rerun with the
// same standard library.
struct requestGenerator {
  std::mt19937 rng;
  // The list must not be empty, as size() - 1 would wrap round.
  std::string pick(std::initializer_list<const char*> xs) {
    return std::string(*(xs.begin() + std::uniform_int_distribution<size_t>(0, xs.size() - 1)(rng)));
  }
  // Path and value are drawn separately from short lists, so requests often meet on one item and
  // many pairs do not fit, such as a string for the boolean key.
  std::pair<std::string, std::string> next() {
    std::string path = pick({"resume.trust", "resume.trust.a", "resume.trust.b", "resume.trust.a.flags",
                             "resume.trust.a.flags.-x", "resume.trust.a.flags.-y.z", "resume.trust.b.env.H",
                             "resume.trust.a.run", "resume.trust.a.run.w", "resume.defaults"});
    std::string value = pick({"false", "true", "\"keep\"", "\"drop\"", R"({"1":"keep","values":1})",
                              R"({"flags":{"-x":{"1":"keep","values":"many"},"-q":false}})", R"({"a":{}})",
                              R"({"a":false,"b":{"run":"x"}})", "[1]", "{}"});
    return {path, value};
  }
};

struct touch {
  std::string file;
  int64_t line = 0;
};

// Builds one layer of random requests named file, checking each request
// against the model as it goes; lastTouch gets the request that last
// touched each path.
Layer randomLayer(const Registry& reg, requestGenerator& gen, const std::string& file, Model& model,
                  std::map<std::string, touch>& lastTouch, bool skipUnbacked = true) {
  Builder b(reg);
  std::set<std::string> backed;  // items set as a whole in this layer
  const int n = 1 + int(gen.rng() % 12);
  for (int i = 0; i < n; ++i) {
    const auto [path, value] = gen.next();
    // A layer keeps no trace of a member set that a later removal of the
    // same entry undid, so an item that only such a set had made is not
    // made at all; the plain model would keep it as an empty shell. Such
    // removals are left out of the comparison.
    const Path parsed = *reg.Parse(path);
    // Reads the set of items as it stood before this request, which is why backed is updated only
    // at the end of the loop.
    if (skipUnbacked && value == "false" && parsed.isNamedItem() && !backed.contains(parsed.SettingKey())) continue;
    // The request number serves as the source line, so a line found in a record later identifies
    // one request of this layer.
    const bool accepted = !b.Set(path, value, file, i + 1);
    auto ops = settings::ops(parsed, *decode(value), {});
    // One request may expand to several operations. They go to a copy so that a refusal of a later
    // one undoes the earlier ones, as Set is expected to do.
    Model next = model;
    bool ok = ops.has_value();
    for (size_t k = 0; ok && k < ops->size(); ++k) ok = applyToModel(next, (*ops)[k]);
    EXPECT_EQ(accepted, ok) << path << " = " << value;
    // A refused request changes neither the model nor lastTouch.
    if (!ok) continue;
    model = std::move(next);
    for (const auto& o : *ops) {
      lastTouch[o.path.String()] = {file, i + 1};
      // Only operations on a whole item change what is backed, so member operations and those on a
      // key without items are passed over.
      if (!o.path.Member.empty() || o.path.Item.empty()) continue;
      if (o.remove) {
        backed.erase(o.path.SettingKey());
      } else {
        backed.insert(o.path.SettingKey());
      }
    }
  }
  Layer l = b.Layer();
  l.Name = file;
  return l;
}

std::map<std::string, std::string> valuesOf(const Resolved& r) {
  std::map<std::string, std::string> out;
  for (const auto& s : r.All()) out[s.Key] = s.Value;
  return out;
}

// encode is compact and writes members in a fixed order, so equal values give equal texts and the
// maps can be compared directly.
std::map<std::string, std::string> valuesOf(const Model& m) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : m) out[k] = encode(v);
  return out;
}

// Random requests against a plain table per setting key.
TEST(Resolve, ModelOfOneLayer) {
  const Registry reg = modelRegistry();
  requestGenerator gen{std::mt19937(71)};
  int records = 0;
  for (int round = 0; round < 300; ++round) {
    Model model;
    std::map<std::string, touch> lastTouch;
    const Layer l = randomLayer(reg, gen, "m.lua", model, lastTouch);
    // Expectations that fail inside randomLayer do not stop the test, so it stops here and names
    // the round.
    if (HasFailure()) FAIL() << "round " << round;
    Resolution r = reg.Resolve(std::vector<Layer>{l});
    EXPECT_TRUE(r.Diagnostics.empty());
    ASSERT_EQ(valuesOf(r.Resolved), valuesOf(model)) << "round " << round;
    // Member records name the last request that touched each member.
    for (const auto& s : r.Resolved.All()) {
      for (const auto& m : s.Members) {
        EXPECT_EQ(m.Source.Line, lastTouch[m.Key].line) << m.Key << " in round " << round;
        EXPECT_EQ(m.Source.File, "m.lua");
        ++records;
      }
    }
  }
  EXPECT_GT(records, 100);  // the generator does reach member records
}

// Two layers: the second one's removals are applied before its entries,
// each entry on its own, and one that does not fit what the first layer
// left is ignored with a warning.
TEST(Resolve, ModelOfTwoLayers) {
  const Registry reg = modelRegistry();
  requestGenerator gen{std::mt19937(7171)};
  int records = 0, ignored = 0, upperRecords = 0;
  for (int round = 0; round < 300; ++round) {
    Model lower;
    std::map<std::string, touch> lastTouch;
    const Layer first = randomLayer(reg, gen, "one.lua", lower, lastTouch);
    Model alone;
    std::map<std::string, touch> upperTouch;
    // Removals need not be skipped here: the model alone serves only to check acceptance, and the
    // expected result is rebuilt below from what the layer recorded.
    const Layer second = randomLayer(reg, gen, "two.lua", alone, upperTouch, false);
    if (HasFailure()) FAIL() << "round " << round;

    // Replays the second layer's recorded removals and entries over the first layer's model, not
    // its raw requests.
    Model model = lower;
    size_t warnings = 0;
    for (const auto& rm : second.Removals) {
      auto p = reg.Parse(rm.Key);
      ASSERT_TRUE(p);
      // A removal that meets no table on its way has nothing to remove.
      (void)applyToModel(model, op{*p, true, std::nullopt, {}, {}});
    }
    for (const auto& e : second.Entries) {
      auto ops = settings::ops(*reg.Parse(e.Key), *decode(e.Value), e.Source);
      ASSERT_TRUE(ops) << e.Key;
      for (const auto& o : *ops) {
        // Each refused operation must match one warning from Resolve, and the model stays as it
        // was before that operation.
        if (!applyToModel(model, o)) ++warnings;
      }
    }
    Resolution r = reg.Resolve(std::vector<Layer>{first, second});
    ASSERT_EQ(valuesOf(r.Resolved), valuesOf(model)) << "round " << round;
    ASSERT_EQ(r.Diagnostics.size(), warnings) << "round " << round;
    for (const auto& d : r.Diagnostics) {
      EXPECT_TRUE(d.Message.starts_with("setting: ") && d.Message.ends_with(", so this setting is ignored"))
          << d.Message;
      EXPECT_TRUE(d.Source.starts_with("two.lua:")) << d.Source;
    }
    ignored += int(warnings);

    // Member records name the last request that touched each member, in
    // whichever layer it was; a setting the second layer set whole carries
    // only the second layer's records.
    for (const auto& [k, t] : upperTouch) lastTouch[k] = t;
    for (const auto& s : r.Resolved.All()) {
      for (const auto& m : s.Members) {
        EXPECT_EQ(m.Source.File, lastTouch[m.Key].file) << m.Key << " in round " << round;
        EXPECT_EQ(m.Source.Line, lastTouch[m.Key].line) << m.Key << " in round " << round;
        ++records;
        // Counts the mixed case, a setting still owned by the first layer with a member from the
        // second.
        if (m.Source.File == "two.lua" && s.Layer == "one.lua") ++upperRecords;
      }
    }
  }
  // The generator reaches every path of the comparison.
  EXPECT_GT(records, 100);
  // These floors keep the test from passing without having met the cases it is for.
  EXPECT_GT(upperRecords, 20);
  EXPECT_GT(ignored, 5);
}

}  // namespace
}  // namespace internal::settings

namespace internal::settings {
namespace {

// A request of many items, and many requests: the builder's work grows
// with what each request touches, not with everything recorded before.
TEST(Builder, ManyItems) {
  const Registry reg = layerRegistry();
  std::string all = "{";
  // The comma precedes every item but the first, and doubled braces are fmt's escape, so i = 0
  // adds "k0":{"command":["x"]}.
  for (int i = 0; i < 10000; ++i) all += (i ? "," : "") + fmt::format(R"("k{}":{{"command":["x"]}})", i);
  all += "}";
  Builder b(reg);
  ASSERT_FALSE(b.Set("resume.trust", all, "init.lua", 1));
  for (int i = 0; i < 10000; ++i) {
    ASSERT_FALSE(b.Set(fmt::format("resume.trust.k{}.flags.-x", i), R"("keep")", "init.lua", 2));
  }
  ASSERT_FALSE(b.Set("resume.trust.k5", "false", "init.lua", 3));
  Layer l = b.Layer();
  // Of the 10000 items, k5 has become a removal, which leaves 9999 entries and 1 removal.
  EXPECT_EQ(l.Entries.size(), 9999u);
  EXPECT_EQ(l.Removals.size(), 1u);
  EXPECT_EQ(l.Entries[0].Value, R"({"command":["x"],"flags":{"-x":"keep"}})");
  Resolution r = reg.Resolve(std::vector<Layer>{l});
  EXPECT_EQ(r.Resolved.Items("resume.trust").size(), 9999u);
}

}  // namespace
}  // namespace internal::settings
