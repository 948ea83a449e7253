/*
 * Checks a set of revisioned message changes and translates single messages through those that
 * apply. New gathers the problems it finds before failing; otherwise it stores the changes in
 * revision order, and IndexChains gives each name one chain per distinct revision, sharing equal
 * chains. Upgrade and Downgrade look up the chain for the peer's revision and call Run, which
 * passes the message from step to step until one fails or renames it. The index stays fixed after
 * New; a chain's step lists are built on first use, under a once flag.
 */
#include "sdk/compat/registry.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ranges>

#include "base/text/format.h"

namespace sdk::compat {

constinit const base::Sentinel ErrMessageDoesNotExist{"compat: message does not exist at this revision"};

// ---------------------------------------------------------------- construction

base::Result<Registry> New(const Config& config) {
  std::vector<std::string> problems;
  const uint32_t cur = config.Current.value(), min = config.Min.value();
  if (config.Min > config.Current) problems.push_back(fmt::format("compat: Min {} is above Current {}", min, cur));

  std::vector<ChangePtr> changes;
  changes.reserve(config.Changes.size());
  for (const ChangePtr& c : config.Changes) {
    if (!c) {
      problems.push_back("compat: nil Change");
      continue;
    }
    changes.push_back(c);
  }
  // Stability matters: changes A and B at one revision keep their configured order, so an upgrade
  // runs A before B and a downgrade B before A.
  std::ranges::stable_sort(changes, {}, [](const ChangePtr& c) { return c->At(); });

  for (const auto& [name, since] : config.Since) {
    if (since > config.Current) {
      problems.push_back(fmt::format("compat: {} is since revision {}, above Current {}", name, since.value(), cur));
    }
  }

  std::map<std::string_view, bool> covered;
  for (const ChangePtr& c : changes) {
    const Revision r = c->At();
    const std::string doc = c->Describe();
    // A change at Min would lead down to Min-1, below the supported range, so the lower end is
    // open: with Min 3 and Current 7, revisions 4 to 7 pass.
    if (r <= config.Min || r > config.Current) {
      problems.push_back(
          fmt::format("compat: change at revision {} ({}) is outside ({}, {}]", r.value(), doc, min, cur));
    }
    std::span<const std::string> names = c->Affects();
    if (names.empty()) problems.push_back(fmt::format("compat: change at revision {} ({}) affects no names", r.value(), doc));
    for (const std::string& name : names) {
      auto it = config.Since.find(name);
      if (it == config.Since.end()) {
        problems.push_back(
            fmt::format("compat: change at revision {} ({}) affects unknown name {}", r.value(), doc, base::Quote(name)));
      } else if (r < it->second) {
        problems.push_back(fmt::format("compat: change at revision {} ({}) affects {}, which exists only from revision {}",
                                       r.value(), doc, name, it->second.value()));
      } else if (r == it->second) {
        covered[it->first] = true;
      }
    }
  }

  for (const auto& [name, since] : config.Since) {
    // A name no newer than Min exists for each supported peer and needs no such change. A since
    // above Current was reported earlier and would otherwise be reported twice.
    if (since > config.Min && since <= config.Current && !covered.contains(name)) {
      problems.push_back(fmt::format(
          "compat: {} was added at revision {} but no change at {} affects it, so older peers cannot handle it "
          "(add one, such as jsonchange.Drop)",
          name, since.value(), since.value()));
    }
  }

  if (!problems.empty()) {
    std::string text;
    for (const std::string& p : problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return base::Unexpected(base::New(std::move(text)));
  }

  Registry reg;
  reg.current_ = config.Current;
  reg.min_ = config.Min;
  reg.since_ = config.Since;
  reg.changes_ = std::move(changes);
  // Needs changes_ already stored and sorted. Chains are held through unique_ptr, so the addresses
  // in the index stay valid when the registry is moved out.
  reg.IndexChains();
  return reg;
}

Registry Must(base::Result<Registry> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return std::move(*r);
}

void Registry::IndexChains() {
  // Positions in changes_ of each name's changes, ascending.
  std::unordered_map<std::string, std::vector<size_t>, NameHash, std::equal_to<>> positions;
  for (size_t i = 0; i < changes_.size(); ++i) {
    for (const std::string& name : changes_[i]->Affects()) {
      std::vector<size_t>& list = positions[name];
      // A change may list a name twice; as i only grows, comparing with the last entry is enough
      // to drop the repeat.
      if (list.empty() || list.back() != i) list.push_back(i);
    }
  }
  // One key table for every name: a chain is its oldest change and the chain
  // of the rest, so equal chains come out as one object.
  std::map<std::pair<size_t, const compat::Chain*>, const compat::Chain*> keys;
  for (const auto& [name, pos] : positions) {
    const size_t n = pos.size();
    std::vector<ChangePtr> newest_first;
    newest_first.reserve(n);
    for (size_t k = n; k-- > 0;) newest_first.push_back(changes_[pos[k]]);

    std::vector<const compat::Chain*> chain_at(n);
    const compat::Chain* rest = nullptr;
    // Runs from newest to oldest so that rest is known at each step. If m has positions 0, 2 and n
    // has 1, 2, both start at key (2, null) and share that chain X, then part at (0, X) and (1,
    // X).
    for (size_t k = n; k-- > 0;) {
      auto [it, fresh] = keys.try_emplace({pos[k], rest}, nullptr);
      if (fresh) {
        // The n-k newest changes of the name.
        owned_.push_back(std::make_unique<compat::Chain>(
            std::vector<ChangePtr>(newest_first.begin(), newest_first.begin() + std::ptrdiff_t(n - k))));
        it->second = owned_.back().get();
      }
      chain_at[k] = it->second;
      rest = it->second;
    }

    ChainIndex index;
    for (size_t k = 0; k < n; ++k) {
      const Revision at = changes_[pos[k]]->At();
      // Of several changes at one revision the oldest is recorded, because its chain holds them
      // all. Revisions 2, 5, 5, 7 give bounds 2, 5, 7 with the chains for k = 0, 1, 3.
      if (index.bounds.empty() || index.bounds.back() != at) {
        index.bounds.push_back(at);
        index.chains.push_back(chain_at[k]);
      }
    }
    chains_.emplace(name, std::move(index));
  }
}

// ---------------------------------------------------------------- lookups

const compat::Chain* Registry::Chain(Revision revision, std::string_view name) const {
  if (revision >= current_) return nullptr;
  auto it = chains_.find(name);
  if (it == chains_.end()) return nullptr;
  const ChainIndex& index = it->second;
  // The first bound above the revision leads to the chain of everything newer. With bounds 2, 5,
  // 7, revision 4 gets the chain for 5 and revision 5 the one for 7.
  auto b = std::ranges::upper_bound(index.bounds, revision);
  if (b == index.bounds.end()) return nullptr;
  return index.chains[size_t(b - index.bounds.begin())];
}

std::span<const ChangePtr> Registry::Changes(Revision from, Revision to) const {
  auto at = [](const ChangePtr& c) { return c->At(); };
  // Empty when from is at or above to. The span points into changes_, so it must not outlive the
  // registry.
  auto first = std::ranges::upper_bound(changes_, from, {}, at);
  auto last = first;
  while (last != changes_.end() && (*last)->At() <= to) ++last;
  return {first, last};
}

Revision Registry::Since(std::string_view name) const {
  auto it = since_.find(name);
  return it == since_.end() ? Revision(0) : it->second;
}

// ---------------------------------------------------------------- translation

Translation Registry::Upgrade(Revision from, const Message& m) const {
  // Tested before the chain is looked up, since a missing chain would pass the message through as
  // valid. Downgrade has no such test and leaves the refusal to the change at the name's first
  // revision.
  if (from < Since(m.Name)) return {m, ErrMessageDoesNotExist};
  const compat::Chain* c = Chain(from, m.Name);
  if (!c) return {m, {}};
  return c->Run(m, DirectionUp);
}

Translation Registry::Downgrade(Revision to, const Message& m) const {
  const compat::Chain* c = Chain(to, m.Name);
  if (!c) return {m, {}};
  return c->Run(m, DirectionDown);
}

std::vector<Chain::Step> Chain::NewSteps(std::span<const ChangePtr> changes, Direction d) {
  std::vector<ChangePtr> list;
  list.reserve(changes.size());
  for (const ChangePtr& c : changes) {
    // A Rewrite without a function for this direction gives no step, so the changes on either side
    // of it can be fused together.
    if (auto* rw = dynamic_cast<const Rewrite*>(c.get())) {
      if (!(d == DirectionDown ? bool(rw->Down) : bool(rw->Up))) continue;
    }
    list.push_back(c);
  }
  std::vector<Step> steps;
  for (size_t j = 0; j < list.size();) {
    if (auto* f = dynamic_cast<const Fuser*>(list[j].get())) {
      Fused fused = f->Fuse(std::span<const ChangePtr>(list).subspan(j), d);
      // A result that covers nothing, or more than the changes left, is ignored and the change
      // gets a step of its own; n = 0 would keep j from advancing.
      if (fused.fn && fused.n > 0 && fused.n <= list.size() - j) {
        Step s;
        // Plain pointers suffice because the chain's changes_ owns the changes for as long as its
        // steps exist.
        for (size_t k = j; k < j + fused.n; ++k) s.changes.push_back(list[k].get());
        s.fused = std::move(fused.fn);
        steps.push_back(std::move(s));
        j += fused.n;
        continue;
      }
    }
    steps.push_back({{list[j].get()}, {}});
    ++j;
  }
  return steps;
}

void Chain::Build() const {
  std::call_once(once_, [this] {
    down_ = NewSteps(changes_, DirectionDown);
    std::vector<ChangePtr> oldest_first(changes_.rbegin(), changes_.rend());
    up_ = NewSteps(oldest_first, DirectionUp);
  });
}

namespace {

struct Ran {
  Message message;
  bool stop = false;  // renamed or failed: the translation ends here
  base::Error error;
};

Ran RunOne(const Change& c, const Message& m, Direction d) {
  base::Result<Message> got = d == DirectionUp ? c.Upgrade(m) : c.Downgrade(m);
  if (!got) {
    base::Error err = got.error();
    // Left unwrapped so that callers can still compare it with the sentinel.
    if (err != ErrMessageDoesNotExist) {
      err = base::Errorf("compat: change at revision {} ({}): {}", c.At().value(), c.Describe(), err);
    }
    return {m, true, std::move(err)};
  }
  bool renamed = got->Name != m.Name;
  return {std::move(*got), renamed, {}};
}

}  // namespace

Translation Chain::Apply(const Step& s, const Message& m, Direction d) {
  if (!s.fused) {
    Ran r = RunOne(*s.changes.front(), m, d);
    return {std::move(r.message), std::move(r.error)};
  }
  base::Result<Message> got = s.fused(m);
  if (got) return {std::move(*got), {}};
  if (got.error() == ErrMessageDoesNotExist) return {m, got.error()};
  // The fused function cannot say which change failed; the changes one by
  // one can, each with its own wrapping.
  Message cur = m;
  for (const Change* c : s.changes) {
    Ran r = RunOne(*c, cur, d);
    // Gives back m, the message that entered the step, not the partly translated cur.
    if (r.error) return {m, std::move(r.error)};
    // A rename ends the step early, since the remaining changes belong to the old name.
    if (r.stop) return {std::move(r.message), {}};
    cur = std::move(r.message);
  }
  return {std::move(cur), {}};
}

Translation Chain::Run(const Message& m, Direction d) const {
  Build();
  const std::vector<Step>& steps = d == DirectionUp ? up_ : down_;
  Translation t{m, {}};
  for (const Step& s : steps) {
    // Refers into t.message, so the names must be compared before t.message is replaced.
    const std::string& before = t.message.Name;
    Translation next = Apply(s, t.message, d);
    const bool renamed = next.message.Name != before;
    if (next.error || renamed) return next;
    t.message = std::move(next.message);
  }
  // With no steps, as in a chain of function-less Rewrites, the body pointer is still the one
  // passed in, so the caller can tell the message is untouched.
  return t;
}

}  // namespace sdk::compat
