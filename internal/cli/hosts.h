// `jov hosts` (list, add, edit, remove and check the hosts the home keeps)
// and `jov home` (show, set and unset the home server): the words for
// people and the JSON for programs around the hosts and home services.
//
//   root->Add(newHostsCommand(app));
//   root->Add(newHomeCommand(app));
//   if (!change) return hostsError(app, ctx, "adding a host", change.error());
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/cli/command/command.h"
#include "internal/home/check.h"
#include "internal/home/hostlist.h"

namespace internal::cli {

class App;

std::unique_ptr<command::Command> newHostsCommand(App& app);
std::unique_ptr<command::Command> newHomeCommand(App& app);

// The wording and status of a failed host-list operation: an invalid host
// record keeps its text (status 2); a time limit that passed inside the
// operation while the command goes on is "%w; increase --timeout"
// (status 1); anything else is worded as a failure to reach the home.
base::Error hostsError(App& app, const base::Context& ctx, std::string_view action, base::Error err);

// The host services the commands call; tests replace them.
struct hostsServices {
  std::function<base::Result<home::HostList>(const base::Context&, const home::HostsConfig&)> list;
  std::function<base::Result<home::HostChange>(const base::Context&, const home::HostsConfig&, std::string_view label,
                                               const std::vector<std::string>& endpoints, std::string_view icon,
                                               std::string_view hostID)>
      add;
  std::function<base::Result<home::HostChange>(const base::Context&, const home::HostsConfig&, std::string_view label,
                                               std::optional<std::string> newLabel,
                                               std::optional<std::vector<std::string>> endpoints,
                                               std::optional<std::string> icon)>
      edit;
  std::function<base::Result<home::HostChange>(const base::Context&, const home::HostsConfig&, std::string_view label)>
      remove;
  std::function<base::Result<home::CheckedHosts>(const base::Context&, const home::HostsConfig&,
                                                 const std::vector<std::string>& labels)>
      check;
};
// The services of this process: the real ones unless a test put others.
hostsServices& hostsCalls();

// Cells of each line separated by tabs; every cell a tab ends is padded
// with spaces to the widest such cell of its column plus two, the last
// cell of a line is left as it is.
std::string alignCells(const std::vector<std::vector<std::string>>& lines);

}  // namespace internal::cli
