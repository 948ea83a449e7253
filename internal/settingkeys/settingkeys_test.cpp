#include "internal/settingkeys/settingkeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/text/format.h"
#include "internal/agentharness/known/known.h"
#include "internal/programresume/trust/trust.h"

namespace internal::settingkeys {
namespace {

namespace trust = programresume::trust;

// The default layer of entries over registry made the long way, one request
// each, as the layer Defaults makes from them as they are must come out.
base::Result<std::shared_ptr<const settings::Layer>> requestedDefaults(const settings::Registry& registry,
                                                                    const std::vector<defaultEntry>& entries) {
  settings::Builder b(registry);
  for (const auto& e : entries) {
    if (base::Error err = b.Set(e.key, e.value, "default", 0)) {
      return base::Unexpected(base::Errorf("settingkeys: default {}: {}", base::Quote(e.key), err));
    }
  }
  auto l = std::make_shared<settings::Layer>(b.Layer());
  l->Name = "default";
  l->Scope = overlay::Scope::base;
  l->Origin = overlay::Origin::file;
  l->Silent = true;
  return std::shared_ptr<const settings::Layer>(std::move(l));
}

TEST(SettingKeys, RegistryAndDefaultLayer) {
  ASSERT_FALSE(Check()) << Check().message();
  const auto keys = Registry().Keys();
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].Name, "resume.defaults");
  EXPECT_EQ(keys[0].Type, settings::Type::boolean);
  EXPECT_FALSE(keys[0].Items);
  EXPECT_EQ(keys[1].Name, "resume.trust");
  EXPECT_TRUE(keys[1].Items);
  EXPECT_EQ(keys[1].NamedMaps, (std::vector<std::string>{"flags", "env"}));
  EXPECT_TRUE(keys[1].MergeNamedItem);
  EXPECT_EQ(keys[1].Summary, "The programs Jov may start again by itself, one named rule each.");

  auto layer = Defaults();
  ASSERT_TRUE(layer) << layer.error().message();
  EXPECT_EQ((*layer)->Name, "default");
  EXPECT_TRUE((*layer)->Silent);
  EXPECT_TRUE((*layer)->Removals.empty());
  EXPECT_TRUE((*layer)->Diagnostics.empty());
  const auto rules = agentharness::known::ResumeRules();
  ASSERT_EQ((*layer)->Entries.size(), rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    const auto& e = (*layer)->Entries[i];
    EXPECT_EQ(e.Key, "resume.trust." + rules[i].Name);
    EXPECT_EQ(e.Value, *trust::EncodeRule(rules[i]));
    EXPECT_EQ(e.Source, (overlay::Source{"default", 0}));
  }
  EXPECT_EQ(Defaults()->get(), layer->get());
  auto a = defaultEntries();
  auto b = defaultEntries();
  EXPECT_EQ(*a, *b);
  EXPECT_NE(a->data(), b->data());
}

TEST(SettingKeys, ResolvingWithTheDefaults) {
  auto defaults = *Defaults();
  auto alone = Registry().Resolve(std::vector<settings::Layer>{*defaults});
  EXPECT_TRUE(alone.Diagnostics.empty());
  const auto items = alone.Resolved.Items("resume.trust");
  ASSERT_EQ(items.size(), 8u);
  for (const auto& s : items) EXPECT_EQ(s.Layer, "default");

  // A later layer changes one flag's action and keeps its arity.
  settings::Builder user(Registry());
  ASSERT_FALSE(user.Set("resume.trust.claude.flags.--model", "\"drop\"", "init.lua", 4));
  base::Error bad = user.Set("resume.defaults", "\"no\"", "init.lua", 5);
  EXPECT_EQ(bad.message(), "\"resume.defaults\" must be a boolean, got string");
  settings::Layer file = user.Layer();
  file.Name = "init.lua";
  auto both = Registry().Resolve(std::vector<settings::Layer>{*defaults, file});
  auto claude = both.Resolved.Get("resume.trust.claude");
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->Layer, "default");
  ASSERT_EQ(claude->Members.size(), 1u);
  EXPECT_EQ(claude->Members[0].Key, "resume.trust.claude.flags.--model");
  EXPECT_NE(claude->Value.find(R"("--model":{"1":"drop","values":1})"), std::string::npos) << claude->Value;
  auto back = trust::DecodeRule("claude", claude->Value);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Flags->at("--model"), (trust::Flag{trust::Action::drop, trust::Values::one}));

  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([] { EXPECT_TRUE(Defaults()); });
  for (auto& t : threads) t.join();
}


// The file's settings layer over the built-in default layer, one request
// each: what a person's init.lua does to the shipped rules.
TEST(SettingKeys, AFileLayerOverTheDefaults) {
  const auto defaults = *Defaults();
  const size_t builtIn = agentharness::known::ResumeRules().size();
  const std::string claudeDefault = Registry().Resolve(std::vector<settings::Layer>{*defaults})
                                        .Resolved.Get("resume.trust.claude")
                                        ->Value;
  struct layerCase {
    const char* name;
    const char* path;
    const char* value;
    // What resume.trust.claude becomes: absent (removed), its layer, and
    // its member records as "key@line" with "-" in front of removals.
    bool present;
    const char* layer;
    std::vector<std::string> members;
    size_t items;          // resume.trust items in force
    const char* warning;   // the one warning's message, or empty
    std::function<void(const std::string& value)> check;
  };
  const layerCase cases[] = {
      {"nothing set", "resume.defaults", "true", true, "default", {}, builtIn, "",
       [&](const std::string& v) { EXPECT_EQ(v, claudeDefault); }},
      {"a built-in rule removed", "resume.trust.claude", "false", false, "", {}, builtIn - 1, "", nullptr},
      {"a built-in rule replaced", "resume.trust.claude", R"({"command":["claude-dev"]})", true, "init.lua", {},
       builtIn, "", [](const std::string& v) { EXPECT_EQ(v, R"({"command":["claude-dev"]})"); }},
      {"a flag's action changed, its arity kept", "resume.trust.claude.flags.--model", R"("drop")", true, "default",
       {"resume.trust.claude.flags.--model@3"}, builtIn, "",
       [](const std::string& v) {
         auto rule = trust::DecodeRule("claude", v);
         ASSERT_TRUE(rule) << rule.error().message();
         EXPECT_EQ(rule->Flags->at("--model"), (trust::Flag{trust::Action::drop, trust::Values::one}));
       }},
      {"a flag removed", "resume.trust.claude.flags.--model", "false", true, "default",
       {"-resume.trust.claude.flags.--model@3"}, builtIn, "",
       [](const std::string& v) { EXPECT_EQ(v.find("\"--model\""), std::string::npos) << v; }},
      {"a rule of one's own", "resume.trust.mine", R"({"command":["mine"]})", true, "default", {}, builtIn + 1, "",
       [&](const std::string& v) { EXPECT_EQ(v, claudeDefault); }},
      {"a member that does not fit the built-in rule", "resume.trust.claude.command.x", "1", true, "default", {},
       builtIn, "\"resume.trust.claude.command\" is a list, not a table, so \"resume.trust.claude.command.x\" cannot be set",
       [&](const std::string& v) { EXPECT_EQ(v, claudeDefault); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Builder b(Registry());
    ASSERT_FALSE(b.Set(c.path, c.value, "init.lua", 3));
    settings::Layer file = b.Layer();
    file.Name = "init.lua";
    const auto r = Registry().Resolve(std::vector<settings::Layer>{*defaults, file});
    EXPECT_EQ(r.Resolved.Items("resume.trust").size(), c.items);
    const auto claude = r.Resolved.Get("resume.trust.claude");
    ASSERT_EQ(bool(claude), c.present);
    if (c.warning[0]) {
      ASSERT_EQ(r.Diagnostics.size(), 1u);
      EXPECT_EQ(r.Diagnostics[0].Source, "init.lua:3");
      EXPECT_EQ(r.Diagnostics[0].Message, std::string("setting: ") + c.warning + ", so this setting is ignored");
    } else {
      EXPECT_TRUE(r.Diagnostics.empty());
    }
    if (!claude) {
      ASSERT_EQ(r.Resolved.Removed().size(), 1u);
      EXPECT_EQ(r.Resolved.Removed()[0].Key, "resume.trust.claude");
      EXPECT_EQ(r.Resolved.Removed()[0].Layer, "init.lua");
      continue;
    }
    // A built-in setting is known by its layer's name, also once a higher
    // layer changed one of its members.
    EXPECT_EQ(claude->Layer, c.layer);
    std::vector<std::string> members;
    for (const auto& m : claude->Members) {
      members.push_back((m.Removed ? "-" : "") + m.Key + "@" + std::to_string(m.Source.Line));
      EXPECT_EQ(m.Source.File, "init.lua");
    }
    EXPECT_EQ(members, c.members);
    if (c.check) c.check(claude->Value);
  }
}

// The default layer is made from its entries as they are: it must be what a
// request for each entry makes, byte for byte, and resolve the same.
TEST(SettingKeys, TheDefaultLayerIsWhatARequestForEachEntryMakes) {
  auto entries = defaultEntries();
  ASSERT_TRUE(entries) << entries.error().message();
  auto requested = requestedDefaults(Registry(), *entries);
  ASSERT_TRUE(requested) << requested.error().message();
  auto layer = Defaults();
  ASSERT_TRUE(layer) << layer.error().message();
  const settings::Layer& got = **layer;
  const settings::Layer& want = **requested;
  EXPECT_EQ(got.Entries, want.Entries);
  EXPECT_EQ(got.Removals, want.Removals);
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Scope, want.Scope);
  EXPECT_EQ(got.Origin, want.Origin);
  EXPECT_EQ(got.Platform, want.Platform);
  EXPECT_EQ(got.Silent, want.Silent);
  EXPECT_TRUE(got.Diagnostics.empty());

  const auto a = Registry().Resolve(std::vector<settings::Layer>{got});
  const auto b = Registry().Resolve(std::vector<settings::Layer>{want});
  ASSERT_EQ(a.Resolved.Len(), b.Resolved.Len());
  for (size_t i = 0; i < a.Resolved.Len(); ++i) {
    const settings::Setting& x = a.Resolved.All()[i];
    const settings::Setting& y = b.Resolved.All()[i];
    EXPECT_EQ(x.Key, y.Key);
    EXPECT_EQ(x.Item, y.Item);
    EXPECT_EQ(x.Value, y.Value);
    EXPECT_EQ(x.Source, y.Source);
    EXPECT_EQ(x.Layer, y.Layer);
    EXPECT_EQ(x.Members, y.Members);
  }
  EXPECT_EQ(a.Diagnostics.size(), b.Diagnostics.size());
}

// The long way refuses entries that do not fit, so what the layer is held
// to above is what the requests made.
TEST(SettingKeys, BuiltInDataThatDoesNotFit) {
  auto layer = requestedDefaults(Registry(), {{"resume.trust.x", R"({"run":"x"})"}, {"resume.trust.x.run.y", "1"}});
  ASSERT_FALSE(layer);
  EXPECT_EQ(layer.error().message(),
            "settingkeys: default \"resume.trust.x.run.y\": \"resume.trust.x.run\" is a string, not a table, so "
            "\"resume.trust.x.run.y\" cannot be set");
  auto ok = requestedDefaults(Registry(), {{"resume.defaults", "true"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->Entries.size(), 1u);
}

}  // namespace
}  // namespace internal::settingkeys
