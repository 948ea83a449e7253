#include "blocks/terminal/internal/proctree/proctree.h"

#include "internal/procinfo/procinfo.h"

namespace blocks::terminal::internal::proctree {

namespace {
constexpr size_t kMaxDepth = 16;
}  // namespace

std::vector<int> Ancestors(int pid, int stop) {
  std::vector<int> chain;
  if (pid == stop) return chain;
  // One stat line per step: each parent's line is also the next step's own.
  const auto& proc = ::internal::procinfo::System();
  auto st = proc.ReadStat(pid);
  if (!st) return {};
  while (chain.size() < kMaxDepth) {
    const int parent = st->ppid;
    if (parent <= 1) return {};
    auto pst = proc.ReadStat(parent);
    // A parent that is gone, or younger than its child, is not its parent:
    // a reused number never joins the chain.
    if (!pst || pst->starttime > st->starttime) return {};
    chain.push_back(parent);
    if (parent == stop) return chain;
    st = std::move(pst);
  }
  return {};
}

}  // namespace blocks::terminal::internal::proctree
