// jov hosts and jov home through the clitest harness: the host services
// behind the hostsCalls seam, the home behind a fake server named by
// JOV_HOME.
#include "internal/cli/hosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>

#include "base/text/format.h"
#include "internal/cli/clitest/clitest.h"
#include "internal/cli/test_world.h"
#include "internal/hosts/hosts.h"

namespace internal::cli {
namespace {

using namespace std::chrono_literals;

// A state directory of one test's own, removed with it: this program runs
// in shards side by side, and a name shared in /tmp is another shard's too.
struct ownState {
  // mkdtemp rewrites the trailing XXXXXX inside the buffer it is given, so the template lives in a
  // mutable string and that same string is returned. On failure the path is empty, which the tests
  // assert against before they use it.
  std::string path = [] {
    std::string t = ::testing::TempDir() + "homecmd-state-XXXXXX";
    return ::mkdtemp(t.data()) ? t : std::string();
  }();
  // The error_code overload keeps a failed removal from throwing out of a destructor. An empty
  // path means no directory was made, so there is nothing to remove.
  ~ownState() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

// The services the commands see for one test, put back afterwards.
class FakeHostServices {
 public:
  // saved_ takes its copy in the initializer list, before the body overwrites the shared services;
  // a later copy would save the fakes themselves. The lambdas capture this, so the object must
  // stay alive and in place while commands run.
  FakeHostServices() : saved_(hostsCalls()) {
    hostsCalls().list = [this](const base::Context&, const home::HostsConfig&) -> base::Result<home::HostList> {
      // The count goes up before the error check, so a failed call counts too, and zero proves
      // that no service was reached.
      ++calls;
      if (err) return base::Unexpected(err);
      return list;
    };
    // The host ID argument is left unnamed and is not recorded, so no test here can assert on it.
    hostsCalls().add = [this](const base::Context&, const home::HostsConfig&, std::string_view label,
                              const std::vector<std::string>& endpoints, std::string_view icon,
                              std::string_view) -> base::Result<home::HostChange> {
      ++calls;
      // The label arrives as a string_view, which is only borrowed for the call. The test reads it
      // after the command has returned, so it is copied into a string.
      lastLabel = std::string(label);
      lastEndpoints = endpoints;
      lastIcon = std::string(icon);
      if (err) return base::Unexpected(err);
      return change;
    };
    // The optionals are stored exactly as received, so a test can tell a flag that was not given
    // (no value) from one given as an empty string.
    hostsCalls().edit = [this](const base::Context&, const home::HostsConfig&, std::string_view label,
                               std::optional<std::string> newLabel, std::optional<std::vector<std::string>> endpoints,
                               std::optional<std::string> icon) -> base::Result<home::HostChange> {
      ++calls;
      lastLabel = std::string(label);
      editLabel = newLabel;
      editEndpoints = endpoints;
      editIcon = icon;
      if (err) return base::Unexpected(err);
      return change;
    };
    hostsCalls().remove = [this](const base::Context&, const home::HostsConfig&,
                                 std::string_view label) -> base::Result<home::HostChange> {
      ++calls;
      lastLabel = std::string(label);
      if (err) return base::Unexpected(err);
      return change;
    };
    // The requested labels are ignored: the result is whatever the test put in checked, so
    // choosing hosts by label is not exercised through this fake.
    hostsCalls().check = [this](const base::Context&, const home::HostsConfig&,
                                const std::vector<std::string>&) -> base::Result<home::CheckedHosts> {
      ++calls;
      if (err) return base::Unexpected(err);
      return checked;
    };
  }
  // Puts back the whole set of services at once. Two fakes alive together would have to end in
  // reverse order of creation, or the older one's lambdas would be restored after it is gone.
  ~FakeHostServices() { hostsCalls() = saved_; }

  home::HostList list;
  home::HostChange change;
  home::CheckedHosts checked;
  // An empty error means success. Once set, it makes all five services fail until the test
  // replaces or clears it.
  base::Error err;
  int calls = 0;
  std::string lastLabel, lastIcon;
  std::vector<std::string> lastEndpoints;
  // These two and editEndpoints are written only by edit; add records into the plain fields above,
  // while lastLabel is shared by add, edit and remove.
  std::optional<std::string> editLabel, editIcon;
  std::optional<std::vector<std::string>> editEndpoints;

 private:
  hostsServices saved_;
};

home::Record StudioHome() {
  home::Record r;
  r.Endpoint = "ssh://studio";
  r.Label = "studio";
  r.Source = home::Source::kFile;
  return r;
}

// Builds a host together with the raw JSON it would have been read from. The parameters are moved
// into the record first, so everything after that must read h.Record and not the emptied
// parameters.
home::Host MakeHost(int n, std::string label, std::vector<std::string> endpoints, home::Origin origin = home::OriginHome,
                    bool held = false, std::string source = "") {
  home::Host h;
  // n becomes the last twelve digits, padded with zeros: 9 gives an ID ending in 000000000009. The
  // parse result is dereferenced unchecked, so n must be non-negative and fit in twelve digits.
  h.Record.ID = *sdk::apitypes::ParseHostRecordID(fmt::format("host:00000000-0000-4000-8000-{:012d}", n));
  h.Record.Label = std::move(label);
  h.Record.Endpoints = std::move(endpoints);
  h.Record.Source = std::move(source);
  h.Origin = origin;
  h.Held = held;
  std::string eps;
  // The comma is chosen before the append, so the first endpoint gets none: a and b become
  // "a","b", and an empty list stays an empty string, giving "endpoints":[].
  for (const auto& e : h.Record.Endpoints) eps += (eps.empty() ? "" : ",") + base::Quote(e);
  // Doubled braces are literal braces to fmt. The extra "future" field has no counterpart in the
  // typed record, so finding it in JSON output shows that the raw text was used and not a
  // re-encoding of the known fields.
  h.Raw.text = fmt::format(R"({{"id":"{}","label":{},"endpoints":[{}],"future":7}})", h.Record.ID.String(),
                           base::Quote(h.Record.Label), eps);
  return h;
}

// A fixed clock makes the printed ages exact; with the real time, texts such as "1m ago" could not
// be compared.
const base::Time kNow = *base::ParseRFC3339("2026-03-01T12:00:00Z");

// Passes no fake server, because the host services are replaced in process. The callback swaps the
// app's clock for kNow before the command runs.
clitest::Result RunHosts(const std::vector<std::string>& args, bool terminal = false) {
  clitest::Row row;
  row.args = args;
  row.terminal = terminal;
  return clitest::Run(nullptr, row, [](App& app) { app.nowFunc = [] { return kNow; }; });
}

// Calls hostsError directly instead of through a command, so the App that the harness would
// otherwise provide is put together by hand here.
TEST(HostsError, Rows) {
  App app;
  auto world = std::make_shared<FakeWorld>();
  app.World = world;
  base::BufferWriter out, err;
  app.Stdout = &out;
  app.Stderr = &err;
  app.initialize();
  const base::Context live = base::Background();
  // The same deadline error is tried with a live and with a cancelled context. With the live one
  // the limit was the operation's own, giving status 1 and the --timeout hint; with the cancelled
  // one the interrupt wins, giving "context canceled" and 130, the shell's 128 plus SIGINT's 2.
  base::Cancelable stopped = base::WithCancel(base::Background());
  stopped.cancel();
  home::Record rec = StudioHome();

  struct Row {
    std::string name;
    base::Context ctx;
    base::Error err;
    std::string text;
    int status;
  };
  const std::vector<Row> rows = {
      {"an invalid record keeps its text", live,
       base::MakeError<hosts::RecordError>("label", base::New("must not be empty")),
       "host record label: must not be empty", 2},
      {"a deadline inside the operation", live, base::Errorf("hosts.list: {}", base::ErrDeadlineExceeded),
       "hosts.list: context deadline exceeded; increase --timeout", 1},
      {"an interrupt is passed on", stopped.ctx, base::Errorf("hosts.list: {}", base::ErrDeadlineExceeded),
       "context canceled", 130},
      {"an unreachable server", live,
       base::MakeError<home::UnreachableError>(rec, "ssh://studio", base::New("connection refused")),
       "home studio is unreachable: connection refused", 4},
      {"anything else", live, base::New("the home said no"), "the home said no", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    base::Error got = hostsError(app, r.ctx, "listing hosts", r.err);
    EXPECT_EQ(ExitStatus(got), r.status);
    if (r.status != 4) { EXPECT_EQ(got.message(), r.text); }
    // For status 4 only the beginning of the message is fixed by this test; more text may follow
    // it.
    if (r.status == 4) { EXPECT_TRUE(got.message().starts_with(r.text)) << got.message(); }
  }
}

// The cases share one fake and run in order, each setup changing only what differs. The 3 h case,
// for instance, sets just the copy time and relies on the home, the unreached state and the empty
// host list left by the 90 s case, so reordering them changes the results.
TEST(HostsList, Tables) {
  FakeHostServices fake;
  struct Case {
    std::string name;
    std::function<void(FakeHostServices&)> setup;
    std::vector<std::string> args;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {"this machine is the home: three columns, long and empty cells",
       [](FakeHostServices& f) {
         // A default record stands for this machine being the home, and the table then has no FROM
         // column.
         f.list.Home = home::Record{};
         f.list.Reached = true;
         // The longest label has 19 characters, so the second column starts at offset 21. The host
         // without endpoints still gets a padded blank cell, which keeps its SOURCE in line.
         f.list.Hosts = {MakeHost(1, "a", {}), MakeHost(2, "a-much-longer-label", {"ssh://one", "unix:///tmp/x.sock"}),
                         MakeHost(3, "mid", {"ssh://two"}, home::OriginHome, false, "init.lua:12")};
       },
       {"hosts"},
       "LABEL                ENDPOINTS                      SOURCE\n"
       "a                                                   stored\n"
       "a-much-longer-label  ssh://one, unix:///tmp/x.sock  stored\n"
       "mid                  ssh://two                      init.lua:12\n",
       ""},
      {"the home elsewhere: FROM, held first-class",
       [](FakeHostServices& f) {
         f.list.Home = StudioHome();
         f.list.Reached = true;
         // Origin decides the FROM cell, the home's label or "this machine", while a held host
         // shows "held" in SOURCE where "stored" would otherwise stand.
         f.list.Hosts = {MakeHost(1, "db", {"ssh://db"}, home::OriginHome, true),
                         MakeHost(2, "laptop", {"ssh://laptop"}, home::OriginThisMachine)};
       },
       {"hosts", "list"},
       "LABEL   ENDPOINTS     FROM          SOURCE\n"
       "db      ssh://db      studio        held\n"
       "laptop  ssh://laptop  this machine  stored\n",
       ""},
      {"an away home with a copy 90 s old",
       [](FakeHostServices& f) {
         f.list.Home = StudioHome();
         f.list.Reached = false;
         // Ages are cut down to the largest whole unit, not rounded: 90 seconds reads "1m ago",
         // and 3 hours 5 minutes in the next case reads "3h ago".
         f.list.CopyTime = kNow.Add(-90s);
         f.list.Hosts = {};
       },
       {"hosts"}, "No hosts. Add one with: jov hosts add LABEL ENDPOINT\n",
       "studio is not reachable. Showing its hosts as of 1m ago.\n"},
      {"an away home with a copy 3 h old",
       [](FakeHostServices& f) { f.list.CopyTime = kNow.Add(-3h - 5min); }, {"hosts"},
       "No hosts. Add one with: jov hosts add LABEL ENDPOINT\n",
       "studio is not reachable. Showing its hosts as of 3h ago.\n"},
      {"an away home never reached",
       [](FakeHostServices& f) {
         // A zero time means there is no copy at all, which selects the "never reached" sentence
         // instead of an age.
         f.list.CopyTime = base::Time{};
         // A warning must stay on one line, so the newline in its text comes out as "; ", here
         // right after the colon.
         f.list.Warnings = {{"this machine", "hosts.list failed:\nbadly"}};
       },
       {"hosts"}, "No hosts. Add one with: jov hosts add LABEL ENDPOINT\n",
       "studio is not reachable, and its hosts are unknown because it was never reached from this machine.\n"
       "warning: this machine: hosts.list failed:; badly\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(fake);
    auto r = RunHosts(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

// Delivery notes go to stderr in a fixed order: what was sent, then the refusals, then the error
// that stopped the rest. The sent line appears only for a count above zero, with "change" or
// "changes" to match.
TEST(HostsList, DeliveryLinesAndRefusals) {
  FakeHostServices fake;
  fake.list.Home = StudioHome();
  fake.list.Reached = true;
  // Both refusals carry this ID, but it is printed only for the one whose label is empty; the
  // other is named by its label. The flag after the label switches the wording from "held change"
  // to "held removal".
  const auto id = *sdk::apitypes::ParseHostRecordID("host:00000000-0000-4000-8000-000000000009");
  struct Case {
    std::string name;
    home::Delivery delivery;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"nothing sent", {}, ""},
      {"one sent", {.Sent = 1}, "Sent 1 held change to studio.\n"},
      {"two sent", {.Sent = 2}, "Sent 2 held changes to studio.\n"},
      {"refusals with and without a label, then what stopped the rest",
       {.Sent = 1,
        .Refused = {{id, "db", false, "label taken"}, {id, "", true, "no such host\nat all"}},
        .Err = base::New("connection lost")},
       "Sent 1 held change to studio.\n"
       "warning: studio refused the held change to \"db\", which is no longer held: label taken\n"
       "warning: studio refused the held removal of host:00000000-0000-4000-8000-000000000009, which is no longer "
       "held: no such host; at all\n"
       "warning: the changes held for studio could not be sent and are still held: connection lost\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole delivery, so refusals or an error from the previous case cannot leak into
    // this one.
    fake.list.Delivery = c.delivery;
    auto r = RunHosts({"hosts"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, c.err);
  }

  // JSON: the same warnings inside, the records exactly as stored, arrays
  // never null and no copy_time without a copy.
  fake.list.Delivery = {};
  fake.list.Hosts = {};
  auto r = RunHosts({"hosts", "list", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n  \"home\": {\n    \"label\": \"studio\",\n    \"endpoint\": \"\",\n    \"this_machine\": false,\n"
            "    \"reached\": true\n  },\n  \"hosts\": [],\n  \"warnings\": []\n}\n");
  EXPECT_EQ(r.err, "");
  fake.list.Hosts = {MakeHost(1, "db", {"ssh://db"}, home::OriginHome, true)};
  fake.list.Delivery = {.Sent = 1};
  fake.list.CopyTime = kNow;
  // With a copy and an unreached home, JSON mode states both in its fields. The "not reachable"
  // sentence of the table form is therefore absent from stderr, while the delivery line is still
  // printed there.
  fake.list.Reached = false;
  r = RunHosts({"hosts", "--json"});
  // The raw record was written without spaces, so the space after the colon shows that it was
  // re-indented with its unknown field kept.
  EXPECT_NE(r.out.find("\"future\": 7"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"from\": \"home\",\n      \"held\": true"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"copy_time\": \"2026-03-01T12:00:00Z\""), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "Sent 1 held change to studio.\n");
}

// Every setup edits the same change, so state carries over from case to case. The cases that
// follow a held one must reset Held, and the home set by the second case stays in force for the
// rest.
TEST(HostsChange, Sentences) {
  FakeHostServices fake;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(home::HostChange&)> setup;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"added to this machine, the home", {"hosts", "add", "web", "unix:///w.sock"},
       [](home::HostChange& c) { c.Server = "this machine"; }, "Added web.\n"},
      {"added to another home", {"hosts", "add", "web", "unix:///w.sock"},
       [](home::HostChange& c) {
         // A home record that names another server is what adds "to studio"; the first case left
         // the record at its default and gets the bare sentence.
         c.Home = StudioHome();
         c.Server = "studio";
       },
       "Added web to studio.\n"},
      {"an addition held", {"hosts", "add", "web", "unix:///w.sock"}, [](home::HostChange& c) { c.Held = true; },
       "studio is not reachable. Holding \"web\" on this machine. It will be sent to studio the next time jov hosts "
       "can reach it.\n"},
      {"a change held", {"hosts", "edit", "web", "--icon", "x"}, [](home::HostChange& c) { c.Held = true; },
       "studio is not reachable. Holding the change to \"web\" on this machine. It will be sent to studio the next "
       "time jov hosts can reach it.\n"},
      {"a declared host changed", {"hosts", "edit", "web", "--label", "web"},
       [](home::HostChange& c) {
         c.Held = false;
         c.DeclaredAt = "init.lua:3";
       },
       "Changed web. It is declared at init.lua:3 on studio. That line no longer has an effect, because the stored "
       "host takes its place.\n"},
      {"a plain change", {"hosts", "edit", "web", "--endpoint", "a", "--endpoint", "b"},
       [](home::HostChange& c) { c.DeclaredAt.clear(); }, "Changed web.\n"},
      {"a removal held", {"hosts", "remove", "web"}, [](home::HostChange& c) { c.Held = true; },
       "studio is not reachable. Holding the removal of \"web\" on this machine. It will be sent to studio the next "
       "time jov hosts can reach it.\n"},
      {"a never-sent held host removed", {"hosts", "remove", "WEB"},
       [](home::HostChange& c) {
         // Cleared because the previous case left it set. The command is typed with WEB, yet the
         // sentence says web: the name comes from the record the service returned, not from the
         // argument.
         c.Held = false;
         c.Unsent = true;
       },
       "Removed web. It had not been sent to studio yet.\n"},
      {"a declared host removed", {"hosts", "remove", "web"},
       [](home::HostChange& c) {
         // Unsent has to be off again here, or the sentence about a host not yet sent would still
         // apply.
         c.Unsent = false;
         c.DeclaredAt = "init.lua:3";
       },
       "Removed web. It is declared at init.lua:3 on studio. That line no longer has an effect.\n"},
      {"a plain removal", {"hosts", "remove", "web"}, [](home::HostChange& c) { c.DeclaredAt.clear(); },
       "Removed web.\n"},
  };
  fake.change.Host = MakeHost(1, "web", {"unix:///w.sock"});
  fake.change.Server = "studio";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup(fake.change);
    auto r = RunHosts(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
  (void)RunHosts({"hosts", "remove", "WEB"});
  EXPECT_EQ(fake.lastLabel, "WEB") << "the label goes to the services as typed";

  // The change notes: the delivery, then its warnings, then the result's.
  fake.change.Delivery = {.Sent = 2, .Err = base::New("gone")};
  fake.change.Warnings = {{"studio", "hosts.list: slow"}};
  auto r = RunHosts({"hosts", "remove", "web"});
  EXPECT_EQ(r.err,
            "Sent 2 held changes to studio.\n"
            "warning: the changes held for studio could not be sent and are still held: gone\n"
            "warning: studio: hosts.list: slow\n");
}

TEST(HostsChange, EditFlagsAndTakenLabels) {
  FakeHostServices fake;
  fake.change.Host = MakeHost(1, "studio", {"ssh://studio"});
  fake.change.Server = "this machine";

  // An edit without flags is refused as a usage error, status 2, before any service is called.
  auto r = RunHosts({"hosts", "edit", "studio"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: give --label, --endpoint or --icon to say what to change\n")) << r.err;
  EXPECT_EQ(fake.calls, 0) << "nothing is contacted";

  // An empty icon is a real value that must reach the service. Testing the string for emptiness
  // instead of whether the flag was given would turn this command into an edit without changes.
  r = RunHosts({"hosts", "edit", "studio", "--icon", ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.editIcon, std::optional<std::string>(""));
  EXPECT_FALSE(fake.editLabel);
  EXPECT_FALSE(fake.editEndpoints);

  // Repeated --endpoint flags collect into one list in the order typed.
  r = RunHosts({"hosts", "edit", "studio", "--endpoint", "ssh://a", "--endpoint", "ssh://b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fake.editEndpoints, (std::optional<std::vector<std::string>>{{"ssh://a", "ssh://b"}}));

  // The error holds the label as stored, "Studio", while the user types "studio". The message and
  // the suggested edit command use the stored spelling, but the suggestion carries the endpoints
  // just typed, not the existing ones.
  auto taken = std::make_shared<home::LabelTakenError>();
  taken->Label = "Studio";
  taken->Endpoints = {"ssh://old"};
  taken->Server = "this machine";
  fake.err = base::Error(taken);
  r = RunHosts({"hosts", "add", "studio", "ssh://new", "unix:///s.sock"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: a host named \"Studio\" already exists (ssh://old).\n"
            "Rename it, or use: jov hosts edit Studio --endpoint ssh://new --endpoint unix:///s.sock\n");

  // This replaces the label error set above. An invalid record exits with 2, unlike the taken
  // label, which exits with 1.
  fake.err = base::MakeError<hosts::RecordError>("endpoint", base::New("\"x\" is not an endpoint"));
  r = RunHosts({"hosts", "add", "bad", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.err.starts_with("Error: host record endpoint: \"x\" is not an endpoint\n")) << r.err;
}

// Runs one set of results through both output forms, which differ in what they show: the table
// gives an endpoint for all three hosts, the JSON only for the reachable one.
TEST(HostsCheck, TableAndJSON) {
  FakeHostServices fake;
  fake.checked.List.Home = StudioHome();
  fake.checked.List.Reached = true;
  fake.checked.List.Delivery = {.Sent = 1};
  home::HostCheck up{MakeHost(1, "up", {"unix:///up.sock"}), home::HostReachable, "unix:///up.sock", "", {}};
  // An attempt with an empty error is one that succeeded, and its JSON object has no "error" key.
  up.Attempts = {{"unix:///up.sock", {}}};
  home::HostCheck far{MakeHost(2, "far-away", {"ssh://far", "https://far"}), home::HostNotReachable, "ssh://far",
                      "timed out", {}};
  // The table shows only the host's summary detail; the separate attempts appear in JSON alone,
  // where the newline in the second error becomes "; ".
  far.Attempts = {{"ssh://far", base::New("timed out")}, {"https://far", base::New("x\ny")}};
  // No attempts are filled in for this host, which checks that JSON prints an empty array rather
  // than null.
  home::HostCheck down{MakeHost(3, "down", {"http://d"}), home::HostDown, "http://d", "connection refused", {}};
  fake.checked.Checks = {up, far, down};

  auto r = RunHosts({"hosts", "check"});
  // The command succeeds although two of the hosts cannot be reached: their state is the result,
  // not a failure of the check.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "LABEL     STATUS                   ENDPOINT   DETAIL\n"
            "up        reachable                unix:///up.sock\n"
            "far-away  not reachable from here  ssh://far  timed out\n"
            "down      down                     http://d   connection refused\n");
  EXPECT_EQ(r.err, "Sent 1 held change to studio.\n");

  r = RunHosts({"hosts", "check", "--json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Sent 1 held change to studio.\n") << "also in JSON mode";
  EXPECT_EQ(r.out,
            "{\n  \"hosts\": [\n"
            "    {\n      \"label\": \"up\",\n      \"id\": \"host:00000000-0000-4000-8000-000000000001\",\n"
            "      \"status\": \"reachable\",\n      \"endpoint\": \"unix:///up.sock\",\n"
            "      \"attempts\": [\n        {\n          \"endpoint\": \"unix:///up.sock\"\n        }\n      ]\n    },\n"
            "    {\n      \"label\": \"far-away\",\n      \"id\": \"host:00000000-0000-4000-8000-000000000002\",\n"
            "      \"status\": \"unreachable_from_here\",\n      \"detail\": \"timed out\",\n"
            "      \"attempts\": [\n        {\n          \"endpoint\": \"ssh://far\",\n          \"error\": \"timed out\"\n"
            "        },\n        {\n          \"endpoint\": \"https://far\",\n          \"error\": \"x; y\"\n"
            "        }\n      ]\n    },\n"
            "    {\n      \"label\": \"down\",\n      \"id\": \"host:00000000-0000-4000-8000-000000000003\",\n"
            "      \"status\": \"down\",\n      \"detail\": \"connection refused\",\n      \"attempts\": []\n    }\n"
            "  ]\n}\n");

  fake.checked.Checks = {};
  r = RunHosts({"hosts", "check"});
  EXPECT_EQ(r.out, "No hosts. Add one with: jov hosts add LABEL ENDPOINT\n");

  fake.err = base::Errorf("{}: {}", home::ErrNoHostLabel, base::Quote("nope"));
  r = RunHosts({"hosts", "check", "nope"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: no host has that label: \"nope\"\n");
}

// ------------------------------------------------------------ jov home

const char* kWhoami =
    R"({"principal":{"transport":"unix","display":"ann","kind":"unix","uid":1000,"zz":1},"account":"ann"})";

// Unlike the host tests, this one talks to a fake server over its socket and answers the two calls
// with canned replies.
TEST(HomeCommand, ShowsTheHomeAsTextAndJSON) {
  clitest::Fake fake;
  // Contains a field named "later" inside config, so an unknown field must not make the reply
  // unreadable.
  const std::string status = R"({"pid":1,"host_id":"0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b","config":{"generation":3,)"
                             R"("hash":"ab","later":true}})";
  // A state directory of its own keeps a home recorded by another test, or by the person running
  // it, out of the output.
  ownState state;
  ASSERT_FALSE(state.path.empty());
  clitest::Row row;
  row.args = {"home"};
  row.env = {{"JOV_HOME", fake.SocketPath()}, {"XDG_STATE_HOME", state.path}};
  row.replies = {{"server.whoami", kWhoami}, {"server.status", status}};
  auto r = clitest::Run(&fake, row);
  EXPECT_EQ(r.status, 0) << r.err;
  // JOV_HOME gives only an address, so the label shown is the file name of the socket.
  const std::string name = std::filesystem::path(fake.SocketPath()).filename().string();
  EXPECT_TRUE(r.out.starts_with(fmt::format("{:<10} {:<34} unix://{}\n", "home:", name, fake.SocketPath())))
      << r.out;
  EXPECT_NE(r.out.find("\nyou:       ann over unix"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(", acting as ann\nconfig:    generation 3\nfrom:      JOV_HOME\n"), std::string::npos) << r.out;
  // The status reply above does carry a host_id, but the text form does not print it as the
  // home's.
  EXPECT_EQ(r.out.find("host:"), std::string::npos) << "no host ID was recorded";
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(fake.LastClientClose(), 1000);

  // In JSON the principal is passed through with its unknown "zz" field, and a missing host ID is
  // an empty string rather than an absent key.
  row.args = {"home", "--json"};
  row.replies = {{"server.whoami", kWhoami}, {"server.status", R"({"pid":1})"}};
  r = clitest::Run(&fake, row);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, fmt::format("{{\n  \"home\": {{\n    \"this_machine\": false,\n    \"label\": \"{}\",\n"
                               "    \"endpoint\": \"unix://{}\",\n    \"host_id\": \"\",\n    \"source\": \"env\"\n"
                               "  }},\n  \"principal\": {{\n    \"transport\": \"unix\",\n    \"display\": \"ann\",\n"
                               "    \"kind\": \"unix\",\n    \"uid\": 1000,\n    \"zz\": 1\n  }},\n"
                               "  \"account\": \"ann\"\n}}\n",
                               name, fake.SocketPath()));

  // The replies are still those of the JSON run, whose status has no config; the text form then
  // says "unknown" instead of failing.
  row.args = {"home"};
  r = clitest::Run(&fake, row);
  EXPECT_NE(r.out.find("config:    unknown\n"), std::string::npos) << r.out;

  row.args = {"home", "--json"};
  // Valid JSON of the wrong shape, here an array where an object is expected, is reported with the
  // name of the call whose reply could not be read.
  row.replies = {{"server.whoami", "[1]"}, {"server.status", R"({"pid":1})"}};
  r = clitest::Run(&fake, row);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: reading the server.whoami reply: ")) << r.err;
  row.replies = {{"server.whoami", kWhoami}, {"server.status", "\"up\""}};
  row.args = {"home"};
  r = clitest::Run(&fake, row);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: reading the server.status reply: ")) << r.err;
}

// The order of the cases matters, because they share one state directory: the first unset finds
// the home that the set cases recorded, and the second finds none and still succeeds.
TEST(HomeCommand, SetAndUnset) {
  clitest::Fake fake;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // The canned server.status reply, from which set takes the host ID it prints.
    std::string status;
    std::string out, err;
    int code;
  };
  const std::string sock = fake.SocketPath();
  // An ID longer than 8 bytes is cut and marked with an ellipsis, so 0190a1b2-c3d4 prints as
  // 0190a1b2…; one of exactly 8 bytes has lost nothing and gets no mark.
  const std::vector<Case> cases = {
      {"a long host ID is cut to 8 bytes", {"home", "set", sock, "--label", "studio"}, {},
       R"({"host_id":"0190a1b2-c3d4"})", "Home is now studio (host 0190a1b2…), reached at " + sock + ".\n", "", 0},
      {"an 8-byte host ID whole", {"home", "set", sock, "--label", "studio"}, {}, R"({"host_id":"0190a1b2"})",
       "Home is now studio (host 0190a1b2), reached at " + sock + ".\n", "", 0},
      {"no host ID", {"home", "set", sock, "--label", "studio"}, {}, R"({"pid":1})",
       "Home is now studio, reached at " + sock + ".\n", "", 0},
      {"a bad endpoint", {"home", "set", "gopher://x"}, {}, "{}", "", "prefix:Error: ", 2},
      {"JOV_HOME refuses set", {"home", "set", sock}, {{"JOV_HOME", sock}}, "{}", "",
       "Error: home was not changed: the home is set by JOV_HOME, unset it to change home.json\n", 1},
      {"JOV_HOME refuses unset", {"home", "unset"}, {{"JOV_HOME", sock}}, "{}", "",
       "Error: the home is set by JOV_HOME, unset it to change home.json\n", 1},
      {"unset", {"home", "unset"}, {}, "{}", "Home is this machine again.\n", "", 0},
      {"unset without home.json", {"home", "unset"}, {}, "{}", "Home is this machine again.\n", "", 0},
  };
  const ownState own;
  ASSERT_FALSE(own.path.empty());
  const std::string& state = own.path;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clitest::Row row;
    row.args = c.args;
    row.env = c.env;
    // Added after the case's environment is copied in; the other way round, the assignment would
    // wipe it out.
    row.env["XDG_STATE_HOME"] = state;
    row.replies = {{"server.status", c.status}};
    auto r = clitest::Run(&fake, row);
    EXPECT_EQ(r.status, c.code) << r.err;
    EXPECT_EQ(r.out, c.out);
    if (c.err.starts_with("prefix:")) {
      // Skips the 7 characters of the "prefix:" marker, leaving "Error: " as the text that stderr
      // must begin with.
      EXPECT_TRUE(r.err.starts_with(c.err.substr(7))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
}

// The text form prints the home line before it fails with status 4, so the user still sees which
// endpoint was tried.
TEST(HomeCommand, AnUnreachableHomeStillNamesItsEndpoint) {
  ownState state;
  ASSERT_FALSE(state.path.empty());
  clitest::Row row;
  row.args = {"home"};
  row.env = {{"JOV_HOME", "/nonexistent/home.sock"}, {"JOV_AUTOSTART", "false"}, {"XDG_STATE_HOME", state.path}};
  auto r = clitest::Run(nullptr, row);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, fmt::format("{:<10} {:<34} {}\n", "home:", "home.sock", "/nonexistent/home.sock"));
  row.args = {"home", "--json"};
  r = clitest::Run(nullptr, row);
  EXPECT_EQ(r.status, 4);
  // JSON mode prints nothing on failure, so a program reading stdout never gets a partial object.
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace internal::cli
