// What a terminal asks of program resume: tokens, the live rule set, plans
// for restored terminals and a per-terminal store of reported commands.
//
//   auto service = std::make_shared<ProgramResumeService>(current);   // one per server
//   creator.Resume = service;
//   ...
//   auto store = service->StartStore({.token = token, .terminal = t, ...});   // one per terminal
//
// Without a service (tests, a server that saves nothing) ProgramResumeOff
// answers: no token, no plan, no store, so a terminal lists no records and
// saves no program.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/sync/context.h"
#include "base/time.h"
#include "blocks/terminal/internal/resumestore/resumestore.h"
#include "blocks/terminal/internal/savedstate/savedstate.h"
#include "blocks/terminal/resumeplan.h"
#include "internal/programresume/resumerules/resumerules.h"

namespace blocks::terminal {

namespace resumestore = ::blocks::terminal::internal::resumestore;
namespace resumerules = ::internal::programresume::resumerules;

// What the restore of one terminal plans with.
struct ResumePlanInputs {
  std::optional<internal::savedstate::Resume> saved;  // the saved entry; none: nothing to resume
  std::string stateDir;                               // empty: no tried marks, so no resume
  std::function<bool()> savesSessions;                // none: the server saves nothing
  std::string home;                                   // a new shell's directory when the saved one is unusable
  base::Logger logger;
};

// What a terminal starts its store with.
struct ResumeStoreOptions {
  std::string token;
  std::shared_ptr<const resumestore::Terminal> terminal;
  base::Duration exitWait{};              // zero: the store's own
  resumestore::ArgReader launchReader;    // none: the store's own
  base::Logger logger;
  std::function<void(const resumestore::Change&)> onChange;
  std::function<bool()> stopping;         // the host is shutting down
  // The rule set in force; none when the server has no live rule set.
  std::function<std::shared_ptr<const resumerules::Set>()> rules;
};

// One terminal's records, as the terminal block uses them. Every call may
// come from any thread; see resumestore::Store for what each does.
class ResumeStore {
 public:
  virtual ~ResumeStore() = default;
  virtual std::pair<int, bool> Apply(std::string_view payload, base::Time now) = 0;
  virtual void CheckOwners() = 0;
  virtual void CheckBackgroundOwners(int foreground) = 0;
  virtual void Detect(int foreground, base::Time now) = 0;
  virtual bool HasDetected() const = 0;
  virtual std::optional<resumestore::Record> Pick(int foreground) = 0;
  virtual std::pair<std::vector<resumestore::Record>, int> List(int foreground) = 0;
  virtual resumerules::Verdict Verdict(const resumestore::Record& record) const = 0;
  virtual bool Has(int pid) const = 0;
  virtual size_t Len() const = 0;
  virtual void Stop() = 0;
};

// A ResumeStore over the record store itself.
std::shared_ptr<ResumeStore> NewResumeStore(ResumeStoreOptions opts, resumestore::Hooks hooks = {});

class ProgramResume {
 public:
  virtual ~ProgramResume() = default;
  // Whether terminals get resume tokens, given whether sessions are saved.
  virtual bool Enabled(bool savesSessions) = 0;
  virtual std::string NewToken() = 0;
  // The server's live rule set; none when it has none.
  virtual std::shared_ptr<resumerules::Current> Rules() = 0;
  // The plan for a restored terminal's saved program, judged against
  // Enabled and Rules; none starts the plain shell, and every refusal is
  // logged. The context carries the block's identity.
  virtual std::shared_ptr<const ResumePlan> Plan(const base::Context& ctx, const ResumePlanInputs& in);
  // The store of a terminal with this token; none without one.
  virtual std::shared_ptr<ResumeStore> StartStore(ResumeStoreOptions opts) = 0;
};

// The restore planner behind Plan.
std::shared_ptr<const ResumePlan> planResume(ProgramResume& resume, const base::Context& ctx,
                                             const ResumePlanInputs& in);

// Program resume switched off.
ProgramResume& ProgramResumeOff();

// The program resume of a server: tokens only when it saves sessions and
// does not run as root, judged against the server's one live rule set.
class ProgramResumeService final : public ProgramResume {
 public:
  explicit ProgramResumeService(std::shared_ptr<resumerules::Current> rules);

  // Replaces the enabled test, which is programresume::Enabled; for tests
  // that run as root.
  std::function<bool(bool savesSessions)> enabled;
  // For tests: the stores' process facts and clock.
  resumestore::Hooks storeHooks;

  bool Enabled(bool savesSessions) override;
  std::string NewToken() override;
  std::shared_ptr<resumerules::Current> Rules() override { return rules_; }
  std::shared_ptr<ResumeStore> StartStore(ResumeStoreOptions opts) override;

 private:
  std::shared_ptr<resumerules::Current> rules_;
};

}  // namespace blocks::terminal
