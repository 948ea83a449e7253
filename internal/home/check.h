// Checking hosts: for every host of the list, or those a person names,
// whether a server answers at one of its endpoints from here, and when none
// does, whether the machine answered but no usable server runs there
// ("down") or nothing answered at all ("not reachable from here"), with one
// short reason for people. Every host is checked at once, each on its own
// task under its own time limit; the endpoint that answered for each
// reachable host is remembered afterwards, so later connections try it
// first. A check never starts a server.
//
//   JOV_ASSIGN_OR_RETURN(home::CheckedHosts got, home::CheckHosts(ctx, cfg, {"studio"}));
//   for (const home::HostCheck& c : got.Checks) say(c.Host.Record.Label, String(c.Status), c.Detail);
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sync/context.h"
#include "internal/home/home.h"
#include "internal/home/hostlist.h"

namespace internal::home {

enum HostStatus : int {
  HostReachable = 0,     // a server answered at one of the endpoints
  HostNotReachable = 1,  // nothing answered, and nothing showed the machine is there
  HostDown = 2,          // the machine answered, but no usable server runs there
};
// "reachable", "not reachable from here" or "down"; any other value reads
// "not reachable from here".
std::string_view String(HostStatus status);
// "reachable", "unreachable_from_here" or "down", as JSON output writes it.
std::string_view JSONName(HostStatus status);

// The result for one host.
struct HostCheck {
  home::Host Host;
  HostStatus Status = HostNotReachable;
  // As written in the record: the one that answered, the one that showed
  // the host down, or the first one tried.
  std::string Endpoint;
  // Why the host is down or not reachable, or for a reachable host the note
  // that its address leads to another machine; empty when nothing to say.
  std::string Detail;
  // Every endpoint tried, in order, with its error (none for the one that
  // answered).
  std::vector<Attempt> Attempts;
};

struct CheckedHosts {
  // The full list, as ListHosts gives it.
  HostList List;
  // One per selected host, in the list's order.
  std::vector<HostCheck> Checks;
};

// Checks the hosts whose labels are given (without regard to case), or
// every host when none is. A label that names no host fails the whole check
// ("%w: %q" with ErrNoHostLabel) before any host is dialled.
base::Result<CheckedHosts> CheckHosts(const base::Context& ctx, const HostsConfig& cfg,
                                      const std::vector<std::string>& labels);

// ------------------------------------------------------------ the workings

// One host, dialled with its remembered endpoint first.
HostCheck checkHost(const base::Context& ctx, const ConnectConfig& cfg, const Host& host,
                    std::string_view preferred);
// The status an error shows and its reason for people.
std::pair<HostStatus, std::string> classifyError(const base::Error& err);
// text, then "; ssh printed: " and the lines ssh printed for err joined by
// " | ", when it printed any.
std::string withPrintedLines(std::string text, const base::Error& err);
// The direct members of a joined error (one level only), the error itself
// otherwise, nothing for no error.
std::vector<base::Error> leafErrors(const base::Error& err);

}  // namespace internal::home
