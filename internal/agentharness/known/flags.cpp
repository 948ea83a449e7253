// The flag tables of the built-in resume rules, one row per flag, grouped
// by action and values in the order the agents document them.
#include "internal/agentharness/known/tables.h"

namespace internal::agentharness::known {

using trust::Action;
using trust::Values;

// Flags that choose or branch a session, such as --continue, --resume and --fork-session, are
// dropped; those that set permissions, model, prompts or tools are kept. The value kind matters as
// much as the action: --resume is optional because it may stand alone or carry a value, while
// --session-id takes exactly one. Where a flag has a short and a long form, as -r and --resume do,
// each has its own row and both must agree.
const std::vector<flagRow>& claudeFlags() {
  // Built on the first call and shared by all later ones. C++ runs this initialization once even
  // when threads call at the same time, and the table is const afterwards, so readers need no
  // lock.
  static const std::vector<flagRow> rows = {
      // keep, none
      {"--dangerously-skip-permissions", Action::keep, Values::none},
      {"--allow-dangerously-skip-permissions", Action::keep, Values::none},
      {"--restricted", Action::keep, Values::none},
      {"--disable-slash-commands", Action::keep, Values::none},
      {"--strict-mcp-config", Action::keep, Values::none},
      {"--bare", Action::keep, Values::none},
      {"--safe-mode", Action::keep, Values::none},
      {"--exclude-dynamic-system-prompt-sections", Action::keep, Values::none},
      {"--chrome", Action::keep, Values::none},
      {"--no-chrome", Action::keep, Values::none},
      {"--ide", Action::keep, Values::none},
      {"--brief", Action::keep, Values::none},
      {"--verbose", Action::keep, Values::none},
      {"--ax-screen-reader", Action::keep, Values::none},
      // keep, one
      {"--permission-mode", Action::keep, Values::one},
      {"--settings", Action::keep, Values::one},
      {"--setting-sources", Action::keep, Values::one},
      {"--plugin-dir", Action::keep, Values::one},
      {"--plugin-url", Action::keep, Values::one},
      {"--agent", Action::keep, Values::one},
      {"--agents", Action::keep, Values::one},
      {"--autocompact", Action::keep, Values::one},
      {"--model", Action::keep, Values::one},
      {"--fallback-model", Action::keep, Values::one},
      {"--effort", Action::keep, Values::one},
      {"--system-prompt", Action::keep, Values::one},
      {"--append-system-prompt", Action::keep, Values::one},
      {"--system-prompt-snapshot", Action::keep, Values::one},
      {"-n", Action::keep, Values::one},
      {"--name", Action::keep, Values::one},
      {"--remote-control-session-name-prefix", Action::keep, Values::one},
      {"--debug-file", Action::keep, Values::one},
      // keep, optional
      {"--remote-control", Action::keep, Values::optional},
      {"--prompt-suggestions", Action::keep, Values::optional},
      {"-d", Action::keep, Values::optional},
      {"--debug", Action::keep, Values::optional},
      // keep, many
      {"--tools", Action::keep, Values::many},
      {"--allowedTools", Action::keep, Values::many},
      {"--allowed-tools", Action::keep, Values::many},
      {"--disallowedTools", Action::keep, Values::many},
      {"--disallowed-tools", Action::keep, Values::many},
      {"--mcp-config", Action::keep, Values::many},
      {"--add-dir", Action::keep, Values::many},
      {"--betas", Action::keep, Values::many},
      // drop, none
      {"-c", Action::drop, Values::none},
      {"--continue", Action::drop, Values::none},
      {"--fork-session", Action::drop, Values::none},
      {"--tmux", Action::drop, Values::none},
      // drop, one
      {"--session-id", Action::drop, Values::one},
      // drop, optional
      {"-r", Action::drop, Values::optional},
      {"--resume", Action::drop, Values::optional},
      {"--from-pr", Action::drop, Values::optional},
      {"--teleport", Action::drop, Values::optional},
      {"-w", Action::drop, Values::optional},
      {"--worktree", Action::drop, Values::optional},
      // drop, many
      {"--file", Action::drop, Values::many},
  };
  // The reference points to the static table, so a caller may hold it, or pointers to its rows,
  // without copying: the vector does not grow or move after it is built.
  return rows;
}

// The spellings overlap with the table above but the rules do not always. --add-dir takes one
// value here and many there, and -n and --name are dropped here but kept there. Copying rows from
// one agent to another therefore needs a check of both columns.
const std::vector<flagRow>& copilotFlags() {
  // A switch and its negative form are separate rows and can differ in values: --mouse and
  // --bash-env may carry one, --no-mouse and --no-bash-env take none. The tool and URL filters are
  // many, so a list after one of them belongs to that flag.
  static const std::vector<flagRow> rows = {
      // keep, none
      {"--yolo", Action::keep, Values::none},
      {"--allow-all", Action::keep, Values::none},
      {"--allow-all-tools", Action::keep, Values::none},
      {"--allow-all-paths", Action::keep, Values::none},
      {"--allow-all-urls", Action::keep, Values::none},
      {"--assisted-approval", Action::keep, Values::none},
      {"--sandbox", Action::keep, Values::none},
      {"--disallow-temp-dir", Action::keep, Values::none},
      {"--no-ask-user", Action::keep, Values::none},
      {"--plan", Action::keep, Values::none},
      {"--autopilot", Action::keep, Values::none},
      {"--no-custom-instructions", Action::keep, Values::none},
      {"--disable-builtin-mcps", Action::keep, Values::none},
      {"--enable-all-github-mcp-tools", Action::keep, Values::none},
      {"--allow-all-mcp-server-instructions", Action::keep, Values::none},
      {"--experimental", Action::keep, Values::none},
      {"--no-experimental", Action::keep, Values::none},
      {"--no-auto-update", Action::keep, Values::none},
      {"--disable-client-telemetry", Action::keep, Values::none},
      {"--no-eager-powershell-resolution", Action::keep, Values::none},
      {"--no-bash-env", Action::keep, Values::none},
      {"--banner", Action::keep, Values::none},
      {"--no-color", Action::keep, Values::none},
      {"--screen-reader", Action::keep, Values::none},
      {"--no-mouse", Action::keep, Values::none},
      // keep, one
      {"--add-dir", Action::keep, Values::one},
      {"--model", Action::keep, Values::one},
      {"--mode", Action::keep, Values::one},
      {"--max-autopilot-continues", Action::keep, Values::one},
      {"--agent", Action::keep, Values::one},
      {"--reasoning-effort", Action::keep, Values::one},
      {"--context", Action::keep, Values::one},
      {"--auto-tier", Action::keep, Values::one},
      {"--max-ai-credits", Action::keep, Values::one},
      {"--stream", Action::keep, Values::one},
      {"--additional-mcp-config", Action::keep, Values::one},
      {"--disable-mcp-server", Action::keep, Values::one},
      {"--enable-mcp-server", Action::keep, Values::one},
      {"--add-github-mcp-tool", Action::keep, Values::one},
      {"--add-github-mcp-toolset", Action::keep, Values::one},
      {"--mcp-github-auth", Action::keep, Values::one},
      {"--plugin-dir", Action::keep, Values::one},
      {"--extension-sdk-path", Action::keep, Values::one},
      {"--dynamic-retrieval", Action::keep, Values::one},
      {"--usage-output-file", Action::keep, Values::one},
      {"--log-dir", Action::keep, Values::one},
      {"--log-level", Action::keep, Values::one},
      // keep, optional
      {"--bash-env", Action::keep, Values::optional},
      {"--sync-session", Action::keep, Values::optional},
      {"--mouse", Action::keep, Values::optional},
      // keep, many
      {"--allow-tool", Action::keep, Values::many},
      {"--deny-tool", Action::keep, Values::many},
      {"--allow-url", Action::keep, Values::many},
      {"--deny-url", Action::keep, Values::many},
      {"--available-tools", Action::keep, Values::many},
      {"--excluded-tools", Action::keep, Values::many},
      {"--secret-env-vars", Action::keep, Values::many},
      // drop, none
      {"--continue", Action::drop, Values::none},
      {"--fleet", Action::drop, Values::none},
      // drop, one
      {"--session-id", Action::drop, Values::one},
      {"-n", Action::drop, Values::one},
      {"--name", Action::drop, Values::one},
      {"-i", Action::drop, Values::one},
      {"--interactive", Action::drop, Values::one},
      {"-C", Action::drop, Values::one},
      // drop, optional
      {"-r", Action::drop, Values::optional},
      {"--resume", Action::drop, Values::optional},
  };
  // The size comes from the initializer, so a new row needs no count changed, only a place in the
  // group for its action and value kind.
  return rows;
}

// Letter case separates unrelated flags here, so it must not be folded. -c goes with --cwd and
// takes a value, -C goes with --continue and takes none; -d goes with --debug and takes none, -D
// goes with --data-dir and takes one. The first pair is dropped and the second kept.
const std::vector<flagRow>& crushFlags() {
  // -yy has a row of its own beside -y. The session is chosen by -s or --session, which need a
  // value, so this table has no optional rows, and no many rows either.
  static const std::vector<flagRow> rows = {
      // keep, none
      {"-y", Action::keep, Values::none},
      {"-yy", Action::keep, Values::none},
      {"--yolo", Action::keep, Values::none},
      {"-d", Action::keep, Values::none},
      {"--debug", Action::keep, Values::none},
      // keep, one
      {"-D", Action::keep, Values::one},
      {"--data-dir", Action::keep, Values::one},
      {"--prompt", Action::keep, Values::one},
      // drop, none
      {"-C", Action::drop, Values::none},
      {"--continue", Action::drop, Values::none},
      // drop, one
      {"-s", Action::drop, Values::one},
      {"--session", Action::drop, Values::one},
      {"-c", Action::drop, Values::one},
      {"--cwd", Action::drop, Values::one},
  };
  return rows;
}

// --allowed-tools takes one value here, while the same spelling in the first table takes many;
// reading it as many could swallow arguments that follow. -s also differs between agents: here it
// is --sandbox, kept and without a value, but in the table above it is --session, dropped with
// one.
const std::vector<flagRow>& geminiFlags() {
  // Every dropped flag here can carry a value, so there is no group of drops without one. -i and
  // --prompt-interactive always take theirs, while --resume and --worktree may stand alone.
  static const std::vector<flagRow> rows = {
      // keep, none
      {"-y", Action::keep, Values::none},
      {"--yolo", Action::keep, Values::none},
      {"-s", Action::keep, Values::none},
      {"--sandbox", Action::keep, Values::none},
      {"--skip-trust", Action::keep, Values::none},
      {"-d", Action::keep, Values::none},
      {"--debug", Action::keep, Values::none},
      {"--screen-reader", Action::keep, Values::none},
      {"--raw-output", Action::keep, Values::none},
      {"--accept-raw-output-risk", Action::keep, Values::none},
      // keep, one
      {"--approval-mode", Action::keep, Values::one},
      {"--policy", Action::keep, Values::one},
      {"--admin-policy", Action::keep, Values::one},
      {"--allowed-tools", Action::keep, Values::one},
      {"-m", Action::keep, Values::one},
      {"--model", Action::keep, Values::one},
      {"-e", Action::keep, Values::one},
      {"--extensions", Action::keep, Values::one},
      {"--allowed-mcp-server-names", Action::keep, Values::one},
      {"--include-directories", Action::keep, Values::one},
      // drop, one
      {"--session-id", Action::drop, Values::one},
      {"--session-file", Action::drop, Values::one},
      {"-i", Action::drop, Values::one},
      {"--prompt-interactive", Action::drop, Values::one},
      // drop, optional
      {"-r", Action::drop, Values::optional},
      {"--resume", Action::drop, Values::optional},
      {"-w", Action::drop, Values::optional},
      {"--worktree", Action::drop, Values::optional},
  };
  // As with the other tables, callers get a shared read-only view that stays good until static
  // objects are destroyed at exit.
  return rows;
}

// --model is the row most easily copied wrongly: the claude, copilot and gemini tables keep it,
// this one drops it together with --thinking. Both take one value, and that value has to go with
// the flag.
const std::vector<flagRow>& vibeFlags() {
  // -c stands for --continue and takes no value, unlike in the crush table, where it takes a
  // directory. --resume and --worktree are optional, so a bare flag and a flag with a value are
  // both covered.
  static const std::vector<flagRow> rows = {
      // keep, none
      {"--auto-approve", Action::keep, Values::none},
      {"--yolo", Action::keep, Values::none},
      {"--smart-approve", Action::keep, Values::none},
      {"--trust", Action::keep, Values::none},
      // keep, one
      {"--agent", Action::keep, Values::one},
      {"--approval-policy", Action::keep, Values::one},
      {"--enabled-tools", Action::keep, Values::one},
      {"--disabled-tools", Action::keep, Values::one},
      {"--add-dir", Action::keep, Values::one},
      // drop, none
      {"-c", Action::drop, Values::none},
      {"--continue", Action::drop, Values::none},
      // drop, one
      {"--workdir", Action::drop, Values::one},
      {"--model", Action::drop, Values::one},
      {"--thinking", Action::drop, Values::one},
      // drop, optional
      {"--resume", Action::drop, Values::optional},
      {"--worktree", Action::drop, Values::optional},
  };
  // --agent and the approval and tool flags stay, so what is dropped is limited to the session,
  // the directories it runs in, the model and the thinking setting.
  return rows;
}

// A different kind of row: it has no action, only the flag and its values, because these flags are
// neither kept nor dropped but mark a call that is not a session. No flag is in both this table
// and claudeFlags, and a new one should go into just one of them, or it would have two meanings.
const std::vector<nonSessionRow>& claudeNonSessionFlags() {
  // The value kind is needed even without an action, to tell a flag's value from a separate
  // argument. In "-p --output-format json", -p takes nothing and "json" belongs to
  // --output-format. --cloud is the one row that may come with or without a value.
  static const std::vector<nonSessionRow> rows = {
      // none
      {"-p", Values::none},
      {"--print", Values::none},
      {"--no-session-persistence", Values::none},
      {"--include-partial-messages", Values::none},
      {"--include-hook-events", Values::none},
      {"--replay-user-messages", Values::none},
      {"--forward-subagent-text", Values::none},
      {"--bg", Values::none},
      {"--background", Values::none},
      {"--desktop", Values::none},
      {"-h", Values::none},
      {"--help", Values::none},
      {"-v", Values::none},
      {"--version", Values::none},
      // one
      {"--output-format", Values::one},
      {"--input-format", Values::one},
      {"--json-schema", Values::one},
      {"--max-budget-usd", Values::one},
      {"--permission-prompts", Values::one},
      {"--environment", Values::one},
      // optional
      {"--cloud", Values::optional},
  };
  // Short and long forms are listed separately here too, such as -p and --print, and carry the
  // same value kind.
  return rows;
}

}  // namespace internal::agentharness::known
