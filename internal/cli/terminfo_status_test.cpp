// jov terminfo status: the rules of the report over hand-made records, and
// whole runs with the real ssh in a temporary home (the App's ssh paths and
// a wrapper ssh that reads only that home's config), which must leave the
// home exactly as it was.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/encoding/hash.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "internal/cli/terminfo.h"
#include "internal/cli/test_world.h"

namespace internal::cli {
namespace {

namespace fs = std::filesystem;
using IS = sshconfig::IncludeStatus;
using ::testing::HasSubstr;
using ::testing::Not;

// ---------------------------------------------------------------- rules over records

terminfoStatusReport tiBaseReport() {
  // The common starting point of the rule tests is an account that has the entry and a recent ssh
  // client, but no guard of any kind. Left as it is, it falls under conclusion rule 8. The paths
  // under /h are only text, since the rules read no files.
  terminfoStatusReport r;
  r.Auto.Term = "xterm-256color";
  r.Auto.Mode = "auto";
  r.Auto.Reason = "ssh would carry the name to hosts that lack the entry";
  r.Auto.EntryPath = "/h/.terminfo/x/xterm-jov";
  r.Auto.SearchedDirs = std::vector<std::string>{"/h/.terminfo", "/usr/share/terminfo"};
  r.Auto.Guard = terminfo::kGuardAbsent;
  // Decision is a copy taken at this point. A later change to Auto does not reach it, so a test
  // that needs both to agree has to copy again, as tiReady does.
  r.Decision = r.Auto;
  auto& d = r.Diagnosis;
  d.paths = {.ConfigDir = "/h/.config/jov", .SSHDir = "/h/.ssh", .SystemFile = "/etc/ssh/ssh_config.d/50-jov.conf"};
  d.GuardState = "missing";
  d.SystemState = "missing";
  // In a report, Added names what setup would do, not what has been done. It is the state of an
  // Include line that is still missing.
  d.Include = IS::Added;
  d.SystemGuardDefersTo = "/h/.config/jov/ssh_config";
  d.HasClient = true;
  d.ClientPath = "/usr/bin/ssh";
  // 9.2 is above the 8.7 that SetEnv TERM needs, so no rule about old clients applies until a test
  // puts another version here.
  d.ClientVersion = openssh::ParseVersion("OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024");
  return r;
}

// Turns the base report into an account where everything is set up: the guard file is current, its
// Include line is first, and ssh reports the downgrade. Decision is copied again after Auto has
// its new values.
void tiReady(terminfoStatusReport& r) {
  r.Auto.Term = "xterm-jov";
  r.Auto.Reason = "the entry is installed and the ssh guard is active";
  r.Auto.Guard = terminfo::kGuardActive;
  r.Decision = r.Auto;
  r.Diagnosis.GuardState = "current";
  r.Diagnosis.Include = IS::AlreadyFirst;
  r.Diagnosis.Downgraded = true;
  r.Diagnosis.GuardWorksAlone = true;
}

// Clears the path and version together with the flag, so no trace of a client stays in the record.
void tiNoClient(terminfoStatusReport& r) {
  r.Diagnosis.HasClient = false;
  r.Diagnosis.ClientPath.clear();
  r.Diagnosis.ClientVersion = {};
}

// A function that returns a value cannot use the ASSERT macros, so a parse failure is recorded
// with EXPECT and the test goes on with an empty value.
base::json::Value tiParseJSON(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : base::json::Value();
}

// Gives a string member as its bare text and any other as JSON, for example true as "true", null
// as "null" and a list as "[\"web1\"]". An absent member gets a marker of its own, so it cannot be
// confused with an empty string or with null.
std::string tiMember(const base::json::Value& v, const std::string& key) {
  const auto* m = v.find(key);
  if (m == nullptr) return "<absent>";
  if (m->is_string()) return m->as_string();
  auto text = base::json::Marshal(*m);
  return text ? *text : "<unencodable>";
}

// Each setup changes a fresh base report. An empty fix means that neither the text nor the JSON
// may offer one.
struct conclusionRow {
  std::string name;
  std::function<void(terminfoStatusReport&)> setup;
  std::string conclusion;
  std::string fix;
};

// Several rows meet the conditions of a later rule as well as their own. They pass only if the
// rules are tried in the numbered order, so moving a rule shows up here.
TEST(TerminfoStatusRules, ConclusionIsTheFirstRuleThatApplies) {
  const std::vector<conclusionRow> rows = {
      {"1 incomplete",
       [](auto& r) {
         // Without an entry, rule 2 would apply too. The read error has to win, because what looks
         // missing may only have been unreadable.
         r.Auto.EntryPath.clear();
         r.Diagnosis.Err = base::New("reading /h/.config/jov/terminfo-hosts: permission denied");
       },
       "This report is incomplete, because something could not be read.", ""},
      {"2 no entry",
       [](auto& r) {
         // The old client set on the next line would satisfy rule 3, but a missing entry is
         // reported first.
         r.Auto.EntryPath.clear();
         r.Diagnosis.ClientVersion = openssh::ParseVersion("OpenSSH_7.4p1");
       },
       "Not ready: the xterm-jov entry is not installed for this account.", "jov terminfo setup"},
      {"3 old ssh",
       [](auto& r) {
         // 7.4 is below 8.7. The unconditional downgrade set next would give rule 4 if the
         // client's age were not looked at before it.
         r.Diagnosis.ClientVersion = openssh::ParseVersion("OpenSSH_7.4p1");
         r.Diagnosis.Unconditional = true;
       },
       "Not ready: this ssh client cannot be told to send another TERM, so Jov keeps every terminal on "
       "xterm-256color here. Upgrading to OpenSSH 8.7 or later is the only fix.",
       ""},
      {"4 unconditional",
       [](auto& r) {
         // All else is in order here, so rule 6 would call the account ready. The user's own
         // SetEnv has to be noticed before that.
         tiReady(r);
         r.Diagnosis.Unconditional = true;
       },
       "Working, but every ssh connection is downgraded by a SetEnv TERM of your own rather than by Jov's guard, so "
       "no recorded host will ever be sent xterm-jov. Remove it from /h/.ssh/config to use the records.",
       ""},
      {"5 JOV_TERM names an entry",
       [](auto& r) {
         // Auto still says xterm-jov. Only Mode differs, so this row separates what the account is
         // set up for from what a terminal is really given.
         tiReady(r);
         r.Mode = "xterm-256color";
       },
       "Ready, but JOV_TERM names xterm-256color, so that is what a terminal started here is given. Remove the "
       "variable to use what this account is set up for.",
       ""},
      {"6 ready", [](auto& r) { tiReady(r); }, "Ready: a terminal started here is given TERM=xterm-jov.", ""},
      {"7 machine guard never read",
       [](auto& r) {
         // The machine's guard file is current, but its main file has no Include line: Added again
         // means still to be added. Rule 8 would fit as well, yet this one names the precise cause
         // and the command for the machine.
         r.Diagnosis.SystemState = "current";
         r.Diagnosis.SystemInclude = IS::Added;
         r.Diagnosis.paths.SystemConfig = "/etc/ssh/ssh_config";
       },
       "Not ready: ssh never reads the machine-wide guard /etc/ssh/ssh_config.d/50-jov.conf, because "
       "/etc/ssh/ssh_config has no Include line for its directory.",
       "sudo jov terminfo setup --system"},
      {"8 ssh forwards the name", [](auto&) {},
       "Not ready: ssh would forward Jov's terminal type to hosts that may not have the entry.", "jov terminfo setup"},
      {"9 otherwise",
       [](auto& r) {
         // Without a client, the rules that rest on ssh's answers are passed over. The sentence is
         // then built from Auto.Reason, with "Not ready: " before it and a full stop after it.
         tiNoClient(r);
         r.Auto.Reason = "ssh would carry the name to hosts that lack the entry";
       },
       "Not ready: ssh would carry the name to hosts that lack the entry.", "jov terminfo setup"},
  };
  // Each row goes through the bare conclusion, the text report and the JSON, and all three have to
  // agree.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    terminfoStatusReport r = tiBaseReport();
    row.setup(r);
    const auto [conclusion, fix] = terminfoStatusConclusion(r);
    EXPECT_EQ(conclusion, row.conclusion);
    EXPECT_EQ(fix, row.fix);
    const std::string text = terminfoStatusText(r);
    // The conclusion stands in a paragraph of its own, after a blank line.
    EXPECT_THAT(text, HasSubstr("\n\n" + row.conclusion + "\n"));
    if (row.fix.empty()) {
      EXPECT_THAT(text, Not(HasSubstr("Fix it with:")));
    } else {
      // The fix comes directly below the conclusion, and a blank line parts the two from the
      // closing note.
      EXPECT_THAT(text, HasSubstr("\n" + row.conclusion + "\nFix it with: " + row.fix + "\n\nThis is what"));
    }
    auto json = terminfoStatusJSON(r);
    ASSERT_TRUE(json);
    const auto v = tiParseJSON(*json);
    EXPECT_EQ(tiMember(v, "conclusion"), row.conclusion);
    // An empty fix is left out of the JSON and not written as an empty string.
    EXPECT_EQ(tiMember(v, "fix"), row.fix.empty() ? "<absent>" : row.fix);
    EXPECT_EQ(tiMember(v, "error"), r.Diagnosis.Err ? r.Diagnosis.Err.message() : "<absent>");
  }
}

// The line is what follows "downgrade: " in the text report.
struct downgradeRow {
  std::string name;
  std::function<void(terminfoStatusReport&)> setup;
  std::string line;
};

// As with the conclusions, the number in a row's name is the rule it lands on, and some rows also
// meet the conditions of a later rule.
TEST(TerminfoStatusRules, DowngradeLineIsTheFirstRuleThatApplies) {
  const std::vector<downgradeRow> rows = {
      {"1 no client",
       [](auto& r) {
         tiNoClient(r);
         // Downgraded would lead to rule 4, but without a client there is nobody whose answer it
         // could be.
         r.Diagnosis.Downgraded = true;
       },
       "not checked, because there is no ssh client to ask"},
      {"2 old client",
       [](auto& r) {
         // 8.6 is the last minor version below the 8.7 limit. Such a client reports the setting
         // and does not act on it, so its age counts before the unconditional rule.
         r.Diagnosis.ClientVersion = openssh::ParseVersion("OpenSSH_8.6p1");
         r.Diagnosis.Unconditional = true;
       },
       "reported by ssh, but this client ignores SetEnv TERM, so it would forward the name regardless"},
      {"3 unconditional",
       [](auto& r) {
         // A downgrade that holds for every terminal cannot come from Jov's guard, so this rule is
         // tried before the one that credits the guard.
         r.Diagnosis.Downgraded = r.Diagnosis.Unconditional = true;
       },
       "in effect for every terminal, so it is a SetEnv TERM of your own rather than Jov's guard"},
      {"3 unconditional, recorded host downgraded",
       [](auto& r) {
         // A recorded host that is downgraded all the same adds a clause to the sentence.
         // RecordedHost supplies the name in it.
         r.Diagnosis.Downgraded = r.Diagnosis.Unconditional = true;
         r.Diagnosis.RecordedHost = "web1";
         r.Diagnosis.RecordedHostDowngraded = true;
       },
       "in effect for every terminal, so it is a SetEnv TERM of your own rather than Jov's guard, and it downgrades "
       "web1 although it is recorded"},
      {"4 Jov's guard", [](auto& r) { tiReady(r); }, "in effect, from Jov's guard"},
      {"4 Jov's guard, recorded host let through",
       [](auto& r) {
         tiReady(r);
         // RecordedHostDowngraded stays false, so the added clause says that web1 is let through.
         r.Diagnosis.RecordedHost = "web1";
       },
       "in effect, from Jov's guard, and web1 is let through as recorded"},
      {"4 external guard with its file, recorded host downgraded",
       [](auto& r) {
         // The downgrade works but is not credited to Jov's own file, because the external flag is
         // set. The path in the parentheses is ExternalGuardInclude as it stands, with its tilde
         // unexpanded.
         r.Diagnosis.Downgraded = true;
         r.Diagnosis.ExternalGuardInEffect = true;
         r.Diagnosis.ExternalGuardInclude = "~/.nix-profile/share/jov/ssh_config.d/50-jov.conf";
         r.Diagnosis.RecordedHost = "web1";
         r.Diagnosis.RecordedHostDowngraded = true;
       },
       "in effect, from a guard your ssh configuration includes on its own "
       "(~/.nix-profile/share/jov/ssh_config.d/50-jov.conf), but web1 is downgraded although it is recorded"},
      {"4 external guard, file unknown",
       [](auto& r) {
         // When the including line is not known, the parentheses disappear and are not printed
         // empty.
         r.Diagnosis.Downgraded = true;
         r.Diagnosis.ExternalGuardInEffect = true;
       },
       "in effect, from a guard your ssh configuration includes on its own"},
      {"5 the machine's guard defers to an unread account guard",
       [](auto& r) {
         // The account's guard exists but is not included, while the machine's guard is read and
         // leaves the work to it. Each file is current and still neither has an effect, which is
         // why this case has its own wording.
         r.Diagnosis.GuardState = "current";
         r.Diagnosis.Include = IS::Added;
         r.Diagnosis.SystemState = "current";
         r.Diagnosis.GuardWorksAlone = true;
       },
       "not in effect, because the machine-wide guard defers to this account's guard, which ssh does not read"},
      {"6 guard read but beaten",
       [](auto& r) {
         // NotFirst means that ssh does read the guard, but after other settings. As the guard
         // works alone, something above it must have set the value first.
         r.Diagnosis.GuardState = "current";
         r.Diagnosis.Include = IS::NotFirst;
         r.Diagnosis.GuardWorksAlone = true;
       },
       "not in effect, although Jov's guard works when read on its own, so something parsed before it is winning"},
      {"6 machine guard read but beaten",
       [](auto& r) {
         // The same conclusion is reached from the machine's guard when the account has none,
         // since the base report leaves GuardState at "missing".
         r.Diagnosis.SystemState = "current";
         r.Diagnosis.GuardWorksAlone = true;
       },
       "not in effect, although Jov's guard works when read on its own, so something parsed before it is winning"},
      {"7 otherwise",
       [](auto& r) {
         // The guard would work alone, but a Skipped Include line means ssh does not read it. It
         // cannot have been beaten by an earlier setting, so the general sentence remains.
         r.Diagnosis.GuardState = "current";
         r.Diagnosis.Include = IS::Skipped;
         r.Diagnosis.GuardWorksAlone = true;
       },
       "not in effect: ssh would forward the name to hosts that may not have the entry"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    terminfoStatusReport r = tiBaseReport();
    row.setup(r);
    EXPECT_EQ(terminfoStatusDowngradeLine(r.Diagnosis), row.line);
    // The newlines on both sides make sure that the sentence is a whole line of the report and not
    // the start of a longer one.
    EXPECT_THAT(terminfoStatusText(r), HasSubstr("\ndowngrade: " + row.line + "\n"));
  }
}

// The loops form 3 * 2 * 3 * 2 * 2 = 72 records. A conclusion about what ssh does must come up in
// none of them, because ssh was never asked.
TEST(TerminfoStatusRules, WithoutAProberNoRuleThatAsksSshIsChosen) {
  // Every record Diagnose can give without a client: no probe field is set.
  for (const char* guard : {"missing", "current", "stale"}) {
    for (const char* system : {"missing", "current"}) {
      for (IS include : {IS::Added, IS::AlreadyFirst, IS::Skipped}) {
        for (const bool entry : {false, true}) {
          for (const std::string_view systemConfig : {"", "/etc/ssh/ssh_config"}) {
            terminfoStatusReport r = tiBaseReport();
            tiNoClient(r);
            r.Diagnosis.GuardState = guard;
            r.Diagnosis.SystemState = system;
            r.Diagnosis.Include = include;
            r.Diagnosis.paths.SystemConfig = std::string(systemConfig);
            // With a main file named, its Include line counts as missing. Together with a current
            // machine guard, this is the condition of rule 7 except for the client.
            r.Diagnosis.SystemInclude = systemConfig.empty() ? IS::Unknown : IS::Added;
            if (!entry) r.Auto.EntryPath.clear();
            // With the entry present and no client, the automatic choice is xterm-jov, so these
            // records take the values a real run would give them.
            if (entry) {
              r.Auto.Term = "xterm-jov";
              r.Auto.Guard = terminfo::kGuardNoSSHClient;
              r.Auto.Reason = "the entry is installed and the ssh guard is no-ssh-client";
            }
            const std::string conclusion = terminfoStatusConclusion(r).first;
            SCOPED_TRACE(std::string(guard) + " " + system + " " + sshconfig::String(include) + " " + conclusion);
            // These four phrases belong to rules 3, 4, 7 and 8, the ones that speak of how ssh
            // behaves.
            EXPECT_THAT(conclusion, Not(HasSubstr("cannot be told")));
            EXPECT_THAT(conclusion, Not(HasSubstr("Working, but")));
            EXPECT_THAT(conclusion, Not(HasSubstr("never reads the machine-wide guard")));
            EXPECT_THAT(conclusion, Not(HasSubstr("would forward Jov's terminal type")));
            auto json = terminfoStatusJSON(r);
            ASSERT_TRUE(json);
            const auto v = tiParseJSON(*json);
            // No client means nothing that ignores SetEnv, so support is given as true. Path and
            // version stay in the JSON as empty strings and are not left out.
            EXPECT_EQ(tiMember(v, "ssh_supports_setenv"), "true");
            EXPECT_EQ(tiMember(v, "ssh_client"), "");
            EXPECT_EQ(tiMember(v, "ssh_version"), "");
          }
        }
      }
    }
  }
}

TEST(TerminfoStatusRules, HostsWarningFollowsItsFiveRules) {
  struct row {
    std::string name;
    std::function<void(sshconfig::Diagnosis&)> setup;
    // An empty optional means that no warning is expected.
    std::optional<std::string> want;
  };
  const std::vector<row> rows = {
      {"1 neither guard applies, even without records",
       [](auto& d) {
         // This warning needs no recorded host. The machine's guard steps back for the account's
         // guard, and that one is not included, so every host is affected.
         d.GuardState = "current";
         d.Include = IS::Added;
         d.SystemState = "current";
       },
       "the machine-wide guard defers to /h/.config/jov/ssh_config, but /h/.ssh/config does not include it, so "
       "neither guard applies. Run \"jov terminfo setup\", or add its Include line yourself"},
      {"2 no records", [](auto&) {}, std::nullopt},
      {"3 external guard",
       [](auto& d) {
         // An external guard knows nothing of this account's records and downgrades web1 like any
         // other host. The advice is to include the account's own guard ahead of it.
         d.Hosts = {"web1"};
         d.ExternalGuardInEffect = true;
       },
       "the guard that /h/.ssh/config includes downgrades every host, recorded or not. Include "
       "/h/.config/jov/ssh_config ahead of it, then run \"jov terminfo setup\", to let recorded hosts through"},
      {"4 own guard not in effect",
       [](auto& d) { d.Hosts = {"web1"}; },
       "only this account's own guard lets recorded hosts through, and it is not in effect. Run \"jov terminfo "
       "setup\" to give this account a current guard of its own"},
      {"4 a stale guard is left to setup's advice",
       [](auto& d) {
         // Only GuardState differs from a plain missing guard. For a stale file this warning is
         // held back.
         d.Hosts = {"web1"};
         d.GuardState = "stale";
       },
       std::nullopt},
      {"5 machine guard defers elsewhere",
       [](auto& d) {
         d.Hosts = {"web1"};
         // Moving ConfigDir makes the account's guard /xdg/jov/ssh_config, while
         // SystemGuardDefersTo still names the one under /h/.config. Both guards are current and
         // read, yet the machine's guard does not recognise the other and downgrades recorded
         // hosts.
         d.paths.ConfigDir = "/xdg/jov";
         d.GuardState = "current";
         d.Include = IS::AlreadyFirst;
         d.SystemState = "current";
       },
       "the machine-wide guard defers only to /h/.config/jov/ssh_config, but this account's guard is "
       "/xdg/jov/ssh_config, so recorded hosts are downgraded anyway. Unset XDG_CONFIG_HOME or remove the "
       "machine-wide guard"},
      {"6 all well",
       [](auto& d) {
         // This is the record of rule 5 with the usual ConfigDir. The account's guard is then the
         // very file the machine's guard defers to, and the warning goes away.
         d.Hosts = {"web1"};
         d.GuardState = "current";
         d.Include = IS::AlreadyFirst;
         d.SystemState = "current";
       },
       std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    terminfoStatusReport rep = tiBaseReport();
    r.setup(rep.Diagnosis);
    // The comparison covers both cases, since an empty optional equals only another empty one.
    EXPECT_EQ(terminfoStatusHostsWarning(rep.Diagnosis), r.want);
    if (r.want) {
      EXPECT_THAT(terminfoStatusText(rep), HasSubstr("\nwarning: " + *r.want + "\n"));
    }
  }
}

TEST(TerminfoStatusRules, GuardWarningsNameTheirFiles) {
  terminfoStatusReport r = tiBaseReport();
  r.Diagnosis.UnsafeGuards = {"/h/.config/jov/ssh_config"};
  // No host is recorded yet, so the warnings about records cannot join this one.
  auto warnings = terminfoStatusGuardWarnings(r.Diagnosis);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_THAT(warnings[0], HasSubstr("/h/.config/jov/ssh_config passes the destination host to a shell, so an "
                                     "OpenSSH client older than 9.6 would run a command hidden in a host name such "
                                     "as \"x;cmd\"."));

  // With two files the names are joined by "and" and the verb changes from "passes" to "pass".
  r.Diagnosis.UnsafeGuards.push_back("/etc/ssh/ssh_config.d/50-jov.conf");
  // The two unusable names are also among the recorded hosts, as in a real file. They are counted
  // there, so the hosts line below says 3 and not 1.
  r.Diagnosis.Hosts = {"web1", "a\"b", "semi;colon"};
  r.Diagnosis.UnusableHosts = {"a\"b", "semi;colon"};
  warnings = terminfoStatusGuardWarnings(r.Diagnosis);
  // There is one warning of each kind: the guards that use a shell, the records that have no
  // effect, and the records that cannot be used.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], HasSubstr("/h/.config/jov/ssh_config and /etc/ssh/ssh_config.d/50-jov.conf pass the "
                                     "destination host to a shell"));
  EXPECT_THAT(warnings[1], HasSubstr("only this account's own guard lets recorded hosts through"));
  // Names are quoted in the message and a quote inside a name is escaped, so a"b stays
  // recognisable as one name.
  EXPECT_EQ(warnings[2],
            "/h/.config/jov/terminfo-hosts has records the guard cannot use: \"a\\\"b\", \"semi;colon\". A host may "
            "contain only letters, digits, '.', '-', '_' and ':', so ssh downgrades these like any host that is not "
            "recorded");
  const std::string text = terminfoStatusText(r);
  EXPECT_THAT(text, HasSubstr("\nhosts: 3 recorded in /h/.config/jov/terminfo-hosts\n"));
  // Each search includes the word "warning:" and the start of the sentence, so the paths, which
  // occur elsewhere in the report, cannot match by themselves.
  const size_t unsafe = text.find("warning: /h/.config/jov/ssh_config and");
  const size_t hosts = text.find("warning: only this account's");
  const size_t unusable = text.find("warning: /h/.config/jov/terminfo-hosts has records");
  EXPECT_LT(unsafe, hosts);
  EXPECT_LT(hosts, unusable);
  // npos is the largest value there is. Together with the two comparisons above, this check proves
  // that all three warnings were found.
  EXPECT_NE(unusable, std::string::npos);
  auto json = terminfoStatusJSON(r);
  ASSERT_TRUE(json);
  EXPECT_THAT(*json, HasSubstr("\"unusable_hosts\": [\n    \"a\\\"b\",\n    \"semi;colon\"\n  ]"));
  // The JSON gives the lists a warning is made from and leaves the sentences to the text report.
  EXPECT_THAT(*json, Not(HasSubstr("warning")));
}

TEST(TerminfoStatusRules, LinesForEachState) {
  terminfoStatusReport r = tiBaseReport();
  EXPECT_EQ(terminfoStatusHostsLine(r.Diagnosis), "none recorded in /h/.config/jov/terminfo-hosts");
  r.Diagnosis.Hosts = {"web1"};
  // One host or three, the wording stays the same and only the number changes.
  EXPECT_EQ(terminfoStatusHostsLine(r.Diagnosis), "1 recorded in /h/.config/jov/terminfo-hosts");

  EXPECT_EQ(terminfoStatusClientLine(r.Diagnosis),
            "/usr/bin/ssh (OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024)");
  // A version just below the limit gets the words "too old" along with the version that is needed.
  r.Diagnosis.ClientVersion = openssh::ParseVersion("OpenSSH_8.6p1");
  EXPECT_EQ(terminfoStatusClientLine(r.Diagnosis),
            "/usr/bin/ssh (OpenSSH_8.6p1), too old: SetEnv TERM needs OpenSSH 8.7");
  // A client that is not OpenSSH cannot be measured against 8.7, so the line calls support unknown
  // and does not call the client too old.
  r.Diagnosis.ClientVersion = openssh::ParseVersion("Dropbear v2022.83");
  EXPECT_EQ(terminfoStatusClientLine(r.Diagnosis),
            "/usr/bin/ssh (Dropbear v2022.83), so whether SetEnv TERM works here is unknown");
  // An empty version stands for a client that gave no answer. The path is still shown, so the
  // reader can tell which program was asked.
  r.Diagnosis.ClientVersion = {};
  EXPECT_EQ(terminfoStatusClientLine(r.Diagnosis),
            "/usr/bin/ssh (an ssh client that would not report its version), so whether SetEnv TERM works here is "
            "unknown");

  // The external guard changes the wording only for a missing file, as a file that exists is
  // described by its own state. An empty state reads the same as "missing".
  for (const auto& [state, ext, want] : std::vector<std::tuple<std::string, bool, std::string>>{
           {"missing", false, "/g is missing"},
           {"missing", true, "/g is not needed, because the guard is already in effect"},
           {"stale", true, "/g is out of date"},
           {"current", false, "/g is current"},
           {"unreadable", false, "/g could not be read"},
           {"", false, "/g is missing"}}) {
    EXPECT_EQ(terminfoStatusFileLine("/g", state, ext), want);
  }

  auto& d = r.Diagnosis;
  // An external guard makes an absent or uneditable Include line unimportant, so Added and Skipped
  // change their wording. AlreadyFirst keeps its own. Unknown reads like Added when no external
  // guard is there.
  for (const auto& [inc, ext, want] : std::vector<std::tuple<IS, bool, std::string>>{
           {IS::Added, false, "missing from /h/.ssh/config"},
           {IS::Added, true, "not needed, because /h/.ssh/config already includes a guard"},
           {IS::Skipped, true, "not needed, because /h/.ssh/config already includes a guard"},
           {IS::AlreadyFirst, true, "first in /h/.ssh/config"},
           {IS::NotFirst, false, "present in /h/.ssh/config but not first, so a SetEnv above it wins"},
           {IS::Skipped, false, "/h/.ssh/config cannot be edited by Jov: it is not writable by this account"},
           {IS::Unknown, false, "missing from /h/.ssh/config"}}) {
    // d refers to the record all the rows share, so every field the line depends on is set again
    // in each round. Otherwise the reason of a Skipped row would carry over.
    d.Include = inc;
    d.IncludeReason = inc == IS::Skipped ? "it is not writable by this account" : "";
    d.ExternalGuardInEffect = ext;
    EXPECT_EQ(terminfoStatusIncludeLine(d), want);
  }
  // The last row already left this false. Setting it again keeps the checks below independent of
  // the order of the table.
  d.ExternalGuardInEffect = false;

  // A current machine guard has an effect only if the main file includes it. The next checks keep
  // the file current and change nothing but the state of that Include line.
  d.SystemState = "current";
  d.paths.SystemConfig = "/etc/ssh/ssh_config";
  d.SystemInclude = IS::Added;
  EXPECT_EQ(terminfoStatusSystemFileLine(d),
            "/etc/ssh/ssh_config.d/50-jov.conf is current, but /etc/ssh/ssh_config has no Include line for it, so "
            "ssh never reads it");
  // Here ssh reads the guard, but takes the settings above the Include line first, so the sentence
  // differs from the one for a guard that is not read.
  d.SystemInclude = IS::NotFirst;
  EXPECT_EQ(terminfoStatusSystemFileLine(d),
            "/etc/ssh/ssh_config.d/50-jov.conf is current, but settings above its Include line in "
            "/etc/ssh/ssh_config win over it");
  // The JSON uses the short name of the state where the text report has a sentence.
  EXPECT_EQ(terminfoStatusSystemIncludeJSON(d), "not first");
  d.SystemInclude = IS::AlreadyFirst;
  EXPECT_EQ(terminfoStatusSystemFileLine(d), "/etc/ssh/ssh_config.d/50-jov.conf is current");
  // With no main file named there is no Include line to speak of. The result is empty, and the
  // JSON leaves the member out, as the test of its members shows.
  d.paths.SystemConfig.clear();
  d.SystemInclude = IS::Unknown;
  EXPECT_EQ(terminfoStatusSystemIncludeJSON(d), "");

  // SearchedDirs is left unset, which means that no search took place. The line then gives the
  // reason and does not claim that the entry is absent.
  terminfo::Decision windows;
  windows.Term = "xterm-256color";
  windows.Reason = "a Windows child talks to ConPTY, whose capabilities are not the emulator's";
  EXPECT_EQ(terminfoStatusEntryLines(windows),
            std::vector<std::string>{"entry: xterm-jov was not looked for: a Windows child talks to ConPTY, whose "
                                     "capabilities are not the emulator's"});
  // With directories on record the search did happen, so each of them is listed on a line of its
  // own, in search order.
  terminfo::Decision none = tiBaseReport().Auto;
  none.EntryPath.clear();
  EXPECT_EQ(terminfoStatusEntryLines(none),
            (std::vector<std::string>{"entry: xterm-jov is not installed here", "searched: /h/.terminfo",
                                      "searched: /usr/share/terminfo"}));
}

TEST(TerminfoStatusRules, JSONMembersInOrderWithTheirOmissions) {
  terminfoStatusReport r = tiBaseReport();
  // An unset list and an empty guard state stand for facts that were never gathered, so "searched"
  // and "guard" have to be missing from the output below.
  r.Auto.SearchedDirs.reset();
  r.Auto.Guard = {};
  r.Decision = r.Auto;
  auto json = terminfoStatusJSON(r);
  ASSERT_TRUE(json);
  // The text is compared as a whole, which fixes the order of the members, the indent of two
  // spaces and the final newline. "hosts" is written as null and "mode" as an empty string,
  // although both are empty.
  EXPECT_EQ(*json,
            "{\n"
            "  \"term\": \"xterm-256color\",\n"
            "  \"reason\": \"ssh would carry the name to hosts that lack the entry\",\n"
            "  \"entry\": \"/h/.terminfo/x/xterm-jov\",\n"
            "  \"ssh_client\": \"/usr/bin/ssh\",\n"
            "  \"ssh_version\": \"OpenSSH_9.2p1 Debian-2+deb12u3, OpenSSL 3.0.15 3 Sep 2024\",\n"
            "  \"ssh_supports_setenv\": true,\n"
            "  \"guard_file\": \"/h/.config/jov/ssh_config\",\n"
            "  \"guard_file_state\": \"missing\",\n"
            "  \"include_line\": \"added\",\n"
            "  \"system_guard_file\": \"/etc/ssh/ssh_config.d/50-jov.conf\",\n"
            "  \"system_guard_state\": \"missing\",\n"
            "  \"hosts_file\": \"/h/.config/jov/terminfo-hosts\",\n"
            "  \"hosts\": null,\n"
            "  \"system_guard_defers_to\": \"/h/.config/jov/ssh_config\",\n"
            "  \"downgrade_in_effect\": false,\n"
            "  \"downgrade_unconditional\": false,\n"
            "  \"guard_works_alone\": false,\n"
            "  \"external_guard_in_effect\": false,\n"
            "  \"entry_home_only\": false,\n"
            "  \"auto_term\": \"xterm-256color\",\n"
            "  \"auto_reason\": \"ssh would carry the name to hosts that lack the entry\",\n"
            "  \"mode\": \"\",\n"
            "  \"conclusion\": \"Not ready: ssh would forward Jov's terminal type to hosts that may not have the "
            "entry.\",\n"
            "  \"fix\": \"jov terminfo setup\"\n"
            "}\n");

  // The second half fills the optional fields, so the members that were left out above now appear
  // at their places in the order.
  r = tiBaseReport();
  r.Auto.GuardDetail = "ssh -G would forward TERM unchanged";
  r.Decision = r.Auto;
  r.Diagnosis.Hosts = {"web1"};
  r.Diagnosis.paths.SystemConfig = "/etc/ssh/ssh_config";
  r.Diagnosis.SystemInclude = IS::AlreadyFirst;
  r.Diagnosis.UnsafeGuards = {"/h/.config/jov/ssh_config"};
  r.Diagnosis.ExternalGuardInEffect = true;
  r.Diagnosis.ExternalGuardInclude = "/nix/share/jov/ssh_config.d/50-jov.conf";
  r.ShellTerm = "xterm-jov";
  // An error makes the conclusion "incomplete", which has no fix. The list below therefore ends
  // with "error" directly after "conclusion".
  r.Diagnosis.Err = base::New("ssh -G web1: exit status 255");
  json = terminfoStatusJSON(r);
  ASSERT_TRUE(json);
  std::vector<std::string> keys;
  const auto v = tiParseJSON(*json);
  // The keys are collected in the order of the parsed object and compared as a list, so a member
  // at the wrong place fails just like a missing one.
  for (const auto& m : v.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "term", "reason", "entry", "searched", "guard", "guard_detail", "ssh_client", "ssh_version",
                      "ssh_supports_setenv", "guard_file", "guard_file_state", "include_line", "system_guard_file",
                      "system_guard_state", "hosts_file", "hosts", "system_include_line", "system_guard_defers_to",
                      "unsafe_guards", "downgrade_in_effect", "downgrade_unconditional", "guard_works_alone",
                      "external_guard_in_effect", "external_guard_include", "entry_home_only", "auto_term",
                      "auto_reason", "mode", "shell_term", "conclusion", "error"}));
  EXPECT_EQ(tiMember(v, "system_include_line"), "already first");
  EXPECT_EQ(tiMember(v, "hosts"), "[\"web1\"]");
  EXPECT_EQ(tiMember(v, "guard"), "absent");
  EXPECT_EQ(tiMember(v, "error"), "ssh -G web1: exit status 255");
  // The error has the last line before the blank one that introduces the conclusion.
  EXPECT_THAT(terminfoStatusText(r), HasSubstr("\nerror: ssh -G web1: exit status 255\n\nThis report is incomplete"));
}

// ---------------------------------------------------------------- whole runs with the real ssh

// Everything below a directory, links as links: the state a run must not change.
std::string tiTreeHash(const std::string& root) {
  // The map sorts by path, so the order in which the file system returns its entries has no
  // influence on the hash.
  std::map<std::string, std::string> items;
  std::error_code ec;
  // Without the option to follow links, a link to a directory is listed but not entered, so what
  // lies behind it is not part of the hash.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::none, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    struct stat st;
    // lstat describes the link itself, where stat would describe its target.
    if (::lstat(path.c_str(), &st) != 0) continue;
    // The time of change is kept to the nanosecond, so writing the same bytes again is noticed. A
    // file that is created and deleted inside a subdirectory also shows, through the time of that
    // directory.
    std::string item = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                       std::to_string(st.st_mtim.tv_nsec) + " ";
    // For a link the target's name counts, not its content, so replacing a link by a copy of its
    // file changes the hash.
    if (S_ISLNK(st.st_mode)) {
      item += fs::read_symlink(path, ec).string();
    } else if (S_ISREG(st.st_mode)) {
      auto data = base::ReadFile(path);
      // A file that cannot be read counts as "?" and its mode and time are still compared.
      item += data ? *data : "?";
    }
    items[path] = item;
  }
  base::Sha256Hasher h;
  for (const auto& [path, item] : items) {
    h.Write(path + "\n" + item + "\n");
  }
  // A single hash keeps the comparison in status short. It tells that something changed, but not
  // which path.
  return base::HexEncode(h.Sum());
}

// Creates the directories above the file and replaces what was in it. The mode is set by a
// separate chmod because the mode given at creation is reduced by the umask.
void tiWriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// Lists what is left of the temporary guard files. A directory that does not exist gives an empty
// list, as the error code is filled in place of an exception.
std::vector<std::string> tiGuardTemps(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("jov-guard-")) out.push_back(name);
  }
  return out;
}

// A temporary home with a wrapper ssh first on PATH: ssh reads ~/.ssh from
// the password database, so the wrapper hands it the home's config (or
// nothing) with -F; a later -F of the caller's still wins.
class TerminfoStatusRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs. It then finds
    // dir_ and savedEnv_ empty and has nothing to undo.
    if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/ssh";
    char t[] = "/tmp/jovtistat.XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir_ = t;
    home_ = dir_ + "/home";
    bin_ = dir_ + "/bin";
    tmp_ = dir_ + "/tmp";
    // nobin is created and stays empty, for the test that needs a PATH without ssh.
    for (const auto& d : {home_, bin_, tmp_, dir_ + "/etc", dir_ + "/nobin"}) fs::create_directories(d);
    // The script looks for the config at every call, so a test may write it after SetUp. The exec
    // hands ssh's output and exit status to the prober unchanged.
    tiWriteFile(bin_ + "/ssh",
              "#!/bin/sh\n"
              "if [ -f \"$HOME/.ssh/config\" ]; then exec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"; fi\n"
              "exec /usr/bin/ssh -F /dev/null \"$@\"\n",
              0755);
    // The temporary guard goes to TMPDIR, and the wrapper ssh that the
    // prober runs reads HOME, both from this process's environment.
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"TMPDIR", tmp_}, {"HOME", home_}}) {
      // The old value is copied into a string before setenv runs, because setenv may make the
      // pointer from getenv invalid.
      const char* old = std::getenv(name.c_str());
      savedEnv_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
    // The machine's drop-in directory is moved under dir_ but outside the home, so the real /etc
    // is left out of these runs.
    paths_ = {.ConfigDir = home_ + "/.config/jov",
              .SSHDir = home_ + "/.ssh",
              .SystemFile = dir_ + "/etc/ssh_config.d/50-jov.conf"};
    // This map is what the command sees through its world. HOME has to name the same directory as
    // in the process environment above, or the command and the wrapper ssh would look at different
    // homes.
    env_ = {{"HOME", home_}, {"PATH", bin_ + ":/usr/bin:/bin"}, {"XDG_CONFIG_HOME", home_ + "/.config"}};
  }
  void TearDown() override {
    for (const auto& [name, old] : savedEnv_) {
      // A variable that was not set before is removed again and not left as an empty string, which
      // programs can tell apart.
      if (old) {
        ::setenv(name.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    // An empty dir_ means that SetUp stopped before it made a directory.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // jov terminfo status [args] in this home; fails the test when the run
  // changed anything.
  TestRun status(std::vector<std::string> args = {}) {
    // The hash is taken inside the helper, after the test has prepared its files, so only changes
    // made by the run itself count.
    const std::string before = tiTreeHash(home_);
    App app;
    base::BufferWriter out, err;
    app.Stdout = &out;
    app.Stderr = &err;
    auto world = std::make_shared<FakeWorld>();
    world->env = env_;
    app.World = world;
    app.sshPaths = std::make_shared<sshconfig::Paths>(paths_);
    // A null prober is a run without a client. It does not change PATH, so a test that wants the
    // whole picture also sets env_, as NoSSHOnPATH does.
    if (noClient_) {
      app.sshProber = nullptr;
    } else {
      // The wrapper is used unless a test names another program in clientPath_.
      app.sshProber = std::make_shared<sshconfig::Client>(clientPath_.empty() ? bin_ + "/ssh" : clientPath_);
    }
    // Unless a test sets one, the App keeps its own system directory.
    if (systemDir_) app.systemTerminfoDir = *systemDir_;
    // Callers pass only what follows "terminfo status".
    args.insert(args.begin(), {"terminfo", "status"});
    const base::Error e = app.Run(base::Background(), "jov", args);
    app.RenderError(e);
    EXPECT_EQ(tiTreeHash(home_), before) << "the run changed the home";
    EXPECT_EQ(tiGuardTemps(tmp_), std::vector<std::string>{}) << "a temporary guard was left behind";
    return {ExitStatus(e), out.str(), err.str()};
  }
  // Every call is a complete run of its own, with the checks on the home and on temporary guards,
  // so asking for two members probes ssh twice.
  std::string statusJSONMember(const std::string& key) {
    TestRun r = status({"--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    return tiMember(tiParseJSON(r.out), key);
  }
  // The result of Install is an error value, which tests as false when all went well.
  void installEntry() { ASSERT_FALSE(terminfo::Install(home_ + "/.terminfo")); }
  // Writes the guard file and then the Include line that leads to it. Added is required here, so a
  // test may call this only while the user's config does not have the line yet.
  void setUpGuard() {
    sshconfig::Setup setup{.paths = paths_};
    ASSERT_FALSE(setup.WriteGuard().err);
    ASSERT_EQ(setup.AddInclude().status, IS::Added);
  }
  // Finds a line by its beginning and returns it without its newline, or a marker text if there is
  // none. The newline in front of the prefix matters: without it, "guard:" would also match inside
  // "system guard:". The first line of the output has no newline before it and is therefore tested
  // separately.
  std::string line(const std::string& out, const std::string& prefix) {
    size_t at = out.rfind("\n" + prefix, out.size());
    if (out.starts_with(prefix)) at = 0;
    else if (at != std::string::npos) ++at;
    if (at == std::string::npos) return "<no " + prefix + " line>";
    // If no newline follows, the length is far too large and substr cuts it at the end of the
    // text.
    return out.substr(at, out.find('\n', at) - at);
  }

  std::string dir_, home_, bin_, tmp_, clientPath_;
  // An unset value leaves the App's directory alone, which an empty string could not express.
  std::optional<std::string> systemDir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> savedEnv_;
  bool noClient_ = false;
  sshconfig::Paths paths_;
  std::map<std::string, std::string> env_;
};

TEST_F(TerminfoStatusRun, AFreshAccount) {
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(line(r.out, "term:"), "term: xterm-256color (the xterm-jov entry is not installed on this host)");
  // Only the first directory searched is compared, as the ones after it depend on the machine.
  EXPECT_THAT(r.out, HasSubstr("entry: xterm-jov is not installed here\nsearched: " + home_ + "/.terminfo\n"));
  // The version is matched only up to "OpenSSH_", because it is that of the ssh installed on the
  // machine running the test.
  EXPECT_THAT(line(r.out, "ssh:"), HasSubstr("ssh: " + bin_ + "/ssh (OpenSSH_"));
  EXPECT_EQ(line(r.out, "guard:"), "guard: " + home_ + "/.config/jov/ssh_config is missing");
  EXPECT_EQ(line(r.out, "include:"), "include: missing from " + home_ + "/.ssh/config");
  EXPECT_EQ(line(r.out, "system guard:"), "system guard: " + paths_.SystemFile + " is missing");
  EXPECT_EQ(line(r.out, "hosts:"), "hosts: none recorded in " + home_ + "/.config/jov/terminfo-hosts");
  // Neither guard is read here, so the general sentence applies although a guard would work alone,
  // as the JSON below confirms.
  EXPECT_EQ(line(r.out, "downgrade:"),
            "downgrade: not in effect: ssh would forward the name to hosts that may not have the entry");
  EXPECT_THAT(r.out, HasSubstr("\n\nNot ready: the xterm-jov entry is not installed for this account.\n"
                               "Fix it with: jov terminfo setup\n\nThis is what a server started"));
  EXPECT_THAT(r.out, Not(HasSubstr("warning:")));
  EXPECT_THAT(r.out, Not(HasSubstr("error:")));
  EXPECT_THAT(r.out, Not(HasSubstr("This shell was started")));

  r = status({"--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto v = tiParseJSON(r.out);
  EXPECT_EQ(tiMember(v, "entry"), "");
  EXPECT_THAT(tiMember(v, "searched"), HasSubstr(home_ + "/.terminfo"));
  EXPECT_EQ(tiMember(v, "guard"), "<absent>");
  // "added" tells what setup would do. The check in status proves that nothing was written to the
  // home.
  EXPECT_EQ(tiMember(v, "include_line"), "added");
  EXPECT_EQ(tiMember(v, "hosts"), "null");
  EXPECT_EQ(tiMember(v, "system_include_line"), "<absent>");
  // The guard is found to work on its own although no guard file exists in this account yet.
  EXPECT_EQ(tiMember(v, "guard_works_alone"), "true");
  EXPECT_EQ(tiMember(v, "mode"), "");
  EXPECT_EQ(tiMember(v, "fix"), "jov terminfo setup");
}

TEST_F(TerminfoStatusRun, AGuardWrittenAndIncludedFirst) {
  installEntry();
  setUpGuard();
  // The host is recorded after the guard was written, so the guard is written once more below.
  // Only then does the test expect it to be current and to let web1 through.
  tiWriteFile(paths_.HostsFile(), "web1\n");
  ASSERT_FALSE(sshconfig::Setup{.paths = paths_}.WriteGuard().err);
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The words in parentheses are the reason behind the automatic choice, and they end with the
  // state of the guard.
  EXPECT_EQ(line(r.out, "term:"), "term: xterm-jov (the entry is installed and the ssh guard is active)");
  EXPECT_EQ(line(r.out, "entry:"), "entry: " + home_ + "/.terminfo/x/xterm-jov");
  EXPECT_EQ(line(r.out, "guard:"), "guard: " + home_ + "/.config/jov/ssh_config is current");
  EXPECT_EQ(line(r.out, "include:"), "include: first in " + home_ + "/.ssh/config");
  EXPECT_EQ(line(r.out, "hosts:"), "hosts: 1 recorded in " + paths_.HostsFile());
  // The added clause shows that ssh was also asked about the recorded host, and not only about one
  // without a record.
  EXPECT_EQ(line(r.out, "downgrade:"), "downgrade: in effect, from Jov's guard, and web1 is let through as recorded");
  EXPECT_THAT(r.out, HasSubstr("\n\nReady: a terminal started here is given TERM=xterm-jov.\n\nThis is what"));
  EXPECT_EQ(statusJSONMember("hosts"), "[\"web1\"]");
  EXPECT_EQ(statusJSONMember("guard"), "active");
}

TEST_F(TerminfoStatusRun, AnIncludeBelowTheUsersOwnSetEnv) {
  installEntry();
  sshconfig::Setup setup{.paths = paths_};
  ASSERT_FALSE(setup.WriteGuard().err);
  // ssh keeps the first value it reads for a setting, so the SetEnv above the Include line beats
  // the one in the guard. The config is written by hand because the test needs the line below
  // another setting.
  tiWriteFile(paths_.UserConfigFile(), "SetEnv TERM=xterm\n" + sshconfig::IncludeLine(paths_.GuardFile()) + "\n", 0600);
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(line(r.out, "term:"), "term: xterm-256color (ssh would carry the name to hosts that lack the entry)");
  EXPECT_EQ(line(r.out, "include:"),
            "include: present in " + paths_.UserConfigFile() + " but not first, so a SetEnv above it wins");
  // Alone the guard works, so the report blames what comes before it and not the guard itself.
  EXPECT_EQ(line(r.out, "downgrade:"),
            "downgrade: not in effect, although Jov's guard works when read on its own, so something parsed before "
            "it is winning");
  EXPECT_THAT(r.out, HasSubstr("\nNot ready: ssh would forward Jov's terminal type to hosts that may not have the "
                               "entry.\nFix it with: jov terminfo setup\n"));
}

TEST_F(TerminfoStatusRun, AnUnconditionalSetEnvOfTheUsersOwn) {
  installEntry();
  // No guard is set up in this test, so the downgrade that ssh reports can only come from this
  // line. The value is the same one that Jov would use, unlike the plain xterm of the test before.
  tiWriteFile(paths_.UserConfigFile(), "SetEnv TERM=xterm-256color\n", 0600);
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The condition in Jov's guard is missing here, so the setting holds for every terminal, and
  // that is how the two are told apart.
  EXPECT_EQ(line(r.out, "downgrade:"),
            "downgrade: in effect for every terminal, so it is a SetEnv TERM of your own rather than Jov's guard");
  EXPECT_THAT(r.out, HasSubstr("\nWorking, but every ssh connection is downgraded by a SetEnv TERM of your own rather "
                               "than by Jov's guard, so no recorded host will ever be sent xterm-jov. Remove it from " +
                               paths_.UserConfigFile() + " to use the records.\n\nThis is what"));
  EXPECT_EQ(statusJSONMember("downgrade_unconditional"), "true");
}

TEST_F(TerminfoStatusRun, AnExternalGuardTheUsersConfigIncludes) {
  installEntry();
  // The file lies outside the home, like one installed by a package manager. The account's own
  // guard file and its Include line stay absent.
  const std::string external = dir_ + "/share/ssh_config.d/50-jov.conf";
  auto text = sshconfig::GuardFileContent(paths_.HostsFile(), {});
  ASSERT_TRUE(text);
  tiWriteFile(external, *text);
  tiWriteFile(paths_.UserConfigFile(), "Include \"" + external + "\"\n", 0600);
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The file is missing, but a downgrade from elsewhere is in effect, so the line says that it is
  // not needed.
  EXPECT_EQ(line(r.out, "guard:"),
            "guard: " + paths_.GuardFile() + " is not needed, because the guard is already in effect");
  EXPECT_EQ(line(r.out, "include:"),
            "include: not needed, because " + paths_.UserConfigFile() + " already includes a guard");
  EXPECT_EQ(line(r.out, "downgrade:"),
            "downgrade: in effect, from a guard your ssh configuration includes on its own (" + external + ")");
  // For a terminal it is enough that some guard is in effect, so the account counts as ready
  // without a guard of its own.
  EXPECT_THAT(r.out, HasSubstr("\nReady: a terminal started here is given TERM=xterm-jov.\n"));
  // The member holds the path from the Include line without the quotes around it.
  EXPECT_EQ(statusJSONMember("external_guard_include"), external);
}

TEST_F(TerminfoStatusRun, AnSSHConfigThatIsASymbolicLink) {
  installEntry();
  // The real file is outside ~/.ssh, as with a collection of dotfiles, and it has ordinary
  // content, so the link is the only reason to leave it alone.
  tiWriteFile(dir_ + "/dotfiles/ssh_config", "Host elsewhere\n  User ann\n", 0600);
  fs::create_directories(paths_.SSHDir);
  fs::create_symlink(dir_ + "/dotfiles/ssh_config", paths_.UserConfigFile());
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The reason is part of the line, so the user learns why setup will not add the Include line.
  EXPECT_EQ(line(r.out, "include:"), "include: " + paths_.UserConfigFile() +
                                         " cannot be edited by Jov: it is a symbolic link, so a dotfile manager "
                                         "probably owns it");
  EXPECT_EQ(statusJSONMember("include_line"), "skipped");
}

TEST_F(TerminfoStatusRun, AnEntryOnlyUnderTheHomeGetsTheSudoWarning) {
  installEntry();
  setUpGuard();
  // An empty directory takes the place of the system database, so an entry installed on the
  // machine running the test cannot hide the warning.
  systemDir_ = dir_ + "/empty-terminfo";
  fs::create_directories(*systemDir_);
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nwarning: " + home_ +
                               "/.terminfo/x/xterm-jov is under this account's home directory and no system database "
                               "has the entry. sudo and su start a program with root's HOME, so programs run through "
                               "them fail with \"'xterm-jov': unknown terminal type\". Run \"sudo jov terminfo setup "
                               "--system\" to install the entry, and the guard, for every account on this machine\n"));
  EXPECT_EQ(statusJSONMember("entry_home_only"), "true");

  // With the entry in the system database too, no warning.
  ASSERT_FALSE(terminfo::Install(*systemDir_));
  // Only the system directory changed between the two runs, so the entry found there is what ends
  // the warning. The copy in the home is still present.
  r = status();
  EXPECT_THAT(r.out, Not(HasSubstr("warning:")));
  EXPECT_EQ(statusJSONMember("entry_home_only"), "false");
}

TEST_F(TerminfoStatusRun, AnSSHOlderThanSetEnvTERM) {
  installEntry();
  setUpGuard();
  // This ssh answers -V with an old version, on the error stream as ssh does, and passes
  // everything else to the wrapper. It therefore reports the guard's setting like a new client,
  // and only its version gives its age away.
  tiWriteFile(dir_ + "/oldbin/ssh",
            "#!/bin/sh\n"
            "if [ \"$1\" = -V ]; then echo 'OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan 2017' >&2; exit 0; fi\n"
            "exec " + bin_ + "/ssh \"$@\"\n",
            0755);
  // PATH decides which ssh the command finds, and clientPath_ decides which one the prober runs.
  // Both have to name the old client.
  env_["PATH"] = dir_ + "/oldbin:/usr/bin:/bin";
  clientPath_ = dir_ + "/oldbin/ssh";
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The entry and the guard are in place, so the age of the client alone keeps the terminal on
  // xterm-256color.
  EXPECT_EQ(line(r.out, "term:"), "term: xterm-256color (this ssh client is too old to obey the guard)");
  EXPECT_EQ(line(r.out, "ssh:"), "ssh: " + clientPath_ +
                                     " (OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan 2017), too old: SetEnv TERM needs "
                                     "OpenSSH 8.7");
  EXPECT_EQ(line(r.out, "downgrade:"),
            "downgrade: reported by ssh, but this client ignores SetEnv TERM, so it would forward the name regardless");
  EXPECT_THAT(r.out, HasSubstr("\nNot ready: this ssh client cannot be told to send another TERM"));
  EXPECT_EQ(statusJSONMember("ssh_supports_setenv"), "false");
  EXPECT_EQ(statusJSONMember("guard"), "ssh-too-old");
}

TEST_F(TerminfoStatusRun, NoSSHOnPATH) {
  installEntry();
  // The lookup on PATH and the prober are separate, so both are taken away to give the picture of
  // a machine without ssh.
  env_["PATH"] = dir_ + "/nobin";
  noClient_ = true;
  TestRun r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // With no ssh to carry the name elsewhere, the missing guard is no obstacle and the entry alone
  // is enough.
  EXPECT_EQ(line(r.out, "term:"), "term: xterm-jov (the entry is installed and the ssh guard is no-ssh-client)");
  EXPECT_EQ(line(r.out, "ssh:"), "ssh: no client on PATH, so nothing can carry the name to another host");
  EXPECT_EQ(line(r.out, "downgrade:"), "downgrade: not checked, because there is no ssh client to ask");
  EXPECT_THAT(r.out, HasSubstr("\nReady: a terminal started here is given TERM=xterm-jov.\n"));
  r = status({"--json"});
  const auto v = tiParseJSON(r.out);
  // The members for the client stay in the output as empty strings, so a reader of the JSON can
  // rely on their presence.
  EXPECT_EQ(tiMember(v, "ssh_client"), "");
  EXPECT_EQ(tiMember(v, "ssh_version"), "");
  EXPECT_EQ(tiMember(v, "ssh_supports_setenv"), "true");
  EXPECT_EQ(tiMember(v, "guard"), "no-ssh-client");
}

TEST_F(TerminfoStatusRun, JOVTERMAndTheShellsOwnTerm) {
  installEntry();
  setUpGuard();
  // Unset: one decision, no override line.
  TestRun r = status();
  EXPECT_THAT(r.out, Not(HasSubstr("JOV_TERM:")));
  EXPECT_EQ(statusJSONMember("mode"), "");

  // "auto" leads to the same choice as an unset variable. Only "mode" in the JSON shows that it
  // was set.
  env_["JOV_TERM"] = "auto";
  r = status();
  EXPECT_THAT(r.out, Not(HasSubstr("JOV_TERM:")));
  EXPECT_THAT(r.out, HasSubstr("\nReady: a terminal started here is given TERM=xterm-jov.\n"));
  EXPECT_EQ(statusJSONMember("mode"), "auto");
  EXPECT_EQ(statusJSONMember("term"), "xterm-jov");
  EXPECT_EQ(statusJSONMember("reason"), "the entry is installed and the ssh guard is active");

  env_["JOV_TERM"] = "xterm-256color";
  r = status();
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line keeps to the automatic choice even though JOV_TERM overrides it. The override
  // has a line of its own further down.
  EXPECT_TRUE(r.out.starts_with("term: xterm-jov (the entry is installed and the ssh guard is active)\n")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("\ndowngrade: in effect, from Jov's guard\nJOV_TERM: xterm-256color (given to every "
                               "terminal started here, whatever the other lines say)\n"));
  EXPECT_THAT(r.out, HasSubstr("\nReady, but JOV_TERM names xterm-256color, so that is what a terminal started here is "
                               "given. Remove the variable to use what this account is set up for.\n"));
  auto v = tiParseJSON(status({"--json"}).out);
  // In the JSON "term" is what a terminal is really given and "auto_term" is the choice without
  // JOV_TERM. The text report puts the automatic choice first.
  EXPECT_EQ(tiMember(v, "term"), "xterm-256color");
  EXPECT_EQ(tiMember(v, "reason"), "JOV_TERM names this entry");
  EXPECT_EQ(tiMember(v, "auto_term"), "xterm-jov");
  EXPECT_EQ(tiMember(v, "mode"), "xterm-256color");

  // A name with a space cannot be an entry name. The terminal then gets xterm-256color, and the
  // reason says what is wrong with the name.
  env_["JOV_TERM"] = "xterm jov";
  r = status();
  EXPECT_THAT(r.out, HasSubstr("\nJOV_TERM: xterm jov (given to every terminal"));
  v = tiParseJSON(status({"--json"}).out);
  EXPECT_EQ(tiMember(v, "term"), "xterm-256color");
  EXPECT_EQ(tiMember(v, "reason"), "JOV_TERM is not a usable entry name: it contains whitespace");
  // Removed so that the part below depends on TERM_PROGRAM and TERM alone.
  env_.erase("JOV_TERM");

  // Both variables are needed: the first tells that the shell runs inside Jov, the second is the
  // value that is reported.
  env_["TERM_PROGRAM"] = "jov";
  env_["TERM"] = "xterm-jov";
  r = status();
  EXPECT_TRUE(r.out.ends_with("differ.\nThis shell was started by a Jov server, and it was given TERM=xterm-jov.\n"))
      << r.out;
  EXPECT_EQ(statusJSONMember("shell_term"), "xterm-jov");
  // The comparison respects case, so "Jov" is not taken for a Jov server's shell. TERM is still
  // xterm-jov, yet the closing sentence and "shell_term" both disappear.
  env_["TERM_PROGRAM"] = "Jov";
  r = status();
  EXPECT_TRUE(r.out.ends_with("A running server\ndecides from its own environment, which can differ.\n")) << r.out;
  EXPECT_EQ(statusJSONMember("shell_term"), "<absent>");
}

TEST_F(TerminfoStatusRun, AFailedDiagnosisStillReports) {
  // A directory where the hosts file belongs cannot be read, even by root.
  fs::create_directories(paths_.HostsFile());
  TestRun r = status();
  // The report itself succeeded, so the status is 0. What could not be read is stated in the
  // report and is not turned into a failed run.
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the beginning is compared, because the system's own wording of the error follows the
  // path.
  EXPECT_THAT(r.out, HasSubstr("\nerror: reading " + paths_.HostsFile()));
  EXPECT_THAT(r.out, HasSubstr("\nThis report is incomplete, because something could not be read.\n\nThis is what"));
}

TEST_F(TerminfoStatusRun, AFailedWriteIsStatusOne) {
  // The helper status always collects the output in a buffer, so this test builds its App by hand
  // to put in a writer that fails.
  App app;
  base::BufferWriter err;
  struct failingWriter : base::Writer {
    // Every write reports that 0 bytes were taken along with the error, as a full disk would.
    base::IOResult Write(std::string_view) override { return {0, base::New("disk full")}; }
  } out;
  app.Stdout = &out;
  app.Stderr = &err;
  auto world = std::make_shared<FakeWorld>();
  world->env = env_;
  app.World = world;
  app.sshPaths = std::make_shared<sshconfig::Paths>(paths_);
  // How the write fails has nothing to do with ssh, so no client is asked.
  app.sshProber = nullptr;
  const base::Error e = app.Run(base::Background(), "jov", {"terminfo", "status"});
  EXPECT_EQ(ExitStatus(e), 1);
  // The writer's own message has to reach the returned error, so the user sees the cause as well
  // as the status.
  EXPECT_THAT(e.message(), HasSubstr("disk full"));
}

// This test needs no home and no ssh, so it does without the fixture and is not skipped where
// /usr/bin/ssh is missing.
TEST(TerminfoGroup, HelpWhenRunAlone) {
  TestRun r = RunJov({"terminfo"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Jov carries its own terminfo entry, xterm-jov, describing what its terminals "
                               "support.\n\nA terminal claims it wherever this account is set up for it, unless "
                               "JOV_TERM names another entry."));
  // The two spaces in front select the entries in the list of commands. Words such as "show" or
  // "host" may also occur in running text.
  const size_t status = r.out.find("  status");
  const size_t setup = r.out.find("  setup");
  const size_t remove = r.out.find("  remove");
  const size_t show = r.out.find("  show");
  const size_t host = r.out.find("  host");
  EXPECT_LT(status, setup);
  EXPECT_LT(setup, remove);
  EXPECT_LT(remove, show);
  EXPECT_LT(show, host);
  // With this last check the chain of comparisons proves that all five commands are listed, as
  // npos is larger than any real position.
  EXPECT_NE(host, std::string::npos) << r.out;
  // status takes no arguments of its own, so an extra word is a usage error with status 2 and not
  // a failed run with 1.
  r = RunJov({"terminfo", "status", "extra"});
  EXPECT_EQ(r.status, 2);
}

}  // namespace
}  // namespace internal::cli
