#include "blocks/terminal/internal/proctree/proctree.h"

#include "internal/procinfo/procinfo.h"

namespace blocks::terminal::internal::proctree {

namespace {
constexpr size_t kMaxDepth = 16;
}  // namespace

std::vector<int> Ancestors(int pid, int stop) {
  std::vector<int> chain;
  if (pid == stop) return chain;
  int current = pid;
  while (chain.size() < kMaxDepth) {
    auto st = ::internal::procinfo::Stat(current);
    // Stat gives 0 for a parent that is gone or younger than its child, so a
    // reused number never joins the chain.
    if (!st || st->ParentPID <= 1) return {};
    chain.push_back(st->ParentPID);
    if (st->ParentPID == stop) return chain;
    current = st->ParentPID;
  }
  return {};
}

}  // namespace blocks::terminal::internal::proctree
