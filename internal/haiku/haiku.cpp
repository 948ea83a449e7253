/*
 * Picks one index below each list's size and joins both words with a hyphen in a string reserved
 * to fit.
 */
#include "internal/haiku/haiku.h"

#include "base/random.h"

namespace internal::haiku {

std::string AdjNoun() {
  std::string_view adj = kAdjectives[base::RandomIntN(kAdjectives.size())];
  std::string_view noun = kNouns[base::RandomIntN(kNouns.size())];
  std::string out;
  out.reserve(adj.size() + 1 + noun.size());
  out.append(adj).append("-").append(noun);
  return out;
}

}  // namespace internal::haiku
