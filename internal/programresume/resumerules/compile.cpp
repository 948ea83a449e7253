// Compiling the resume settings into a rule set.
#include <algorithm>
#include <map>

#include "base/text/strings.h"
#include "internal/programresume/resumerules/internal.h"
#include "internal/programresume/resumerules/resumerules.h"
#include "internal/settingkeys/settingkeys.h"

namespace internal::programresume::resumerules {

namespace {

struct builtInState {
  builtInTable rules;
  // Each rule's text in the default layer.
  std::map<std::string, std::string, std::less<>> values;
};

const builtInState& builtInsOnce() {
  // The rules the default layer itself holds, so that the warnings speak of
  // exactly what the settings hold. Each of its entries is the encoding of
  // one rule of settingkeys::DefaultRules, which decodes back to that rule
  // (the tests hold them to it): the rules are taken as they are, not
  // decoded again on every server's way to readiness.
  static const builtInState state = [] {
    builtInState out;
    auto layer = settingkeys::Defaults();
    if (!layer || !*layer) return out;
    std::map<std::string_view, const trust::Rule*> byName;
    for (const trust::Rule& r : settingkeys::DefaultRules()) byName.emplace(r.Name, &r);
    for (const settings::Entry& e : (*layer)->Entries) {
      if (!e.Key.starts_with(kTrustPrefix)) continue;
      std::string name = e.Key.substr(kTrustPrefix.size());
      auto rule = byName.find(name);
      if (rule == byName.end()) continue;
      out.values.emplace(name, e.Value);
      out.rules.emplace(std::move(name), *rule->second);
    }
    return out;
  }();
  return state;
}

// A setting that still holds a built-in rule's very text is that rule, as
// it decodes to it; every other one is decoded here.
base::Result<trust::Rule> decodeSetting(const settings::Setting& s) {
  const builtInState& b = builtInsOnce();
  if (auto v = b.values.find(s.Item); v != b.values.end() && v->second == s.Value) {
    if (auto r = b.rules.find(s.Item); r != b.rules.end()) return r->second;
  }
  return trust::DecodeRule(s.Item, s.Value);
}

}  // namespace

const builtInTable& builtIns() { return builtInsOnce().rules; }

bool Rule::BuiltIn() const { return Setting.Layer == kDefaultLayer; }

std::string Rule::Origin() const {
  if (BuiltIn()) return "built in";
  return Setting.Source.String();
}

const Set& Of(const std::shared_ptr<const Set>& set) {
  static const Set empty;
  return set ? *set : empty;
}

const trust::Policy& Set::policy() const {
  static const trust::Policy none;
  return policy_ ? *policy_ : none;
}

std::shared_ptr<const Set> Compile(const settings::Resolved& settings, bool incomplete, std::string_view home) {
  auto set = std::make_shared<Set>();
  set->incomplete_ = incomplete;
  compiler c{*set, home};

  bool defaultsApply = true;
  overlay::Source defaultsSource;
  if (auto d = settings.Get("resume.defaults")) {
    defaultsApply = base::TrimSpace(d->Value) != "false";
    defaultsSource = d->Source;
  }

  std::vector<trust::Rule> decoded;
  std::map<std::string, settings::Setting, std::less<>> byName;
  for (settings::Setting& s : settings.Items("resume.trust")) {
    if (!defaultsApply && s.Layer == kDefaultLayer) {
      set->omitted_.push_back(Omission{s.Item, std::string(OmitDefaultsOff), defaultsSource});
      c.droppedDefault(s);
      continue;
    }
    auto rule = decodeSetting(s);
    if (!rule) {
      c.warn(rule.error(), s);
      continue;
    }
    decoded.push_back(std::move(*rule));
    std::string name = s.Item;
    byName.insert_or_assign(std::move(name), std::move(s));
  }

  trust::Compiled compiled = trust::Compile(decoded, home);
  for (const base::Error& err : compiled.errs) {
    const auto* re = base::As<trust::RuleError>(err);
    auto it = re ? byName.find(re->Name) : byName.end();
    if (it == byName.end()) continue;  // every error names a rule it was given
    c.warn(err, it->second);
  }

  for (const trust::compiledRule& cr : compiled.policy.rules()) {
    Rule r;
    static_cast<trust::Rule&>(r) = cr.rule;
    if (auto it = byName.find(cr.rule.Name); it != byName.end()) r.Setting = it->second;
    set->rules_.push_back(std::move(r));
  }
  for (const Rule& r : set->rules_) c.lint(r);

  for (const settings::RemovedItem& removed : settings.Removed()) {
    if (!removed.Key.starts_with(kTrustPrefix)) continue;
    std::string_view name = std::string_view(removed.Key).substr(kTrustPrefix.size());
    if (name.empty() || name.find('.') != std::string_view::npos) continue;
    set->omitted_.push_back(Omission{std::string(name), std::string(OmitRemoved), removed.Source});
  }
  std::stable_sort(set->omitted_.begin(), set->omitted_.end(),
                   [](const Omission& a, const Omission& b) { return a.Name < b.Name; });

  if (incomplete) return set;
  set->policy_ = std::move(compiled.policy);
  for (const Rule& r : set->rules_) {
    for (std::string& name : r.KeptEnvNames()) set->keptEnvNames_.push_back(std::move(name));
  }
  std::sort(set->keptEnvNames_.begin(), set->keptEnvNames_.end());
  set->keptEnvNames_.erase(std::unique(set->keptEnvNames_.begin(), set->keptEnvNames_.end()),
                           set->keptEnvNames_.end());
  return set;
}

}  // namespace internal::programresume::resumerules
