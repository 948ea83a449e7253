/*
 * Works out which files an install or a removal would change for a set of agents and items, and
 * then makes those changes. Target::Plan checks its input, gives agents that share a path one
 * common step, and runs planWork without writing. Plan::Apply runs planWork again with writing on,
 * so each step is judged afresh from the files as they then are. A conflict found while planning
 * holds back the writes of the whole plan, whereas a failure stays with its step and the others go
 * on. Target::Status needs no plan and tells how each item stands.
 */
#include "internal/agentharness/plan.h"

#include <algorithm>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "internal/agentharness/files.h"
#include "internal/agentharness/jsonhooks.h"

namespace internal::agentharness {

namespace {

// HoldOnConflict and Apply both rely on this list: a new kind of change that writes must be added
// here, or it would be neither held back nor carried out.
bool planWrites(Change c) {
  return c == Change::created || c == Change::updated || c == Change::replaced || c == Change::removed;
}

// Where an item goes for one agent, or why it has no place there.
struct planPlaces {
  std::vector<std::string> paths;
  std::string reason;
};

// Keeps the agent's own order, since the first directory is the one an install uses. The pointers
// lead into h, so they must not outlive it.
std::vector<const agentharness::Path*> planSkillDirs(const Harness& h, Scope scope) {
  std::vector<const agentharness::Path*> out;
  for (const auto& d : h.SkillDirs) {
    if (d.Scope == scope) out.push_back(&d);
  }
  return out;
}

std::string planSkillPath(const agentharness::Path& dir, const Skill& skill, const Target& t) {
  return dir.Join({skill.Name}).Resolve(t);
}

// The hook file of the target's scope, or empty with the reason.
planPlaces planHookPlace(const Harness& h, const Hook& hook, const Target& t) {
  // The checks go from the agent as a whole to the single hook, and the first that fails gives the
  // reason shown to the user.
  if (!h.Hooks) return {{}, h.Name + " has no command hooks"};
  if (!h.Hooks->Supports(hook.Event)) return {{}, h.Name + " has no " + hook.Event + " hook event"};
  if (hook.Args && !h.Hooks->ExecForm) return {{}, h.Name + " can't run a hook without a shell"};
  for (const auto& f : h.Hooks->Files) {
    if (f.Scope == t.Scope) return {{f.Resolve(t)}, {}};
  }
  // The agent's own explanation wins over the general text; an empty one counts as none.
  auto it = h.Hooks->SkipReasons.find(t.Scope);
  if (it != h.Hooks->SkipReasons.end() && !it->second.empty()) return {{}, it->second};
  return {{}, h.Name + " has no " + String(t.Scope) + " hook file"};
}

planPlaces planPlacesOf(const Harness& h, const Item& item, const Target& t, Action action) {
  if (const auto* skill = dynamic_cast<const Skill*>(&item)) {
    const auto dirs = planSkillDirs(h, t.Scope);
    if (dirs.empty()) return {{}, h.Name + " reads no " + String(t.Scope) + " skills"};
    planPlaces out;
    for (const auto* d : dirs) {
      out.paths.push_back(planSkillPath(*d, *skill, t));
      // An install makes one copy, in the first directory, while a removal must visit them all.
      // For Codex at user scope an install plans .agents/skills alone, and a removal plans
      // .codex/skills as well.
      if (action == Action::install) break;
    }
    return out;
  }
  return planHookPlace(h, static_cast<const Hook&>(item), t);
}

// Keeps the failure in its step, so one bad file doesn't stop the remaining steps.
void planFail(Step& s, base::Error err) {
  s.Change = Change::failed;
  s.Err = std::move(err);
}

// How far up a removal may take away directories it left empty: the
// target's root, or the agent's own directory where a variable moved it
// out of the root, since the user chose that one.
std::string planPruneTop(const Target& t, const Step& s) {
  const auto* skill = dynamic_cast<const Skill*>(s.Item.get());
  for (const Harness& h : s.Harnesses) {
    std::vector<agentharness::Path> places;
    if (skill) {
      for (const auto& d : planSkillDirs(h, t.Scope)) places.push_back(d->Join({skill->Name}));
    } else if (h.Hooks) {
      places = h.Hooks->Files;
    }
    for (const auto& p : places) {
      // The step holds just the resolved path, so the agent's place it came from is found again by
      // resolving each candidate and comparing.
      if (p.Scope != t.Scope || p.Resolve(t) != s.Path) continue;
      const std::string base = p.BaseDir(t);
      // With root /home/me, a base of /home/me/.claude gives /home/me, so an empty .claude may go
      // too. A base moved to /xdg/opencode lies outside the root and is itself the limit.
      return base::PathBelow(base::CleanPath(t.Root), base) ? t.Root : base;
    }
  }
  return t.Root;
}

// A hook file that holds nothing once Jov's entries are out: an empty
// object without even a comment.
bool planEmptyDocument(std::string_view data) {
  // Blanks are dropped before comparing, so "{ }" over several lines counts as empty. A comment or
  // a key such as "hooks" leaves more than the two braces, and so does not; zero bytes don't count
  // either.
  std::string bare;
  for (char c : data) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') bare += c;
  }
  return bare == "{}";
}

// A removal takes away what setup made: the hook file when nothing else is
// left in it, and the directories the removal left empty. Anything that
// holds something else stays as it was.
base::Error planRemoveHookFile(const Target& t, const Step& s, std::string_view data) {
  if (planEmptyDocument(data)) {
    JOV_ASSIGN_OR_RETURN(const bool removed, removeHookFile(s.Path));
    // If the file was not removed, the emptied text is written to it below, so the entries are
    // gone in either case.
    if (removed) return pruneEmptyDirs(base::Dir(s.Path), planPruneTop(t, s));
  }
  return writeHookFile(s.Path, data);
}

// Works a step out from the files as they are; writes only when asked.
void planWork(const Target& t, Action action, Step& s, bool write) {
  // Apply runs this a second time on the same step, so the outcome of the first run must be
  // cleared.
  s.Change = {};
  s.Shifted = false;
  s.Err = {};
  const bool install = action == Action::install;
  if (const auto* skill = dynamic_cast<const Skill*>(s.Item.get())) {
    const SkillState st = skillState(s.Path, *skill);
    // A removal takes an outdated copy as well as a current one, but keeps a foreign skill. An
    // install over a foreign skill is a conflict unless Force is set, and then it replaces it.
    switch (st.State) {
      case State::missing: s.Change = install ? Change::created : Change::absent; break;
      case State::current: s.Change = install ? Change::unchanged : Change::removed; break;
      case State::outdated: s.Change = install ? Change::updated : Change::removed; break;
      case State::foreign:
        s.Change = !install ? Change::kept : t.Force ? Change::replaced : Change::conflict;
        break;
      default: return planFail(s, st.Err ? st.Err : base::New("unreadable skill " + s.Path));
    }
    if (write && planWrites(s.Change)) {
      base::Error err = install ? writeSkill(s.Path, *skill) : removeSkill(s.Path, *skill);
      // Directories are pruned only after the skill itself was removed without error, starting
      // from its parent.
      if (!err && !install) err = pruneEmptyDirs(base::Dir(s.Path), planPruneTop(t, s));
      if (err) planFail(s, err);
    }
    return;
  }
  const auto& hook = static_cast<const Hook&>(*s.Item);
  // Hooks is set here because planHookPlace gives a path only to agents that have it. Agents
  // sharing the step share the file, so the first one's format is used for all of them.
  auto doc = readHookFile(s.Path, *s.Harnesses.front().Hooks->Format);
  if (!doc) return planFail(s, doc.error());
  // Changes the document in memory only, which is how a dry run learns the outcome without
  // touching the file.
  auto edit = install ? (*doc)->Ensure(hook) : (*doc)->Remove(hook.Event, hook.Marker);
  if (!edit) return planFail(s, edit.error());
  s.Change = edit->Change;
  // A shift of entries is reported only if at least one agent of the step depends on their
  // position.
  s.Shifted = edit->Shifted && std::any_of(s.Harnesses.begin(), s.Harnesses.end(),
                                           [](const Harness& h) { return h.Hooks && h.Hooks->Positional; });
  if (write && planWrites(s.Change)) {
    auto data = (*doc)->Bytes();
    if (!data) return planFail(s, data.error());
    if (base::Error err = install ? writeHookFile(s.Path, *data) : planRemoveHookFile(t, s, *data)) planFail(s, err);
  }
}

}  // namespace

base::Result<Plan> Target::Plan(Action action, std::span<const Harness> harnesses,
                                std::span<const std::shared_ptr<const Item>> items) const {
  if (action != Action::install && action != Action::remove) {
    return base::Unexpected(base::New("agentharness: unknown action " + String(action)));
  }
  if (Scope != Scope::user && Scope != Scope::project) {
    return base::Unexpected(base::New("agentharness: target has no scope"));
  }
  if (Root.empty()) return base::Unexpected(base::New("agentharness: target has no root directory"));
  // Agents and items are checked before the first step is made, so one bad entry refuses the whole
  // plan. A null item is caught here, and the code below can dereference freely.
  for (const auto& h : harnesses) {
    if (base::Error err = h.Validate()) return base::Unexpected(base::Errorf("agentharness: {}", err));
  }
  for (const auto& item : items) {
    base::Error err = item ? ValidateItem(*item) : base::New("unknown item type nullptr");
    if (err) return base::Unexpected(base::Errorf("agentharness: {}", err));
  }
  agentharness::Plan plan;
  plan.Target = *this;
  plan.Action = action;
  // Steps are shared by (item index, path); a map keeps the look-up cheap.
  std::map<std::pair<size_t, std::string>, size_t> byKey;
  for (size_t i = 0; i < items.size(); ++i) {
    for (const auto& h : harnesses) {
      const planPlaces places = planPlacesOf(h, *items[i], *this, action);
      if (places.paths.empty()) {
        // An agent with no place for the item gets a step of its own, without a path, so that its
        // reason can be shown.
        plan.Steps.push_back(Step{{h}, items[i], {}, Change::skipped, places.reason, false, {}});
        continue;
      }
      for (const auto& p : places.paths) {
        // The stored index is the one the next push_back will fill, so the two must stay together.
        // Installing one user skill for Codex, OpenCode and Pi gives the same .agents/skills path
        // three times, hence one step with three agents. Two hooks in one file differ in item
        // index and stay separate steps.
        auto [it, fresh] = byKey.try_emplace({i, p}, plan.Steps.size());
        if (!fresh) {
          plan.Steps[it->second].Harnesses.push_back(h);
          continue;
        }
        plan.Steps.push_back(Step{{h}, items[i], p, {}, {}, false, {}});
      }
    }
  }
  for (auto& s : plan.Steps) {
    if (s.Change != Change::skipped) planWork(*this, action, s, false);
  }
  plan.HoldOnConflict();
  return plan;
}

// The conflicting steps keep their state, so the caller can see what stopped the plan. Held steps
// become skipped and no longer count as writes, so a second call changes nothing.
void Plan::HoldOnConflict() {
  if (std::none_of(Steps.begin(), Steps.end(), [](const Step& s) { return s.Change == Change::conflict; })) return;
  for (auto& s : Steps) {
    if (!planWrites(s.Change)) continue;
    s.Change = Change::skipped;
    s.Reason = std::string(kHeldForConflict);
    s.Shifted = false;
  }
}

base::Error Plan::Apply() {
  static constexpr base::Sentinel errApplied{"agentharness: plan already applied"};
  if (applied) return errApplied;
  // Set before the work starts, so a plan that failed halfway can't be run again; a new one must
  // be made from the files as they are.
  applied = true;
  HoldOnConflict();
  for (auto& s : Steps) {
    // Steps may edit the same hook file, so each reads it again and builds on what the step before
    // wrote. A file altered since planning can change the outcome, and the step then tells what
    // happened now.
    if (planWrites(s.Change)) planWork(Target, Action, s, true);
  }
  std::vector<base::Error> errs;
  bool conflict = false;
  for (const auto& s : Steps) {
    if (s.Change == Change::failed) errs.push_back(s.Err ? s.Err : base::New(s.Path + ": failed"));
    if (s.Change == Change::conflict) conflict = true;
  }
  // ErrConflict is added once however many steps conflict, and a lone error is returned as it is,
  // not joined.
  if (conflict) errs.push_back(ErrConflict);
  if (errs.empty()) return {};
  if (errs.size() == 1) return errs.front();
  return base::Join(errs);
}

// Conflicts and failures are listed along with the writes. The pointers lead into Steps and break
// if that vector is changed.
std::vector<const Step*> Plan::Changes() const {
  std::vector<const Step*> out;
  for (const auto& s : Steps) {
    if (s.Change == Change::unchanged || s.Change == Change::absent || s.Change == Change::kept ||
        s.Change == Change::skipped) {
      continue;
    }
    out.push_back(&s);
  }
  return out;
}

std::vector<Status> Target::Status(std::span<const Harness> harnesses,
                                   std::span<const std::shared_ptr<const Item>> items) const {
  std::vector<agentharness::Status> out;
  for (const auto& h : harnesses) {
    agentharness::Status st{h, Detected(h), {}};
    for (const auto& item : items) {
      // A null item is passed over here, while Plan refuses it.
      if (!item) continue;
      if (const auto* skill = dynamic_cast<const Skill*>(item.get())) {
        const auto dirs = planSkillDirs(h, Scope);
        if (dirs.empty()) {
          st.Items.push_back({item, {}, State::unsupported, {}});
          continue;
        }
        // The first directory is where an install would go, so it is told in whatever state, even
        // when the skill is missing.
        for (size_t i = 0; i < dirs.size(); ++i) {
          const std::string p = planSkillPath(*dirs[i], *skill, *this);
          const SkillState s = skillState(p, *skill);
          // A later directory is told only when it holds a copy of Jov's.
          if (i > 0 && s.State != State::current && s.State != State::outdated && s.State != State::unreadable) continue;
          st.Items.push_back({item, p, s.State, s.Err});
        }
        continue;
      }
      const auto* hook = dynamic_cast<const Hook*>(item.get());
      // An item that is neither a skill nor a hook is listed as unsupported along with its
      // validation error, so it doesn't vanish from the answer.
      if (!hook) {
        st.Items.push_back({item, {}, State::unsupported, ValidateItem(*item)});
        continue;
      }
      const planPlaces place = planHookPlace(h, *hook, *this);
      if (place.paths.empty()) {
        st.Items.push_back({item, {}, State::unsupported, {}});
        continue;
      }
      const std::string& p = place.paths.front();
      // Status checks nothing first, so an agent without a format is told
      // rather than trusted.
      auto doc = h.Hooks->Format ? readHookFile(p, *h.Hooks->Format)
                                 : base::Result<std::unique_ptr<HookDocument>>(base::Unexpected(base::New("no hook format")));
      if (!doc) {
        st.Items.push_back({item, p, State::unreadable, doc.error()});
        continue;
      }
      const auto found = (*doc)->Find(hook->Event, hook->Marker);
      // Only the first entry bearing the marker is compared: none means missing, an equal one
      // current, and a differing one outdated.
      const State state = found.empty() ? State::missing : matches(found.front(), *hook) ? State::current : State::outdated;
      st.Items.push_back({item, p, state, {}});
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace internal::agentharness
