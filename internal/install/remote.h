// Setting up, and undoing, the account's personal server on a Linux host
// reached over ssh. Every step on the host is one command through the
// system's ssh, echoed to Log before it runs; every change is asked first.
// The installer is downloaded here, checked against the release signing key
// and fed to the host, so the host never fetches code by itself; the host's
// own "jov server install --json" does the systemd work.
//
//   install::RemoteOptions o{.Ask = ask, .Log = &errOut};
//   install::RemoteResult r;
//   if (auto err = install::ApplyRemote(ctx, "ssh://me@box", o, r)) ...  // r: what was learned so far
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "internal/install/install.h"

namespace sdk::apiclient {
class HTTPClient;
}

namespace internal::install {

// What the probe found on the host.
struct HostInfo {
  std::string OS;
  int64_t UID = -1;  // -1: the probe printed no whole number of at least 0
  std::string User;
  std::string Sudo;
  std::string Jov;
  std::string UserJov;  // only when $HOME/.local/bin/jov is executable
  std::string Systemctl;
  // Why systemctl --user reaches no user manager for the account (a
  // container, sshd without PAM): systemctl's last line. Empty when it
  // answers, or when the host has no systemctl.
  std::string NoUserManager;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
  // Whether the host's jov can set up the server under systemd.
  bool SystemdUser() const { return !Systemctl.empty() && NoUserManager.empty(); }
  JOV_JSON_FIELDS(field(&HostInfo::OS, "os"), field(&HostInfo::UID, "uid"),
                  field(&HostInfo::User, "user", omitempty), field(&HostInfo::Sudo, "sudo", omitempty),
                  field(&HostInfo::Jov, "jov", omitempty), field(&HostInfo::UserJov, "user_jov", omitempty),
                  field(&HostInfo::Systemctl, "systemctl", omitempty),
                  field(&HostInfo::NoUserManager, "no_user_manager", omitempty))
};

// How jov gets onto the host.
using Method = std::string;
inline constexpr std::string_view kMethodUser = "user";        // ~/.local/bin/jov for the account
inline constexpr std::string_view kMethodPackage = "package";  // the system package through sudo
inline constexpr std::string_view kUserExecutable = "~/.local/bin/jov";
inline constexpr std::string_view kPackageExecutable = "/usr/bin/jov";

struct RemoteServer {
  std::string HostID;
  friend bool operator==(const RemoteServer&, const RemoteServer&) = default;
  JOV_JSON_FIELDS(field(&RemoteServer::HostID, "host_id", omitempty))
};

struct RemoteResult {
  std::string Host;
  install::HostInfo HostInfo;
  install::Method Method;
  std::string Executable;
  base::json::Raw Install;  // what the host's jov server install --json printed
  std::optional<RemoteServer> Server;  // set only when the host's server answered
  std::vector<std::string> Warnings;

  // The host's install record, decoded as far as it decodes.
  install::Result Result() const;

  JOV_JSON_FIELDS(field(&RemoteResult::Host, "host"), field(&RemoteResult::HostInfo, "host_info"),
                  field(&RemoteResult::Method, "method"), field(&RemoteResult::Executable, "executable"),
                  field(&RemoteResult::Install, "install", omitempty),
                  field(&RemoteResult::Server, "server", omitempty),
                  field(&RemoteResult::Warnings, "warnings", omitempty))
};

struct RemoteRemoveResult {
  std::string Host;
  install::HostInfo HostInfo;
  std::string Executable;
  base::json::Raw Uninstall;  // what the host's jov server uninstall --json printed

  install::RemoveResult Result() const;

  JOV_JSON_FIELDS(field(&RemoteRemoveResult::Host, "host"), field(&RemoteRemoveResult::HostInfo, "host_info"),
                  field(&RemoteRemoveResult::Executable, "executable", omitempty),
                  field(&RemoteRemoveResult::Uninstall, "uninstall", omitempty))
};

// The host does not run Linux; nothing was changed.
class RemoteUnsupportedError final : public base::ErrorNode {
 public:
  RemoteUnsupportedError(std::string host, std::string os) : Host(std::move(host)), OS(std::move(os)) {}
  std::string message() const override;
  std::string Host;
  std::string OS;
};

// The installer could not be fetched at all: no answer, another status, or
// not a script. An installer that came and was refused is not one.
class InstallerDownloadError final : public base::ErrorNode {
 public:
  explicit InstallerDownloadError(base::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  std::span<const base::Error> causes() const override { return {&err_, 1}; }

 private:
  base::Error err_;
};

// The build carries no release key and JOV_INSTALLER_PUBLIC_KEY names none.
inline constexpr base::Sentinel ErrNoReleaseKey{
    "this build of jov trusts no release, because it was built without a release key. Set "
    "JOV_INSTALLER_PUBLIC_KEY to the public key that Jov releases are signed with (a PEM key, or the path of a file "
    "that holds one). Nothing was changed"};

// A question was answered no; tested by identity.
inline constexpr base::Sentinel ErrAnswerNo{"stopped because the answer was no. Nothing after that question was done"};

struct RemoteOptions {
  bool Package = false;
  std::string Channel;  // empty: the installer's default
  // Asks a person; unset: every question is answered no.
  std::function<base::Result<bool>(std::string_view question)> Ask;
  base::Writer* Log = nullptr;  // echo lines, remote output, warnings; unset: discarded
  // The local console, for a remote sudo that asks for a password; unset: none.
  base::Reader* Terminal = nullptr;
  std::string ScriptURL;  // empty: DefaultScriptURL()
  std::shared_ptr<sdk::apiclient::HTTPClient> HTTPClient;  // unset: the default client
  bool Autostart = false;  // whether the check may start a server on a host without systemd
};

// Probes, installs jov, runs the host's jov server install and checks the
// server. On failure result holds what was learned before it.
base::Error ApplyRemote(const base::Context& ctx, std::string_view endpoint, const RemoteOptions& options,
                        RemoteResult& result);
// Runs the host's jov server uninstall; jov stays on the host.
base::Error RemoveRemote(const base::Context& ctx, std::string_view endpoint, const RemoteOptions& options,
                         RemoteRemoveResult& result);

// ---------------------------------------------------------------- the installer

inline constexpr std::string_view kDefaultPackageHost = "pkg.jov.dev";
// The public half of the release signing key as PEM, or empty when the build
// was given none (JOV_RELEASE_PUBLIC_KEY); written at configure time.
extern const std::string_view kReleasePublicKey;
inline constexpr size_t kMaxInstallerBytes = 4 << 20;
inline constexpr int kMaxInstallerRedirects = 10;

// JOV_PACKAGE_HOST when it is set and not empty, else empty. The installer
// on the host is handed it too, so that the release comes from where the
// installer came from.
std::string PackageHostSetting();
// "https://" + (JOV_PACKAGE_HOST or the release package host) + "/jov/install.sh".
std::string DefaultScriptURL();
// The installer at address, and its detached signature at address + ".sig",
// over https only and checked against the release key (or the key that
// JOV_INSTALLER_PUBLIC_KEY names). Unset client: the default one.
base::Result<std::string> FetchScript(const base::Context& ctx, std::shared_ptr<sdk::apiclient::HTTPClient> client,
                                      std::string_view address);

// The public key installers are signed with, as PEM: the value of
// JOV_INSTALLER_PUBLIC_KEY when it holds a PEM key, the file it names when
// it is set to anything else, else the release key built in (ErrNoReleaseKey
// when the build has none).
base::Result<std::string> installerPublicKey();
// Whether signature is a valid Ed25519 signature of data under the PEM key;
// an unreadable key is an error.
base::Result<bool> verifyEd25519(std::string_view publicKeyPEM, std::string_view data, std::string_view signature);

// ---------------------------------------------------------------- the workings

// The probe run on the host with sh -c.
std::string probeScript();
// The probe's output read as the host's findings.
HostInfo parseHostInfo(std::string_view output);

// The installer's outcome worded for host; hint follows a remote failure.
base::Error installError(std::string_view host, base::Error err, std::string_view hint);

// The words that run executable as a remote command: bare for
// "~/.local/bin/jov", so the host's shell expands the tilde.
std::string remoteExecutable(std::string_view executable);

}  // namespace internal::install
