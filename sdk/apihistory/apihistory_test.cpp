/*
 * Checks the real revision log and the registry built from it, then runs buildConfig on small
 * made-up logs. The translation tests pass a JSON body through Downgrade or Upgrade for a peer at
 * a chosen revision and compare the result as exact text, so the order of members counts too.
 * Several of them take the revisions on both sides of a change, so that a change filed one
 * revision too early or too late fails. A new revision in the log means raising the counts and the
 * newest revision written out here.
 */
#include "sdk/apihistory/apihistory.h"

#include <gtest/gtest.h>

#include <set>

#include "internal/version/version.h"
#include "sdk/compat/jsonchange/jsonchange.h"

namespace sdk::apihistory {
namespace {

using compat::Message;
using compat::MakeBody;

TEST(History, Log) {
  const auto& log = Revisions();
  // Entries are numbered from 0, so a log that ends at revision 36 has 37 of them.
  ASSERT_EQ(log.size(), 37u);
  EXPECT_EQ(log.back().At, Current);
  // The program's version constant is kept by hand beside Current; this holds the two together.
  EXPECT_EQ(internal::version::kAPIRevision, int(Current.value()));
  for (const Revision& r : log) {
    // buildConfig does not look at Notes, Removed or Envelopes, so a log that breaks these rules
    // would still build.
    EXPECT_FALSE(r.Notes.empty()) << r.At.String();
    EXPECT_TRUE(r.Removed.empty() && r.Envelopes.empty()) << r.At.String();
  }
  auto config = buildConfig(0, log);
  ASSERT_TRUE(config) << config.error().message();
  size_t added = 0, at_zero = 0;
  // Splits the known names into those added after revision 0 and those there from the start. A new
  // method raises the first count; a first change to an old method that no entry listed raises the
  // second.
  for (const auto& [name, since] : config->Since) (since.IsZero() ? at_zero : added)++;
  EXPECT_EQ(added, 25u);
  EXPECT_EQ(at_zero, 42u);
  EXPECT_EQ(config->Current, Current);

  const compat::Registry& reg = History();
  // The same address twice: the registry is built once and shared.
  EXPECT_EQ(&reg, &History());
  EXPECT_EQ(reg.Range(), (compat::Range{0, 36}));
  // Clients offer this range without building the registry.
  EXPECT_EQ(reg.Range(), Spoken);
  EXPECT_EQ(reg.Since("server.pairing.open"), compat::Revision(30));
  EXPECT_EQ(reg.Since("session.new_split"), compat::Revision(0));
}

TEST(History, ServerStatus) {
  // One status with members that came in at different revisions. Its api_revision of 31 is plain
  // data and has no part in choosing the translation.
  const std::string status =
      R"({"version":"1.0","api_revision":31,"api_min_revision":0,"tailscale":{"enabled":true,"control_url":"https://hs"},)"
      R"("listeners":[{"kind":"unix"}],"pairing":{"open":false},)"
      R"("saving":{"state":"disabled","message":"m","unclean_shutdown":true,"not_running":2,"not_running_error":"e"},)"
      R"("config":{"generation":2,"hash":"h","state":"failed","path":"/p","kept_last_good":true,"diagnostic":{"severity":"error","message":"x"}}})";
  // From row to row a newer peer gets more back: 11 regains api_revision, api_min_revision and
  // control_url; 31 the listeners and pairing; 32 saving with its state and message; 35 the
  // config's state, path, kept_last_good and diagnostic; 36 the rest of saving.
  struct Case {
    compat::Revision to;
    std::string want;  // empty: the very body
  } cases[] = {
      {1, R"({"version":"1.0","tailscale":{"enabled":true},"config":{"generation":2,"hash":"h"}})"},
      {11, R"({"version":"1.0","api_revision":31,"api_min_revision":0,"tailscale":{"enabled":true,"control_url":"https://hs"},)"
           R"("config":{"generation":2,"hash":"h"}})"},
      {31,
       R"({"version":"1.0","api_revision":31,"api_min_revision":0,"tailscale":{"enabled":true,"control_url":"https://hs"},)"
       R"("listeners":[{"kind":"unix"}],"pairing":{"open":false},"config":{"generation":2,"hash":"h"}})"},
      {32,
       R"({"version":"1.0","api_revision":31,"api_min_revision":0,"tailscale":{"enabled":true,"control_url":"https://hs"},)"
       R"("listeners":[{"kind":"unix"}],"pairing":{"open":false},"saving":{"state":"disabled","message":"m"},)"
       R"("config":{"generation":2,"hash":"h"}})"},
      {35,
       R"({"version":"1.0","api_revision":31,"api_min_revision":0,"tailscale":{"enabled":true,"control_url":"https://hs"},)"
       R"("listeners":[{"kind":"unix"}],"pairing":{"open":false},"saving":{"state":"disabled","message":"m"},)"
       R"("config":{"generation":2,"hash":"h","state":"failed","path":"/p","kept_last_good":true,"diagnostic":{"severity":"error","message":"x"}}})"},
      {36, ""},
  };
  for (const auto& c : cases) {
    // session.bootstrap carries the same status one level down, so each change has to reach both
    // places.
    for (const std::string name : {"server.status", "session.bootstrap"}) {
      std::string body = name == "server.status" ? status : R"({"server_status":)" + status + "}";
      Message in{compat::KindResponse, name, MakeBody(body)};
      compat::Translation t = History().Downgrade(c.to, in);
      ASSERT_FALSE(t.error) << t.error.message();
      if (c.want.empty()) {
        // Compares Body itself and not the text behind it: with nothing to change, the message
        // must keep the body it came with.
        EXPECT_EQ(t.message.Body, in.Body) << name;
      } else {
        std::string want = name == "server.status" ? c.want : R"({"server_status":)" + c.want + "}";
        EXPECT_EQ(*t.message.Body, want) << name << " to " << c.to.String();
      }
    }
  }
}

// A client older than revision 33 gets the reload's reply without the
// members that say how it went.
TEST(History, ConfigReloadState) {
  const std::string reply = R"({"generation":3,"diagnostics":[],"state":"failed","kept_last_good":true})";
  // Going down to 32 crosses the change made at 33 and loses state and kept_last_good; going down
  // to 33 does not cross it, and the text stays the same.
  for (const compat::Revision to : {compat::Revision(32), compat::Revision(33)}) {
    Message in{compat::KindResponse, "server.config_reload", MakeBody(reply)};
    compat::Translation t = History().Downgrade(to, in);
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(*t.message.Body, to == compat::Revision(33) ? reply : R"({"generation":3,"diagnostics":[]})")
        << to.String();
  }
}

// Below revision 34, target.resolve neither asks to attach nor answers
// which sessions it attached and what kind each block is; the rest of the
// request and the reply pass as they are.
TEST(History, ResolveAttach) {
  const std::string request = R"({"kinds":["block"],"queries":["x"],"attach":true})";
  // The reply has new members at two depths: attached at the top, and block inside an element of
  // results. Both must go for revision 33, while the target beside block stays.
  const std::string reply =
      R"({"results":[{"query":"x","status":"resolved","target":{"kind":"block","label":"x"},)"
      R"("block":{"creator_name":"c","flavor":"f"}}],"attached":["session:1"]})";
  for (const compat::Revision to : {compat::Revision(33), compat::Revision(34)}) {
    Message req{compat::KindRequest, "target.resolve", MakeBody(request)};
    compat::Translation t = History().Downgrade(to, req);
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(*t.message.Body, to == compat::Revision(34) ? request : R"({"kinds":["block"],"queries":["x"]})");
    Message res{compat::KindResponse, "target.resolve", MakeBody(reply)};
    t = History().Downgrade(to, res);
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(*t.message.Body, to == compat::Revision(34)
                                   ? reply
                                   : R"({"results":[{"query":"x","status":"resolved","target":{"kind":"block","label":"x"}}]})");
  }
}

// Below revision 35, target.resolve neither carries a call to make on the
// block it resolved nor answers one.
TEST(History, ResolveThen) {
  // The request also carries attach, which came one revision earlier. A peer at 34 must lose then
  // and keep attach, which shows that only the change at 35 was applied.
  const std::string request =
      R"({"kinds":["block"],"queries":["x"],"attach":true,"then":{"method":"write","args":{"data":"hi"},"creator_name":"c"}})";
  const std::string reply =
      R"({"results":[{"query":"x","status":"resolved","target":{"kind":"block","label":"x"}}],"then":{"result":{}}})";
  for (const compat::Revision to : {compat::Revision(34), compat::Revision(35)}) {
    Message req{compat::KindRequest, "target.resolve", MakeBody(request)};
    compat::Translation t = History().Downgrade(to, req);
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(*t.message.Body,
              to == compat::Revision(35) ? request : R"({"kinds":["block"],"queries":["x"],"attach":true})");
    Message res{compat::KindResponse, "target.resolve", MakeBody(reply)};
    t = History().Downgrade(to, res);
    ASSERT_FALSE(t.error) << t.error.message();
    EXPECT_EQ(*t.message.Body, to == compat::Revision(35)
                                   ? reply
                                   : R"({"results":[{"query":"x","status":"resolved","target":{"kind":"block","label":"x"}}]})");
  }
}

// A message added at revision N is unknown to a peer at N-1, whichever way it travels:
// server.pairing.open fails for 29 and passes for 30.
TEST(History, AddedMessages) {
  struct Case {
    std::string name;
    compat::Revision from;
    bool exists;
  } cases[] = {
      {"server.pairing.open", 29, false}, {"server.pairing.open", 30, true}, {"server.pairing.open", 0, false},
      {"server.stop", 3, false},          {"server.stop", 4, true},          {"client_prompt_requested", 16, false},
      {"client_prompt_requested", 17, true},
  };
  for (const auto& c : cases) {
    Message in{compat::KindRequest, c.name, MakeBody(R"({"ttl":60})")};
    // c.from is the peer's revision in both directions: the sender's for Upgrade, the receiver's
    // for Downgrade.
    compat::Translation up = History().Upgrade(c.from, in);
    compat::Translation down = History().Downgrade(c.from, in);
    for (const auto* t : {&up, &down}) {
      if (c.exists) {
        EXPECT_FALSE(t->error) << c.name << " " << c.from.String();
        EXPECT_EQ(t->message.Body, in.Body) << c.name;
      } else {
        // The refusal comes from the drop that buildConfig derives from each entry's Added names.
        EXPECT_EQ(t->error, compat::ErrMessageDoesNotExist) << c.name << " " << c.from.String();
      }
    }
  }
}

TEST(History, NewSplitFromRevisionZero) {
  Message req{compat::KindRequest, "session.new_split",
              MakeBody(R"({"session_id":"s","anchor_block_id":"block:1","direction":"right","idempotency_key":"k1"})")};
  // Two changes show in one result: anchor_block_id is renamed in its place, and idempotency_key
  // is taken out.
  compat::Translation up = History().Upgrade(0, req);
  ASSERT_FALSE(up.error) << up.error.message();
  EXPECT_EQ(*up.message.Body, R"({"session_id":"s","anchor_id":"block:1","direction":"right"})");

  Message res{compat::KindResponse, "session.new_split", MakeBody(R"({"block_id":"block:2","anchor_id":"block:1"})")};
  // The reply takes the rename backwards, so that the old client finds the member name it knows.
  compat::Translation down = History().Downgrade(0, res);
  ASSERT_FALSE(down.error) << down.error.message();
  EXPECT_EQ(*down.message.Body, R"({"block_id":"block:2","anchor_block_id":"block:1"})");

  // A revision-1 peer already speaks anchor_id.
  compat::Translation one = History().Upgrade(1, req);
  // The old name is left as it was, since the rename lies at revision 1 itself. idempotency_key
  // still goes, so its removal belongs to a later revision.
  EXPECT_EQ(*one.message.Body, R"({"session_id":"s","anchor_block_id":"block:1","direction":"right"})");

  // With both names present the rename would have to overwrite one of them, so it fails instead
  // and names the change at fault.
  Message both{compat::KindRequest, "session.new_split", MakeBody(R"({"anchor_block_id":"block:1","anchor_id":"block:2"})")};
  compat::Translation bad = History().Upgrade(0, both);
  EXPECT_EQ(bad.error.message(),
            "compat: change at revision 1 (session.new_split: renamed /anchor_block_id to /anchor_id): jsonchange: "
            "cannot rename /anchor_block_id to \"anchor_id\": the object already has that member");
  // On failure the caller gets the message back with the body it passed in.
  EXPECT_EQ(bad.message.Body, both.Body);
}

TEST(History, BlockEventsPassUntouched) {
  Message ev{compat::KindEvent, "block_event",
             MakeBody(R"({"block_id":"block:1","creator_name":"terminal","name":"ports_changed","payload":{"x":1}})")};
  // There must be changes for block_event in the chain, or the loop below would pass without
  // testing anything.
  EXPECT_GT(compat::Len(History().Chain(0, "block_event")), 0u);
  for (uint32_t r = 0; r <= 33; ++r) {
    compat::Translation t = History().Downgrade(r, ev);
    EXPECT_FALSE(t.error);
    EXPECT_EQ(t.message.Body, ev.Body) << r;
    t = History().Upgrade(r, ev);
    EXPECT_EQ(t.message.Body, ev.Body) << r;
  }
}

// The default Doc is not empty, so an entry passes that check unless a test asks otherwise.
Revision Entry(uint32_t at, std::string doc = "d") {
  Revision r;
  r.At = at;
  r.Doc = std::move(doc);
  return r;
}

// Problems are gathered and reported together, one to a line, in the order of the walk, so the
// wanted texts fix that order too.
TEST(History, BuildConfigProblems) {
  auto bad_order = [] {
    std::vector<Revision> log;
    for (uint32_t i = 0; i < 6; ++i) log.push_back(Entry(i, i == 5 ? "" : "d"));
    // Entry 3 now claims revision 4, which stops the walk. The empty Doc of entry 2 comes before
    // it and is still reported.
    log[3].At = 4;
    log[2].Doc = "";
    return log;
  }();
  // Entry 2 breaks three rules at once: an empty Doc, a name that entry 1 already added, and a
  // change marked for revision 1. All three must be reported, in that order.
  auto repeated = [] {
    std::vector<Revision> log{Entry(0), Entry(1), Entry(2, "")};
    log[1].Added = {"x.a", "x.b"};
    log[2].Added = {"x.b"};
    log[2].Changes = {compat::jsonchange::Hide(1, "x.a", {"/q"})};
    return log;
  }();
  struct Case {
    std::string what;
    std::vector<Revision> log;
    std::string want;
  } cases[] = {
      {"empty", {}, "apihistory: the history is empty"},
      // The order problem ends the walk: nothing is said of entries 4 and 5.
      {"order",
       bad_order,
       "apihistory: revision 2 (r0002_*): Doc is empty\n"
       "apihistory: revision 3 (r0003_*): At is 4, but it is entry 3 in revisions. Each entry must be one above the "
       "one before it"},
      {"repeated added and a stray change",
       repeated,
       "apihistory: revision 2 (r0002_*): Doc is empty\n"
       "apihistory: revision 2 (r0002_*): \"x.b\" is in Added, but revision 1 already added it\n"
       "apihistory: revision 2 (r0002_*): the change \"x.a: added /q\" is at revision 1"},
  };
  for (const auto& c : cases) {
    auto got = buildConfig(0, c.log);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().message(), c.want) << c.what;
  }

  // A good log: the drop of each revision's added names comes after its own changes.
  std::vector<Revision> log{Entry(0), Entry(1), Entry(2)};
  log[2].Added = {"n.a", "n.b"};
  log[2].Changes = {compat::jsonchange::Hide(2, "o.x", {"/z"})};
  auto config = buildConfig(0, log);
  ASSERT_TRUE(config) << config.error().message();
  // One change given in the log and one drop derived from the two added names.
  ASSERT_EQ(config->Changes.size(), 2u);
  EXPECT_EQ(config->Changes[0]->Describe(), "o.x: added /z");
  EXPECT_EQ(config->Changes[1]->Describe(), "added n.a, n.b");
  // No entry adds o.x; it is known only from the change that affects it, so it counts as there
  // from revision 0.
  EXPECT_EQ(config->Since.at("o.x"), compat::Revision(0));
  EXPECT_EQ(config->Since.at("n.b"), compat::Revision(2));
  EXPECT_EQ(config->Current, compat::Revision(2));
  EXPECT_TRUE(compat::New(*config));

  // The registry's own checks catch what buildConfig leaves: a change that
  // names a method added later.
  log[1].Changes = {compat::jsonchange::Hide(1, "n.a", {"/z"})};
  // The change is marked for revision 1 and stands in entry 1, which is all that buildConfig
  // checks; that n.a begins at 2 is found only by compat::New.
  config = buildConfig(0, log);
  ASSERT_TRUE(config);
  auto reg = compat::New(*config);
  ASSERT_FALSE(reg);
  EXPECT_EQ(reg.error().message(),
            "compat: change at revision 1 (n.a: added /z) affects n.a, which exists only from revision 2");
}

}  // namespace
}  // namespace sdk::apihistory
