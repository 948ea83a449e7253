// What a terminal asks of program resume: tokens, plans for restored
// terminals and a per-terminal store of reported commands. Until program
// resume exists on this server, Off answers for it: no token, no plan, no
// store, so a terminal lists no records and saves no program.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/sync/context.h"
#include "blocks/terminal/records.h"

namespace blocks::terminal {

// The saved program of a restored terminal, as program resume decides to
// rerun it. Opaque to the terminal.
struct ResumePlan {
  virtual ~ResumePlan() = default;
};

// One terminal's records.
class ResumeStore {
 public:
  virtual ~ResumeStore() = default;
  virtual ProgramResumeRecordsResp Records() = 0;
  virtual void Stop() = 0;
};

class ProgramResume {
 public:
  virtual ~ProgramResume() = default;
  // Whether terminals get resume tokens, given whether sessions are saved.
  virtual bool Enabled(bool savesSessions) = 0;
  virtual std::string NewToken() = 0;
  virtual std::shared_ptr<const ResumePlan> Plan(const base::Context& ctx) = 0;
  // The store of a terminal with this token; none without one.
  virtual std::shared_ptr<ResumeStore> StartStore(const std::string& token) = 0;
};

// Program resume switched off.
ProgramResume& ProgramResumeOff();

}  // namespace blocks::terminal
