#include "internal/install/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/exec/exec.h"
#include "internal/install/report.h"

namespace internal::install {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be opened reads as an empty string, so a comparison with real
// unit text fails instead of crashing.
std::string slurpFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates the parent directories first and replaces an existing file. The temporary stream closes
// at the end of the statement, so the text is on disk before the next line of a test runs.
void spit(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

struct stringWriter final : base::Writer {
  base::IOResult Write(std::string_view data) override {
    text.append(data);
    return {data.size(), {}};
  }
  std::string text;
};

// systemctl --user and loginctl as a small state machine: what is enabled,
// active and lingering, and which calls fail with what standard error.
struct fakeManager {
  // The three flags are what the questions report and the verbs change; a test may preset them to
  // begin from a machine that is already set up.
  bool enabled = false;
  bool active = false;
  bool linger = false;
  // The key is the program and verb without --user, so one entry fails that verb for whichever
  // unit it is given.
  std::map<std::string, std::string> fail;  // "systemctl start" -> stderr
  // Full command lines in the order they came, failed ones included.
  std::vector<std::string> calls;

  Runner runner() {
    // The lambda holds a pointer to this object, so the fakeManager must outlive the Runner.
    // Assigning a fresh fakeManager to the same variable is fine: the address stays and the state
    // is reset.
    return [this](const base::Context&, const std::string& program,
                  const std::vector<std::string>& args) -> base::Result<std::string> {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      calls.push_back(line);
      // Skips a leading --user to find the verb: {"--user", "start", "jov.socket"} gives "start",
      // and {"show-user", "ada", ...} gives "show-user".
      std::string verb = args.empty() ? "" : (args[0] == "--user" && args.size() > 1 ? args[1] : args[0]);
      // Checked before the state changes below, so a failing "start" leaves active false, and a
      // later rerun still finds the socket stopped.
      if (auto f = fail.find(program + " " + verb); f != fail.end()) {
        return base::Unexpected(base::MakeError<commandError>(base::New("exit status 1"), "", f->second));
      }
      // systemctl answers "no" through a non-zero exit status with the word on standard output.
      // The fake does the same: "disabled" arrives as a commandError with Stdout filled and Stderr
      // empty, while an entry in fail has it the other way round.
      auto answer = [](bool yes, std::string out_yes, std::string out_no) -> base::Result<std::string> {
        if (yes) return out_yes + "\n";
        return base::Unexpected(base::MakeError<commandError>(base::New("exit status 1"), out_no + "\n", ""));
      };
      if (verb == "is-enabled") return answer(enabled, "enabled", "disabled");
      if (verb == "is-active") return answer(active, "active", "inactive");
      if (verb == "enable") enabled = true;
      if (verb == "start") active = true;
      // Clears both flags because the uninstall disables with --now, which also stops the units.
      if (verb == "disable") enabled = active = false;
      if (verb == "show-user") return std::string(linger ? "Linger=yes\n" : "Linger=no\n");
      if (verb == "enable-linger") linger = true;
      // Other verbs, such as daemon-reload, and the state changes above succeed without output.
      return std::string();
    };
  }
};

class LocalInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "jov-local-XXXXXX").string();
    // mkdtemp replaces the X characters inside tmpl, which is why it needs a writable string and
    // not a literal.
    root_ = ::mkdtemp(tmpl.data());
    // The path is only composed here, not created, so a first install has to make the directories
    // itself.
    units_ = root_ + "/config/systemd/user";
    packaged_ = root_ + "/usr/lib/systemd/user";
  }
  void TearDown() override { fs::remove_all(root_); }

  Options options() {
    Options o;
    o.Log = &log_;
    o.Executable = "/opt/jov/bin/jov";
    // The real systemdUser sits on top of the fake runner, so its argument order and its reading
    // of the answers are tested too.
    o.Systemd = newSystemdUser(sd_.runner());
    o.UnitDir = units_;
    o.PackagedDir = packaged_;
    o.UserName = "ada";
    // Reads idle_ when called, so a test can set it at any time before apply. Left at its default,
    // the pair is two empty strings, the answer for no such server running.
    o.StopIdle = [this](const base::Context&) { return idle_; };
    return o;
  }
  base::Error apply(Result& r, const Options& o) { return Apply(base::Background(), o, r); }
  base::Error apply(Result& r) { return apply(r, options()); }
  base::Error remove(RemoveResult& r) { return Remove(base::Background(), options(), r); }
  std::string ours(const std::string& name) { return units_ + "/" + name; }

  std::string root_, units_, packaged_;
  fakeManager sd_;
  stringWriter log_;
  std::pair<ServerOutcome, std::string> idle_;
};

TEST_F(LocalInstall, FirstInstallWritesEnablesStartsAndLingers) {
  Result r;
  ASSERT_FALSE(apply(r));
  Result want;
  want.Manager = "systemd_user";
  want.UnitDir = units_;
  want.Executable = "/opt/jov/bin/jov";
  want.Written = {ours("jov.socket"), ours("jov.service")};
  want.Socket = "started";
  want.Linger = "enabled";
  // Compares the whole Result, so a field not set in want, such as Server or Removed, must still
  // have its default.
  EXPECT_EQ(r, want);
  // The order matters: is-active is asked before anything changes, and daemon-reload precedes
  // enable because systemd has to read the new files first. Lingering comes last, after the socket
  // runs.
  const std::vector<std::string> calls = {
      "systemctl --user is-active jov.socket", "systemctl --user daemon-reload",
      "systemctl --user is-enabled jov.socket", "systemctl --user enable jov.socket",
      "systemctl --user start jov.socket",   "loginctl show-user ada --property=Linger",
      "loginctl enable-linger ada",
  };
  EXPECT_EQ(sd_.calls, calls);
  // The log carries the changes and leaves out the questions: is-active, is-enabled and show-user
  // are in calls but have no "+" line here.
  EXPECT_EQ(log_.text, "+ write " + ours("jov.socket") + "\n+ write " + ours("jov.service") +
                           "\n+ systemctl --user daemon-reload\n+ systemctl --user enable jov.socket\n"
                           "+ systemctl --user start jov.socket\n+ loginctl enable-linger ada\n");
  // renderUnits gives the socket first and the service second; later tests index it the same way.
  const auto units = renderUnits("/opt/jov/bin/jov", {});
  EXPECT_EQ(slurpFile(ours("jov.socket")), units[0].Text);
  EXPECT_EQ(slurpFile(ours("jov.service")), units[1].Text);
  struct stat st {};
  ASSERT_EQ(::stat(ours("jov.service").c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and keeps the permissions with the setuid, setgid
  // and sticky bits, so none of those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat(units_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Everything is as wanted now: no progress line, nothing written, only
  // questions asked.
  log_.text.clear();
  sd_.calls.clear();
  Result again;
  ASSERT_FALSE(apply(again));
  EXPECT_EQ(log_.text, "");
  EXPECT_TRUE(again.Written.empty());
  // "started" describes the state the socket is in, not an action of this run: the calls below
  // contain no start. Linger does tell the two apart, with "already_on" against "enabled".
  EXPECT_EQ(again.Socket, "started");
  EXPECT_EQ(again.Linger, "already_on");
  EXPECT_EQ(sd_.calls, (std::vector<std::string>{"systemctl --user is-active jov.socket",
                                                 "systemctl --user is-enabled jov.socket",
                                                 "loginctl show-user ada --property=Linger"}));
}

// Lingering is optional for an install: a refusal ends up in the Result and a warning, not in an
// error.
TEST_F(LocalInstall, Lingering) {
  struct tc {
    const char* name;
    bool user, lingerOn, refuse;
    std::string want, reason;
    bool enableCalled;
  };
  for (const tc& c : {
           tc{"already on", false, true, false, "already_on", "", false},
           tc{"refused", false, false, true, "refused", "Could not enable linger: Access denied", true},
           tc{"--user", true, false, false, "skipped", "", false},
       }) {
    SCOPED_TRACE(c.name);
    sd_ = fakeManager{};
    sd_.linger = c.lingerOn;
    // Two lines of standard error, of which the reason must keep just the last one.
    if (c.refuse) sd_.fail["loginctl enable-linger"] = "polkit said no\nCould not enable linger: Access denied\n";
    Options o = options();
    o.User = c.user;
    Result r;
    // Holds for the refused case as well.
    ASSERT_FALSE(apply(r, o));
    EXPECT_EQ(r.Linger, c.want);
    EXPECT_EQ(r.LingerReason, c.reason);
    EXPECT_EQ(std::count(sd_.calls.begin(), sd_.calls.end(), "loginctl enable-linger ada"), c.enableCalled ? 1 : 0);
    // With User set, loginctl is not even asked whether lingering is on.
    if (c.user) {
      for (const auto& call : sd_.calls) EXPECT_FALSE(call.starts_with("loginctl")) << call;
    }
    if (c.refuse) {
      stringWriter out, err;
      ASSERT_FALSE(renderServerInstall(out, err, "ada", r));
      EXPECT_EQ(err.text,
                "warning: lingering could not be turned on for your account (Could not enable linger: Access "
                "denied). The server runs while you are logged in and stops when you log out. An administrator can "
                "turn lingering on with: sudo loginctl enable-linger ada\n");
    }
    // The next case then installs from nothing again instead of finding the units of this one.
    fs::remove_all(units_);
  }
}

// The start fails after the files are written and the socket enabled. Those steps are not rolled
// back, the Result lists them, and the same command run again does what is left.
TEST_F(LocalInstall, FailedSocketStartKeepsWhatWasDoneAndARerunFinishes) {
  sd_.fail["systemctl start"] = "Failed to start jov.socket: Unit jov.socket has a bad setting.\n";
  Result r;
  base::Error err = apply(r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("starting jov.socket: "), std::string::npos) << err.message();
  EXPECT_NE(err.message().find("Unit jov.socket has a bad setting."), std::string::npos) << err.message();
  EXPECT_EQ(r.Written, (std::vector<std::string>{ours("jov.socket"), ours("jov.service")}));
  // Both stay empty: the start did not succeed, and lingering comes after it, so it was never
  // reached.
  EXPECT_EQ(r.Socket, "");
  EXPECT_EQ(r.Linger, "");
  EXPECT_TRUE(sd_.enabled);

  sd_.fail.clear();
  log_.text.clear();
  Result again;
  ASSERT_FALSE(apply(again));
  EXPECT_TRUE(again.Written.empty());
  EXPECT_EQ(again.Socket, "started");
  EXPECT_EQ(again.Linger, "enabled");
  // No write, reload or enable line: the rerun finds those steps done and performs the two that
  // are missing.
  EXPECT_EQ(log_.text, "+ systemctl --user start jov.socket\n+ loginctl enable-linger ada\n");
}

// A default server that is still in use is not an error. The socket is enabled but not started,
// and the Result gives the reason.
TEST_F(LocalInstall, ServerInUseLeavesTheSocketStopped) {
  idle_ = {"kept", "2 sessions are open"};
  Result r;
  ASSERT_FALSE(apply(r));
  EXPECT_EQ(r.Server, "kept");
  EXPECT_EQ(r.ServerReason, "2 sessions are open");
  EXPECT_EQ(r.Socket, "");
  EXPECT_TRUE(sd_.enabled);
  EXPECT_FALSE(sd_.active);
  EXPECT_EQ(std::count(sd_.calls.begin(), sd_.calls.end(), "systemctl --user start jov.socket"), 0);
}

// With the socket already active, the idle server check is skipped altogether, since stopping a
// server that systemd runs is not wanted here.
TEST_F(LocalInstall, ListeningSocketMeansTheServerIsSystemdsOwn) {
  sd_.enabled = sd_.active = true;
  bool asked = false;
  Options o = options();
  o.StopIdle = [&](const base::Context&) {
    asked = true;
    return std::pair<ServerOutcome, std::string>{"stopped", ""};
  };
  Result r;
  ASSERT_FALSE(apply(r, o));
  EXPECT_FALSE(asked);
  EXPECT_EQ(r.Server, "");
  EXPECT_EQ(r.Socket, "started");
}

// One foreign file is enough to refuse both units. The socket file must not appear although
// nothing stands in its way.
TEST_F(LocalInstall, ForeignUnitIsRefusedAndNothingChanges) {
  spit(ours("jov.service"), "[Service]\nExecStart=/nix/store/jov server run\n");
  Result r;
  base::Error err = apply(r);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(ours("jov.service")), std::string::npos) << err.message();
  EXPECT_TRUE(err.message().ends_with("Nothing was changed")) << err.message();
  // Not even is-active was asked, so the check of the unit files comes before the first systemctl
  // call.
  EXPECT_TRUE(sd_.calls.empty());
  EXPECT_FALSE(fs::exists(ours("jov.socket")));
  EXPECT_EQ(log_.text, "");
}

TEST_F(LocalInstall, PackagedUnits) {
  spit(packaged_ + "/jov.service", "[Service]\nExecStart=/usr/bin/jov server run\n");
  spit(packaged_ + "/jov.socket", "[Socket]\nListenStream=%t/jov/server.sock\n");

  // Server flags cannot go into a file the package owns.
  {
    Options o = options();
    o.ServerArgs = {"--max-sessions", "4"};
    // Marks the flags as given by the person, which is what sets this case apart from an install
    // that names none.
    o.ServerArgsGiven = true;
    Result r;
    base::Error err = apply(r, o);
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find("systemctl --user edit jov.service"), std::string::npos) << err.message();
    EXPECT_TRUE(sd_.calls.empty());
  }

  // Our earlier copies would shadow the package's units, so they go.
  const auto units = renderUnits("/opt/jov/bin/jov", {});
  spit(ours("jov.socket"), units[0].Text);
  spit(ours("jov.service"), units[1].Text);
  Result r;
  ASSERT_FALSE(apply(r));
  EXPECT_EQ(r.Units, "packaged");
  EXPECT_EQ(r.UnitDir, packaged_);
  EXPECT_TRUE(r.Written.empty());
  EXPECT_EQ(r.Removed, (std::vector<std::string>{ours("jov.service"), ours("jov.socket")}));
  EXPECT_FALSE(fs::exists(ours("jov.service")));
  // Index 0 is the is-active question, so the reload is the first command after the copies are
  // gone; without it systemd would still hold the removed units. The size check guards the
  // indexing.
  ASSERT_GE(sd_.calls.size(), 2u);
  EXPECT_EQ(sd_.calls[1], "systemctl --user daemon-reload");
  EXPECT_EQ(r.Socket, "started");
  stringWriter out, err;
  ASSERT_FALSE(renderServerInstall(out, err, "ada", r));
  EXPECT_TRUE(out.text.starts_with("Enabled the units that the Jov package installed in " + packaged_ +
                                   ". Removed the copies"))
      << out.text;
}

// Three requests are told apart: flags given, no flags mentioned, and an explicitly empty list.
// ServerArgsGiven separates the last two, as ServerArgs is empty in both.
TEST_F(LocalInstall, FlagsOfTheInstalledUnitAreKeptUnlessReplaced) {
  std::vector<std::pair<std::string, std::vector<std::string>>> checked;
  auto check = [&](std::string_view sub, std::span<const std::string> flags) -> base::Error {
    // Copies the flags, because the span need not stay valid after the call.
    checked.emplace_back(std::string(sub), std::vector<std::string>(flags.begin(), flags.end()));
    return {};
  };
  Options o = options();
  o.ServerArgs = {"--config", "/a b/init.lua"};
  o.ServerArgsGiven = true;
  o.ValidateServerArgs = check;
  Result r;
  ASSERT_FALSE(apply(r, o));
  EXPECT_EQ(execStart(slurpFile(ours("jov.service"))),
            std::optional<std::string>("\"/opt/jov/bin/jov\" server run --config \"/a b/init.lua\""));

  // No --: the installed unit's flags stay, checked as jov server run's.
  Options keep = options();
  keep.ValidateServerArgs = check;
  Result again;
  ASSERT_FALSE(apply(again, keep));
  // The kept flags render to the text already on disk, so there is nothing to write.
  EXPECT_TRUE(again.Written.empty());
  // One check for each of the two installs so far; index 1 is the one whose flags were read back
  // from the unit. The path with a space comes back as a single argument without its quotes.
  ASSERT_EQ(checked.size(), 2u);
  EXPECT_EQ(checked[1], (std::pair<std::string, std::vector<std::string>>{"run", {"--config", "/a b/init.lua"}}));

  // -- alone: none.
  Options none = options();
  none.ServerArgsGiven = true;
  Result cleared;
  ASSERT_FALSE(apply(cleared, none));
  // The flags stand in the service alone, so the socket file is unchanged and is not written
  // again.
  EXPECT_EQ(cleared.Written, (std::vector<std::string>{ours("jov.service")}));
  EXPECT_EQ(execStart(slurpFile(ours("jov.service"))), std::optional<std::string>("\"/opt/jov/bin/jov\" server run"));
}

// Each row sets up files, then compares the whole result and the exact calls. Our units are
// disabled before their files go and systemd reloads afterwards; packaged ones are disabled with
// no reload, as no file was removed; a foreign unit or an empty directory leads to no systemctl
// call.
TEST_F(LocalInstall, Uninstall) {
  const auto units = renderUnits("/opt/jov/bin/jov", {});
  struct tc {
    const char* name;
    bool oursPresent, packaged, foreign, linger;
    RemoveResult want;
    std::vector<std::string> calls;
  };
  auto result = [](bool disabled, std::vector<std::string> removed, std::vector<std::string> kept, bool linger) {
    RemoveResult r;
    r.Manager = "systemd_user";
    r.Disabled = disabled;
    r.Removed = std::move(removed);
    r.Kept = std::move(kept);
    r.LingerOn = linger;
    return r;
  };
  // One call names both units, so neither is left running while the other is stopped.
  const std::string disable = "systemctl --user disable --now jov.socket jov.service";
  const std::string reload = "systemctl --user daemon-reload";
  const std::string linger = "loginctl show-user ada --property=Linger";
  for (const tc& c : {
           tc{"ours", true, false, false, true,
              result(true, {ours("jov.service"), ours("jov.socket")}, {}, true), {disable, reload, linger}},
           tc{"packaged", false, true, false, false, result(true, {}, {}, false), {disable, linger}},
           tc{"foreign", false, false, true, false, result(false, {}, {ours("jov.service")}, false), {linger}},
           tc{"nothing", false, false, false, false, result(false, {}, {}, false), {linger}},
       }) {
    SCOPED_TRACE(c.name);
    // Clears both unit directories, so files of an earlier row cannot decide a later one.
    fs::remove_all(root_ + "/config");
    fs::remove_all(root_ + "/usr");
    sd_ = fakeManager{};
    sd_.linger = c.linger;
    if (c.oursPresent) {
      spit(ours("jov.socket"), units[0].Text);
      spit(ours("jov.service"), units[1].Text);
    }
    if (c.packaged) spit(packaged_ + "/jov.service", "[Service]\n");
    if (c.foreign) spit(ours("jov.service"), "[Service]\nExecStart=/nix/store/jov server run\n");
    RemoveResult r;
    ASSERT_FALSE(remove(r));
    EXPECT_EQ(r, c.want);
    // The exact list also shows that lingering is queried and reported but not turned off.
    EXPECT_EQ(sd_.calls, c.calls);
    if (c.foreign) {
      EXPECT_TRUE(fs::exists(ours("jov.service")));
    }
    if (c.packaged) {
      EXPECT_TRUE(fs::exists(packaged_ + "/jov.service"));
    }
    EXPECT_FALSE(fs::exists(ours("jov.socket")));
  }
}

TEST(ResolveExecutable, ReplacedProgramAndLinks) {
  // Linux appends " (deleted)" to the /proc/self/exe link once the file is gone. Units written
  // with that path would name a program that does not exist.
  auto replaced = resolveExecutableFrom("/usr/bin/jov (deleted)");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(),
            "finding the jov binary: /usr/bin/jov was replaced while this command ran; run jov server install again");

  std::string tmpl = (fs::temp_directory_path() / "jov-exe-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  spit(dir + "/real", "x");
  fs::create_symlink(dir + "/real", dir + "/link");
  auto got = resolveExecutableFrom(dir + "/link");
  ASSERT_TRUE(got) << got.error().message();
  // Canonical on this side too, because the temporary directory may itself be reached through a
  // link.
  EXPECT_EQ(*got, fs::canonical(dir + "/real").string());
  fs::remove_all(dir);

  auto self = resolveExecutable();
  ASSERT_TRUE(self) << self.error().message();
  EXPECT_EQ(*self, fs::canonical("/proc/self/exe").string());
}

TEST(RunCommand, FailureKeepsStandardErrorAndPlainEnvironment) {
  // The script prints the three variables to standard output and two lines to standard error, then
  // exits with 3, so one run covers the environment, both streams and the failure.
  auto got = runCommand(base::Background(), "/bin/sh",
                        {"-c", "echo \"$SYSTEMD_PAGER|$SYSTEMD_COLORS|$LC_ALL\"; echo first >&2; echo last >&2; exit 3"});
  ASSERT_FALSE(got);
  const auto* c = base::As<commandError>(got.error());
  ASSERT_NE(c, nullptr);
  // Reads as an empty pager, colours 0 and locale C.
  EXPECT_EQ(c->Stdout, "|0|C\n");
  EXPECT_EQ(lastLine(c->Stderr), "last");
  EXPECT_NE(got.error().message().find("last"), std::string::npos) << got.error().message();
}

}  // namespace
}  // namespace internal::install
