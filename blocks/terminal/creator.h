// The terminal creator, com.brindlewharf.terminal: one flavor, shell, whose
// blocks run a shell or a command on a pty with the terminal's own
// environment and TERM.
//
//   terminal::Creator c;
//   c.StateDir = stateDir;
//   c.JovExecutable = exe;
//   JOV_ASSIGN_OR_RETURN(auto block, c.Create(ctx, "shell", sdk::block::Options::JSON(R"({"cwd":"/tmp"})")));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/log.h"
#include "base/sync/signal.h"
#include "blocks/terminal/resumeplan.h"
#include "blocks/terminal/termcache.h"
#include "blocks/terminal/transferconfig.h"
#include "internal/agentsock/agentsock.h"
#include "internal/cgroup/cgroup.h"
#include "internal/environ/environ.h"
#include "sdk/block/block.h"

namespace blocks::terminal {

class ProgramResume;

inline constexpr std::string_view kCreatorName = "com.brindlewharf.terminal";

class Creator final : public sdk::block::Creator {
 public:
  std::string StateDir;  // empty: snapshots in memory
  ::internal::agentsock::Dir AgentSockets;
  base::Logger Logger;
  std::string JovExecutable;       // empty: no JOV_BIN_DIR, PATH entry or BROWSER
  int64_t MaxKittyImageBytes = 0;  // 0: 128 MiB; negative: kitty graphics off
  UploadConfig Uploads;
  DownloadConfig Downloads;
  std::shared_ptr<::internal::cgroup::Manager> Cgroups;
  std::chrono::nanoseconds IdleSuspendTimeout{0};
  std::chrono::nanoseconds StalledClientTimeout{0};
  int64_t MaxClientBacklogBytes = 0;
  std::function<bool()> SavesSessions;
  std::shared_ptr<ProgramResume> Resume;  // none: program resume is off
  base::SignalView Stopping;

  // Left empty by the server.
  std::shared_ptr<TermCache> terms;  // none: the process-wide cache
  std::string systemEnvFile = "/etc/environment";
  std::string loginShell;
  // The server's environment; none reads the process's.
  std::function<::internal::environ::List()> serverEnv;
  ResumeLaunchers resumeLaunchers;  // empty: the shells' own

  base::Result<std::shared_ptr<sdk::block::Block>> Create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options) override;
  sdk::block::CreatorInfo Describe() override;
  sdk::block::api::Descriptor DescribeAPI() override;
  sdk::block::Flavors Flavors() override;
  base::Result<std::shared_ptr<sdk::block::Block>> Restore(const base::Context& ctx, std::string_view flavor,
                                                           const sdk::block::Options& options,
                                                           sdk::fsx::ReadFS* saved) override;

 private:
  base::Result<std::shared_ptr<sdk::block::Block>> create(const base::Context& ctx, std::string_view flavor,
                                                          const sdk::block::Options& options,
                                                          std::shared_ptr<const ResumePlan> plan = nullptr);
};

// The flavor's options schema.
::internal::jsonschema::SchemaPtr ShellOptionsSchema();

// CompileMethodTable compiles the block's method table now; otherwise the
// first terminal of the process compiles it, which takes a few milliseconds.
void CompileMethodTable();

// PrepareFlavors makes the schema of the flavor's options now; otherwise
// the first session of the process makes it.
void PrepareFlavors();

}  // namespace blocks::terminal
