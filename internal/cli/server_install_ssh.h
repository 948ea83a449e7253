// `jov server install ssh://…` and `jov server uninstall ssh://…`: the
// remote setup of install::ApplyRemote and install::RemoveRemote, the host
// list entry that makes `jov -S LABEL` reach the new server, and the
// reports.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "internal/cli/command/command.h"
#include "internal/install/remote.h"

namespace internal::cli {

class App;

// The flags of the two commands that an ssh endpoint uses.
struct serverInstallSSHFlags {
  bool jsonOutput = false;
  bool pkg = false;
  std::string channel;
  std::string label;
  bool yes = false;
};

// What became of the host list entry.
struct serverInstallRecord {
  std::string Label;
  bool Written = false;
  bool Existing = false;
  std::string Error;
  bool labelTaken = false;  // a host has the label with other endpoints
  JOV_JSON_FIELDS(field(&serverInstallRecord::Label, "label"), field(&serverInstallRecord::Written, "written"),
                  field(&serverInstallRecord::Existing, "existing", omitempty),
                  field(&serverInstallRecord::Error, "error", omitempty))
};

struct serverInstallSSHOutput {
  install::RemoteResult Result;
  std::optional<serverInstallRecord> Record;
  JOV_JSON_FIELDS(embed(&serverInstallSSHOutput::Result),
                  field(&serverInstallSSHOutput::Record, "record", omitempty))
};

using askFunction = std::function<base::Result<bool>(std::string_view question)>;

base::Error serverInstallSSH(App& app, command::Command& cmd, std::string_view endpoint,
                             const serverInstallSSHFlags& flags);
base::Error serverUninstallSSH(App& app, command::Command& cmd, std::string_view endpoint,
                               const serverInstallSSHFlags& flags);

// The yes/no asker of the commands: yes to all with --yes; else on the
// command's standard input when it is the process's own console.
askFunction askFunc(App& app, command::Command& cmd, bool yes);
install::RemoteOptions remoteInstallOptions(App& app, command::Command& cmd, const serverInstallSSHFlags& flags);
// The default label: the endpoint's bare host name.
std::string sshHostLabel(std::string_view endpoint);
std::pair<serverInstallRecord, base::Error> recordSSHHost(App& app, command::Command& cmd, std::string_view label,
                                                          std::string_view endpoint, std::string_view hostID,
                                                          const askFunction& ask);
base::Error renderServerInstallSSH(base::Writer& out, base::Writer& errOut, std::string_view endpoint,
                                   const serverInstallRecord* record, const install::RemoteResult& result);

}  // namespace internal::cli
