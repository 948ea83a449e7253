// Two-word default labels such as "quiet-meadow": an adjective, a hyphen and
// a noun, each drawn on its own from two fixed lists.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace internal::haiku {

inline constexpr std::array<std::string_view, 36> kAdjectives = {
    "amber",  "arid",    "bold",     "brave",  "calm",     "cosmic",   "crisp",     "dawn",     "drifting",
    "dusty",  "eager",   "electric", "fading", "floral",   "gentle",   "hidden",    "humming",  "icy",
    "lively", "lunar",   "misty",    "morning", "polished", "quiet",   "restless",  "rolling",  "shy",
    "silent", "solar",   "sparkling", "still", "sunlit",   "tidal",    "twilight",  "wandering", "wispy",
};

inline constexpr std::array<std::string_view, 48> kNouns = {
    "atoll",   "basin",  "bay",     "brook",   "canyon", "cedar",  "cliff",  "cove",   "dune",    "ember",
    "fjord",   "forest", "glade",   "harbour", "hollow", "lagoon", "meadow", "mesa",   "moor",    "orchard",
    "pine",    "prairie", "reef",   "ridge",   "river",  "shoal",  "sierra", "spire",  "steppe",  "summit",
    "thicket", "tundra", "valley",  "willow",  "alcove", "bluff",  "creek",  "delta",  "grotto",  "isle",
    "marsh",   "narrows", "oasis",  "quarry",  "savanna", "strait", "terrace", "vale",
};

// An adjective, "-" and a noun, drawn uniformly from the process-wide
// random source.
std::string AdjNoun();

}  // namespace internal::haiku
