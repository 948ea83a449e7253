// Making the personal server start on its own: on Linux a socket-activated
// pair of systemd user units, jov.socket and jov.service, in the account's
// ~/.config/systemd/user. This file holds the records an installation
// reports (the same records a Windows host reports, so one client reads
// both), the unit texts and the ExecStart command line they carry.
//
//   auto units = install::renderUnits("/usr/bin/jov", {"--config", "/a b/init.lua"});
//   JOV_ASSIGN_OR_RETURN(auto dir, install::unitDir());
//   std::vector<std::string> written;
//   if (auto err = install::writeUnits(dir, units, written)) return err;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/io/io.h"
#include "base/json/json.h"
#include "base/sync/context.h"

namespace internal::install {

// Which mechanism starts the server. This build's units are "systemd_user";
// records read from Windows hosts name the other two.
using Manager = std::string;
inline constexpr std::string_view kManagerSystemdUser = "systemd_user";
inline constexpr std::string_view kManagerWindowsService = "windows_service";
inline constexpr std::string_view kManagerRunKey = "run_key";

using UnitSource = std::string;  // "packaged": the units came from an installed package
inline constexpr std::string_view kUnitsPackaged = "packaged";

using SocketState = std::string;  // "started": the socket unit listens now
inline constexpr std::string_view kSocketStarted = "started";

using ServerOutcome = std::string;
inline constexpr std::string_view kServerStarted = "started";
inline constexpr std::string_view kServerRunning = "running";
inline constexpr std::string_view kServerStopped = "stopped";
inline constexpr std::string_view kServerKept = "kept";

using LingerState = std::string;
inline constexpr std::string_view kLingerEnabled = "enabled";
inline constexpr std::string_view kLingerAlreadyOn = "already_on";
inline constexpr std::string_view kLingerSkipped = "skipped";
inline constexpr std::string_view kLingerRefused = "refused";

using LogonRightState = std::string;  // "granted" or "already_granted"

inline constexpr std::string_view kRunKeyPath = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RunValue {
  std::string Key;
  std::string Name;
  std::string Command;
  bool Changed = false;
  bool Disabled = false;
  friend bool operator==(const RunValue&, const RunValue&) = default;
  JOV_JSON_FIELDS(field(&RunValue::Key, "key"), field(&RunValue::Name, "name"),
                  field(&RunValue::Command, "command"), field(&RunValue::Changed, "changed", omitempty),
                  field(&RunValue::Disabled, "disabled", omitempty))
};

struct WindowsService {
  std::string Name;
  std::string DisplayName;
  std::string Account;
  std::string Command;
  bool Created = false;
  friend bool operator==(const WindowsService&, const WindowsService&) = default;
  JOV_JSON_FIELDS(field(&WindowsService::Name, "name"), field(&WindowsService::DisplayName, "display_name"),
                  field(&WindowsService::Account, "account"), field(&WindowsService::Command, "command"),
                  field(&WindowsService::Created, "created", omitempty))
};

struct Result {
  install::Manager Manager;
  UnitSource Units;
  std::string UnitDir;
  std::string Executable;
  std::optional<install::RunValue> RunValue;
  std::optional<install::WindowsService> Service;
  std::optional<install::RunValue> RemovedRunValue;
  LogonRightState LogonRight;
  std::string EventSource;
  std::vector<std::string> Written;
  std::vector<std::string> Removed;
  SocketState Socket;
  ServerOutcome Server;
  int64_t ServerPID = 0;
  std::string ServerReason;
  LingerState Linger;
  std::string LingerReason;
  friend bool operator==(const Result&, const Result&) = default;
  JOV_JSON_FIELDS(field(&Result::Manager, "manager", omitempty), field(&Result::Units, "units", omitempty),
                  field(&Result::UnitDir, "unit_dir", omitempty), field(&Result::Executable, "executable"),
                  field(&Result::RunValue, "run_value", omitempty), field(&Result::Service, "service", omitempty),
                  field(&Result::RemovedRunValue, "removed_run_value", omitempty),
                  field(&Result::LogonRight, "logon_right", omitempty),
                  field(&Result::EventSource, "event_source", omitempty),
                  field(&Result::Written, "written", omitempty), field(&Result::Removed, "removed", omitempty),
                  field(&Result::Socket, "socket", omitempty), field(&Result::Server, "server", omitempty),
                  field(&Result::ServerPID, "server_pid", omitempty),
                  field(&Result::ServerReason, "server_reason", omitempty),
                  field(&Result::Linger, "linger", omitempty),
                  field(&Result::LingerReason, "linger_reason", omitempty))
};

struct RemoveResult {
  install::Manager Manager;
  bool Disabled = false;
  std::optional<install::RunValue> RunValue;
  std::optional<install::WindowsService> Service;
  std::string EventSource;
  bool LogonRightKept = false;
  ServerOutcome Server;
  int64_t ServerPID = 0;
  std::vector<std::string> Removed;
  std::vector<std::string> Kept;
  bool LingerOn = false;
  friend bool operator==(const RemoveResult&, const RemoveResult&) = default;
  JOV_JSON_FIELDS(field(&RemoveResult::Manager, "manager", omitempty), field(&RemoveResult::Disabled, "disabled"),
                  field(&RemoveResult::RunValue, "run_value", omitempty),
                  field(&RemoveResult::Service, "service", omitempty),
                  field(&RemoveResult::EventSource, "event_source", omitempty),
                  field(&RemoveResult::LogonRightKept, "logon_right_kept", omitempty),
                  field(&RemoveResult::Server, "server", omitempty),
                  field(&RemoveResult::ServerPID, "server_pid", omitempty),
                  field(&RemoveResult::Removed, "removed", omitempty), field(&RemoveResult::Kept, "kept", omitempty),
                  field(&RemoveResult::LingerOn, "linger_on", omitempty))
};

// The server flags of an installation are refused; nothing was changed.
// Source names where carried-over flags came from, empty for flags given
// after --.
class ServerArgsError final : public base::ErrorNode {
 public:
  ServerArgsError(std::string subcommand, std::string source, base::Error err)
      : Subcommand(std::move(subcommand)), Source(std::move(source)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  std::string Subcommand;
  std::string Source;
  base::Error Err;
};

class systemdUser;

// The input of an installation; every unset member takes the real
// machine's value.
struct Options {
  bool User = false;              // run from login to logout instead of from boot
  base::Writer* Log = nullptr;    // the "+ " progress lines; none: discarded
  std::vector<std::string> ServerArgs;
  bool ServerArgsGiven = false;
  // Checks flags for "run" or "start"; unset: no check.
  std::function<base::Error(std::string_view subcommand, std::span<const std::string> flags)> ValidateServerArgs;
  std::string Executable;  // empty: the running executable
  // The stop of an idle server that a jov command started; unset:
  // stopIdleServer.
  std::function<std::pair<ServerOutcome, std::string>(const base::Context&)> StopIdle;
  std::shared_ptr<systemdUser> Systemd;  // unset: systemctl --user and loginctl on PATH
  std::string UnitDir;                   // empty: unitDir()
  std::string PackagedDir;               // empty: kPackagedUnitDir
  std::string UserName;                  // empty: the account's name in the password database
};

// ---------------------------------------------------------------- command lines

// One ExecStart word: bare when it is plain, else double-quoted with C
// escapes; '%' and '$' are always doubled, so systemd's specifiers and
// variables never change a flag's value, and a lone ";" is escaped.
std::string quoteArg(std::string_view arg);
// The executable (always quoted) and the arguments, as ExecStart's value.
std::string commandLine(std::string_view executable, std::span<const std::string> args);
// Reads an ExecStart value back the way systemd does; an unclosed quote or
// a broken escape is an error.
base::Result<std::vector<std::string>> splitCommandLine(std::string_view text);
// One word of text and the rest after it; text starts at a word.
base::Result<std::pair<std::string, std::string_view>> readArg(std::string_view text);

// A command line already installed: where it is, its text and the
// subcommand it runs.
struct existingCommand {
  std::string source;
  std::string command;
  std::string subcommand;
};

// The words after "server" subcommand (from the second word on); found false
// without them.
std::pair<std::vector<std::string>, bool> parseServerArgs(std::string_view commandLine, std::string_view subcommand);
// The flags an installation uses: those given after --, else those of the
// first existing command that runs the subcommand; checked unless given as
// -- alone.
base::Result<std::vector<std::string>> resolveServerArgs(std::string_view subcommand,
                                                         std::span<const existingCommand> existing,
                                                         const Options& options);

// ---------------------------------------------------------------- units

// The first line of every unit file this program writes; it alone decides
// whether a file is ours to replace or remove.
inline constexpr std::string_view kUnitMarker = "# Written by jov server install. jov server uninstall removes it.";
inline constexpr std::string_view kSocketUnitName = "jov.socket";
inline constexpr std::string_view kServiceUnitName = "jov.service";

struct UnitFile {
  std::string Name;  // "jov.socket" or "jov.service"
  std::string Text;
  friend bool operator==(const UnitFile&, const UnitFile&) = default;
};

// jov.socket and jov.service, in that order, for a service that runs
// executable "server run" flags.
std::vector<UnitFile> renderUnits(std::string_view executable, std::span<const std::string> flags);

// Whether text is a unit file this program wrote.
bool isOurUnit(std::string_view text);
// The ExecStart value of a unit text, if it has one.
std::optional<std::string> execStart(std::string_view text);
// The existing command of a marked jov.service at path; none when the file
// is missing, not ours or has no ExecStart. Other read failures are errors.
base::Result<std::optional<existingCommand>> unitCommand(const std::string& path);

// The account's systemd user unit directory: $XDG_CONFIG_HOME/systemd/user
// when XDG_CONFIG_HOME is absolute, else $HOME/.config/systemd/user.
using Getenv = std::function<std::optional<std::string>(std::string_view)>;
base::Result<std::string> unitDir(const Getenv& getenv = {});
// Writes each unit into dir (made when missing) atomically, mode 0644, and
// appends each path written to written. A failure leaves the units before
// it in place, and written says which they are.
base::Error writeUnits(const std::string& dir, std::span<const UnitFile> units, std::vector<std::string>& written);

}  // namespace internal::install
