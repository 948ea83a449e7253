#include "internal/settingkeys/settingkeys.h"

#include "base/log.h"
#include "base/text/format.h"
#include "internal/agentharness/known/known.h"
#include "internal/programresume/trust/trust.h"

namespace internal::settingkeys {

namespace {

namespace trust = programresume::trust;

std::vector<settings::Key> keys() {
  settings::Key defaults;
  defaults.Name = "resume.defaults";
  defaults.Side = settings::Side::server;
  defaults.Sync = settings::Sync::local;
  defaults.Type = settings::Type::boolean;
  defaults.Summary = "Whether the trust rules built into Jov apply. Rules set under resume.trust apply either way.";

  settings::Key rules;
  rules.Name = "resume.trust";
  rules.Side = settings::Side::server;
  rules.Sync = settings::Sync::local;
  rules.Items = true;
  rules.NamedMaps = {"flags", "env"};
  rules.MergeNamedItem = [](std::string_view previous, std::string_view next) {
    trust::Merged m = trust::MergeFlag(previous, next);
    return settings::MergeResult{std::move(m.value), m.merged};
  };
  rules.Type = settings::Type::any;
  rules.Summary = "The programs Jov may start again by itself, one named rule each.";
  return {defaults, rules};
}

// A fault in the program's own data, which no input can cause: logged, and
// kept for Check, so that the server refuses to start instead of aborting.
void internalError(const base::Error& err) {
  base::Logger(base::LoggerOptions{}).Error("settingkeys: internal error", base::Err(err));
}

struct registryState {
  settings::Registry registry;
  base::Error err;
};

const registryState& registryOnce() {
  static const registryState state = [] {
    auto r = settings::NewRegistry(keys());
    if (!r) {
      base::Error err = base::Errorf("settingkeys: {}", r.error());
      internalError(err);
      return registryState{*settings::NewRegistry({}), err};
    }
    return registryState{std::move(*r), {}};
  }();
  return state;
}

}  // namespace

const settings::Registry& Registry() { return registryOnce().registry; }

const std::vector<programresume::trust::Rule>& DefaultRules() {
  static const std::vector<programresume::trust::Rule> rules = agentharness::known::ResumeRules();
  return rules;
}

base::Result<std::vector<defaultEntry>> defaultEntries() {
  std::vector<defaultEntry> out;
  for (const auto& rule : DefaultRules()) {
    auto json = trust::EncodeRule(rule);
    if (!json) return base::Unexpected(json.error());
    out.push_back(defaultEntry{"resume.trust." + rule.Name, std::move(*json)});
  }
  return out;
}

std::shared_ptr<const settings::Layer> defaultsLayer(std::vector<defaultEntry> entries) {
  auto l = std::make_shared<settings::Layer>();
  l->Entries.reserve(entries.size());
  for (defaultEntry& e : entries) {
    l->Entries.push_back(settings::Entry{std::move(e.key), std::move(e.value), overlay::Source{"default", 0}, {}});
  }
  l->Name = "default";
  l->Scope = overlay::Scope::base;
  l->Origin = overlay::Origin::file;
  l->Silent = true;
  return l;
}

base::Result<std::shared_ptr<const settings::Layer>> Defaults() {
  // Built once, the first caller building while the others wait. Each rule
  // is one whole setting of its own name, written as the encoder writes it,
  // so the layer is made from the entries as they are: a request for each
  // would parse every rule back and encode it again, the same bytes, on
  // the server's way to readiness. The tests hold it to what requests make.
  static const base::Result<std::shared_ptr<const settings::Layer>> layer =
      []() -> base::Result<std::shared_ptr<const settings::Layer>> {
    if (base::Error err = registryOnce().err) return base::Unexpected(err);
    auto entries = defaultEntries();
    if (!entries) {
      base::Error err = base::Errorf("settingkeys: {}", entries.error());
      internalError(err);
      return base::Unexpected(err);
    }
    return defaultsLayer(std::move(*entries));
  }();
  return layer;
}

base::Error Check() {
  if (base::Error err = registryOnce().err) return err;
  auto d = Defaults();
  if (!d) return d.error();
  return {};
}

}  // namespace internal::settingkeys
