#include "internal/settingkeys/settingkeys.h"

#include <gtest/gtest.h>

#include <thread>

#include "internal/agentharness/known/known.h"
#include "internal/programresume/trust/trust.h"

namespace internal::settingkeys {
namespace {

namespace trust = programresume::trust;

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

}  // namespace
}  // namespace internal::settingkeys
