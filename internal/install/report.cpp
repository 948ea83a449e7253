#include "internal/install/report.h"

#include <fmt/format.h>

#include <vector>

#include "base/json/compact.h"
#include "base/text/format.h"

namespace internal::install {

namespace {

std::string joined(const std::vector<std::string>& sentences) {
  std::string out;
  for (const auto& s : sentences) {
    out += s;
    out += '\n';
  }
  return out;
}

bool lingerOn(const Result& r) { return r.Linger == kLingerEnabled || r.Linger == kLingerAlreadyOn; }

std::string keptPrefix(const std::string& reason) {
  std::string s = "A server that a jov command started is still in use";
  if (!reason.empty()) s += " (" + reason + ")";
  return s;
}

template <class T>
base::Error writeIndented(base::Writer& out, const T& value) {
  auto text = base::json::Marshal(value);
  if (!text) return text.error();
  auto indented = base::json::Indent(*text, "", "  ");
  if (!indented) return indented.error();
  *indented += '\n';
  return out.Write(*indented).err;
}

}  // namespace

base::Error writeServerInstallJSON(base::Writer& out, const Result& value) { return writeIndented(out, value); }
base::Error writeServerInstallJSON(base::Writer& out, const RemoveResult& value) { return writeIndented(out, value); }

std::string serverInstallText(const Result& r) {
  std::vector<std::string> s;
  if (r.Units == kUnitsPackaged) {
    std::string line = "Enabled the units that the Jov package installed in " + r.UnitDir + ".";
    if (!r.Removed.empty()) {
      line +=
          " Removed the copies that an earlier jov server install wrote to ~/.config/systemd/user, which would have "
          "taken precedence.";
    }
    s.push_back(std::move(line));
  } else if (!r.Written.empty()) {
    s.push_back(fmt::format("Wrote jov.service and jov.socket to {}, to run {}.", r.UnitDir, r.Executable));
  } else {
    s.push_back(fmt::format("The units in {} already run {}.", r.UnitDir, r.Executable));
  }
  if (r.Server == kServerKept) {
    s.push_back(keptPrefix(r.ServerReason) +
                ". Starting jov.socket now would cut that server off from every jov command, so it is enabled but "
                "not started. It starts " +
                (lingerOn(r) ? "at the next boot" : "the next time you log in after logging out completely") +
                ". To switch sooner, end that server's sessions and run: systemctl --user start jov.socket");
  } else if (r.Server == kServerStopped) {
    s.push_back(
        "Stopped the idle server that a jov command had started, so that systemd can run your server from now on.");
  }
  if (r.Socket == kSocketStarted) {
    s.push_back("jov.socket is listening. Your server starts the first time a jov command connects.");
  }
  if (lingerOn(r)) {
    s.push_back(
        "Lingering is on for your account, so the server starts at boot and keeps running while you are logged "
        "out.");
  } else if (r.Linger == kLingerSkipped) {
    s.push_back("The server stops when you log out, and starts again the next time you log in.");
  }
  return joined(s);
}

std::string serverInstallRunKeyText(const Result& r) {
  std::vector<std::string> s;
  bool changed = r.RunValue && r.RunValue->Changed;
  if (r.RunValue) {
    const auto& v = *r.RunValue;
    if (v.Changed) {
      s.push_back(fmt::format("Added the value {} to {}. It runs {} each time you sign in.", base::Quote(v.Name),
                              v.Key, v.Command));
    } else {
      s.push_back(fmt::format("The value {} in {} already runs {} each time you sign in.", base::Quote(v.Name), v.Key,
                              v.Command));
    }
    if (v.Disabled) {
      s.push_back(
          "The value is turned off in the Startup tab of Task Manager, so Windows skips it when you sign in. Turn it "
          "on there, or in Settings under Apps > Startup, for your server to start at sign-in.");
    }
  }
  if (r.Server == kServerRunning) {
    std::string line = fmt::format("Your server is already running (pid {}), so it was left alone.", r.ServerPID);
    if (changed) line += " The new command takes effect the next time you sign in.";
    s.push_back(std::move(line));
  } else if (r.Server == kServerStarted) {
    s.push_back(fmt::format("Started your server (pid {}).", r.ServerPID));
  }
  s.push_back("The server stops when you sign out of Windows, and starts again the next time you sign in.");
  return joined(s);
}

std::string serverInstallServiceText(const Result& r) {
  std::vector<std::string> s;
  if (r.Service) {
    const auto& v = *r.Service;
    s.push_back(fmt::format(
        "{} the Windows Service {}, shown as \"{}\" in the Services console. It runs {} as {} from boot, also while "
        "nobody is signed in.",
        v.Created ? "Created" : "Updated", v.Name, v.DisplayName, v.Command, v.Account));
    if (r.LogonRight == "granted") {
      s.push_back(fmt::format("Granted {} the right to log on as a service, which the service needs.", v.Account));
    }
  }
  if (r.RemovedRunValue) {
    s.push_back(fmt::format("Deleted the value {} from {}, because the service starts your server now.",
                            base::Quote(r.RemovedRunValue->Name), r.RemovedRunValue->Key));
  }
  if (r.Server == kServerKept) {
    s.push_back(keptPrefix(r.ServerReason) +
                ". The service cannot start while that server runs, so it was not started. It starts at the next "
                "boot. To switch sooner, end that server's sessions, run \"jov server stop\", and then run this from "
                "a terminal started with \"Run as administrator\": sc.exe start " +
                (r.Service ? r.Service->Name : std::string()));
  } else if (r.Server == kServerRunning) {
    s.push_back(fmt::format(
        "The service is already running (pid {}), so it was left alone. A new password, path, or server flags take "
        "effect the next time it starts.",
        r.ServerPID));
  } else if (r.Server == kServerStarted) {
    s.push_back(fmt::format("Started the service. Your server runs as pid {}.", r.ServerPID));
  } else if (r.Server == kServerStopped) {
    s.push_back(fmt::format(
        "Stopped the idle server that a jov command had started, and started the service in its place. Your server "
        "runs as pid {}.",
        r.ServerPID));
  }
  s.push_back(
      "If your Windows password changes, run \"jov server install\" again. Otherwise the service cannot sign in at "
      "the next boot.");
  return joined(s);
}

std::string serverUninstallText(const RemoveResult& r) {
  std::vector<std::string> s;
  if (r.Disabled) s.push_back("Disabled and stopped jov.socket and jov.service.");
  if (!r.Removed.empty()) {
    std::string line = "Removed ";
    for (size_t i = 0; i < r.Removed.size(); i++) line += (i > 0 ? " and " : "") + r.Removed[i];
    s.push_back(line + ".");
  }
  for (const auto& k : r.Kept) {
    s.push_back("Left " + k + " alone, because jov did not write it. It still sets up your server, so nothing was disabled.");
  }
  if (!r.Disabled && r.Kept.empty()) {
    s.push_back("No units for a personal server are installed, so there was nothing to undo.");
  }
  if (r.LingerOn) {
    s.push_back(
        "Lingering stays on for your account, because other services may need it. Turn it off with: loginctl "
        "disable-linger");
  }
  return joined(s);
}

std::string serverUninstallRunKeyText(const RemoveResult& r) {
  std::vector<std::string> s;
  if (r.RunValue) {
    s.push_back(fmt::format("Deleted the value {} from {}, so your server no longer starts when you sign in.",
                            base::Quote(r.RunValue->Name), r.RunValue->Key));
  } else {
    s.push_back("No Run value starts your server when you sign in, so there was nothing to undo.");
  }
  if (r.Server == kServerRunning) {
    s.push_back(fmt::format(
        "Your server is still running (pid {}), along with its sessions. Stop it with: jov server stop", r.ServerPID));
  }
  return joined(s);
}

std::string serverUninstallServiceText(const RemoveResult& r) {
  std::vector<std::string> s;
  if (r.Service) {
    if (r.Server == kServerStopped) {
      s.push_back(fmt::format("Stopped the Windows Service {}, which ended every program running in its sessions.",
                              r.Service->Name));
    }
    s.push_back(fmt::format("Deleted the Windows Service {}.", r.Service->Name));
  }
  if (!r.EventSource.empty()) {
    s.push_back(fmt::format("Unregistered {} as a source of the Event Log.", base::Quote(r.EventSource)));
  }
  if (r.RunValue) {
    s.push_back(fmt::format("Deleted the value {} from {}.", base::Quote(r.RunValue->Name), r.RunValue->Key));
  }
  if (r.LogonRightKept) {
    std::string account = r.Service && !r.Service->Account.empty() ? r.Service->Account : "Your account";
    s.push_back(account +
                " keeps the right to log on as a service, because other services may need it. Remove it with Local "
                "Security Policy (secpol.msc), under Local Policies > User Rights Assignment > Log on as a service.");
  }
  return joined(s);
}

base::Error renderServerInstall(base::Writer& out, base::Writer& errOut, std::string_view userName, const Result& r) {
  if (r.Manager == kManagerRunKey) return out.Write(serverInstallRunKeyText(r)).err;
  if (r.Manager == kManagerWindowsService) return out.Write(serverInstallServiceText(r)).err;
  if (r.Linger == kLingerRefused) {
    std::string warning = fmt::format(
        "warning: lingering could not be turned on for your account ({}). The server runs while you are logged in "
        "and stops when you log out. An administrator can turn lingering on with: sudo loginctl enable-linger {}\n",
        r.LingerReason, userName);
    if (auto err = errOut.Write(warning).err) return err;
  }
  return out.Write(serverInstallText(r)).err;
}

base::Error renderServerUninstall(base::Writer& out, const RemoveResult& r) {
  if (r.Manager == kManagerRunKey) return out.Write(serverUninstallRunKeyText(r)).err;
  if (r.Manager == kManagerWindowsService) return out.Write(serverUninstallServiceText(r)).err;
  return out.Write(serverUninstallText(r)).err;
}

}  // namespace internal::install
