// The status programs report with OSC 7501: at most 64 records, keyed by a
// slash-separated ID ("build/test"), the root record under the empty ID.
// Records live in memory only; a restored terminal starts without any.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "blocks/terminal/records.h"

namespace blocks::terminal {

inline constexpr size_t kProgramStatusCapacity = 64;

struct programStatusEntry {
  ProgramStatusRecord record;  // EffectiveApp always empty here
  uint64_t seq = 0;
};

// Every operation but the constructor wants mu held: the block queues the
// events of a change before letting go of it, so clients see changes in the
// order they were made.
class programStatusStore {
 public:
  struct Applied {
    std::vector<std::string> removed;
    std::optional<ProgramStatusRecord> changed;
  };
  using Filter = std::function<bool(const ProgramStatusRecord&)>;

  std::mutex mu;

  // One decoded report: state and kind as the emulator numbers them,
  // progress negative for none. A state outside 0..5 changes nothing.
  Applied applyLocked(const std::optional<ProcessRef>& owner, base::Time at, uint8_t state, uint8_t kind,
                      int8_t progress, const std::string& id, const std::string& app, const std::string& title,
                      const std::string& message);
  // Removes id and every record below it; the empty ID removes all.
  std::vector<std::string> clearLocked(const std::string& id);
  // The IDs removed, sorted.
  std::vector<std::string> removeLocked(const Filter& pred);
  // Working and blocked records for which filter (when given) holds.
  std::vector<std::string> removeInProgressLocked(const Filter& filter = nullptr);
  std::string effectiveAppLocked(const ProgramStatusRecord& r) const;
  // Every record by ID, effective apps filled in.
  std::vector<ProgramStatusRecord> recordsLocked() const;
  bool emptyLocked() const { return records_.empty(); }

 private:
  std::map<std::string, programStatusEntry> records_;
  uint64_t seq_ = 0;
};

bool InProgress(const ProgramStatusRecord& r);

}  // namespace blocks::terminal
