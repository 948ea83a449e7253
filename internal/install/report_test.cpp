/*
 * Renders hand-built install and uninstall records into in-memory writers and compares the output
 * byte for byte with the expected text. The sentence tests are tables of cases, each pairing a
 * record with the full report it must give, so a change in wording, sentence order or line breaks
 * fails here. Records for systemd, the Run value and the Windows service are plain data, so no
 * unit, registry value or service is touched. The last test covers the JSON form and which members
 * it leaves out.
 */
#include "internal/install/report.h"

#include <gtest/gtest.h>

namespace internal::install {
namespace {

// Used for the record's UnitDir and for the path of a removed copy. The expected texts spell both
// this path and the executable's out as literals, so a change here has to be repeated there.
const std::string kDir = "/home/me/.config/systemd/user";
const std::string kExe = "/usr/bin/jov";

// Fills in the three fields that the systemd cases share, so that each case lists only what sets
// it apart. They are set last and replace whatever the case gave for them.
Result systemd(Result r) {
  r.Manager = std::string(kManagerSystemdUser);
  r.UnitDir = kDir;
  r.Executable = kExe;
  return r;
}

// Expected whenever Written is not empty, whatever it lists. The cases put in "a", or "a" and "b",
// and the sentence still names jov.service and jov.socket.
const char kWrote[] = "Wrote jov.service and jov.socket to /home/me/.config/systemd/user, to run /usr/bin/jov.";
const char kListening[] = "jov.socket is listening. Your server starts the first time a jov command connects.";
// The same sentence is expected for Linger "enabled" and "already_on". Only "skipped" gives the
// text about stopping at logout, and "refused" gives none in the report.
const char kLingerOn[] =
    "Lingering is on for your account, so the server starts at boot and keeps running while you are logged out.";

// Checks the order of the sentences as well as their words: first the units, then the server that
// was in the way, then the socket, and lingering last. Each sentence stands on its own line.
TEST(RenderServerInstallTest, SystemdSentences) {
  struct Case {
    const char* name;
    Result r;
    std::string want;
  };
  // Begins with the full stop, because an optional reason comes before it: "still in use" is
  // followed by " (2 sessions)" or by nothing, and then by this text. It ends in "It starts "
  // because the lingering state decides the rest: "at the next boot" with lingering on, otherwise
  // the next login after a complete logout.
  const std::string kept =
      ". Starting jov.socket now would cut that server off from every jov command, so it is enabled but not started. "
      "It starts ";
  const std::string keptEnd = ". To switch sooner, end that server's sessions and run: systemctl --user start jov.socket";
  // A field that a case leaves unset must add no sentence. "packaged with removed copies" sets
  // neither Socket nor Linger, for example, so its report is a single line about the units.
  std::vector<Case> cases = {
      {"packaged", systemd({.Units = "packaged", .Socket = "started", .Linger = "enabled"}),
       "Enabled the units that the Jov package installed in /home/me/.config/systemd/user.\n" + std::string(kListening) +
           "\n" + kLingerOn + "\n"},
      {"packaged with removed copies", systemd({.Units = "packaged", .Removed = {kDir + "/jov.service"}}),
       "Enabled the units that the Jov package installed in /home/me/.config/systemd/user. Removed the copies that an "
       "earlier jov server install wrote to ~/.config/systemd/user, which would have taken precedence.\n"},
      {"written and started", systemd({.Written = {"a", "b"}, .Socket = "started", .Linger = "already_on"}),
       std::string(kWrote) + "\n" + kListening + "\n" + kLingerOn + "\n"},
      {"already running", systemd({.Linger = "skipped"}),
       "The units in /home/me/.config/systemd/user already run /usr/bin/jov.\nThe server stops when you log out, and "
       "starts again the next time you log in.\n"},
      {"kept with a reason, lingering on",
       systemd({.Written = {"a"}, .Server = "kept", .ServerReason = "2 sessions", .Linger = "enabled"}),
       std::string(kWrote) + "\nA server that a jov command started is still in use (2 sessions)" + kept +
           "at the next boot" + keptEnd + "\n" + kLingerOn + "\n"},
      {"kept without a reason, lingering off", systemd({.Written = {"a"}, .Server = "kept", .Linger = "skipped"}),
       std::string(kWrote) + "\nA server that a jov command started is still in use" + kept +
           "the next time you log in after logging out completely" + keptEnd +
           "\nThe server stops when you log out, and starts again the next time you log in.\n"},
      {"stopped", systemd({.Written = {"a"}, .Socket = "started", .Server = "stopped"}),
       std::string(kWrote) +
           "\nStopped the idle server that a jov command had started, so that systemd can run your server from now "
           "on.\n" +
           kListening + "\n"},
      {"refused: no sentence in the report", systemd({.Written = {"a"}, .Linger = "refused", .LingerReason = "x"}),
       std::string(kWrote) + "\n"},
  };
  for (const auto& c : cases) {
    // New buffers for each case, since the writers append and a former report would otherwise
    // stand before the next one.
    base::BufferWriter out, err;
    // An Error converts to true when it holds a failure, so ASSERT_FALSE means that rendering
    // succeeded. The assertion ends the whole test, while the EXPECT lines below let the other
    // cases run.
    ASSERT_FALSE(renderServerInstall(out, err, "me", c.r)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
    // Ties the warning to the refusal in both directions: something must be on err for the refused
    // case, and nothing for the others.
    EXPECT_EQ(err.str().empty(), c.r.Linger != "refused") << c.name;
  }

  // The loop only checks that a warning exists. This render checks its text: the reason goes in
  // parentheses, and the user name passed to the call ends the suggested command.
  base::BufferWriter out, err;
  ASSERT_FALSE(renderServerInstall(out, err, "me",
                                   systemd({.Written = {"a"}, .Linger = "refused", .LingerReason = "polkit said no"})));
  EXPECT_EQ(err.str(),
            "warning: lingering could not be turned on for your account (polkit said no). The server runs while you "
            "are logged in and stops when you log out. An administrator can turn lingering on with: sudo loginctl "
            "enable-linger me\n");
}

TEST(RenderServerInstallTest, RunValueAndServiceForms) {
  // Shared by both records below. It serves first as the value that was added, then as the older
  // value that the service replaces.
  RunValue v{.Key = std::string(kRunKeyPath), .Name = "Jov Server", .Command = "\"C:\\jov.exe\" server start"};
  base::BufferWriter out, err;
  Result run{.Manager = "run_key", .RunValue = v, .Server = "running", .ServerPID = 7};
  // Set on the copy inside run, so v keeps its defaults for the service record. Changed goes with
  // the "Added the value" sentence, and Disabled with the one about Task Manager.
  run.RunValue->Changed = true;
  run.RunValue->Disabled = true;
  ASSERT_FALSE(renderServerInstall(out, err, "me", run));
  EXPECT_EQ(out.str(),
            "Added the value \"Jov Server\" to HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run. It runs "
            "\"C:\\jov.exe\" server start each time you sign in.\n"
            "The value is turned off in the Startup tab of Task Manager, so Windows skips it when you sign in. Turn it "
            "on there, or in Settings under Apps > Startup, for your server to start at sign-in.\n"
            "Your server is already running (pid 7), so it was left alone. The new command takes effect the next time "
            "you sign in.\n"
            "The server stops when you sign out of Windows, and starts again the next time you sign in.\n");

  // Only out is emptied. The same err stays in use, so the check at the end of the test covers
  // both renders.
  out.clear();
  // The service name is expected twice, in the first sentence and in the sc.exe command, and the
  // account name also twice, in the first sentence and in the one about the logon right.
  Result svc{.Manager = "windows_service",
             .Service = WindowsService{.Name = "JovServer-S-1-5", .DisplayName = "Jov Server (me)", .Account = "PC\\me",
                                       .Command = "\"C:\\jov.exe\" server run", .Created = true},
             .RemovedRunValue = v,
             .LogonRight = "granted",
             .Server = "kept",
             .ServerReason = "1 client"};
  ASSERT_FALSE(renderServerInstall(out, err, "me", svc));
  EXPECT_EQ(out.str(),
            "Created the Windows Service JovServer-S-1-5, shown as \"Jov Server (me)\" in the Services console. It "
            "runs \"C:\\jov.exe\" server run as PC\\me from boot, also while nobody is signed in.\n"
            "Granted PC\\me the right to log on as a service, which the service needs.\n"
            "Deleted the value \"Jov Server\" from HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run, because the "
            "service starts your server now.\n"
            "A server that a jov command started is still in use (1 client). The service cannot start while that "
            "server runs, so it was not started. It starts at the next boot. To switch sooner, end that server's "
            "sessions, run \"jov server stop\", and then run this from a terminal started with \"Run as "
            "administrator\": sc.exe start JovServer-S-1-5\n"
            "If your Windows password changes, run \"jov server install\" again. Otherwise the service cannot sign in "
            "at the next boot.\n");
  EXPECT_EQ(err.str(), "");
}

// Covers all three managers, each with a record where something was undone. For systemd and the
// Run value there is also an empty record, which must say that there was nothing to undo instead
// of printing nothing.
TEST(RenderServerUninstallTest, Forms) {
  struct Case {
    const char* name;
    RemoveResult r;
    std::string want;
  };
  // The key "K" shows that the text prints the key from the record, not a fixed path. The same
  // RunValue reads differently by manager: with "run_key" the sentence adds that the server no
  // longer starts at sign-in, while for a service it stops after the key. The service case leaves
  // Account empty, and the text then says "Your account".
  std::vector<Case> cases = {
      {"removed, lingering on",
       {.Manager = "systemd_user", .Disabled = true, .Removed = {"/u/jov.service", "/u/jov.socket"}, .LingerOn = true},
       "Disabled and stopped jov.socket and jov.service.\nRemoved /u/jov.service and /u/jov.socket.\nLingering stays "
       "on for your account, because other services may need it. Turn it off with: loginctl disable-linger\n"},
      {"packaged, disabled only", {.Manager = "systemd_user", .Disabled = true},
       "Disabled and stopped jov.socket and jov.service.\n"},
      {"kept", {.Manager = "systemd_user", .Kept = {"/u/jov.service"}},
       "Left /u/jov.service alone, because jov did not write it. It still sets up your server, so nothing was "
       "disabled.\n"},
      {"nothing", {.Manager = "systemd_user"},
       "No units for a personal server are installed, so there was nothing to undo.\n"},
      {"run value", {.Manager = "run_key", .RunValue = RunValue{.Key = "K", .Name = "Jov Server"}, .Server = "running",
                     .ServerPID = 9},
       "Deleted the value \"Jov Server\" from K, so your server no longer starts when you sign in.\nYour server is "
       "still running (pid 9), along with its sessions. Stop it with: jov server stop\n"},
      {"no run value", {.Manager = "run_key"},
       "No Run value starts your server when you sign in, so there was nothing to undo.\n"},
      {"service",
       {.Manager = "windows_service", .RunValue = RunValue{.Key = "K", .Name = "Jov Server"},
        .Service = WindowsService{.Name = "JovServer-S", .Account = ""}, .EventSource = "Jov Server",
        .LogonRightKept = true, .Server = "stopped"},
       "Stopped the Windows Service JovServer-S, which ended every program running in its sessions.\nDeleted the "
       "Windows Service JovServer-S.\nUnregistered \"Jov Server\" as a source of the Event Log.\nDeleted the value "
       "\"Jov Server\" from K.\nYour account keeps the right to log on as a service, because other services may need "
       "it. Remove it with Local Security Policy (secpol.msc), under Local Policies > User Rights Assignment > Log on "
       "as a service.\n"},
  };
  for (const auto& c : cases) {
    base::BufferWriter out;
    ASSERT_FALSE(renderServerUninstall(out, c.r)) << c.name;
    EXPECT_EQ(out.str(), c.want) << c.name;
  }
}

// Pins which members are left out. Empty strings and lists disappear, and so does a ServerPID of
// 0, although it is set here explicitly.
TEST(WriteServerInstallJSONTest, IndentedWithEmptyMembersLeftOut) {
  base::BufferWriter out;
  ASSERT_FALSE(writeServerInstallJSON(out, Result{.Manager = "systemd_user", .Executable = "/usr/bin/jov",
                                                  .Written = {"/u/jov.socket"}, .ServerPID = 0}));
  EXPECT_EQ(out.str(),
            "{\n  \"manager\": \"systemd_user\",\n  \"executable\": \"/usr/bin/jov\",\n  \"written\": [\n    "
            "\"/u/jov.socket\"\n  ]\n}\n");
  out.clear();
  // A default record still prints "disabled", so this false is written out where other empty
  // members are dropped.
  ASSERT_FALSE(writeServerInstallJSON(out, RemoveResult{}));
  EXPECT_EQ(out.str(), "{\n  \"disabled\": false\n}\n");
}

}  // namespace
}  // namespace internal::install
