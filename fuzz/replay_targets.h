// The fuzz targets linked into the replay program, by name.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fuzz {

struct ReplayTarget {
  const char* name;
  int (*run)(const uint8_t* data, size_t size);
};

// Sorted by name; defined in the build's generated replay_targets.cpp.
extern const ReplayTarget kReplayTargets[];
extern const size_t kReplayTargetCount;

}  // namespace fuzz
