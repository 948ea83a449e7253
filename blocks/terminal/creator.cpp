#include "blocks/terminal/creator.h"

#include "base/exec/exec.h"
#include "base/text/strings.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/env.h"
#include "blocks/terminal/resume.h"
#include "blocks/terminal/shell.h"
#include "blocks/terminal/snapshotdir.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/api/schema.h"

namespace blocks::terminal {

namespace blk = ::sdk::block;
namespace jsonschema = ::internal::jsonschema;
namespace cgroup = ::internal::cgroup;

namespace {

constexpr int64_t kDefaultKittyImageBytes = int64_t{128} << 20;
constexpr std::string_view kCgroupPrefix = "terminal-";

// A terminal's control group, removed when the terminal lets go of it.
class TerminalCgroup final : public term::Cgroup {
 public:
  TerminalCgroup(cgroup::Group g, std::shared_ptr<cgroup::Manager> m) : group_(std::move(g)), manager_(std::move(m)) {}
  std::string Name() const override { return group_.Name(); }
  std::string Path() const override { return group_.Path(); }
  base::Result<int> OpenDir() override { return group_.OpenDir(); }
  base::Result<int> OpenProcs() override { return group_.OpenProcs(); }
  base::Error Remove() override {
    base::Error err = group_.Remove();
    manager_->Sweep(kCgroupPrefix);
    return err;
  }

 private:
  cgroup::Group group_;
  std::shared_ptr<cgroup::Manager> manager_;
};

std::shared_ptr<term::Cgroup> NewCgroup(const std::shared_ptr<cgroup::Manager>& manager,
                                        const std::optional<blk::Identity>& identity, const base::Logger& logger) {
  if (!manager) return nullptr;
  if (!identity) {
    logger.Debug("starting terminal without a cgroup, because it has no block ID");
    return nullptr;
  }
  // Groups this process made and has not removed are skipped by the sweep,
  // so a creation running beside this one keeps its group.
  manager->Sweep(kCgroupPrefix);
  std::string id = identity->BlockID.String();
  if (id.starts_with("block:")) id.erase(0, 6);
  std::string name = std::string(kCgroupPrefix) + id;
  auto group = manager->NewGroup(name);
  if (!group) {
    logger.Warn("starting terminal without a cgroup", {"cgroup", name}, base::Err(group.error()));
    return nullptr;
  }
  return std::make_shared<TerminalCgroup>(std::move(*group), manager);
}

jsonschema::SchemaPtr EnvValueSchema() {
  auto kinds = jsonschema::NewSchema();
  kinds->types = {"string", "number", "null"};
  auto no = jsonschema::NewSchema();
  no->const_ = base::json::Value(false);
  auto s = jsonschema::NewSchema();
  s->any_of = {kinds, no};
  return s;
}

// The exit member's schema, wherever the inference put its properties.
void SetExitDefaults(const jsonschema::SchemaPtr& exit) {
  if (!exit) return;
  auto set = [](const jsonschema::SchemaPtr& s) {
    auto oc = s->properties.find("on_completion");
    if (oc != s->properties.end() && oc->second) oc->second->default_ = base::json::Value(true);
    auto qt = s->properties.find("quick_exit_threshold_ms");
    if (qt != s->properties.end() && qt->second) qt->second->default_ = base::json::Value(250);
  };
  set(exit);
  for (const auto& alt : exit->any_of) set(alt);
  for (const auto& alt : exit->one_of) set(alt);
}

}  // namespace

jsonschema::SchemaPtr ShellOptionsSchema() {
  blk::api::SchemaOptions rules;
  rules.Set<EnvValue>(EnvValueSchema());
  auto s = blk::api::SchemaOf<ShellOptions>(rules);
  auto exit = s->properties.find("exit");
  if (exit != s->properties.end()) SetExitDefaults(exit->second);
  return s;
}

blk::CreatorInfo Creator::Describe() {
  return {"Terminal", "A terminal that runs a shell or any other command-line program.", ""};
}

namespace {

// Every new session asks for the flavors, and inferring the schema took
// about a tenth of a millisecond of each session.create; the schema is
// read-only once made, so one serves them all.
const jsonschema::ConstSchemaPtr& shellFlavorSpec() {
  static const jsonschema::ConstSchemaPtr spec = ShellOptionsSchema();
  return spec;
}

}  // namespace

blk::Flavors Creator::Flavors() {
  blk::Flavors out;
  out["shell"] = blk::Flavor{"Shell", "A terminal that runs the user's shell, or a command you choose.",
                             shellFlavorSpec()};
  return out;
}

blk::api::Descriptor Creator::DescribeAPI() { return MethodTable().Describe(); }

void CompileMethodTable() { (void)MethodTable(); }

void PrepareFlavors() { (void)shellFlavorSpec(); }

base::Result<std::shared_ptr<blk::Block>> Creator::Create(const base::Context& ctx, std::string_view flavor,
                                                          const blk::Options& options) {
  return create(ctx, flavor, options);
}

base::Result<std::shared_ptr<blk::Block>> Creator::create(const base::Context& ctx, std::string_view flavor,
                                                          const blk::Options& options,
                                                          std::shared_ptr<const ResumePlan> plan) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (flavor != "shell") return base::Unexpected(base::Errorf("unknown terminal flavor {}", base::Quote(flavor)));
  std::optional<blk::Identity> identity;
  if (auto [id, ok] = blk::IdentityFromContext(ctx); ok) identity = id;
  auto opts = blk::DecodeOptions<ShellOptions>(options);
  if (!opts) return base::Unexpected(opts.error());
  if (base::Error err = opts->Validate()) {
    return base::Unexpected(blk::api::NewInputError(base::Errorf("validating shell options: {}", err)));
  }
  const base::Logger& logger = Logger;
  const auto& cache = terms ? terms : TermCache::Process();
  auto decision = cache->Decide(ctx, logger);

  ProgramResume& resume = Resume ? *Resume : ProgramResumeOff();
  std::string token;
  if (SavesSessions && resume.Enabled(SavesSessions())) token = resume.NewToken();

  CommandInputs in;
  in.serverEnv = serverEnv ? serverEnv() : base::Environ();
  if (identity && AgentSockets.present()) in.agentSocket = AgentSockets.TerminalPath(identity->BlockID);
  in.jovExecutable = JovExecutable;
  in.systemEnvFile = systemEnvFile;
  in.loginShell = loginShell;
  in.term = decision.Term;
  in.identity = identity;
  in.token = token;
  in.logger = logger;
  if (plan) {
    in.plan = plan;
    resumeCommandInputs rc{StateDir, logger, resume.Rules(), resumeLaunchers};
    in.resume = [rc = std::move(rc), plan](const std::string& shell, const std::vector<std::string>& args, bool login,
                                           const ::internal::environ::List& env) {
      return resumeCommand(rc, shell, args, login, env, *plan);
    };
  }
  auto command = BuildShellCommand(*opts, in);
  if (!command) return base::Unexpected(command.error());
  std::shared_ptr<resumeJobWatcher> jobWatcher;
  if (command->resumed && command->resumed->job) {
    jobWatcher = std::make_shared<resumeJobWatcher>(std::move(*command->resumed->job), command->resumed->name, logger);
  }

  term::Size size;  // 80 by 24, cells 8 by 16
  if (opts->Size) {
    size.Cols = uint16_t(std::min<uint32_t>(opts->Size->Columns, 65535));
    size.Rows = uint16_t(std::min<uint32_t>(opts->Size->Rows, 65535));
    if (opts->Size->CellWidthPx) {
      size.CellWidth = *opts->Size->CellWidthPx;
      size.CellHeight = opts->Size->CellHeightPx.value_or(16);
    }
  }
  term::DefaultColors colors{opts->Theme.Foreground, opts->Theme.Background, opts->Theme.Cursor,
                             opts->Theme.Palette, opts->Theme.Scheme};
  uint64_t kittyBytes = MaxKittyImageBytes == 0 ? uint64_t(kDefaultKittyImageBytes)
                        : MaxKittyImageBytes < 0 ? 0
                                                 : uint64_t(MaxKittyImageBytes);
  std::vector<term::Option> termOpts = {term::WithSize(size), term::WithDefaultColors(colors),
                                        term::WithTerminfoName(decision.Term),
                                        term::WithMaxKittyImageBytes(kittyBytes)};
  if (opts->Command.empty() && opts->Args.empty() && base::TrimSpace(opts->Shell) != "none") {
    termOpts.push_back(term::WithShellChild());
  }
  if (command->resumed && !jobWatcher) {
    termOpts.push_back(term::WithResumedProgram(command->resumed->command));
    if (command->resumed->match) termOpts.push_back(term::WithResumedProgramMatch(command->resumed->match));
  }
  auto group = NewCgroup(Cgroups, identity, logger);
  if (group) termOpts.push_back(term::WithCgroup(group, logger));

  std::string home;
  if (command->path != "/usr/bin/login") home = ::internal::environ::Get(command->env, "HOME").value_or("");

  // The program may ask its agent at once, before the session's attach
  // event reaches the block, so its link leads to the session's agent
  // before it starts. The event then finds it in place.
  bool agentLinked = false;
  if (identity && AgentSockets.present() && !identity->SessionID.IsZero()) {
    if (base::Error err = AgentSockets.AttachTerminal(identity->BlockID, identity->SessionID)) {
      logger.Warn("terminal has no SSH agent socket", base::Err(err));
    }
    agentLinked = true;
  }
  auto unlinkAgent = [&] {
    if (agentLinked) AgentSockets.DetachTerminal(identity->BlockID);
  };

  base::Cmd cmd;
  cmd.path = command->path;
  cmd.args = command->args;
  cmd.env = command->env;
  cmd.dir = command->dir;
  auto local = term::Terminal::NewLocal(std::move(cmd), std::move(termOpts));
  if (!local) {
    // No terminal holds the group now, so nothing else would remove it.
    if (group) (void)group->Remove();
    unlinkAgent();
    if (jobWatcher) jobWatcher->removeTempDir();
    return base::Unexpected(base::Errorf("creating terminal: {}", local.error()));
  }

  if (!opts->InitialInput.empty()) {
    auto n = (*local)->Write(opts->InitialInput);
    base::Error err;
    if (!n) {
      err = n.error();
    } else if (*n < opts->InitialInput.size()) {
      err = base::New("short write");
    }
    if (err) {
      if (jobWatcher) jobWatcher->shellExited();
      (*local)->Close();
      unlinkAgent();
      return base::Unexpected(base::Errorf("writing initial terminal input: {}", err));
    }
  }

  BlockSettings settings;
  settings.exitPolicy = ResolveExitPolicy(opts->Exit);
  settings.exitCodeUnreliable = command->path == "/usr/bin/login";
  settings.snapshotDir = SnapshotDir(StateDir, logger);
  settings.agentSockets = AgentSockets;
  settings.workDir = command->dir;
  settings.home = home;
  settings.uploads = Uploads;
  settings.downloads = Downloads;
  settings.idleSuspendTimeout = IdleSuspendTimeout;
  settings.stalledClientTimeout = StalledClientTimeout;
  settings.maxClientBacklogBytes = MaxClientBacklogBytes;
  settings.resumeToken = token;
  if (!token.empty()) settings.resume = Resume;
  settings.resumed = command->resumed.has_value();
  settings.resumeJob = jobWatcher;
  settings.stopping = Stopping;
  settings.logger = logger;
  auto block = Block::New(std::move(*local), std::move(settings));

  std::optional<ResizeReq> proposedSize = opts->Size;
  std::optional<ThemeColors> proposedTheme;
  if (!opts->Theme.Foreground.empty() || !opts->Theme.Background.empty() || !opts->Theme.Cursor.empty() ||
      !opts->Theme.Palette.empty() || !opts->Theme.Scheme.empty()) {
    proposedTheme = opts->Theme;
  }
  if (auto [caller, ok] = blk::action::CallerFromContext(ctx);
      ok && !caller.ClientID.IsZero() && (proposedSize || proposedTheme)) {
    block->proposeForCreator(caller.ClientID, proposedSize, proposedTheme);
  }
  return std::shared_ptr<blk::Block>(block);
}

}  // namespace blocks::terminal
