/*
 * Drives AddHost, EditHost and RemoveHost against fake servers and checks what reaches the home,
 * what stays in the held file and what the next listing shows. A Rig carries the state: its home
 * and local servers record calls and can be told to fail, and homeDown and homeUp decide whether a
 * change is sent at once or held on this device. A listing delivers what is held, so MustList
 * doubles as the delivery step. Order matters, because the copy used while the home is away is
 * written by a listing made while it was still up. The tests after the case table cover byte-exact
 * round trips, the helpers that merge held changes, and two deliveries running at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/home/hostlist.h"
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

const base::Context kBg = base::Background();




// The text of a held removal is also the argument text of hosts.remove, so one string serves for
// comparing the held file and the recorded calls.
std::string Removal(int n) { return R"({"id":")" + ID(n) + R"("})"; }

// Fills the copy from the home, then takes the home away.
void CopyThenAway(Rig& rig, std::vector<std::string> records) {
  rig.home.set(std::move(records));
  // This listing is what saves the copy. With homeDown first there would be no copy, and the
  // labels the cases edit or remove would not be found.
  MustList(rig);
  rig.homeDown();
  // Forgets the listing's own calls, so a case counts just those it causes itself.
  rig.home.clearCalls();
}

TEST(HostChanges, Changes) {
  // One scenario. The name appears in the trace when run fails, and run gets a Rig of its own, so
  // cases may leave servers down, hooks set or changes held.
  struct Case {
    std::string name;
    std::function<void(Rig&)> run;
  };
  const std::vector<Case> cases = {
      {"a record breaking the rules fails before anything is contacted",
       [](Rig& rig) {
         // Each pair breaks one rule: an empty label, a label starting with a space, a label of 65
         // characters, no endpoints, and an endpoint with the scheme ftp.
         for (auto [label, eps] : std::vector<std::pair<std::string, std::vector<std::string>>>{
                  {"", {"ssh://a"}}, {" pad", {"ssh://a"}}, {std::string(65, 'x'), {"ssh://a"}}, {"ok", {}},
                  {"ok", {"ftp://nope"}}}) {
           auto c = AddHost(kBg, rig.cfg(), label, eps, "", "");
           ASSERT_FALSE(c.has_value()) << label;
           EXPECT_TRUE(c.error().message().starts_with("host record ")) << c.error().message();
         }
         // No call at all is allowed, not even hosts.list, so the record has to be checked before
         // the list is fetched.
         EXPECT_TRUE(rig.home.calls().empty());
         EXPECT_TRUE(rig.local.calls().empty());
       }},
      {"adding a label taken but for case: LabelTakenError with the existing spelling",
       [](Rig& rig) {
         rig.home.set({Rec(1, "Studio", R"(,"source":"init.lua:4")")});
         auto c = AddHost(kBg, rig.cfg(), "STUDIO", {"ssh://x"}, "", "");
         ASSERT_FALSE(c.has_value());
         auto* taken = base::As<LabelTakenError>(c.error());
         ASSERT_NE(taken, nullptr) << c.error().message();
         EXPECT_EQ(taken->Label, "Studio");
         // The message ends with the home's name, so the test resolves it from the rig's
         // environment instead of fixing it here.
         auto rec = Resolve(rig.acct.env());
         EXPECT_EQ(c.error().message(), "a host named \"Studio\" already exists (ssh://h1, declared at init.lua:4 on " +
                                            rec->Name() + ")");
         // The clash is found in the fetched list, so the home is never asked to store the second
         // label.
         EXPECT_TRUE(rig.home.calls("hosts.put").empty());
       }},
      {"adding when reached: sent to the home, copy refreshed",
       [](Rig& rig) {
         auto c = AddHost(kBg, rig.cfg(), "studio", {"ssh://studio"}, "mac", "hid-1");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_FALSE(c->Held);
         EXPECT_EQ(c->Host.Origin, OriginHome);
         auto puts = rig.home.calls("hosts.put");
         ASSERT_EQ(puts.size(), 1u);
         // Compares against the raw text of the returned host, which proves that the caller gets
         // the very record that was sent.
         EXPECT_EQ(puts[0].args, R"({"host":)" + c->Host.Raw.text + "}");
         EXPECT_EQ(c->Host.Record.HostID, "hid-1");
         EXPECT_EQ(c->Host.Record.Icon, "mac");
         auto copy = rig.cache()->Get(overlay::HostsAddress());
         // Two checks in one: the first fails when the copy cannot be read, the second when there
         // is none yet.
         ASSERT_TRUE(copy && *copy);
         ASSERT_EQ((*copy)->Layer.Entries.size(), 1u);
         EXPECT_EQ((*copy)->Layer.Entries[0].text, c->Host.Raw.text);
       }},
      {"renaming a host to its own label in another case is allowed",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio")});
         // The clash check ignores case, so it must leave out the record being edited; otherwise
         // "Studio" would clash with the host's own "studio".
         auto c = EditHost(kBg, rig.cfg(), "studio", "Studio", std::nullopt, std::nullopt);
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->Host.Record.Label, "Studio");
         EXPECT_EQ(rig.home.calls("hosts.put").size(), 1u);
       }},
      {"adding while away: held, listed as Held, delivered next time",
       [](Rig& rig) {
         rig.homeDown();
         auto c = AddHost(kBg, rig.cfg(), "fresh", {"ssh://fresh"}, "", "");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_TRUE(c->Held);
         // The two flags differ. Held on the change says it waits on this device; Held on the host
         // says the home does not have that host yet. Both are true for an addition, while an edit
         // of a known host sets just the first.
         EXPECT_TRUE(c->Host.Held);
         HostList l = MustList(rig);
         ASSERT_NE(Find(l, "fresh"), nullptr);
         EXPECT_TRUE(Find(l, "fresh")->Held);
         rig.homeUp();
         l = MustList(rig);
         // The listing delivers before it asks the home for its hosts, so the same listing that
         // sends "fresh" already shows it as a host of the home.
         EXPECT_EQ(l.Delivery.Sent, 1);
         EXPECT_FALSE(l.Delivery.Err) << l.Delivery.Err.message();
         // Once nothing is held, the file itself is gone, not left behind empty.
         EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
         ASSERT_NE(Find(l, "fresh"), nullptr);
         EXPECT_FALSE(Find(l, "fresh")->Held);
         EXPECT_EQ(rig.home.records(), (std::vector<std::string>{c->Host.Raw.text}));
       }},
      {"removing a held addition withdraws it: Unsent",
       [](Rig& rig) {
         rig.homeDown();
         ASSERT_TRUE(AddHost(kBg, rig.cfg(), "fresh", {"ssh://fresh"}, "", ""));
         auto c = RemoveHost(kBg, rig.cfg(), "FRESH");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         // The home never saw this host, so dropping the held addition is enough and there is no
         // removal to hold. That is why Unsent is true and Held false.
         EXPECT_TRUE(c->Unsent);
         EXPECT_FALSE(c->Held);
         EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
       }},
      {"removing a host of the copy while away: a held removal",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio")});
         auto c = RemoveHost(kBg, rig.cfg(), "studio");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_TRUE(c->Held);
         EXPECT_FALSE(c->Unsent);
         EXPECT_EQ(Texts(rig.held().Removals), (std::vector<std::string>{Removal(1)}));
         // The saved copy still contains studio; it is the held removal laid over the copy that
         // hides it.
         EXPECT_TRUE(MustList(rig).Hosts.empty());
       }},
      {"two edits while away: one held record, the latest",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio")});
         ASSERT_TRUE(EditHost(kBg, rig.cfg(), "studio", "studio2", std::nullopt, std::nullopt));
         // A nullopt argument leaves that field as it was: this edit gives no label, yet the held
         // record must still say studio2. The label to look up is the new one, since the held edit
         // already counts.
         auto c = EditHost(kBg, rig.cfg(), "studio2", std::nullopt, std::vector<std::string>{"ssh://new"}, "");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_TRUE(c->Held);
         EXPECT_FALSE(c->Host.Held);  // the home has it already
         auto held = rig.held();
         // The second edit replaces the first under the same id. The one record left carries the
         // label of the first edit and the endpoint of the second.
         ASSERT_EQ(held.Entries.size(), 1u);
         EXPECT_EQ(held.Entries[0].text, c->Host.Raw.text);
         EXPECT_NE(held.Entries[0].text.find("studio2"), std::string::npos);
         EXPECT_NE(held.Entries[0].text.find("ssh://new"), std::string::npos);
       }},
      {"removing a host with a held change: only the removal stays",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio")});
         ASSERT_TRUE(EditHost(kBg, rig.cfg(), "studio", std::nullopt, std::nullopt, "icon"));
         auto c = RemoveHost(kBg, rig.cfg(), "studio");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         auto held = rig.held();
         // The removal pushes out the held edit of the same id; keeping both would send a put for
         // a host that is about to be removed.
         EXPECT_TRUE(held.Entries.empty());
         EXPECT_EQ(Texts(held.Removals), (std::vector<std::string>{Removal(1)}));
       }},
      {"a 409 among three held changes: refused, the others sent, the file removed",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio"), Rec(2, "attic")});
         // Three changes become held here: a put of "one", a put of "two" and the removal of
         // attic, whose id is 2.
         ASSERT_TRUE(AddHost(kBg, rig.cfg(), "one", {"ssh://one"}, "", ""));
         auto two = AddHost(kBg, rig.cfg(), "two", {"ssh://two"}, "", "");
         ASSERT_TRUE(two);
         ASSERT_TRUE(RemoveHost(kBg, rig.cfg(), "attic"));
         rig.homeUp();
         rig.home.clearCalls();
         // The second put is refused.
         rig.home.failNext("hosts.put", "");
         rig.home.failNext("hosts.put", R"({"code":"conflict","message":"the label \"two\" is taken","status":409})");
         HostList l = MustList(rig);
         ASSERT_EQ(l.Delivery.Refused.size(), 1u);
         const Refusal& r = l.Delivery.Refused[0];
         EXPECT_EQ(r.ID, two->Host.Record.ID);
         EXPECT_EQ(r.Label, "two");
         EXPECT_FALSE(r.Removal);
         EXPECT_EQ(r.Message, "the label \"two\" is taken");
         // Counts what the home took: the put of "one" and the removal of attic. The refused put
         // of "two" is not included.
         EXPECT_EQ(l.Delivery.Sent, 2);
         // A refused change leaves the file as well. If it stayed, the next listing would send it
         // again and get the same refusal.
         EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
         EXPECT_EQ(rig.home.calls("hosts.remove").size(), 1u);
         EXPECT_EQ(rig.home.calls("hosts.remove")[0].args, Removal(2));
       }},
      {"a refused held removal is named from the copy and dropped",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio"), Rec(2, "attic")});
         ASSERT_TRUE(RemoveHost(kBg, rig.cfg(), "attic"));
         rig.homeUp();
         rig.home.failNext("hosts.remove", R"({"code":"forbidden","message":"declared elsewhere","status":403})");
         HostList l = MustList(rig);
         ASSERT_EQ(l.Delivery.Refused.size(), 1u);
         EXPECT_TRUE(l.Delivery.Refused[0].Removal);
         // A held removal holds nothing but an id, so this label cannot come from the held file.
         EXPECT_EQ(l.Delivery.Refused[0].Label, "attic");
         EXPECT_EQ(l.Delivery.Refused[0].ID.String(), ID(2));
         EXPECT_EQ(l.Delivery.Refused[0].Message, "declared elsewhere");
         EXPECT_EQ(l.Delivery.Sent, 0);
         EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
         // Not held again: the home keeps the host and the list shows it.
         EXPECT_NE(Find(l, "attic"), nullptr);
       }},
      {"a 500 on the first held change: only Delivery.Err, nothing removed, the listing goes on",
       [](Rig& rig) {
         CopyThenAway(rig, {Rec(1, "studio")});
         ASSERT_TRUE(AddHost(kBg, rig.cfg(), "one", {"ssh://one"}, "", ""));
         ASSERT_TRUE(RemoveHost(kBg, rig.cfg(), "studio"));
         // Kept as raw bytes, so the check after the failed delivery also notices a file rewritten
         // with equal content in another form.
         auto before = ReadAll(rig.heldFile());
         rig.homeUp();
         // Unlike the 409 and 403 above, a 500 says nothing about the change itself, so the change
         // has to stay held for a later try.
         rig.home.failNext("hosts.put", R"({"code":"internal","message":"disk on fire","status":500})");
         HostList l = MustList(rig);
         ASSERT_TRUE(l.Delivery.Err);
         EXPECT_NE(l.Delivery.Err.message().find("disk on fire"), std::string::npos);
         EXPECT_EQ(l.Delivery.Sent, 0);
         EXPECT_TRUE(l.Delivery.Refused.empty());
         EXPECT_EQ(ReadAll(rig.heldFile()), before);
         // Delivery stops at the first such failure: the removal waiting behind the put is not
         // attempted.
         EXPECT_TRUE(rig.home.calls("hosts.remove").empty());
         // The home answered, if only with an error, so it still counts as reached and the hosts
         // come from it, not from the copy.
         EXPECT_TRUE(l.Reached);
         // Listed from the live home, with the held changes on top.
         ASSERT_NE(Find(l, "one"), nullptr);
         EXPECT_TRUE(Find(l, "one")->Held);
         // The home still has studio, because its removal was not delivered; the held removal
         // hides it from the list.
         EXPECT_EQ(Find(l, "studio"), nullptr);
       }},
      {"editing a declared host: no source in the put, DeclaredAt names the declaration",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio", R"(,"source":"init.lua:9")")});
         auto c = EditHost(kBg, rig.cfg(), "studio", std::nullopt, std::vector<std::string>{"ssh://moved"},
                           std::nullopt);
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->DeclaredAt, "init.lua:9");
         auto puts = rig.home.calls("hosts.put");
         ASSERT_EQ(puts.size(), 1u);
         // The record fetched from the home has a source member, so the edit must strip it before
         // sending. The caller learns of the declaration through DeclaredAt instead.
         EXPECT_EQ(puts[0].args.find("source"), std::string::npos) << puts[0].args;
       }},
      {"a home refusing ssh:// with user information: the error and the hint",
       [](Rig& rig) {
         rig.home.failNext("hosts.put", R"({"code":"bad_request","message":"host record endpoints: \"ssh://ann@box\": )"
                                        R"(must not include user information","status":400})");
         auto c = AddHost(kBg, rig.cfg(), "box", {"ssh://ann@box"}, "", "");
         ASSERT_FALSE(c.has_value());
         auto rec = Resolve(rig.acct.env());
         const std::string msg = c.error().message();
         // The server's text stays whole, followed by status and code; the hint starts on a new
         // line and names the home.
         EXPECT_NE(msg.find("must not include user information (status=400 code=bad_request)\n" + rec->Name() +
                            " probably runs an older version of Jov, which does not accept an ssh:// URL as an "
                            "endpoint. Update Jov there, or use another endpoint."),
                   std::string::npos)
             << msg;
       }},
      {"a server conflict on put: LabelTakenError from the server's current list",
       [](Rig& rig) {
         // Another machine adds "Box" between this device's listing and its put.
         rig.home.setHook([](const std::string& method, std::vector<std::string>& records) {
           // Runs during the put, after the listing has already found no clash. The test for empty
           // records keeps Box from being added a second time.
           if (method == "hosts.put" && records.empty()) records.push_back(Rec(8, "Box"));
         });
         rig.home.failNext("hosts.put", R"({"code":"conflict","message":"taken","status":409})");
         auto c = AddHost(kBg, rig.cfg(), "box", {"ssh://box"}, "", "");
         ASSERT_FALSE(c.has_value());
         auto* taken = base::As<LabelTakenError>(c.error());
         ASSERT_NE(taken, nullptr) << c.error().message();
         EXPECT_EQ(taken->Label, "Box");
         EXPECT_EQ(taken->Endpoints, (std::vector<std::string>{"ssh://h8"}));
         // No clash in the list: the server's own error.
         rig.home.setHook(nullptr);
         // Box is still on the home but does not match "other", so no existing host explains this
         // second conflict.
         rig.home.failNext("hosts.put", R"({"code":"conflict","message":"taken","status":409})");
         c = AddHost(kBg, rig.cfg(), "other", {"ssh://other"}, "", "");
         ASSERT_FALSE(c.has_value());
         EXPECT_EQ(base::As<LabelTakenError>(c.error()), nullptr);
         EXPECT_NE(base::As<ServerError>(c.error()), nullptr);
       }},
      {"removing on the home: hosts.remove, DeclaredAt, copy refreshed",
       [](Rig& rig) {
         rig.home.set({Rec(1, "studio", R"(,"source":"init.lua:2")"), Rec(2, "attic")});
         auto c = RemoveHost(kBg, rig.cfg(), "Studio");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->DeclaredAt, "init.lua:2");
         EXPECT_EQ(rig.home.calls("hosts.remove")[0].args, Removal(1));
         auto copy = rig.cache()->Get(overlay::HostsAddress());
         ASSERT_TRUE(copy && *copy);
         // Two hosts less the removed one leaves attic. The copy must be renewed after the
         // removal, or studio would come back the next time the home is away.
         EXPECT_EQ((*copy)->Layer.Entries.size(), 1u);
         // The home is up and has other hosts, so this is a plain miss: the error can be tested
         // with base::Is and quotes the label as it was given.
         auto missing = RemoveHost(kBg, rig.cfg(), "nowhere");
         ASSERT_FALSE(missing.has_value());
         EXPECT_TRUE(base::Is(missing.error(), ErrNoHostLabel));
         EXPECT_EQ(missing.error().message(), "no host has that label: \"nowhere\"");
       }},
      {"changing this machine's host goes to this machine",
       [](Rig& rig) {
         // Only the local server has this record, so the origin found in the merged list decides
         // where the put goes.
         rig.local.set({Rec(3, "laptop")});
         auto c = EditHost(kBg, rig.cfg(), "laptop", std::nullopt, std::nullopt, "pc");
         ASSERT_TRUE(c.has_value()) << c.error().message();
         EXPECT_EQ(c->Server, "this machine");
         EXPECT_EQ(rig.local.calls("hosts.put").size(), 1u);
         EXPECT_TRUE(rig.home.calls("hosts.put").empty());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Rig for each turn of the loop keeps held files, copies and queued failures of one case
    // out of the next.
    Rig rig;
    c.run(rig);
  }
}

// Members this version does not know survive the copy, holding, an edit and
// re-sending; an untouched record goes back byte for byte.
TEST(HostChanges, UnknownMembersRoundTrip) {
  Rig rig;
  const std::string untouched =
      R"({"id":")" + ID(1) + R"(","label":"studio","endpoints":["ssh://h1"],"future":{"a":[1,2]},"z":"\u00e9"})";
  // This record will be edited, so it may be written anew, but its unknown member "keep" has to
  // survive that.
  const std::string edited = R"({"id":")" + ID(2) + R"(","label":"attic","endpoints":["ssh://h2"],"keep":true})";
  CopyThenAway(rig, {untouched, edited});
  auto copy = rig.cache()->Get(overlay::HostsAddress());
  ASSERT_TRUE(copy && *copy);
  EXPECT_EQ(Texts((*copy)->Layer.Entries), (std::vector<std::string>{untouched, edited}));

  // Held while away: one untouched re-put of studio (through an edit that
  // sets the same icon it lacks? no: a put of the copy's record itself)
  // and an edit of attic.
  ASSERT_FALSE(rig.cache()->Update(overlay::HostsAddress(), [&](const overlay::Change& held) -> base::Result<overlay::Change> {
    // Holds the record through the cache directly, with its text unchanged, which an edit could
    // not promise. Update returns an error, so the surrounding ASSERT_FALSE demands success.
    auto e = hosts::DecodeEntry(untouched);
    auto next = holdPut(held.Entries, held.Removals, *e);
    if (!next) return base::Unexpected(next.error());
    return overlay::Change{next->first, next->second};
  }));
  auto c = EditHost(kBg, rig.cfg(), "attic", std::nullopt, std::nullopt, "box");
  ASSERT_TRUE(c.has_value()) << c.error().message();
  EXPECT_NE(c->Host.Raw.text.find(R"("keep":true)"), std::string::npos) << c->Host.Raw.text;
  // Holding appends, so studio comes before attic. Delivery keeps that order, and the checks on
  // puts[0] and puts[1] rely on it.
  EXPECT_EQ(Texts(rig.held().Entries), (std::vector<std::string>{untouched, c->Host.Raw.text}));

  rig.homeUp();
  HostList l = MustList(rig);
  EXPECT_EQ(l.Delivery.Sent, 2);
  auto puts = rig.home.calls("hosts.put");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].args, R"({"host":)" + untouched + "}");  // golden: byte for byte
  EXPECT_EQ(puts[1].args, R"({"host":)" + c->Host.Raw.text + "}");
  EXPECT_EQ(rig.home.records(), (std::vector<std::string>{untouched, c->Host.Raw.text}));
}

// Checks the helpers on plain values, with no server or file. The pair r holds held records first
// and held removals second, and each call starts from the result of the one before.
TEST(HostChanges, HoldingHelpers) {
  auto e1 = hosts::DecodeEntry(Rec(1, "a"));
  auto e1b = hosts::DecodeEntry(Rec(1, "a2"));
  auto e2 = hosts::DecodeEntry(Rec(2, "b"));
  ASSERT_TRUE(e1 && e1b && e2);
  auto r = holdPut({}, {}, *e1);
  ASSERT_TRUE(r);
  r = holdPut(r->first, r->second, *e2);
  r = holdPut(r->first, r->second, *e1b);  // replaces, goes to the end
  ASSERT_TRUE(r);
  // Traced: holding 1 gives a; holding 2 gives a, b; holding 1 again drops a and appends a2,
  // leaving b, a2.
  EXPECT_EQ(Texts(r->first), (std::vector<std::string>{Rec(2, "b"), Rec(1, "a2")}));
  // With true, the record with id 2 is dropped and a removal is added to be sent later.
  r = holdRemove(r->first, r->second, true, e2->Record.ID);
  ASSERT_TRUE(r);
  EXPECT_EQ(Texts(r->first), (std::vector<std::string>{Rec(1, "a2")}));
  EXPECT_EQ(Texts(r->second), (std::vector<std::string>{Removal(2)}));
  // With false, the record is dropped and no removal is added, as for a host the home never had.
  // The removal of 2 from the step before stays.
  r = holdRemove(r->first, r->second, false, e1->Record.ID);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first.empty());
  EXPECT_EQ(Texts(r->second), (std::vector<std::string>{Removal(2)}));

  // The text {} is valid JSON but names no host, so it must be reported with its index instead of
  // being skipped.
  auto bad = withoutID({}, {base::json::Raw{"{}"}}, e1->Record.ID);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), overlay::ErrInvalidStoredLayerFile));
  EXPECT_EQ(bad.error().message(), "invalid stored layer file: held removal 0: has no id");
  EXPECT_EQ(heldError(bad.error()).message(),
            "invalid stored layer file: held removal 0: has no id (fix or remove the file to change hosts again)");
  // An error of another kind passes through unchanged; advice to mend the file would mislead
  // there.
  base::Error plain = base::New("plain");
  EXPECT_EQ(heldError(plain).message(), "plain");

  EXPECT_TRUE(isSSHUserInfoRefusal(R"(endpoint "SSH://ann@x" must not include user information)"));
  EXPECT_FALSE(isSSHUserInfoRefusal(R"(endpoint "https://ann@x" must not include user information)"));
  EXPECT_FALSE(isSSHUserInfoRefusal(R"(endpoint "ssh://ann@x" is odd)"));
}

}  // namespace
}  // namespace internal::home

namespace internal::home {
namespace {

// Two deliveries of one home at once: the one that read an older held
// version of a host must not land on the home after the newer one.
TEST(HostChanges, ConcurrentDeliveriesKeepTheNewestVersion) {
  Rig rig;
  CopyThenAway(rig, {Rec(1, "v0")});
  // Leaves v1 held under id 1, ready for the first delivery to pick up.
  ASSERT_TRUE(EditHost(kBg, rig.cfg(), "v0", "v1", std::nullopt, std::nullopt));
  rig.homeUp();

  // Guards firstSending and letGo, which the test thread and the hook hand back and forth: the
  // hook reports that v1 is on its way, the test later lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool firstSending = false, letGo = false;
  rig.home.setBefore([&](const sdk::apitypes::StreamRequest& req) {
    // Holds up nothing but the put carrying v1. Other calls, among them a put of v2, pass at once.
    if (req.Method != "hosts.put" || req.Payload.text.find("\"v1\"") == std::string::npos) return;
    std::unique_lock l(mu);
    firstSending = true;
    cv.notify_all();
    // The wait ends after 20 seconds even without letGo, so a fault elsewhere cannot leave the put
    // hanging for good.
    cv.wait_for(l, std::chrono::seconds(20), [&] { return letGo; });
  });
  std::thread first([&] { MustList(rig); });
  {
    std::unique_lock l(mu);
    // From here on the first delivery has read v1 and is sending it, which is the moment the newer
    // version has to arrive.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return firstSending; }));
  }
  // Meanwhile another process holds a newer version and lists.
  auto v2 = hosts::DecodeEntry(Rec(1, "v2"));
  // Replaces v1 by v2 under the same id while the put of v1 is still waiting, as another process
  // sharing the held file would.
  ASSERT_FALSE(rig.cache()->Update(overlay::HostsAddress(), [&](const overlay::Change& held)
                                                                -> base::Result<overlay::Change> {
    auto next = holdPut(held.Entries, held.Removals, *v2);
    if (!next) return base::Unexpected(next.error());
    return overlay::Change{next->first, next->second};
  }));
  // Written by the second thread and polled by this one, hence atomic.
  std::atomic<bool> secondDone{false};
  std::thread second([&] {
    MustList(rig);
    secondDone = true;
  });
  // Give the second delivery every chance to overtake the first.
  for (int i = 0; i < 50 && !secondDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  {
    std::lock_guard l(mu);
    letGo = true;
    cv.notify_all();
  }
  first.join();
  second.join();
  // Whichever delivery sends v2, it has to land last. A late put of v1 would leave v1 here, with
  // nothing held any more to correct it.
  EXPECT_EQ(rig.home.records(), (std::vector<std::string>{Rec(1, "v2")}));
  EXPECT_FALSE(std::filesystem::exists(rig.heldFile()));
}

}  // namespace
}  // namespace internal::home
