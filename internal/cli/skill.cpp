#include "internal/cli/skill.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/fs/files.h"
#include "base/fs/path.h"
#include "base/json/compact.h"
#include "base/json/json.h"
#include "base/text/format.h"
#include "internal/agentharness/known/known.h"
#include "internal/cli/app.h"
#include "internal/cli/errors.h"

namespace internal::cli {

namespace ah = ::internal::agentharness;
using command::Command;

namespace {

constexpr std::string_view kSkillLong =
    "Set up agents such as Claude Code and Codex to use Jov.\n"
    "\n"
    "Each agent gets a skill that teaches it how to use Jov and, if the agent\n"
    "supports it, a hook that tells it at the start of each session the context of\n"
    "its Jov environment. Both take their behavior and content from the jov command\n"
    "line, so updating Jov updates the skill in most cases.\n"
    "\n"
    "Every subcommand is idempotent: it is safe to run several times.";

constexpr std::string_view kStatusLong =
    "Report, for each agent Jov knows, whether the agent was found on this machine and\n"
    "whether Jov's skill and hooks are installed in it. Nothing is changed.\n"
    "\n"
    "Each item is in one of these states:\n"
    "  current      installed and up to date\n"
    "  outdated     installed by an older Jov, or edited since\n"
    "  missing      not installed\n"
    "  foreign      a file of the same name that Jov did not install\n"
    "  unreadable   the file could not be read\n"
    "  unsupported  the agent cannot hold the item here";

constexpr std::string_view kSetupLong =
    "Install Jov's skill and hooks into the agents found on this machine, or into the\n"
    "agents named with --agent. With no agent found, the skill alone goes into the\n"
    "shared ~/.agents/skills directory that most agents read.\n"
    "\n"
    "The skill goes into each agent's skill directory, written once where agents\n"
    "share one. Hooks are added to each agent's settings file; the rest of the file\n"
    "is left as it was. Some agents ask you to approve a new hook, and the output\n"
    "says how.\n"
    "\n"
    "Each agent's files go into the directory its environment variable names, such\n"
    "as CLAUDE_CONFIG_DIR for Claude Code or CODEX_HOME for Codex, or else its\n"
    "default directory. If you use several such directories, run setup once for\n"
    "each.\n"
    "\n"
    "Running setup again is safe, and updates what an older Jov installed.\n"
    "\n"
    "--session-naming has agents name the session after their task. A first setup\n"
    "leaves it off. A later setup without the flag keeps each agent's choice, and a\n"
    "newly added agent follows the agents already set up if they agree.\n"
    "--session-naming or --session-naming=false sets the choice for every agent.\n"
    "\n"
    "A skill named jov that Jov did not install is left alone and reported as a\n"
    "conflict, unless --force is given.";

constexpr std::string_view kRemoveLong =
    "Remove Jov's skill and hooks from every agent Jov knows, or from the agents\n"
    "named with --agent. Agents that are no longer installed are included, so that\n"
    "nothing is left behind.\n"
    "\n"
    "Only what Jov installed is removed, including older copies of the skill in\n"
    "other directories the agent reads. Other skills, hooks and settings stay as\n"
    "they were. Settings files and folders that setup made go too, once nothing\n"
    "else is left in them.";

constexpr std::string_view kShowLong =
    "Print the guide that Jov's skill gives agents.\n"
    "\n"
    "An agent with the skill reads the guide through it. An agent without it can run\n"
    "this command to read the same guide.";

constexpr std::string_view kDryRunLine = "Dry run: nothing was changed. This is what would happen.\n\n";
constexpr std::string_view kNothingToRemove = "Jov's skill and hooks are not installed. Nothing to remove.\n";

// ---------------------------------------------------------------- JSON shapes

struct skillItemJSON {
  std::string kind;
  std::string path;
  std::string state;
  std::string error;
  JOV_JSON_FIELDS(field(&skillItemJSON::kind, "kind"), field(&skillItemJSON::path, "path", omitempty),
                  field(&skillItemJSON::state, "state"), field(&skillItemJSON::error, "error", omitempty))
};

struct skillHarnessJSON {
  std::string id;
  bool detected = false;
  std::optional<bool> session_naming;  // only for a current skill
  std::vector<skillItemJSON> items;
  JOV_JSON_FIELDS(field(&skillHarnessJSON::id, "id"), field(&skillHarnessJSON::detected, "detected"),
                  field(&skillHarnessJSON::session_naming, "session_naming", omitempty),
                  field(&skillHarnessJSON::items, "items"))
};

struct skillStatusJSON {
  std::string scope;
  std::vector<skillHarnessJSON> harnesses;
  JOV_JSON_FIELDS(field(&skillStatusJSON::scope, "scope"), field(&skillStatusJSON::harnesses, "harnesses"))
};

struct skillStepJSON {
  std::vector<std::string> harnesses;
  std::string kind;
  std::string path;
  std::string change;
  std::string reason;
  bool shifted = false;
  std::string error;
  JOV_JSON_FIELDS(field(&skillStepJSON::harnesses, "harnesses"), field(&skillStepJSON::kind, "kind"),
                  field(&skillStepJSON::path, "path", omitempty), field(&skillStepJSON::change, "change"),
                  field(&skillStepJSON::reason, "reason", omitempty),
                  field(&skillStepJSON::shifted, "shifted", omitempty),
                  field(&skillStepJSON::error, "error", omitempty))
};

struct skillPlanJSON {
  bool dry_run = false;
  std::string action;
  std::string scope;
  std::vector<skillStepJSON> steps;
  JOV_JSON_FIELDS(field(&skillPlanJSON::dry_run, "dry_run"), field(&skillPlanJSON::action, "action"),
                  field(&skillPlanJSON::scope, "scope"), field(&skillPlanJSON::steps, "steps"))
};

// Two blanks per level, "<", ">" and "&" as they are (paths and command
// lines are for reading), and a final newline.
template <class T>
base::Result<std::string> writeSkillJSON(const T& value) {
  JOV_ASSIGN_OR_RETURN(std::string compact, base::json::Marshal(value));
  JOV_ASSIGN_OR_RETURN(std::string text, base::json::IndentNoHTML(compact, "", "  "));
  text += '\n';
  return text;
}

ah::Kind kindOf(const std::shared_ptr<const ah::Item>& item) { return item ? item->Kind() : ah::Kind{}; }

std::string errorText(const base::Error& err) { return err ? err.message() : std::string(); }

// ---------------------------------------------------------------- running

// The view of the machine the harness plans against: this run's
// environment, and the App's program search and operating system.
ah::Env skillEnv(App& app) {
  ah::Env env;
  WorldEnv& world = app.world();
  env.Getenv = [&world](std::string_view name) { return world.LookupEnv(name); };
  env.LookPath = app.agentLookPath;
  env.GOOS = app.goos;
  return env;
}

// The home directory paths are shortened against; empty when there is none.
std::string userHomeDir(const ah::Env& env) {
  auto home = env.HomeDir();
  return home && !home->empty() ? base::CleanPath(*home) : std::string();
}

base::Result<ah::Target> skillTarget(App& app, const skillOptions& opts) {
  ah::Env env = skillEnv(app);
  ah::Target target;
  if (opts.project) {
    std::string dir = app.agentWorkDir;
    if (dir.empty()) {
      std::error_code ec;
      const auto wd = std::filesystem::current_path(ec);
      if (ec) {
        return base::Unexpected(
            withExitStatus(1, base::Errorf("finding the current directory: {}", ec.message())));
      }
      dir = wd.string();
    }
    std::string root = ah::ProjectRoot(dir);
    // Without a repository the "project" would be whatever folder the
    // command ran in, and its files would land there.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(root) / ".git", ec))) {
      return base::Unexpected(withExitStatus(
          1, base::Errorf("--project: {} is not inside a repository (no .git in it or any folder above it); run "
                          "the command from inside the repository, or leave out --project to use your account",
                          dir)));
    }
    target = ah::Target{ah::Scope::project, std::move(root), std::move(env), false};
  } else {
    auto user = ah::UserTarget(std::move(env));
    if (!user) return base::Unexpected(withExitStatus(1, user.error()));
    target = std::move(*user);
  }
  target.Force = opts.force;
  return target;
}

base::Error writeOut(Command& self, const std::string& text) {
  return withExitStatus(1, base::WriteString(self.Out(), text));
}

base::Error runSkillStatus(App& app, Command& self, const skillOptions& opts) {
  JOV_ASSIGN_OR_RETURN(ah::Target target, skillTarget(app, opts));
  const std::vector<jovskill::AgentStatus> statuses = jovskill::Status(target);
  if (opts.jsonOutput) {
    auto text = renderSkillStatusJSON(statuses, target.Scope);
    if (!text) return withExitStatus(1, text.error());
    return writeOut(self, *text);
  }
  return writeOut(self, renderSkillStatus(statuses, target.Scope, userHomeDir(target.Env)));
}

base::Error runSkillPlan(App& app, Command& self, ah::Action action, const skillOptions& opts) {
  JOV_ASSIGN_OR_RETURN(ah::Target target, skillTarget(app, opts));
  const command::Option* naming = self.Options().Find("session-naming");
  const bool namingGiven = naming != nullptr && naming->given;
  auto plan = action == ah::Action::install && !namingGiven
                  ? jovskill::PlanKeepOptions(target, opts.agents)
                  : jovskill::Plan(target, action, opts.agents, opts.sessionNaming);
  if (!plan) return withExitStatus(2, plan.error());
  if (!opts.dryRun) {
    // Each step keeps its own outcome and error; the sum that Apply also
    // returns is shown step by step below, so it is not needed here.
    (void)plan->Apply();
  }
  if (opts.jsonOutput) {
    auto text = renderSkillPlanJSON(*plan, opts.dryRun);
    if (!text) return withExitStatus(1, text.error());
    JOV_CHECK_ERR(writeOut(self, *text));
  } else {
    JOV_CHECK_ERR(writeOut(self, renderSkillPlan(*plan, opts.dryRun, userHomeDir(target.Env))));
  }
  if (action == ah::Action::install) {
    const std::string note = skillPathNote(plan->Steps, target.Env, askpassProgram());
    if (!note.empty()) {
      // JSON stays one document on standard output; the note goes beside it.
      JOV_CHECK_ERR(opts.jsonOutput ? withExitStatus(1, base::WriteString(self.Err(), "warning: " + note + "\n"))
                                    : writeOut(self, "\n" + note + "\n"));
    }
  }
  std::vector<std::string> unfinished;
  for (const ah::Step& s : plan->Steps) {
    if (s.Change != ah::Change::conflict && s.Change != ah::Change::failed) continue;
    for (const ah::Harness& h : s.Harnesses) {
      if (std::find(unfinished.begin(), unfinished.end(), h.Name) == unfinished.end()) unfinished.push_back(h.Name);
    }
  }
  if (unfinished.empty()) return {};
  return withExitStatus(1, base::Errorf("could not finish for {}", fmt::join(unfinished, ", ")));
}

// ---------------------------------------------------------------- commands

std::unique_ptr<Command> skillSubcommand(std::string use, std::string short_text, std::string_view long_text) {
  auto cmd = std::make_unique<Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::string(long_text);
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  return cmd;
}

void agentFlag(Command& cmd, skillOptions& opts) {
  cmd.Options()
      .StringArray(&opts.agents, "agent", 0, {}, "use only `AGENT`, which is " + knownAgentIDs() + " (repeatable)")
      .repeatable = true;
}

std::unique_ptr<Command> newSkillStatusCommand(App& app) {
  auto cmd = skillSubcommand("status", "Report whether Jov's skill and hooks are installed", kStatusLong);
  auto opts = std::make_shared<skillOptions>();
  cmd->Options().Bool(&opts->project, "project", 0, false, "report on the current repository instead of your account");
  cmd->Options().Bool(&opts->jsonOutput, "json", 0, false, "print the report as JSON");
  cmd->run = [&app, opts](Command& self, const command::Args&) { return runSkillStatus(app, self, *opts); };
  return cmd;
}

std::unique_ptr<Command> newSkillSetupCommand(App& app) {
  auto cmd = skillSubcommand("setup", "Install Jov's skill and hooks into agents", kSetupLong);
  auto opts = std::make_shared<skillOptions>();
  agentFlag(*cmd, *opts);
  cmd->Options().Bool(&opts->project, "project", 0, false, "set up the current repository instead of your account");
  cmd->Options().Bool(&opts->dryRun, "dry-run", 0, false, "report what would change without changing anything");
  cmd->Options().Bool(&opts->force, "force", 0, false, "replace a skill named jov that Jov did not install");
  cmd->Options().Bool(&opts->sessionNaming, "session-naming", 0, false,
                      "tell agents to name the session after their task (omit to keep the installed choice)");
  cmd->Options().Bool(&opts->jsonOutput, "json", 0, false, "print the result as JSON");
  cmd->run = [&app, opts](Command& self, const command::Args&) {
    return runSkillPlan(app, self, ah::Action::install, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> newSkillRemoveCommand(App& app) {
  auto cmd = skillSubcommand("remove", "Remove Jov's skill and hooks from agents", kRemoveLong);
  auto opts = std::make_shared<skillOptions>();
  agentFlag(*cmd, *opts);
  cmd->Options().Bool(&opts->project, "project", 0, false, "remove from the current repository instead of your account");
  cmd->Options().Bool(&opts->dryRun, "dry-run", 0, false, "report what would change without changing anything");
  cmd->Options().Bool(&opts->jsonOutput, "json", 0, false, "print the result as JSON");
  cmd->run = [&app, opts](Command& self, const command::Args&) {
    return runSkillPlan(app, self, ah::Action::remove, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> newSkillShowCommand() {
  auto cmd = skillSubcommand("show", "Print the guide that Jov's skill gives agents", kShowLong);
  cmd->run = [](Command& self, const command::Args&) {
    return withExitStatus(1, base::WriteString(self.Out(), jovskill::SkillOutput(false)));
  };
  return cmd;
}

}  // namespace

// ---------------------------------------------------------------- rendering

std::string knownAgentIDs() {
  const auto& agents = ah::known::Harnesses();
  std::string out;
  for (size_t i = 0; i < agents.size(); ++i) {
    if (i > 0) out += i + 1 == agents.size() ? " or " : ", ";
    out += agents[i].ID;
  }
  return out;
}

std::string harnessNames(std::span<const ah::Harness> agents) {
  std::string out;
  for (const ah::Harness& h : agents) {
    if (!out.empty()) out += ", ";
    out += h.Name;
  }
  return out;
}

std::string skillItemLine(std::string_view kind, std::string_view change, std::string_view detail) {
  std::string line = fmt::format("  {:<5}  {:<11}  {}", kind, change, detail);
  line.erase(line.find_last_not_of(' ') + 1);
  line += '\n';
  return line;
}

std::string shortenHomePath(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  // Only the root directory ends in a separator after cleaning.
  const std::string_view below = home.ends_with('/') ? home.substr(0, home.size() - 1) : home;
  if (path.size() > below.size() + 1 && path.starts_with(below) && path[below.size()] == '/') {
    return "~/" + std::string(path.substr(below.size() + 1));
  }
  return std::string(path);
}

std::string skillPathNote(std::span<const ah::Step> steps, const ah::Env& env, std::string_view self) {
  // Only what is installed runs jov; a plan that wrote nothing needs no advice.
  const bool installs = std::any_of(steps.begin(), steps.end(), [](const ah::Step& s) {
    return s.Change == ah::Change::created || s.Change == ah::Change::updated || s.Change == ah::Change::replaced ||
           s.Change == ah::Change::unchanged;
  });
  // The hooks and the skill run "jov" by name, through the shell's search
  // of PATH; a Windows agent runs it without a shell, so the export line
  // would be no help there.
  if (!installs || env.OS() == "windows" || env.lookPath("jov")) return {};
  std::string note =
      "jov is not on your PATH, so the agents' hooks and skill cannot run it. Add its folder to PATH in your "
      "shell's startup file (such as ~/.profile), then start a new agent session";
  if (self.empty()) return note + ".";
  std::string dir;
  for (const char c : base::Dir(self)) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') dir += '\\';
    dir += c;
  }
  return note + ":\n\n  export PATH=\"" + dir + ":$PATH\"";
}

std::vector<std::string> skillPlanNotes(const ah::Plan& plan, bool dryRun, std::string_view home) {
  std::vector<std::string> notes;
  auto note = [&notes](std::string text) {
    if (std::find(notes.begin(), notes.end(), text) == notes.end()) notes.push_back(std::move(text));
  };
  bool changed = false;
  for (const ah::Step& s : plan.Steps) {
    if (s.Change == ah::Change::conflict) {
      note(fmt::format("{} was not installed by Jov, so it was left alone. Run again with --force to replace it.",
                       shortenHomePath(s.Path, home)));
    }
    if (kindOf(s.Item) == ah::Kind::hook) {
      for (const ah::Harness& h : s.Harnesses) {
        if (!h.Hooks || h.Hooks->Approval.empty()) continue;
        if (s.Change == ah::Change::created || s.Change == ah::Change::updated) {
          note(fmt::format("{0} asks before it runs a new or changed hook. Approve Jov's hook with {1} in {0}. "
                           "Until then, {0} skips it.",
                           h.Name, h.Hooks->Approval));
        }
        if (s.Shifted) {
          note(fmt::format("{} will also ask you to approve the hooks after Jov's in {} again, because their place "
                           "in the file changed.",
                           h.Name, shortenHomePath(s.Path, home)));
        }
      }
    }
    changed = changed || s.Change == ah::Change::created || s.Change == ah::Change::updated ||
              s.Change == ah::Change::replaced;
  }
  if (changed && !dryRun && plan.Action == ah::Action::install) note("Start a new agent session inside Jov to use it.");
  return notes;
}

std::string renderSkillPlan(const ah::Plan& plan, bool dryRun, std::string_view home) {
  std::string out;
  if (dryRun) out += kDryRunLine;
  bool wrote = false;
  for (const ah::Step& s : plan.Steps) {
    if (s.Change == ah::Change::absent) continue;
    // An agent with no place for the item holds nothing to remove there, so
    // a removal does not talk about it: an account never set up then reads
    // as one with nothing installed.
    if (s.Change == ah::Change::skipped && plan.Action == ah::Action::remove) continue;
    if (wrote) out += '\n';
    wrote = true;
    out += harnessNames(s.Harnesses);
    out += '\n';
    std::string detail;
    if (s.Change == ah::Change::skipped) {
      detail = s.Reason;
    } else if (s.Change == ah::Change::failed) {
      detail = errorText(s.Err);
    } else {
      detail = shortenHomePath(s.Path, home);
    }
    out += skillItemLine(ah::String(kindOf(s.Item)), ah::String(s.Change), detail);
  }
  if (!wrote) out += kNothingToRemove;
  for (const std::string& n : skillPlanNotes(plan, dryRun, home)) out += "\n" + n + "\n";
  return out;
}

base::Result<std::string> renderSkillPlanJSON(const ah::Plan& plan, bool dryRun) {
  skillPlanJSON doc;
  doc.dry_run = dryRun;
  doc.action = ah::String(plan.Action);
  doc.scope = ah::String(plan.Target.Scope);
  for (const ah::Step& s : plan.Steps) {
    skillStepJSON step;
    for (const ah::Harness& h : s.Harnesses) step.harnesses.push_back(h.ID);
    step.kind = ah::String(kindOf(s.Item));
    step.path = s.Path;
    step.change = ah::String(s.Change);
    step.reason = s.Reason;
    step.shifted = s.Shifted;
    step.error = errorText(s.Err);
    doc.steps.push_back(std::move(step));
  }
  return writeSkillJSON(doc);
}

std::string renderSkillStatus(std::span<const jovskill::AgentStatus> statuses, ah::Scope scope,
                              std::string_view home) {
  std::string out;
  for (size_t i = 0; i < statuses.size(); ++i) {
    const ah::Status& st = statuses[i].Status;
    if (i > 0) out += '\n';
    out += fmt::format("{} ({})\n", st.Harness.Name, st.Detected ? "found" : "not found");
    for (const ah::ItemStatus& item : st.Items) {
      const std::string detail =
          item.State == ah::State::unreadable ? errorText(item.Err) : shortenHomePath(item.Path, home);
      out += skillItemLine(ah::String(kindOf(item.Item)), ah::String(item.State), detail);
    }
  }
  if (jovskill::NeedsSetup(statuses)) {
    const std::string_view setup = scope == ah::Scope::project ? "jov skill setup --project" : "jov skill setup";
    out += fmt::format("\nRun {} to install or update the skill.\n", base::Quote(setup));
  }
  return out;
}

base::Result<std::string> renderSkillStatusJSON(std::span<const jovskill::AgentStatus> statuses, ah::Scope scope) {
  skillStatusJSON doc;
  doc.scope = ah::String(scope);
  for (const jovskill::AgentStatus& as : statuses) {
    skillHarnessJSON h;
    h.id = as.Status.Harness.ID;
    h.detected = as.Status.Detected;
    if (!as.Status.Items.empty() && as.Status.Items.front().State == ah::State::current) {
      h.session_naming = as.Options.SessionNaming;
    }
    for (const ah::ItemStatus& item : as.Status.Items) {
      h.items.push_back({ah::String(kindOf(item.Item)), item.Path, ah::String(item.State), errorText(item.Err)});
    }
    doc.harnesses.push_back(std::move(h));
  }
  return writeSkillJSON(doc);
}

std::unique_ptr<Command> newSkillCommand(App& app) {
  auto cmd = std::make_unique<Command>("skill [command]", "Set up agents to use Jov");
  cmd->long_text = std::string(kSkillLong);
  cmd->group = "other";
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  cmd->run = [](Command& self, const command::Args&) { return self.ShowHelp(); };
  cmd->add_children = [&app](Command& self) {
    self.Add(newSkillStatusCommand(app));
    self.Add(newSkillSetupCommand(app));
    self.Add(newSkillRemoveCommand(app));
    self.Add(newSkillShowCommand());
  };
  return cmd;
}

}  // namespace internal::cli
