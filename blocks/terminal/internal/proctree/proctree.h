// The parent chain of a process.
#pragma once

#include <vector>

namespace blocks::terminal::internal::proctree {

// Ancestors lists pid's parents, nearest first, up to and including stop.
// It is empty when pid is stop, when a parent cannot be read, when a parent
// ID of 1 or less comes before stop, and when 16 parents do not reach it.
std::vector<int> Ancestors(int pid, int stop);

}  // namespace blocks::terminal::internal::proctree
