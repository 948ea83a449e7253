/*
 * Rebuilds a shell terminal from its stored creation options and its saved state. Creator::Restore
 * decodes the options, reads the state, has restoreOptions merge the two, asks for a resume plan
 * and creates the block. Unreadable options or state give way to defaults, while a shortage is
 * returned to the caller. If creation fails for another reason, a second attempt keeps just the
 * directory.
 */
#include "blocks/terminal/restore.h"

#include <unistd.h>

#include <climits>

#include "base/fs/files.h"
#include "base/fs/shortage.h"
#include "base/log.h"
#include "blocks/terminal/creator.h"
#include "blocks/terminal/resume.h"
#include "sdk/block/options.h"

namespace blocks::terminal {

namespace blk = sdk::block;
namespace savedstate = internal::savedstate;

namespace {

// The result is a view into s, so it lives no longer than the text behind it. For " none " b is 1
// and the last match 4, giving length 4; blank input gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  const size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

std::string JoinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    if (!out.empty()) out += ',';
    out += n;
  }
  return out;
}

}  // namespace

std::pair<ShellOptions, std::vector<std::string>> restoreOptions(const savedstate::State& saved,
                                                                 std::string_view hostname,
                                                                 const ShellOptions& created) {
  std::vector<std::string> dropped;
  ShellOptions out;
  // "/bin/bash" with args {"-x"} loses both, leaving Shell empty, while "/bin/sh" without args is
  // kept.
  const bool dropShell = !created.Shell.empty() && (TrimSpace(created.Shell) == "none" || !created.Args.empty());
  if (dropShell) {
    dropped.push_back("shell");
  } else {
    out.Shell = created.Shell;
  }
  if (!created.Command.empty()) dropped.push_back("command");
  if (!created.Args.empty()) dropped.push_back("args");
  if (!created.InitialInput.empty()) dropped.push_back("initial_input");
  if (!created.PathPrepend.empty()) dropped.push_back("path_prepend");
  out.Login = created.Login;
  out.Cwd = created.Cwd;
  out.Env = created.Env;
  out.Size = created.Size;
  out.Theme = created.Theme;
  out.Exit = created.Exit;
  // Runs after the copies from created, so a saved directory overrides the created one, which
  // stays when none is found.
  if (auto [dir, found] = saved.Dir(hostname); found) out.Cwd = dir;
  if (saved.Size) {
    const ResizeReq size{.Columns = saved.Size->Cols, .Rows = saved.Size->Rows};
    // Validate returns an error when the size is bad: a saved 0 by 30 is skipped and the created
    // size stands.
    if (!size.Validate()) out.Size = size;
  }
  return {std::move(out), std::move(dropped)};
}

std::string machineName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte of the zeroed buffer is held back, so the name stays terminated even if the system
  // cuts it short.
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

base::Result<std::shared_ptr<blk::Block>> Creator::Restore(const base::Context& ctx, std::string_view flavor,
                                                           const blk::Options& options, sdk::fsx::ReadFS* saved) {
  if (flavor != "shell") return create(ctx, flavor, options);
  const base::Logger& logger = Logger;
  ShellOptions created;
  if (auto opts = blk::DecodeOptions<ShellOptions>(options)) {
    created = std::move(*opts);
  } else {
    logger.Warn("terminal: ignoring unreadable creation options", {"error", opts.error()});
  }
  savedstate::State state;
  // A state that does not exist is normal and passes without a log line, leaving the empty state.
  if (auto st = savedstate::Read(saved)) {
    state = std::move(*st);
  } else if (base::IsShortage(st.error())) {
    // The state is fine, only out of reach for now: a terminal started
    // without it would save over it.
    return base::Unexpected(base::Errorf("reading the terminal's saved state: {}", st.error()));
  } else if (!base::Is(st.error(), base::ErrNotExist)) {
    logger.Warn("terminal: ignoring unreadable saved state", {"error", st.error()});
  }
  auto [restored, dropped] = restoreOptions(state, machineName(), created);
  if (!dropped.empty()) logger.Info("terminal: not replaying creation options on restore", {"dropped", JoinNames(dropped)});
  ProgramResume& resume = Resume ? *Resume : ProgramResumeOff();
  ResumePlanInputs in;
  in.saved = state.Resume;
  in.stateDir = StateDir;
  in.savesSessions = SavesSessions;
  in.home = ShellDir("", serverEnv ? serverEnv() : base::Environ(), logger);
  in.logger = logger;
  auto plan = resume.Plan(ctx, in);
  auto block = create(ctx, flavor, blk::Options(restored), std::move(plan));
  // A cancelled context or a shortage is returned as it is, since default options would cure
  // neither.
  if (block || ctx.IsDone() || base::IsShortage(block.error())) return block;
  logger.Warn("terminal: restoring with default options", {"error", block.error()});
  ShellOptions fallback;
  fallback.Cwd = restored.Cwd;
  // No plan is passed this time, so the fallback does not resume a program.
  return create(ctx, flavor, blk::Options(fallback));
}

}  // namespace blocks::terminal
