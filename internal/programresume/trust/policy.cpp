// Compiling rules into a policy, and the verdicts on reported and saved
// programs.
#include <algorithm>

#include "base/text/format.h"
#include "internal/procinfo/procinfo.h"
#include "internal/programresume/trust/policy.h"

namespace internal::programresume::trust {

namespace {

// Stands in as the launch result when Check is given an empty LaunchFunc.
constinit const base::Sentinel errNoLaunch{"no launch line was given"};

// A rule without directories applies in any. The comparison is of text only; CheckFiles is what
// resolves links.
bool inAnyDir(const compiledRule& cr, std::string_view dir) {
  if (cr.dirs.empty()) return true;
  return std::any_of(cr.dirs.begin(), cr.dirs.end(), [&](const std::string& d) { return within(d, dir, true); });
}

Verdict named(const compiledRule& cr, std::string_view reason) {
  Verdict v;
  v.Rule = cr.rule.Name;
  v.Reason = std::string(reason);
  return v;
}

Verdict noRule() { return Verdict{.Reason = std::string(ReasonNoRule)}; }

// Starts from the general reason and narrows it when the error carries a flag or a word. A flag
// error with any cause but ErrFlagNotListed is reported as a problem with the flag's value.
void setLaunchError(Verdict& v, const base::Error& err) {
  v.Err = err;
  v.Reason = std::string(ReasonLaunchUnreadable);
  if (const auto* fe = base::As<FlagError>(err)) {
    v.Flag = fe->Flag;
    v.Reason = std::string(base::Is(fe->Err[0], ErrFlagNotListed) ? ReasonFlagNotListed : ReasonFlagValue);
  } else if (const auto* we = base::As<WordError>(err)) {
    v.Word = we->Word;
    v.Reason = std::string(ReasonWordExcepted);
  }
}

// The launch line, read once per Check and shared by every rule after.
struct lazyLaunch {
  const LaunchFunc& fn;
  // A failure is stored as well, so a launch line that couldn't be read isn't tried again for the
  // next rule.
  std::optional<base::Result<std::vector<std::string>>> got;
  const base::Result<std::vector<std::string>>& get() {
    if (!got) got = fn ? fn() : base::Result<std::vector<std::string>>(base::Unexpected(errNoLaunch));
    return *got;
  }
};

// Turns a matching command into a trusted verdict. A new report has its variables filtered, but a
// saved one must fit the rule as it is: one variable that doesn't belong refuses it, with the same
// reason as for differing flags.
Verdict accept(const compiledRule& cr, std::vector<std::string> command, const environ::List& env, bool saved) {
  Verdict v = named(cr, "");
  if (saved) {
    if (!keepsSavedEnv(cr.env, env)) return named(cr, ReasonFlagsDiffer);
    v.Env = env;
  } else {
    v.Env = keptEnv(cr.env, env);
  }
  v.Trusted = true;
  v.Command = std::move(command);
  return v;
}

// No verdict means that the rule doesn't match the command; a refusal means that it matches but
// something else stands in the way. A null launch marks a saved program.
std::optional<Verdict> check(const compiledRule& cr, const Report& r, lazyLaunch* launch) {
  const bool saved = launch == nullptr;
  auto n = matchFrom(cr.rule, 0, r.Command, &cr.under);
  if (!n) return std::nullopt;
  // Comes before the launch line is needed, so a rule for other directories doesn't cause a read.
  if (!inAnyDir(cr, r.Dir)) return named(cr, ReasonDirNotAllowed);
  const std::span<const std::string> command(r.Command);
  if (!cr.rule.Flags) {
    // Without Flags the pattern must cover the whole command, and the launch line isn't consulted.
    if (command.size() != *n) return named(cr, ReasonFlagsDiffer);
    return accept(cr, r.Command, r.Env, saved);
  }
  std::vector<std::string> line;
  if (saved) {
    // Keeps the program's word and what follows the pattern. With n = 2, {"x", "run", "-v"}
    // becomes {"x", "-v"}.
    line.push_back(command.front());
    line.insert(line.end(), command.begin() + *n, command.end());
  } else {
    const auto& got = launch->get();
    if (!got) {
      Verdict v = named(cr, ReasonLaunchUnreadable);
      v.Err = got.error();
      return v;
    }
    // A copy, because the stored line is shared with the rules that come after.
    line = *got;
  }
  // A saved line has the pattern's words cut out already; skipping them
  // again would take a kept flag that looks like the pattern's tail for the
  // pattern, and a command that was trusted would not be at restore.
  auto rebuilt = appendKeptFlags(cr.rule, std::vector<std::string>(command.begin(), command.begin() + *n), line,
                                 &cr.under, !saved);
  if (!rebuilt) {
    Verdict v = named(cr, "");
    setLaunchError(v, rebuilt.error());
    return v;
  }
  // The rule as it stands now must rebuild the saved command word for word.
  if (saved && *rebuilt != r.Command) return named(cr, ReasonFlagsDiffer);
  return accept(cr, std::move(*rebuilt), r.Env, saved);
}

base::Error noSuchRule(std::string_view name) { return base::New("no rule " + base::QuoteExcerpt(name)); }

}  // namespace

LaunchFunc LaunchOf(int pid) {
  // The arguments are read when the function is called, not when it is made.
  return [pid]() { return procinfo::Args(pid); };
}

// Rules that fail are reported in errs and left out, and the others still form the policy.
Compiled Compile(std::span<const Rule> rules, std::string_view home) {
  std::vector<const Rule*> sorted;
  sorted.reserve(rules.size());
  for (const Rule& r : rules) sorted.push_back(&r);
  // find needs this order for its binary search, and the duplicate test below needs equal names
  // side by side. Being stable, the sort lets the first of two valid rules with one name win.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Rule* a, const Rule* b) { return a->Name < b->Name; });

  auto d = std::make_shared<Policy::data>();
  Compiled out;
  const auto refuse = [&](const Rule& r, base::Error err) {
    out.errs.push_back(base::MakeError<RuleError>(r.Name, std::move(err)));
  };
  for (const Rule* r : sorted) {
    if (base::Error err = validate(*r)) {
      refuse(*r, err);
      continue;
    }
    // under has one slot per command element, so both share an index. Slots of other kinds stay
    // empty.
    compiledRule cr{.rule = *r, .under = std::vector<std::string>(r->Command.size()), .dirs = {},
                    .env = keptEnvNames(r->Env)};
    base::Error err;
    for (size_t i = 0; i < r->Command.size() && !err; ++i) {
      if (r->Command[i].kind != elementKind::under) continue;
      expandedDir e = expandDir(r->Command[i].dir, home);
      if (e.err) err = base::Errorf("command element {}: jov.match.under: {}", i + 1, e.err);
      cr.under[i] = LongPath(std::move(e.path));
    }
    for (size_t i = 0; i < r->Dirs.size() && !err; ++i) {
      expandedDir e = expandDir(r->Dirs[i], home);
      if (e.err) err = base::Errorf("dir: {}", e.err);
      cr.dirs.push_back(LongPath(std::move(e.path)));
    }
    // Compares with the last accepted rule only. If the first of two namesakes was refused, the
    // second can still get in.
    if (!err && !d->rules.empty() && d->rules.back().rule.Name == r->Name) {
      err = base::New("another rule has the same name");
    }
    if (err) {
      refuse(*r, err);
      continue;
    }
    // The size before the push is the index that this rule is about to get.
    if (r->Detect) d->detect.push_back(d->rules.size());
    d->rules.push_back(std::move(cr));
  }
  out.policy.d_ = std::move(d);
  return out;
}

std::span<const compiledRule> Policy::rules() const {
  // A Policy that Compile didn't fill has no data and acts as one without rules.
  if (!d_) return {};
  return d_->rules;
}

const compiledRule* Policy::find(std::string_view name) const {
  const auto rs = rules();
  auto it = std::lower_bound(rs.begin(), rs.end(), name,
                             [](const compiledRule& cr, std::string_view n) { return cr.rule.Name < n; });
  if (it == rs.end() || it->rule.Name != name) return nullptr;
  return &*it;
}

std::vector<std::string> Policy::Names() const {
  std::vector<std::string> out;
  for (const auto& cr : rules()) out.push_back(cr.rule.Name);
  return out;
}

std::optional<Rule> Policy::Lookup(std::string_view name) const {
  if (const compiledRule* cr = find(name)) return cr->rule;
  return std::nullopt;
}

// Rules are tried in name order and the first that trusts the program decides, even after
// refusals. If none does, the first refusal is returned: when "a" refuses the directory and "b"
// accepts, the answer is b's.
Verdict Policy::Check(const Report& report, const LaunchFunc& launch) const {
  lazyLaunch line{launch, std::nullopt};
  std::optional<Verdict> first;
  for (const auto& cr : rules()) {
    auto v = check(cr, report, &line);
    if (!v) continue;
    if (v->Trusted) return std::move(*v);
    if (!first) first = std::move(v);
  }
  return first ? std::move(*first) : noRule();
}

Verdict Policy::CheckSaved(const Report& report) const {
  // check takes the first word of a saved command, so an empty one has to stop here.
  if (report.Command.empty()) return noRule();
  std::optional<Verdict> first;
  for (const auto& cr : rules()) {
    auto v = check(cr, report, nullptr);
    if (!v) continue;
    if (v->Trusted) return std::move(*v);
    if (!first) first = std::move(v);
  }
  return first ? std::move(*first) : noRule();
}

// Tests one rule against the disk: paths are resolved, so a link that leads out of an allowed
// directory is refused. Words after the pattern are not looked at.
base::Error Policy::CheckFiles(std::string_view name, std::span<const std::string> command,
                               std::string_view dir) const {
  const compiledRule* cr = find(name);
  if (!cr) return noSuchRule(name);
  const auto mismatch = [&] { return base::New("the command does not match rule " + base::QuoteExcerpt(name)); };
  size_t w = 0;
  for (size_t el = 0; el < cr->rule.Command.size(); ++w) {
    if (w >= command.size()) return mismatch();
    const stepMatch m = matchAt(cr->rule, el, command[w], &cr->under);
    if (m.used == 0) return mismatch();
    // One word can use up several elements, and the last of them is the one it matched. With el =
    // 1 and used = 2 that is index 2, called element 3 in the message.
    const size_t last = el + m.used - 1;
    if (cr->rule.Command[last].kind == elementKind::under) {
      // The directory itself doesn't count, only what lies below it. For dirs further down,
      // equality is enough.
      if (base::Error err = resolvedWithin(cr->under[last], std::string(m.value), false)) {
        return base::Errorf("command element {}: {}", last + 1, err);
      }
    }
    el += m.used;
  }
  if (!cr->dirs.empty()) {
    if (base::Error err = resolvedWithinAny(cr->dirs, std::string(dir))) return base::Errorf("dir: {}", err);
  }
  return {};
}

}  // namespace internal::programresume::trust
