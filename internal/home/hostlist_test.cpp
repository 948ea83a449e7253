/*
 * Runs ListHosts and LookupHost against two scripted servers, the home and this machine's own, and
 * checks what the merge yields: hosts, origins, warnings, the saved copy and errors. The cases sit
 * in one table, and each runs on a rig of its own, so no copy, held change or scripted failure
 * carries over. Cases about an unreachable home usually follow one order: script the home, list
 * once so a copy is saved, take its socket away, store held changes directly in the cache, then
 * list again. Small helpers flatten hosts and warnings into values that one comparison can check.
 */
#include "internal/home/hostlist.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/home/hostlist_fake_test.h"

namespace internal::home {
namespace {

using testing::ID;
using testing::ReadAll;
using testing::Rec;
using testing::Find;
using testing::MustList;
using testing::Rig;
using testing::Texts;

// Keeps the list's order, so comparing the result with a literal vector checks the sorting as well
// as the membership.
std::vector<std::string> Labels(const std::vector<Host>& hosts) {
  std::vector<std::string> out;
  for (const auto& h : hosts) out.push_back(h.Record.Label);
  return out;
}

// Gives one "server | message" line per warning, in order. Comparing with "" therefore asserts
// that there are none, and a failure prints the unexpected ones.
std::string Warnings(const std::vector<Warning>& ws) {
  std::string out;
  for (const auto& w : ws) out += w.Server + " | " + w.Message + "\n";
  return out;
}


// Replaces the whole held change, since the callback ignores the current one, so a second call
// would drop what the first stored. It writes to the cache directly instead of through AddHost or
// RemoveHost, which lets a case hold a record that has no ID. The returned error tests true on
// failure, hence ASSERT_FALSE around the calls.
base::Error Hold(Rig& rig, std::vector<std::string> records, std::vector<std::string> removals) {
  return rig.cache()->Update(overlay::HostsAddress(), [&](const overlay::Change&) -> base::Result<overlay::Change> {
    overlay::Change c;
    for (auto& r : records) c.Entries.push_back({r});
    for (auto& r : removals) c.Removals.push_back({r});
    return c;
  });
}


// Every way the merged list is built, one case each.
TEST(HostList, Listing) {
  struct Case {
    std::string name;
    std::function<void(Rig&)> run;
  };
  const std::vector<Case> cases = {
      {"no home: this machine's list, all OriginHome, no copy",
       [](Rig& rig) {
         // Has to come before rig.cfg(), which takes the environment as it stands at that moment.
         rig.noHome();
         rig.local.set({Rec(1, "beta"), Rec(2, "Alpha")});
         rig.home.set({Rec(3, "never")});
         HostList l = MustList(rig);
         EXPECT_TRUE(l.Reached);
         EXPECT_TRUE(l.Home.IsThisMachine());
         EXPECT_FALSE(l.HomeEndpoint.empty());
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"Alpha", "beta"}));
         // With no home elsewhere this machine is itself the home, so its hosts do not count as
         // OriginThisMachine.
         for (const auto& h : l.Hosts) EXPECT_EQ(h.Origin, OriginHome);
         EXPECT_EQ(Warnings(l.Warnings), "");
         EXPECT_TRUE(rig.home.calls().empty());
         EXPECT_FALSE(std::filesystem::exists(rig.acct.stateRoot() + "/homes"));
       }},
      {"no home: this machine's list error names this machine",
       [](Rig& rig) {
         rig.noHome();
         // A 501 not_supported reply is turned into ErrNoHostStore, and the ServerError around it
         // puts "this machine: " in front. The server's own text "no store" does not appear in the
         // message.
         rig.local.failNext("hosts.list", R"({"code":"not_supported","message":"no store","status":501})");
         auto l = ListHosts(base::Background(), rig.cfg());
         ASSERT_FALSE(l.has_value());
         EXPECT_TRUE(base::Is(l.error(), ErrNoHostStore));
         EXPECT_EQ(l.error().message(), "this machine: " + std::string(ErrNoHostStore.message()));
       }},
      {"no home and this machine down: the unreachable error",
       [](Rig& rig) {
         rig.noHome();
         rig.localDown();
         auto l = ListHosts(base::Background(), rig.cfg());
         ASSERT_FALSE(l.has_value());
         EXPECT_NE(base::As<UnreachableError>(l.error()), nullptr) << l.error().message();
       }},
      {"home reached: both lists, copy saved, diagnostics as warnings",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio"), Rec(2, "attic")});
         // The first diagnostic has a source, which is put before its message as "init.lua:3:
         // odd"; the second has none and reads just "plain".
         rig.home.setDiagnostics(R"([{"severity":"warning","source":"init.lua:3","message":"odd"},)"
                                 R"({"severity":"warning","message":"plain"}])");
         rig.local.set({Rec(3, "laptop")});
         HostList l = MustList(rig);
         EXPECT_TRUE(l.Reached);
         EXPECT_EQ(l.HomeEndpoint, "unix://" + rig.homePath());
         // Stays zero although this listing saved a copy: the time is set when a copy is read in
         // place of the home's answer.
         EXPECT_TRUE(l.CopyTime.IsZero());
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"attic", "laptop", "studio"}));
         EXPECT_EQ(Find(l, "laptop")->Origin, OriginThisMachine);
         EXPECT_EQ(Find(l, "studio")->Origin, OriginHome);
         const std::string name = l.Home.Name();
         EXPECT_EQ(Warnings(l.Warnings), name + " | init.lua:3: odd\n" + name + " | plain\n");
         auto copy = rig.cache()->Get(overlay::HostsAddress());
         ASSERT_TRUE(copy && *copy);
         // The fake's version starts at 1 and the single set() above raises it to 2, so its hash
         // is "h2".
         EXPECT_EQ((*copy)->Hash, "h2");
         ASSERT_EQ((*copy)->Layer.Entries.size(), 2u);
         // The copy keeps the server's order and exact text, so "studio" is still first here
         // although the merged list sorts it last.
         EXPECT_EQ((*copy)->Layer.Entries[0].text, Rec(1, "studio"));
         EXPECT_EQ(ReadAll(rig.copyFile())->find("odd"), std::string::npos);
       }},
      {"home unreachable with a copy: the copy, CopyTime its seen, no delivery",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         // Saves the copy that the second listing falls back on. It must run before the addition
         // is held, because a listing that reaches the home sends held changes off.
         MustList(rig);
         auto copy = rig.cache()->Get(overlay::HostsAddress());
         ASSERT_TRUE(copy && *copy);
         rig.homeDown();
         ASSERT_FALSE(Hold(rig, {Rec(9, "queued")}, {}));
         // Forgets the first listing's requests, so the check for no calls below covers the second
         // listing alone.
         rig.home.clearCalls();
         HostList l = MustList(rig);
         EXPECT_FALSE(l.Reached);
         EXPECT_EQ(l.HomeEndpoint, rig.homePath());
         EXPECT_EQ(l.CopyTime, (*copy)->Seen);
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"queued", "studio"}));
         EXPECT_TRUE(rig.home.calls().empty());
         EXPECT_EQ(l.Delivery.Sent, 0);
         EXPECT_EQ(Warnings(l.Warnings), "");
       }},
      {"home unreachable without a copy: nothing of the home, no warning",
       [](Rig& rig) {
         rig.homeDown();
         rig.local.set({Rec(3, "laptop")});
         HostList l = MustList(rig);
         EXPECT_FALSE(l.Reached);
         EXPECT_TRUE(l.CopyTime.IsZero());
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"laptop"}));
         EXPECT_EQ(Warnings(l.Warnings), "");
       }},
      {"one ID on both servers: this machine's version, no warning",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         // The same ID with another label is one host in two versions, so this machine's version
         // replaces the home's silently. The next case has two IDs with clashing labels, and there
         // the loser is reported.
         rig.local.set({Rec(1, "studio-here")});
         HostList l = MustList(rig);
         ASSERT_EQ(l.Hosts.size(), 1u);
         EXPECT_EQ(l.Hosts[0].Record.Label, "studio-here");
         EXPECT_EQ(l.Hosts[0].Origin, OriginThisMachine);
         EXPECT_EQ(Warnings(l.Warnings), "");
       }},
      {"labels equal but for case across servers: the home's is left out",
       [](Rig& rig) {
         rig.home.set({Rec(1, "Studio")});
         rig.local.set({Rec(2, "studio")});
         HostList l = MustList(rig);
         ASSERT_EQ(l.Hosts.size(), 1u);
         EXPECT_EQ(l.Hosts[0].Origin, OriginThisMachine);
         ASSERT_EQ(l.Warnings.size(), 1u);
         EXPECT_EQ(l.Warnings[0].Server, l.Home.Name());
         EXPECT_NE(l.Warnings[0].Message.find("\"Studio\" at ssh://h1 is left out"), std::string::npos)
             << l.Warnings[0].Message;
         EXPECT_NE(l.Warnings[0].Message.find("on this machine"), std::string::npos) << l.Warnings[0].Message;
       }},
      {"held records: a listed host unmarked in its held form, a new one Held",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         MustList(rig);
         rig.homeDown();
         // ID 1 is in the copy, so its held record changes the label to "studio2" but is not
         // marked Held. ID 5 is unknown to the copy, so it counts as an addition the home has not
         // received.
         ASSERT_FALSE(Hold(rig, {Rec(1, "studio2"), Rec(5, "fresh")}, {}));
         HostList l = MustList(rig);
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"fresh", "studio2"}));
         EXPECT_TRUE(Find(l, "fresh")->Held);
         EXPECT_FALSE(Find(l, "studio2")->Held);
       }},
      {"a held removal of a host no longer listed: no warning",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         MustList(rig);
         rig.homeDown();
         // ID 7 is not in the copy and its removal has no effect; ID 1 is, and its removal empties
         // the list.
         ASSERT_FALSE(Hold(rig, {}, {R"({"id":")" + ID(7) + R"("})", R"({"id":")" + ID(1) + R"("})"}));
         HostList l = MustList(rig);
         EXPECT_TRUE(l.Hosts.empty());
         EXPECT_EQ(Warnings(l.Warnings), "");
       }},
      {"the home's third record has no ID: left out with a warning",
       [](Rig& rig) {
         rig.home.set({Rec(1, "a"), Rec(2, "b"), R"({"label":"c","endpoints":["ssh://c"]})"});
         HostList l = MustList(rig);
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"a", "b"}));
         // The number in the warning is the record's index from zero, so the third record is "host
         // 2".
         EXPECT_EQ(Warnings(l.Warnings), l.Home.Name() + " | host 2 cannot be read and is left out: has no id\n");
       }},
      {"an empty hash leaves the copy as it was",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         MustList(rig);
         auto before = ReadAll(rig.copyFile());
         ASSERT_TRUE(before);
         rig.home.set({Rec(1, "studio"), Rec(2, "more")});
         rig.home.setEmptyHash(true);
         HostList l = MustList(rig);
         // Two hosts show that the listing uses the fresh reply, even though without a hash that
         // reply is not saved and the file still holds one.
         EXPECT_EQ(l.Hosts.size(), 2u);
         EXPECT_EQ(ReadAll(rig.copyFile()), before);
       }},
      {"Timeout 0: no step deadline",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         // Zero means no limit; taken as a literal duration it would expire at once and fail this
         // listing.
         HostList l = MustList(rig, rig.cfg(std::chrono::nanoseconds::zero()));
         EXPECT_EQ(l.Hosts.size(), 1u);
       }},
      {"a step that outlives Timeout: timed out, named by the home",
       [](Rig& rig) {
         // The fake accepts the connection and reads the request but never replies, so the step's
         // own timeout has to end it. The short 300ms replaces the rig's default of 20 seconds and
         // reappears in the message.
         rig.home.failNext("hosts.list", "hang");
         auto l = ListHosts(base::Background(), rig.cfg(std::chrono::milliseconds(300)));
         ASSERT_FALSE(l.has_value());
         EXPECT_NE(base::As<ServerError>(l.error()), nullptr);
         EXPECT_NE(l.error().message().find(": hosts.list request timed out after 300ms: "), std::string::npos)
             << l.error().message();
       }},
      {"a home too old to keep a host list",
       [](Rig& rig) {
         rig.home.failNext("hosts.list", R"({"code":"method_not_found","message":"no","status":404})");
         auto l = ListHosts(base::Background(), rig.cfg());
         ASSERT_FALSE(l.has_value());
         EXPECT_TRUE(base::Is(l.error(), ErrServerTooOld));
         auto rec = Resolve(rig.acct.env());
         EXPECT_EQ(l.error().message(), rec->Name() + ": server is too old to keep a host list");
       }},
      {"this machine down or failing: a warning, the home's hosts listed",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         // The scripted failure is used up by the first listing. The second, after localDown(),
         // meets a missing socket instead, which gives the "not reachable" wording.
         rig.local.failNext("hosts.list", R"({"code":"internal","message":"broken","status":500})");
         HostList l = MustList(rig);
         EXPECT_EQ(Labels(l.Hosts), (std::vector<std::string>{"studio"}));
         ASSERT_EQ(l.Warnings.size(), 1u);
         EXPECT_EQ(l.Warnings[0].Server, "this machine");
         EXPECT_TRUE(l.Warnings[0].Message.starts_with("its hosts are missing: this machine: hosts.list: "))
             << l.Warnings[0].Message;
         rig.localDown();
         l = MustList(rig);
         ASSERT_EQ(l.Warnings.size(), 1u);
         EXPECT_TRUE(l.Warnings[0].Message.starts_with("its hosts are missing because its server is not reachable: "))
             << l.Warnings[0].Message;
       }},
      {"a damaged held record fails the listing with the advice",
       [](Rig& rig) {
         rig.homeDown();
         // Unlike an unreadable record in a server's reply, which is left out with a warning, an
         // unreadable held record fails the whole listing.
         ASSERT_FALSE(Hold(rig, {R"({"label":"x"})"}, {}));
         auto l = ListHosts(base::Background(), rig.cfg());
         ASSERT_FALSE(l.has_value());
         EXPECT_TRUE(base::Is(l.error(), overlay::ErrInvalidStoredLayerFile));
         EXPECT_NE(l.error().message().find("held record 0: has no id (fix or remove the file to change hosts again)"),
                   std::string::npos)
             << l.error().message();
       }},
      {"LookupHost finds a host whatever the case",
       [](Rig& rig) {
         rig.home.set({Rec(1, "Straße")});
         auto found = LookupHost(base::Background(), rig.cfg(), "STRASSE");
         // A label that matches nothing is not an error: the result has a value, and its second
         // member is false.
         ASSERT_TRUE(found.has_value());
         EXPECT_FALSE(found->second);  // simple folding: ß is not ss
         found = LookupHost(base::Background(), rig.cfg(), "STRAßE");
         ASSERT_TRUE(found.has_value());
         EXPECT_TRUE(found->second);
         EXPECT_EQ(found->first.Record.Label, "Straße");
       }},
  };
  // A failed ASSERT returns from the case's lambda alone, so the later cases still run; the trace
  // adds the case's name to each failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.run(rig);
  }
}

TEST(HostList, OriginText) {
  EXPECT_EQ(String(OriginHome), "home");
  EXPECT_EQ(String(OriginThisMachine), "this_machine");
  // Origin has int as its fixed underlying type, so casting 7 to it is well defined and exercises
  // the fallback to "home".
  EXPECT_EQ(String(static_cast<Origin>(7)), "home");
}

}  // namespace
}  // namespace internal::home
