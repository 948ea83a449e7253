#include "internal/server/registry/registry_fixture.h"
#include "internal/server/registry/targets.h"

namespace internal::server {
namespace {

using namespace testing;
using apitypes::TargetCompleteInput;
using apitypes::TargetResolveInput;
using apitypes::TargetResult;

class fakeClient final : public TargetClient {
 public:
  fakeClient(std::string kind, std::string name, std::string version = {}, std::string label = {})
      : id_(apitypes::NewClientID()) {
    info_.Kind = apitypes::ClientKind{kind};
    info_.Name = std::move(name);
    info_.Version = std::move(version);
    info_.Label = std::move(label);
  }
  ClientID ID() const override { return id_; }
  apitypes::ClientInfo Info() const override { return info_; }
  bool isAttached(const SessionID& s) const override { return attached == s; }
  bool isClosed() const override { return closed; }
  SessionID attached;
  bool closed = false;

 private:
  ClientID id_;
  apitypes::ClientInfo info_;
};

struct TargetFixture {
  Registry r;
  std::vector<std::shared_ptr<const TargetClient>> clients;
  std::shared_ptr<Targets> t = std::make_shared<Targets>(r.s, [this] { return clients; });

  base::Result<std::vector<TargetResult>> resolve(std::vector<std::string> kinds, std::vector<std::string> queries,
                                                  std::optional<apitypes::TargetContext> ctx = {},
                                                  std::optional<apitypes::TargetScope> scope = {}) {
    return t->resolve({}, TargetResolveInput{std::move(kinds), std::move(queries), ctx, scope});
  }
  TargetResult one(std::vector<std::string> kinds, std::string query, std::optional<apitypes::TargetContext> ctx = {},
                   std::optional<apitypes::TargetScope> scope = {}) {
    auto r = resolve(std::move(kinds), {std::move(query)}, ctx, scope);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r && !r->empty() ? r->front() : TargetResult{};
  }
};

TEST(TargetKinds, Validation) {
  struct Row {
    std::vector<std::string> kinds;
    std::optional<apitypes::TargetScope> scope;
    std::string err;
  };
  const Row rows[] = {
      {{}, {}, "target requests require at least one kind"},
      {{"client", "block"}, {}, "client targets cannot be resolved together with sessions, windows, or blocks"},
      {{"window", "window"}, {}, "kinds[1] duplicates \"window\""},
      {{"session"}, apitypes::TargetScope{}, "session target requests do not accept a scope"},
      {{"window"}, apitypes::TargetScope{"", "2"}, "window target requests do not accept a window scope"},
      {{"client"}, apitypes::TargetScope{"", "2"}, "client target requests do not accept a window scope"},
      {{"Block"}, {}, "target requests support sessions, windows, blocks, and clients only"},
  };
  for (const Row& row : rows) {
    auto got = validateTargetKinds(row.kinds, row.scope);
    ASSERT_FALSE(got) << row.err;
    EXPECT_EQ(got.error().message(), row.err);
    EXPECT_TRUE(base::Is(got.error(), netapi::ErrInvalidRequest));
  }
  EXPECT_TRUE(validateTargetKinds({"session"}, std::nullopt));
  EXPECT_TRUE(validateTargetKinds({"session", "window", "block"}, std::nullopt));
}

TEST(TargetResolve, Defaults) {
  TargetFixture f;
  SessionPtr a = f.r.create({}, 1, "alpha"), b = f.r.create({}, 2, "beta");
  // Two sessions, no context, kinds block: ambiguous over the sessions.
  TargetResult amb = f.one({"block"}, "");
  EXPECT_EQ(amb.Status, "ambiguous");
  EXPECT_EQ(amb.Reason, "multiple sessions are available. Pass -s to select one");
  ASSERT_EQ(amb.Candidates.size(), 2u);
  EXPECT_EQ(amb.Candidates[0].Kind, "session");

  // The caller's block in window 1 while window 2 is active: window 1.
  auto bv = b->View();
  apitypes::TargetContext ctx;
  ctx.BlockID = bv.Windows[0].FocusedBlockID;
  TargetResult w = f.one({"window"}, "", ctx);
  ASSERT_EQ(w.Status, "resolved");
  EXPECT_EQ(w.Target->WindowID, bv.Windows[0].WindowID);
  EXPECT_EQ(w.Target->Ordinal, 1);
  // Kinds session and block with an empty query: the block default answers.
  TargetResult blk = f.one({"session", "block"}, "", ctx);
  ASSERT_EQ(blk.Status, "resolved");
  EXPECT_EQ(blk.Target->Kind, "block");
  EXPECT_EQ(blk.Target->BlockID, ctx.BlockID);
  // The session default.
  TargetResult s = f.one({"session"}, "  ", ctx);
  ASSERT_EQ(s.Status, "resolved");
  EXPECT_EQ(s.Target->SessionID, b->ID());
  EXPECT_EQ(f.one({"session"}, "").Reason, "multiple sessions are available");
}

TEST(TargetResolve, SessionByBlockID) {
  TargetFixture f;
  SessionPtr a = f.r.create({}, 1, "alpha");
  BlockID open = a->View().Windows[0].FocusedBlockID;
  TargetResult r = f.one({"session"}, open.String());
  ASSERT_EQ(r.Status, "resolved");
  EXPECT_EQ(r.Target->SessionID, a->ID());
  BlockID closed = apitypes::NewBlockID();
  TargetResult nf = f.one({"session"}, closed.String());
  EXPECT_EQ(nf.Status, "not_found");
  EXPECT_EQ(nf.Reason, "no open block has ID " + base::Quote(closed.String()));
}

TEST(TargetResolve, Scopes) {
  TargetFixture f;
  SessionPtr a = f.r.create({}, 2, "alpha"), b = f.r.create({}, 2, "beta");
  auto res = f.resolve({"block"}, {"x", "y"}, {}, apitypes::TargetScope{"nosuch", ""});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->size(), 2u);
  EXPECT_EQ((*res)[1].Query, "y");
  EXPECT_EQ((*res)[0].Status, "not_found");
  EXPECT_EQ((*res)[0].Reason, "session scope: session \"nosuch\" not found");

  // Window 2 in both searched sessions: ambiguous, with the two windows.
  TargetResult amb = f.one({"block"}, "x", {}, apitypes::TargetScope{"", "2"});
  EXPECT_EQ(amb.Status, "ambiguous");
  EXPECT_EQ(amb.Reason, "window scope: window \"2\" is ambiguous");
  ASSERT_EQ(amb.Candidates.size(), 2u);
  EXPECT_EQ(amb.Candidates[0].Where, "in alpha");

  // A scope session narrows to its windows.
  TargetResult one = f.one({"block"}, "", {}, apitypes::TargetScope{"beta", "1"});
  ASSERT_EQ(one.Status, "resolved");
  EXPECT_EQ(one.Target->BlockID, b->View().Windows[0].FocusedBlockID);
  EXPECT_EQ(one.Target->Where, "window 1");

  auto ctl = f.resolve({"block"}, {"a\tb"});
  EXPECT_EQ(ctl.error().message(), "queries[0]: target \"a\\tb\" contains a control character");
  auto scopeCtl = f.resolve({"block"}, {"x"}, {}, apitypes::TargetScope{"a\nb", ""});
  EXPECT_TRUE(scopeCtl.error().message().starts_with("scope.session: target ")) << scopeCtl.error().message();
  EXPECT_EQ(f.resolve({"block"}, {}).error().message(), "target resolution requires at least one query");
}

TEST(TargetResolve, SharedWindowLabelsAreAmbiguousWithWhere) {
  TargetFixture f;
  SessionPtr a = f.r.create({}, 1, "alpha"), b = f.r.create({}, 1, "beta");
  ASSERT_TRUE(a->SetWindowLabel("logs", a->View().Windows[0].WindowID));
  ASSERT_TRUE(b->SetWindowLabel("logs", b->View().Windows[0].WindowID));
  TargetResult r = f.one({"window"}, "LOGS");
  EXPECT_EQ(r.Status, "ambiguous");
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].Where, "in alpha");
  EXPECT_EQ(r.Candidates[1].Where, "in beta");
}

TEST(TargetResolve, Clients) {
  TargetFixture f;
  auto app1 = std::make_shared<fakeClient>("app", "Jov", "1.2");
  auto app2 = std::make_shared<fakeClient>("app", "Jov");
  auto cli = std::make_shared<fakeClient>("cli", "");
  f.clients = {app1, cli, app2};
  TargetResult r = f.one({"client"}, "");
  EXPECT_EQ(r.Status, "ambiguous");
  EXPECT_EQ(r.Reason, "multiple app clients are connected");
  ASSERT_EQ(r.Candidates.size(), 2u);
  EXPECT_EQ(r.Candidates[0].Where, "Jov 1.2");
  EXPECT_EQ(r.Candidates[1].Where, "Jov");
  apitypes::TargetContext ctx;
  ctx.ClientID = cli->ID();
  TargetResult mine = f.one({"client"}, "", ctx);
  ASSERT_EQ(mine.Status, "resolved");
  EXPECT_EQ(mine.Target->Where, "cli");
  app2->closed = true;
  EXPECT_EQ(f.one({"client"}, "").Status, "resolved");
}

TEST(TargetComplete, Ordering) {
  TargetFixture f;
  SessionPtr s = f.r.create({}, 3, "work");
  auto v = s->View();
  const char* labels[] = {"B", "a", "C"};
  for (int i = 0; i < 3; i++) ASSERT_TRUE(s->SetWindowLabel(labels[i], v.Windows[size_t(i)].WindowID));
  auto out = f.t->complete({}, TargetCompleteInput{{"window"}, "", {}, {}});
  ASSERT_TRUE(out) << out.error().message();
  std::vector<std::string> values;
  for (const auto& c : *out) values.push_back(c.Value);
  ASSERT_EQ(values.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(values.begin(), values.begin() + 6),
            (std::vector<std::string>{"a", "B", "C", "1", "2", "3"}));
  EXPECT_EQ((*out)[6].Form, "id");
  EXPECT_TRUE(std::is_sorted(values.begin() + 6, values.end()));
  for (size_t i = 6; i < 9; i++) EXPECT_EQ(values[i].size(), 6u);

  auto noIDs = f.t->complete({}, TargetCompleteInput{{"window"}, "1234567890abcdef0", {}, {}});
  ASSERT_TRUE(noIDs);
  EXPECT_TRUE(noIDs->empty());
  auto blanks = f.t->complete({}, TargetCompleteInput{{"session", "window"}, "  w ", {}, {}});
  ASSERT_TRUE(blanks);
  ASSERT_FALSE(blanks->empty());
  EXPECT_EQ((*blanks)[0].Value, "work");
  EXPECT_EQ((*blanks)[0].Target.Kind, "session");
  auto missingScope = f.t->complete({}, TargetCompleteInput{{"block"}, "", {}, apitypes::TargetScope{"nosuch", ""}});
  ASSERT_TRUE(missingScope);
  EXPECT_TRUE(missingScope->empty());
  auto ctl = f.t->complete({}, TargetCompleteInput{{"block"}, "a\x01", {}, {}});
  EXPECT_EQ(ctl.error().message(), "target \"a\\x01\" contains a control character");
}

TEST(TargetComplete, OrdinalsAndShortIDPrefixes) {
  TargetFixture f;
  SessionPtr s = f.r.create({}, 11, "work");
  auto out = f.t->complete({}, TargetCompleteInput{{"window"}, "1", {}, {}});
  ASSERT_TRUE(out);
  std::vector<std::string> ordinals;
  for (const auto& c : *out) {
    if (c.Form == "ordinal") ordinals.push_back(c.Value);
    if (c.Form == "id") { EXPECT_TRUE(c.Value.starts_with("1")); }
  }
  EXPECT_EQ(ordinals, (std::vector<std::string>{"1", "10", "11"}));
  std::string shortID = targetCandidateShortID(apitypes::TargetCandidate{.Kind = "session", .SessionID = s->ID()});
  auto upper = shortID.substr(0, 2);
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  auto byID = f.t->complete({}, TargetCompleteInput{{"session"}, upper, {}, {}});
  ASSERT_TRUE(byID);
  bool found = false;
  for (const auto& c : *byID) found = found || (c.Form == "id" && c.Value == shortID);
  EXPECT_TRUE(found) << upper;
  auto notHex = f.t->complete({}, TargetCompleteInput{{"session"}, "3g", {}, {}});
  ASSERT_TRUE(notHex);
  for (const auto& c : *notHex) EXPECT_NE(c.Form, "id");
}

}  // namespace
}  // namespace internal::server
