/*
 * Implements the hosts command: listing, adding, editing, removing and checking hosts. The
 * subcommands call the table returned by hostsCalls() and turn the result into text or JSON. A
 * result also carries the delivery of changes held from earlier runs, so any subcommand may have
 * something to say about those. Such notes go to standard error before the result goes to standard
 * output, except that the JSON listing carries its warnings inside the document. Failures mostly
 * pass through hostsError, which picks the exit status.
 */
#include "internal/cli/hosts.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json/json.h"
#include "base/text/format.h"
#include "base/time.h"
#include "internal/cli/align.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/output.h"
#include "internal/cli/session.h"
#include "internal/hosts/hosts.h"

namespace internal::cli {

namespace {

namespace apitypes = ::sdk::apitypes;

constexpr std::string_view kHostsLong =
    "List and change your hosts, the other Jov servers you connect to by label.\n"
    "\n"
    "Your home server keeps the hosts, so every device that follows the same home sees the\n"
    "same list. The hosts of this machine's own server always count too, and when one of them\n"
    "has the same label as a host of the home, this machine's host wins. A new host goes to\n"
    "the home; a change or a removal goes to the server the host came from.\n"
    "\n"
    "When the home cannot be reached, a change is held on this machine and sent the next time\n"
    "a jov hosts command reaches the home, and the list shows the hosts the home had when it\n"
    "was last reached.\n"
    "\n"
    "Use a host by giving its label to --server, as in: jov -S studio session ls\n"
    "\n"
    "Without a command, the hosts are listed. --server and JOV_SERVER do not change which\n"
    "servers this command talks to: it always works with the home and this machine's own\n"
    "server.";

constexpr std::string_view kHostsListLong =
    "List the hosts your home keeps, including changes held for it, and the hosts of this\n"
    "machine's own server.\n"
    "\n"
    "FROM says which server keeps a host: this machine, or the home. It is left out when the\n"
    "home is this machine.\n"
    "\n"
    "SOURCE is the init.lua line that declares a host, \"stored\" for a host added with\n"
    "jov hosts, or \"held\" for a host that has not been sent to the home yet.\n"
    "\n"
    "When the home cannot be reached, its hosts are shown as they were when it was last\n"
    "reached, with how long ago that was. Warnings go to standard error.";

constexpr std::string_view kHostsAddLong =
    "Add a host called LABEL, reached at each ENDPOINT in turn.\n"
    "\n"
    "An endpoint takes the same forms as --server. A socket path such as\n"
    "unix:///tmp/jov.sock works only on a device where the path exists (such as the local\n"
    "end of an ssh -L forward); other devices skip it and try the next endpoint.\n"
    "\n"
    "The host goes to your home, so every device that follows the home sees it. No other\n"
    "host may have the same label, ignoring case. When the home cannot be reached, the host\n"
    "is held on this machine, listed at once, and sent the next time jov hosts reaches the\n"
    "home.";

constexpr std::string_view kHostsEditLong =
    "Change the host called LABEL, ignoring case.\n"
    "\n"
    "Give at least one option. --endpoint replaces all of the host's endpoints and may be\n"
    "given more than once.\n"
    "\n"
    "The change goes to the server the host came from. Editing a host declared in init.lua\n"
    "stores a host that takes the declaration's place; the line stays in the file without\n"
    "effect. A change to a host of the home while the home cannot be reached is held and sent\n"
    "later.";

constexpr std::string_view kHostsRemoveLong =
    "Remove the host called LABEL, ignoring case, from the server it came from: your home, or\n"
    "this machine.\n"
    "\n"
    "Removing a host declared in init.lua hides it; the line stays, without effect. A removal\n"
    "of a host of the home while the home cannot be reached is held and sent later.";

constexpr std::string_view kHostsCheckLong =
    "Try to reach each of your hosts, or only the hosts called LABEL, ignoring case.\n"
    "\n"
    "All hosts are tried at once, each with up to --timeout to answer. STATUS is one of:\n"
    "\n"
    "  reachable                a Jov server answered at ENDPOINT\n"
    "  not reachable from here  nothing answered, but the host may work from another\n"
    "                           network or device\n"
    "  down                     a machine answered, but not a Jov server\n"
    "\n"
    "DETAIL says why a host did not answer, and for a reachable host when its address now\n"
    "leads to a different machine than the one that was added.\n"
    "\n"
    "The check succeeds whatever it finds. Commands that connect to a host try the address\n"
    "that answered first.";

// Shared by the list and check tables, which print this sentence in place of a lone header row.
constexpr std::string_view kNoHosts = "No hosts. Add one with: jov hosts add LABEL ENDPOINT\n";

// ------------------------------------------------------------ JSON records

struct hostsJSONHome {
  std::string Label;
  std::string Endpoint;
  bool ThisMachine = false;
  bool Reached = false;
  // A zero time means there is no earlier copy of the home's hosts, and the member is then left
  // out.
  base::Time CopyTime;
  JOV_JSON_FIELDS(field(&hostsJSONHome::Label, "label"), field(&hostsJSONHome::Endpoint, "endpoint"),
                  field(&hostsJSONHome::ThisMachine, "this_machine"), field(&hostsJSONHome::Reached, "reached"),
                  field(&hostsJSONHome::CopyTime, "copy_time", omitzero))
};

struct hostsJSONHost {
  // The record goes out as the raw JSON that came with the host, so it is not limited to the
  // fields this program decodes.
  base::json::Raw Host;
  std::string From;
  bool Held = false;
  JOV_JSON_FIELDS(field(&hostsJSONHost::Host, "host"), field(&hostsJSONHost::From, "from"),
                  field(&hostsJSONHost::Held, "held"))
};

struct hostsJSONWarning {
  // Warnings about delivery have no server here, because their message already names the home; the
  // member is then left out.
  std::string Server;
  std::string Message;
  JOV_JSON_FIELDS(field(&hostsJSONWarning::Server, "server", omitempty),
                  field(&hostsJSONWarning::Message, "message"))
};

struct hostsJSONOutput {
  hostsJSONHome Home;
  std::vector<hostsJSONHost> Hosts;
  std::vector<hostsJSONWarning> Warnings;
  JOV_JSON_FIELDS(field(&hostsJSONOutput::Home, "home"), field(&hostsJSONOutput::Hosts, "hosts"),
                  field(&hostsJSONOutput::Warnings, "warnings"))
};

struct hostsCheckJSONAttempt {
  std::string Endpoint;
  // Left out for an attempt that succeeded, so its absence marks the endpoint that answered.
  std::string Error;
  JOV_JSON_FIELDS(field(&hostsCheckJSONAttempt::Endpoint, "endpoint"),
                  field(&hostsCheckJSONAttempt::Error, "error", omitempty))
};

struct hostsCheckJSONHost {
  std::string Label;
  std::string ID;
  std::string Status;
  // Filled only for a reachable host, which lets a reader take its presence as an address that
  // works.
  std::string Endpoint;
  std::string Detail;
  std::vector<hostsCheckJSONAttempt> Attempts;
  JOV_JSON_FIELDS(field(&hostsCheckJSONHost::Label, "label"), field(&hostsCheckJSONHost::ID, "id"),
                  field(&hostsCheckJSONHost::Status, "status"),
                  field(&hostsCheckJSONHost::Endpoint, "endpoint", omitempty),
                  field(&hostsCheckJSONHost::Detail, "detail", omitempty),
                  field(&hostsCheckJSONHost::Attempts, "attempts"))
};

struct hostsCheckJSONOutput {
  std::vector<hostsCheckJSONHost> Hosts;
  JOV_JSON_FIELDS(field(&hostsCheckJSONOutput::Hosts, "hosts"))
};

template <class T>
base::Error writeJSON(base::Writer& w, const T& value) {
  // The whole value is encoded before anything is written, so an encoding failure leaves the
  // output empty and not cut off halfway.
  auto text = base::json::Marshal(value);
  if (!text) return withExitStatus(1, text.error());
  return withExitStatus(1, renderRawJSON(w, *text));
}

base::Error writeText(base::Writer& w, std::string_view text) {
  // Callers pass their notes without checking for content; empty text causes no write and no
  // error.
  if (text.empty()) return {};
  return withExitStatus(1, base::WriteString(w, text));
}

// ------------------------------------------------------------ notes and warnings

std::string deliverySent(const home::Delivery& d, const std::string& homeName) {
  // With nothing sent the result is empty, which writeText and changeNotes treat as no line at
  // all.
  if (d.Sent == 0) return "";
  if (d.Sent == 1) return fmt::format("Sent 1 held change to {}.\n", homeName);
  return fmt::format("Sent {} held changes to {}.\n", d.Sent, homeName);
}

// Tells two outcomes apart: a refused change has been dropped and will not be tried again, while a
// change that could not be sent is still held. One delivery can have both, and the refusals are
// listed first.
std::vector<home::Warning> deliveryWarnings(const home::Delivery& d, const std::string& homeName) {
  std::vector<home::Warning> out;
  for (const home::Refusal& r : d.Refused) {
    // A refusal without a label is named by its ID, so the warning still points at one host.
    const std::string thing = r.Label.empty() ? r.ID.String() : base::Quote(r.Label);
    const std::string phrase = (r.Removal ? "the held removal of " : "the held change to ") + thing;
    out.push_back({"", fmt::format("{} refused {}, which is no longer held: {}", homeName, phrase, r.Message)});
  }
  if (d.Err) {
    out.push_back(
        {"", fmt::format("the changes held for {} could not be sent and are still held: {}", homeName, d.Err.message())});
  }
  return out;
}

std::string warningLines(const std::vector<home::Warning>& warnings) {
  std::string out;
  for (const home::Warning& w : warnings) {
    std::string text = w.Server.empty() ? w.Message : w.Server + ": " + w.Message;
    // A message may span lines, but a warning must stay on one: "a\nb" becomes "a; b". The search
    // resumes two characters further on, just past the "; " that was put in.
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 2)) text.replace(at, 1, "; ");
    out += "warning: " + text + "\n";
  }
  return out;
}

// The delivery line and every warning: the delivery's first.
std::string changeNotes(const home::Delivery& d, const std::string& homeName, const std::vector<home::Warning>& own) {
  std::vector<home::Warning> all = deliveryWarnings(d, homeName);
  all.insert(all.end(), own.begin(), own.end());
  return deliverySent(d, homeName) + warningLines(all);
}

// A clock set in nowFunc takes the place of the real one, which makes the printed age of a copy
// predictable.
base::Time hostsNow(const App& app) { return app.nowFunc ? app.nowFunc() : base::Now(); }

// ------------------------------------------------------------ listing

std::string hostsTable(const home::HostList& list) {
  if (list.Hosts.empty()) return std::string(kNoHosts);
  // FROM would say the same in each row when the home is this machine, so the column is dropped.
  // Header and rows both depend on this flag; if they disagreed, the cells would stand under the
  // wrong headings.
  const bool withFrom = !list.Home.IsThisMachine();
  const std::string homeName = list.Home.Name();
  std::vector<std::vector<std::string>> lines;
  if (withFrom) {
    lines.push_back({"LABEL", "ENDPOINTS", "FROM", "SOURCE"});
  } else {
    lines.push_back({"LABEL", "ENDPOINTS", "SOURCE"});
  }
  for (const home::Host& h : list.Hosts) {
    std::vector<std::string> row{h.Record.Label, fmt::format("{}", fmt::join(h.Record.Endpoints, ", "))};
    if (withFrom) row.push_back(h.Origin == home::OriginThisMachine ? "this machine" : homeName);
    // Held is tested first, so a host that still waits to be sent shows "held" even if its record
    // names a source. Otherwise the source is shown, and an empty one reads "stored".
    row.push_back(h.Held ? "held" : !h.Record.Source.empty() ? h.Record.Source : "stored");
    lines.push_back(std::move(row));
  }
  return alignCells(lines);
}

base::Error hostsList(App& app, const base::Context& ctx, bool json) {
  auto list = hostsCalls().list(ctx, app.hostsConfig());
  if (!list) return hostsError(app, ctx, "listing hosts", list.error());
  const std::string homeName = list->Home.Name();
  // Delivery warnings come before those of the listing. The combined list is used by both output
  // forms, as JSON members or as lines on standard error.
  std::vector<home::Warning> warnings = deliveryWarnings(list->Delivery, homeName);
  warnings.insert(warnings.end(), list->Warnings.begin(), list->Warnings.end());
  // Written before the branch on json, so the count of sent changes goes to standard error in both
  // forms.
  JOV_CHECK_ERR(writeText(*app.Stderr, deliverySent(list->Delivery, homeName)));
  if (json) {
    hostsJSONOutput out;
    // Matched by position with the fields of hostsJSONHome, whose order must not change without
    // changing this line.
    out.Home = {list->Home.Label, list->HomeEndpoint, list->Home.IsThisMachine(), list->Reached, list->CopyTime};
    for (const home::Host& h : list->Hosts) {
      out.Hosts.push_back({h.Raw, std::string(home::String(h.Origin)), h.Held});
    }
    for (const home::Warning& w : warnings) out.Warnings.push_back({w.Server, w.Message});
    return writeJSON(*app.Stdout, out);
  }
  std::string err;
  if (!list->Reached) {
    // An unreachable home with a copy time shows the old hosts and their age; a zero time means
    // there was never a copy to show. Either way the command goes on to print the table and
    // succeeds if the writes do.
    if (!list->CopyTime.IsZero()) {
      err += fmt::format("{} is not reachable. Showing its hosts as of {}.\n", homeName,
                         describeAge(hostsNow(app).Sub(list->CopyTime)));
    } else {
      err += fmt::format(
          "{} is not reachable, and its hosts are unknown because it was never reached from this machine.\n",
          homeName);
    }
  }
  err += warningLines(warnings);
  JOV_CHECK_ERR(writeText(*app.Stderr, err));
  return writeText(*app.Stdout, hostsTable(*list));
}

// ------------------------------------------------------------ changes

base::Error hostsAdd(App& app, const base::Context& ctx, const command::Args& args, const std::string& icon) {
  const std::string& label = args[0];
  // MinimumNArgs(2) on the command guarantees a label and at least one endpoint, so this range is
  // never empty.
  const std::vector<std::string> endpoints(args.begin() + 1, args.end());
  auto change = hostsCalls().add(ctx, app.hostsConfig(), label, endpoints, icon, "");
  if (!change) {
    if (const auto* taken = base::As<home::LabelTakenError>(change.error())) {
      std::string edit = "jov hosts edit " + taken->Label;
      for (const std::string& e : endpoints) edit += " --endpoint " + e;
      return withExitStatus(1, base::Errorf("{}.\nRename it, or use: {}", change.error(), edit));
    }
    return hostsError(app, ctx, "adding a host", change.error());
  }
  JOV_CHECK_ERR(writeText(*app.Stderr, changeNotes(change->Delivery, change->Home.Name(), change->Warnings)));
  // The label comes from the returned record and not from the argument, so the message shows what
  // was stored.
  const std::string& stored = change->Host.Record.Label;
  std::string out;
  // Held is checked first because a held host has not reached its server, and "Added" would be
  // untrue. The plain last form is for a home that is this machine, where naming a server would
  // add nothing.
  if (change->Held) {
    out = fmt::format("{0} is not reachable. Holding {1} on this machine. It will be sent to {0} the next time jov "
                      "hosts can reach it.\n",
                      change->Server, base::Quote(stored));
  } else if (!change->Home.IsThisMachine()) {
    out = fmt::format("Added {} to {}.\n", stored, change->Server);
  } else {
    out = fmt::format("Added {}.\n", stored);
  }
  return writeText(*app.Stdout, out);
}

// Holds the values of the edit options together with the options themselves, because a value alone
// cannot show whether it was given. The option pointers belong to the edit command, so they are
// usable only while that command exists.
struct editFlags {
  std::string label;
  std::vector<std::string> endpoints;
  std::string icon;
  command::Option* labelOpt = nullptr;
  command::Option* endpointOpt = nullptr;
  command::Option* iconOpt = nullptr;
};

base::Error hostsEdit(App& app, const base::Context& ctx, const std::string& label, const editFlags& f) {
  std::optional<std::string> newLabel, icon;
  std::optional<std::vector<std::string>> endpoints;
  // An unset optional means leave the field alone, and a given option is passed on even when
  // empty. So --icon "" removes the icon, while leaving out --icon keeps it.
  if (f.labelOpt->given) newLabel = f.label;
  if (f.endpointOpt->given) endpoints = f.endpoints;
  if (f.iconOpt->given) icon = f.icon;
  if (!newLabel && !endpoints && !icon) {
    // Nothing to change is a usage mistake, so it ends with status 2 before hostsCalls() is used.
    return withExitStatus(2, base::New("give --label, --endpoint or --icon to say what to change"));
  }
  auto change = hostsCalls().edit(ctx, app.hostsConfig(), label, newLabel, endpoints, icon);
  if (!change) return hostsError(app, ctx, "changing a host", change.error());
  JOV_CHECK_ERR(writeText(*app.Stderr, changeNotes(change->Delivery, change->Home.Name(), change->Warnings)));
  const std::string& changed = change->Host.Record.Label;
  std::string out;
  // Held comes before DeclaredAt: as long as the change waits on this machine, the declared line
  // has not yet lost its effect on the server.
  if (change->Held) {
    out = fmt::format("{0} is not reachable. Holding the change to {1} on this machine. It will be sent to {0} the "
                      "next time jov hosts can reach it.\n",
                      change->Server, base::Quote(changed));
  } else if (!change->DeclaredAt.empty()) {
    out = fmt::format(
        "Changed {}. It is declared at {} on {}. That line no longer has an effect, because the stored host takes "
        "its place.\n",
        changed, change->DeclaredAt, change->Server);
  } else {
    out = fmt::format("Changed {}.\n", changed);
  }
  return writeText(*app.Stdout, out);
}

base::Error hostsRemove(App& app, const base::Context& ctx, const std::string& label) {
  auto change = hostsCalls().remove(ctx, app.hostsConfig(), label);
  if (!change) return hostsError(app, ctx, "removing a host", change.error());
  JOV_CHECK_ERR(writeText(*app.Stderr, changeNotes(change->Delivery, change->Home.Name(), change->Warnings)));
  const std::string& removed = change->Host.Record.Label;
  std::string out;
  // The order of these cases matters. Held means the removal itself still has to be sent. Unsent
  // means the host was only waiting here, so the home has nothing to remove. The declaration is
  // mentioned only after both are ruled out.
  if (change->Held) {
    out = fmt::format("{0} is not reachable. Holding the removal of {1} on this machine. It will be sent to {0} the "
                      "next time jov hosts can reach it.\n",
                      change->Server, base::Quote(removed));
  } else if (change->Unsent) {
    out = fmt::format("Removed {}. It had not been sent to {} yet.\n", removed, change->Server);
  } else if (!change->DeclaredAt.empty()) {
    out = fmt::format("Removed {}. It is declared at {} on {}. That line no longer has an effect.\n", removed,
                      change->DeclaredAt, change->Server);
  } else {
    out = fmt::format("Removed {}.\n", removed);
  }
  return writeText(*app.Stdout, out);
}

// ------------------------------------------------------------ checking

std::string checkTable(const std::vector<home::HostCheck>& checks) {
  if (checks.empty()) return std::string(kNoHosts);
  std::vector<std::vector<std::string>> lines{{"LABEL", "STATUS", "ENDPOINT", "DETAIL"}};
  for (const home::HostCheck& c : checks) {
    std::vector<std::string> row{c.Host.Record.Label, std::string(home::String(c.Status)), c.Endpoint};
    // Without a detail the row ends at the endpoint. alignCells does not pad the last cell of a
    // row, so no trailing blanks are printed.
    if (!c.Detail.empty()) row.push_back(c.Detail);
    lines.push_back(std::move(row));
  }
  return alignCells(lines);
}

base::Error hostsCheck(App& app, const base::Context& ctx, const command::Args& labels, bool json) {
  // Every host is tried at once: ssh's own askpass program would ask for
  // all of them together.
  if (app.sshPrompt() == 1) app.configureSSH(ctx, 0);
  auto got = hostsCalls().check(ctx, app.hostsConfig(), labels);
  if (!got) {
    // An unknown label is the caller's input and not a connection problem, so its error is
    // returned as it is, with status 1.
    if (base::Is(got.error(), home::ErrNoHostLabel)) return withExitStatus(1, got.error());
    return hostsError(app, ctx, "checking hosts", got.error());
  }
  const home::HostList& list = got->List;
  // Unlike the listing, the check has no member for warnings in its JSON, so they go to standard
  // error in both forms.
  JOV_CHECK_ERR(writeText(*app.Stderr, changeNotes(list.Delivery, list.Home.Name(), list.Warnings)));
  if (json) {
    hostsCheckJSONOutput out;
    for (const home::HostCheck& c : got->Checks) {
      hostsCheckJSONHost h;
      h.Label = c.Host.Record.Label;
      h.ID = c.Host.Record.ID.String();
      h.Status = std::string(home::JSONName(c.Status));
      // The table prints the endpoint whatever the status; here it is given only when it answered,
      // and the attempts list the others.
      if (c.Status == home::HostReachable) h.Endpoint = c.Endpoint;
      h.Detail = c.Detail;
      for (const home::Attempt& a : c.Attempts) h.Attempts.push_back({a.Endpoint, a.Err ? a.Reason() : ""});
      out.Hosts.push_back(std::move(h));
    }
    return writeJSON(*app.Stdout, out);
  }
  // Hosts that are down do not make the command fail. A script has to read the statuses, not the
  // exit status.
  return writeText(*app.Stdout, checkTable(got->Checks));
}

// Common setup for the hosts group and its subcommands, so that help text, argument rule and
// option order are handled alike.
std::unique_ptr<command::Command> leaf(std::string use, std::string short_text, std::string_view long_text,
                                       command::ArgRule args) {
  auto cmd = std::make_unique<command::Command>(std::move(use), std::move(short_text));
  cmd->long_text = std::string(long_text);
  cmd->args = std::move(args);
  cmd->Options().sorted = false;
  return cmd;
}

}  // namespace

hostsServices& hostsCalls() {
  // There is one table per process, and it is returned by mutable reference, so replacing an entry
  // affects all later calls. The functions are matched by position with the members of
  // hostsServices.
  static hostsServices calls{home::ListHosts, home::AddHost, home::EditHost, home::RemoveHost, home::CheckHosts};
  return calls;
}

// Lays out rows in columns two blanks apart, and rows may differ in length. With {"LABEL",
// "STATUS"} and {"db", "down"} the first column is 5 wide, so "LABEL" is followed by 2 blanks and
// "db" by 5 - 2 + 2 = 5.
std::string alignCells(const std::vector<std::vector<std::string>>& lines) {
  std::vector<int> widths;
  for (const auto& line : lines) {
    // The last cell of a row is not measured, so a long detail does not widen a column. Writing i
    // + 1 < size() also copes with an empty row, where size() - 1 would wrap around.
    for (size_t i = 0; i + 1 < line.size(); ++i) {
      if (widths.size() <= i) widths.resize(i + 1, 0);
      widths[i] = std::max(widths[i], DisplayWidth(line[i]));
    }
  }
  std::string out;
  for (const auto& line : lines) {
    for (size_t i = 0; i < line.size(); ++i) {
      out += line[i];
      // The same condition as in the first pass means this cell was measured, so the difference
      // cannot be negative and the cast to size_t holds. DisplayWidth is used because the byte
      // length of a non-ASCII label differs from its width on screen.
      if (i + 1 < line.size()) out.append(size_t(widths[i] - DisplayWidth(line[i]) + 2), ' ');
    }
    out += "\n";
  }
  return out;
}

base::Error hostsError(App& app, const base::Context& ctx, std::string_view action, base::Error err) {
  // A record that is not valid is a mistake in the arguments and gets status 2, ahead of the tests
  // for timeouts.
  if (base::As<hosts::RecordError>(err) != nullptr) return withExitStatus(2, err);
  // A deadline error while ctx is still live means that a request ran out of its own time, and
  // only then does advice about --timeout help. If ctx has ended, the command itself was stopped,
  // and homeError words that. It gets ctx twice because there is no separate request context here.
  if (!base::Is(err, base::ErrDeadlineExceeded) || ctx.IsDone()) return app.homeError(ctx, ctx, action, err);
  return withExitStatus(1, base::Errorf("{}; increase --timeout", err));
}

std::unique_ptr<command::Command> newHostsCommand(App& app) {
  auto group = leaf("hosts [command]", "List and change the hosts you connect to", kHostsLong, command::NoArgs());
  group->group = "server";
  // The group and its list subcommand do the same work but parse their own options, so each has
  // its own flag. The shared pointer in the run callback keeps the flag alive for the option that
  // writes to it.
  auto groupJSON = std::make_shared<bool>(false);
  group->Options().Bool(groupJSON.get(), "json", 0, false, "output the hosts as JSON");
  group->run = [&app, groupJSON](command::Command& self, const command::Args&) {
    return hostsList(app, self.context(), *groupJSON);
  };

  group->add_children = [&app](command::Command& hosts) {
    auto list = leaf("list", "List your hosts", kHostsListLong, command::NoArgs());
    auto listJSON = std::make_shared<bool>(false);
    list->Options().Bool(listJSON.get(), "json", 0, false, "output the hosts as JSON");
    list->run = [&app, listJSON](command::Command& self, const command::Args&) {
      return hostsList(app, self.context(), *listJSON);
    };

    auto add = leaf("add LABEL ENDPOINT...", "Add a host to your home", kHostsAddLong, command::MinimumNArgs(2));
    auto icon = std::make_shared<std::string>();
    add->Options().String(icon.get(), "icon", 0, "", "show the icon `NAME` next to the host");
    add->run = [&app, icon](command::Command& self, const command::Args& args) {
      return hostsAdd(app, self.context(), args, *icon);
    };

    auto edit = leaf("edit LABEL", "Change a host", kHostsEditLong, command::ExactArgs(1));
    // One heap object holds the targets of all three options, and run shares ownership of it. A
    // local struct would be gone by the time the arguments are parsed.
    auto flags = std::make_shared<editFlags>();
    flags->labelOpt = &edit->Options().String(&flags->label, "label", 0, "", "rename the host to `NEW`");
    flags->endpointOpt =
        &edit->Options().StringArray(&flags->endpoints, "endpoint", 0, {},
                                     "reach the host at `ENDPOINT` (repeatable, replaces all endpoints)");
    flags->iconOpt = &edit->Options().String(&flags->icon, "icon", 0, "",
                                             "show the icon `NAME` next to the host (empty removes it)");
    edit->run = [&app, flags](command::Command& self, const command::Args& args) {
      return hostsEdit(app, self.context(), args[0], *flags);
    };

    auto remove = leaf("remove LABEL", "Remove a host", kHostsRemoveLong, command::ExactArgs(1));
    remove->run = [&app](command::Command& self, const command::Args& args) {
      return hostsRemove(app, self.context(), args[0]);
    };

    // Labels are optional here: an empty list is passed on as it is and asks for all hosts.
    auto check = leaf("check [LABEL...]", "Check which hosts can be reached from here", kHostsCheckLong,
                      command::ArbitraryArgs());
    auto checkJSON = std::make_shared<bool>(false);
    check->Options().Bool(checkJSON.get(), "json", 0, false, "output the results as JSON");
    check->run = [&app, checkJSON](command::Command& self, const command::Args& args) {
      return hostsCheck(app, self.context(), args, *checkJSON);
    };

    // The commands are handed over only after they are fully set up, since the local pointers are
    // empty after the move.
    hosts.Add(std::move(list));
    hosts.Add(std::move(add));
    hosts.Add(std::move(edit));
    hosts.Add(std::move(remove));
    hosts.Add(std::move(check));
  };
  return group;
}

}  // namespace internal::cli
