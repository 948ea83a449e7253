// window ls and window inspect.
#include <fmt/format.h>

#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/output.h"
#include "internal/cli/session.h"
#include "internal/cli/session_road.h"
#include "internal/cli/targets.h"
#include "internal/cli/window.h"
#include "internal/rawjson/invoke.h"
#include "internal/rawjson/rawjson.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/control.h"

namespace internal::cli {

namespace apitypes = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;

namespace {

// Blocks sit in layers, so a window's count is the sum over them: layers of 2 and 1 give 3. Both
// ls and inspect count this way.
size_t windowListBlockCount(const apitypes::WindowView& w) {
  size_t n = 0;
  for (const auto& layer : w.Layers) n += layer.Blocks.size();
  return n;
}

// One line of the table. window points into the view of a chosen session, so a row may not outlive
// the listSessions it was built from.
struct windowListRow {
  apitypes::Label session;
  int ordinal = 0;
  const apitypes::WindowView* window = nullptr;
  bool active = false;
};

struct windowListState {
  scopeOptions scope;
  listOptions list;
  bool all = false;
};

base::Error windowListRun(App& app, command::Command& cmd, const windowListState& o) {
  JOV_CHECK_ERR(o.scope.validate());
  // JSON output is the window list of a single session's view, so --all is refused before a
  // control client is asked for.
  if (o.list.json && o.all) return listJSONSessionError(cmd);
  const base::Context& ctx = cmd.context();
  // Without --all, the session's resolution comes first.
  const firstResolve first = o.all ? firstResolve{} : firstResolve{{"session"}, {o.scope.session}, "", ""};
  return withControlResolving(app, ctx, first,
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(listSessions chosen,
                         selectListSessions(app, cmd, control, o.scope.session, o.all, o.list.json));
    if (o.list.json) {
      // Prints from the raw view text, not the decoded windows. front() stands for the one session
      // that is left once --all is ruled out above.
      return withExitStatus(1, renderListJSON(cmd.Out(), chosen.sessions.front().viewJSON.text, "windows"));
    }
    std::vector<windowListRow> rows;
    for (const listSession& s : chosen.sessions) {
      // Numbers restart in each session: two sessions with 2 windows and 1 window are numbered 1,
      // 2, 1.
      int ordinal = 0;
      // s and w must stay references, because &w is kept in the row; a copy would be gone after
      // the loop step.
      for (const auto& w : s.view.Windows) {
        rows.push_back({s.label, ++ordinal, &w, w.WindowID == s.view.ActiveWindowID});
      }
    }
    base::Error err;
    if (o.list.quiet) {
      err = renderListQuiet(cmd.Out(), std::span<const windowListRow>(rows),
                            [](const windowListRow& r) { return r.window->WindowID; });
    } else {
      // The number of sessions decides, not --all: with a single session the column would only
      // repeat one label.
      const bool withSession = chosen.sessions.size() > 1;
      std::vector<std::string> headers;
      if (withSession) headers.push_back("session");
      for (const char* h : {"#", "label", "id", "blocks", "active"}) headers.push_back(h);
      // Cells must come in the order of the headers, with the session cell under the same
      // condition, or the columns shift.
      err = renderListTable<windowListRow>(cmd.Out(), headers, rows, [&](const windowListRow& r) {
        std::vector<std::string> cells;
        if (withSession) cells.push_back(r.session.String());
        cells.push_back(std::to_string(r.ordinal));
        cells.push_back(r.window->Label.String());
        cells.push_back(formatListID(o.list, r.window->WindowID));
        cells.push_back(std::to_string(windowListBlockCount(*r.window)));
        cells.push_back(r.active ? "*" : "");
        return cells;
      });
    }
    if (err) return withExitStatus(1, std::move(err));
    return withExitStatus(1, app.renderEmptyListHint(rows.empty(), "No windows."));
  });
}

}  // namespace

// Writes one "name: value" line per property, then a table of the blocks if there are any. A zero
// block ID means none and prints as a dash.
std::string formatWindowInspection(const apitypes::SessionID& session, bool active, const apitypes::WindowView& w) {
  const std::string focused = w.FocusedBlockID.IsZero() ? "-" : w.FocusedBlockID.String();
  std::string zoomed = "-";
  if (!w.ZoomedBlockID.IsZero()) {
    zoomed = w.ZoomedBlockID.String();
  } else if (!w.TiledZoomedBlockID.IsZero()) {
    zoomed = w.TiledZoomedBlockID.String();
  }
  std::string extra;
  // Needed only when the zoomed-block line would hide a second block. Zoomed A with tiled B adds a
  // line for B; A with A, or B alone, is already told by zoomed-block.
  if (!w.ZoomedBlockID.IsZero() && !w.TiledZoomedBlockID.IsZero() && w.ZoomedBlockID != w.TiledZoomedBlockID) {
    extra = fmt::format("tiled-zoomed-block: {}\n", w.TiledZoomedBlockID.String());
  }
  const size_t count = windowListBlockCount(w);
  // extra brings its own newline, so the format has no break between it and blocks; when empty it
  // leaves no blank line.
  std::string out = fmt::format(
      "window: {}\nsession: {}\nlabel: {}\nactive: {}\nfocused-block: {}\nzoomed-block: {}\n{}blocks: {}\n",
      w.WindowID.String(), session.String(), CellText(w.Label.String()), active ? "true" : "false", focused, zoomed,
      extra, count);
  if (count == 0) return out;
  out += "\n";
  Aligner a;
  a.Write("BLOCK\tLABEL\tFLAVOR\tFOCUSED\n");
  for (const auto& layer : w.Layers) {
    for (const auto& b : layer.Blocks) {
      a.Write(fmt::format("{}\t{}\t{}\t{}\n", b.BlockID.String(), CellText(b.Label.String()), CellText(b.Flavor),
                          b.BlockID == w.FocusedBlockID ? "true" : "false"));
    }
  }
  return out + a.Flush();
}

// Cuts one window out of the view as the server sent it, without passing through the decoded type.
// index counts from 0 in the raw array, so it has to come from the same reply, as it does in
// windowInspectRun. With two windows, 1 is the last valid index and 2 gives an error.
base::Result<std::string> rawWindow(std::string_view rawView, size_t index) {
  JOV_ASSIGN_OR_RETURN(auto view, rawjson::DecodeObject(rawView));
  JOV_ASSIGN_OR_RETURN(auto windows, rawjson::Elements(view.Get("windows").text));
  if (index >= windows.size()) return base::Unexpected(base::Errorf("session view has no window at index {}", index));
  return std::move(windows[index].text);
}

namespace {

struct windowInspectState {
  scopeOptions scope;
  bool json = false;
};

base::Error windowInspectRun(App& app, command::Command& cmd, const windowInspectState& o,
                             const command::Args& args) {
  const std::string query = args.empty() ? "" : args[0];
  if (!args.empty()) JOV_CHECK_ERR(checkTarget(query));
  JOV_CHECK_ERR(o.scope.validate());
  const base::Context& ctx = cmd.context();
  return withControlResolving(app, ctx, {{"window"}, {query}, o.scope.session, ""},
                              [&](apiclient::ControlClient& control) -> base::Error {
    JOV_ASSIGN_OR_RETURN(auto target, app.resolveTarget(ctx, control, "window", query, o.scope.session, ""));
    JOV_RETURN_IF_ERROR(attachSession(ctx, control, target.SessionID));
    auto view = rawjson::Invoke<apitypes::SessionView>(ctx, control.Api().invoker(), "session.view",
                                                       apitypes::SessionViewInput{target.SessionID});
    if (!view) return withExitStatus(1, view.error());
    const auto& windows = view->value.Windows;
    size_t index = 0;
    while (index < windows.size() && windows[index].WindowID != target.WindowID) ++index;
    if (index == windows.size()) {
      // The window was resolved a moment ago but can close before the view is taken. Status 3 sets
      // this apart from the failures below, which use 1.
      return withExitStatus(3, base::Errorf("window {} no longer exists", target.WindowID.String()));
    }
    const bool active = target.WindowID == view->value.ActiveWindowID;
    if (o.json) {
      auto raw = rawWindow(view->raw.text, index);
      if (!raw) return withExitStatus(1, raw.error());
      // The raw window need not say which session it is in, so the ID is put in front of its
      // members.
      auto lead = withLeadingMember(*raw, "session_id", target.SessionID);
      if (!lead) return withExitStatus(1, lead.error());
      return withExitStatus(1, renderRawJSON(cmd.Out(), *lead));
    }
    return withExitStatus(
        1, base::WriteString(cmd.Out(), formatWindowInspection(target.SessionID, active, windows[index])));
  });
}

}  // namespace

std::unique_ptr<command::Command> newWindowListCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("ls", "List windows");
  cmd->aliases = {"list"};
  cmd->args = command::NoArgs();
  cmd->Options().sorted = false;
  // Shared between the flags, which fill it during parsing, and run, which reads it later. run
  // holds a share, so the state lasts as long as the command needs it; app is held by reference
  // and must outlive the command.
  auto o = std::make_shared<windowListState>();
  scopeFlags(*cmd, &o->scope);
  cmd->Options().Bool(&o->all, "all", 'A', false, "list windows in every session");
  listFlags(*cmd, o->list, "windows");
  cmd->run = [&app, o](command::Command& self, const command::Args&) { return windowListRun(app, self, *o); };
  return cmd;
}

std::unique_ptr<command::Command> newWindowInspectCommand(App& app) {
  auto cmd = std::make_unique<command::Command>("inspect [WINDOW]", "Inspect a window");
  cmd->long_text =
      "Show the details of a window.\n\n"
      "If WINDOW is omitted, Jov uses the window containing JOV_BLOCK when available. Otherwise, it uses the "
      "active window in the default session.";
  // With at most one argument let through, windowInspectRun needs to look only at args[0].
  cmd->args = command::MaximumNArgs(1);
  cmd->Options().sorted = false;
  auto o = std::make_shared<windowInspectState>();
  scopeFlags(*cmd, &o->scope);
  cmd->Options().Bool(&o->json, "json", 0, false, "output window information as JSON");
  cmd->run = [&app, o](command::Command& self, const command::Args& args) {
    return windowInspectRun(app, self, *o, args);
  };
  return cmd;
}

}  // namespace internal::cli
