// session.bootstrap: the ticket-kind checks, which sessions it attaches,
// the tickets it issues and the public copy of a view.
#include <gtest/gtest.h>

#include <cmath>

#include "internal/server/streams/calls_fixture.h"
#include "internal/session/errors.h"

namespace internal::server {
namespace {

using namespace testing;  // NOLINT

// The default empty subprotocol passes validation, so a plain kindOf("x") is a valid kind.
apitypes::SessionBootstrapDataTicketKind kindOf(std::string creator, std::string ref = "terminal",
                                                std::string sub = {}) {
  return {std::move(creator), apitypes::data::Ref(std::move(ref)), std::move(sub)};
}

// The member order matters: app is made from w, so w must be declared first, and app is then
// destroyed before w.
struct BootWorld {
  CallWorld w;
  std::unique_ptr<CallClient> app = w.connect("app");

  // Uses EXPECT because a function that returns a value cannot use ASSERT. A failed create is
  // recorded and gives a null pointer.
  SessionPtr create(int windows = 1) {
    apitypes::CreateSessionInput in;
    for (int i = 0; i < windows; i++) in.InitialWindows.push_back(window());
    auto out = w.f.sessions->create(base::Background(), in);
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    return out ? w.f.sessions->Lookup(out->SessionID).first : nullptr;
  }
  // Calls bootstrap directly, without the JSON decoding; ThroughTheStream covers that path.
  base::Result<apitypes::SessionBootstrapOutput> boot(apitypes::SessionBootstrapInput in) {
    return bootstrap(*app->s(), base::Background(), in);
  }
};

TEST(Bootstrap, TicketKindsAreCheckedFirst) {
  struct Case {
    std::vector<apitypes::SessionBootstrapDataTicketKind> kinds;
    std::string text;
  } cases[] = {
      {std::vector(9, kindOf("test.fake")),
       "session.bootstrap request: data_tickets has 9 entries, more than the limit of 8"},
      {{kindOf("test.fake"), kindOf("")}, "session.bootstrap request: data_tickets[1]: creator_name is required"},
      {{kindOf("test.fake", "")}, "session.bootstrap request: data_tickets[0]: "},
      {{kindOf("test.fake", "terminal", "bad protocol")}, "session.bootstrap request: data_tickets[0]: "},
  };
  BootWorld b;
  for (const auto& c : cases) {
    auto out = b.boot({.EventScope = "all", .DataTickets = c.kinds});
    ASSERT_FALSE(out) << c.text;
    // Only the start is compared, because in the last two cases the rest of the message comes from
    // the reference and subprotocol validators.
    EXPECT_TRUE(out.error().message().starts_with(c.text)) << out.error().message();
    EXPECT_TRUE(base::Is(out.error(), netapi::ErrInvalidRequest));
  }
  // The valid scope "all" was sent each time, so a scope that is still empty shows the checks came
  // before the attach.
  EXPECT_EQ(b.app->s()->eventScope(), "") << "nothing else happened";
  // Eight entries are the accepted edge of the limit, nine the first refused count. Equal kinds
  // still count one by one.
  EXPECT_TRUE(validateBootstrapDataTickets(std::vector(8, kindOf("test.fake"))).operator bool() == false);

  // The scope is left to attachAll to check, which is why the message names session.attach_all.
  for (std::string scope : {"", "blocks"}) {
    auto out = b.boot({.EventScope = scope});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), R"(session.attach_all request: event_scope must be "all" or "session")");
  }
}

TEST(Bootstrap, WhichSessionsItAttaches) {
  BootWorld b;
  // No sessions.
  auto empty = b.boot({.EventScope = "session", .DataTickets = {kindOf("test.fake")}});
  ASSERT_TRUE(empty) << empty.error().message();
  // With nothing to attach the candidate list is empty, and the request succeeds without a
  // selection.
  EXPECT_FALSE(empty->SelectedSession);
  EXPECT_EQ(empty->ServerStatus.SessionCount, 0);
  // The instance ID comes from the status callback, so this shows that setting the count
  // afterwards leaves the other status fields alone.
  EXPECT_EQ(empty->ServerStatus.InstanceID, "instance-1");
  EXPECT_EQ(empty->ClientID, b.app->s()->ID());
  // A kind was asked for, but without an attached view there is no block to issue a ticket for.
  EXPECT_TRUE(empty->DataTickets.empty());

  auto sa = b.create(), sb = b.create(), sc = b.create();
  // An empty list attaches none.
  auto none = b.boot({.EventScope = "all", .AttachSessionIDs = std::vector<SessionID>{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->AttachAll.Sessions.size(), 3u);
  EXPECT_EQ(none->ServerStatus.SessionCount, 3);
  auto text = base::json::Marshal(*none).value();
  // A missing selection is written as null, while the two empty lists checked next are left out of
  // the text.
  EXPECT_NE(text.find(R"("selected_session":null)"), std::string::npos);
  EXPECT_EQ(text.find("attached_sessions"), std::string::npos);
  EXPECT_EQ(text.find("data_tickets"), std::string::npos);
  // The stream's own view is checked too, since the response alone would not show a session
  // attached without being listed.
  EXPECT_TRUE(b.app->s()->clientView().SessionIDs.empty());

  // B, A, B and an unknown ID: B then A.
  auto listed = b.boot({.EventScope = "all",
                        .AttachSessionIDs = std::vector<SessionID>{sb->ID(), sa->ID(), sb->ID(), apitypes::NewSessionID()}});
  ASSERT_TRUE(listed);
  // Four IDs give two entries: the second B was already taken from the index and the new ID was
  // never in it.
  ASSERT_EQ(listed->AttachedSessions.size(), 2u);
  EXPECT_EQ(listed->AttachedSessions[0].Session.SessionID, sb->ID());
  EXPECT_EQ(listed->AttachedSessions[1].Session.SessionID, sa->ID());
  EXPECT_EQ(listed->AttachedSessions[0].View.SessionID, sb->ID());
  EXPECT_FALSE(listed->SelectedSession);

  // The preferred session, else the first one that can be attached.
  auto preferred = b.boot({.EventScope = "all", .PreferredSessionID = sc->ID()});
  ASSERT_TRUE(preferred);
  ASSERT_TRUE(preferred->SelectedSession);
  // The other two sessions could be attached as well, so the choice shows the preference at work.
  EXPECT_EQ(preferred->SelectedSession->Session.SessionID, sc->ID());
  EXPECT_EQ(preferred->SelectedSession->View.SessionID, sc->ID());

  // A preferred session that is closing is skipped.
  BootWorld fresh;
  auto closing = fresh.create(), next = fresh.create();
  // Closed before the request, so either the list leaves it out or the attach reports it gone.
  // Both ways lead to the next session.
  closing->Close();
  auto skipped = fresh.boot({.EventScope = "all", .PreferredSessionID = closing->ID()});
  ASSERT_TRUE(skipped) << skipped.error().message();
  ASSERT_TRUE(skipped->SelectedSession);
  EXPECT_EQ(skipped->SelectedSession->Session.SessionID, next->ID());
}

TEST(Bootstrap, TicketsFollowTheViewOrder) {
  BootWorld b;
  // The views are built by hand for sessions that were never created, as bootstrapDataTickets
  // reads just the views and the ticket callback.
  auto tiled = [](std::vector<std::pair<std::string, std::string>> blocks) {
    apitypes::LayerView l;
    for (auto& [id, creator] : blocks) {
      apitypes::BlockView v;
      v.BlockID = apitypes::ParseBlockID(id).value();
      v.CreatorName = creator;
      l.Blocks.push_back(v);
    }
    return l;
  };
  // Takes one digit only: the last group of the ID has 12 characters, 11 of them zeros here, so 10
  // would make it too long.
  auto id = [](int n) { return "block:00000000-0000-7000-8000-00000000000" + std::to_string(n); };
  apitypes::SessionView one;
  one.SessionID = apitypes::NewSessionID();
  apitypes::WindowView w1;
  // Blocks are numbered in the order they should be visited: 1 and 2 in the first layer, 3 in the
  // second, 4 in the next window, 5 in the next session.
  w1.Layers = {tiled({{id(1), "term"}, {id(2), "other"}}), tiled({{id(3), "term"}})};
  apitypes::WindowView w2;
  w2.Layers = {tiled({{id(4), "term"}})};
  one.Windows = {w1, w2};
  apitypes::SessionView two;
  two.SessionID = apitypes::NewSessionID();
  apitypes::WindowView w3;
  w3.Layers = {tiled({{id(5), "term"}})};
  two.Windows = {w3};

  struct Case {
    std::string name;
    std::vector<apitypes::SessionBootstrapDataTicketKind> kinds;
    std::vector<std::string> want;  // block and data reference of each ticket
  } cases[] = {
      {"layers back to front, then windows, then sessions",
       {kindOf("term")},
       {id(1) + " terminal", id(3) + " terminal", id(4) + " terminal", id(5) + " terminal"}},
      {"a repeated kind is used once", {kindOf("term"), kindOf("other"), kindOf("term")},
       {id(1) + " terminal", id(2) + " terminal", id(3) + " terminal", id(4) + " terminal", id(5) + " terminal"}},
      {"two references give two tickets per block",
       {kindOf("other"), kindOf("other", "control")},
       {id(2) + " terminal", id(2) + " control"}},
  };
  // In the second case term, other, term shrinks to term and other. Four term blocks and one other
  // block then give five tickets, not nine.
  for (const auto& c : cases) {
    auto got = bootstrapDataTickets(*b.app->s(), base::Background(), {&one, &two}, c.kinds);
    ASSERT_TRUE(got) << c.name;
    std::vector<std::string> blocks;
    for (const auto& t : *got) {
      blocks.push_back(t.BlockID.String() + " " + t.DataRefID.String());
      EXPECT_EQ(t.ExpiresInMillis, 30000u);
      EXPECT_FALSE(t.Ticket.IsZero());
    }
    EXPECT_EQ(blocks, c.want) << c.name;
  }

  // A failed ticket leaves that block out; a cancelled one fails the call.
  b.w.ports.tickets.failFor = [&](const apitypes::DataConnectInput& in) -> base::Error {
    if (in.BlockID.String() == id(3)) return session::ErrBlockNotFound;
    // A closing session is treated like any failed ticket, not like a cancelled call.
    if (in.BlockID.String() == id(5)) return session::ErrSessionClosing;
    return {};
  };
  auto partial = bootstrapDataTickets(*b.app->s(), base::Background(), {&one, &two}, {kindOf("term")});
  ASSERT_TRUE(partial);
  // Of the term blocks 1, 3, 4 and 5, the hook fails 3 and 5, which leaves 1 and 4.
  EXPECT_EQ(partial->size(), 2u);
  b.w.ports.tickets.failFor = [](const apitypes::DataConnectInput&) -> base::Error { return base::ErrCanceled; };
  // The context here is never done, so the error value alone must mark the call as cancelled.
  auto cancelled = bootstrapDataTickets(*b.app->s(), base::Background(), {&one, &two}, {kindOf("term")});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(base::Is(cancelled.error(), base::ErrCanceled));
}

TEST(Bootstrap, TicketsForTheAttachedViews) {
  BootWorld b;
  auto s = b.create(2);
  auto out = b.boot({.EventScope = "all", .DataTickets = {kindOf("test.fake"), kindOf("nobody")}});
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->SelectedSession);
  // The second kind names a creator that no block has, which yields no ticket and no error.
  ASSERT_EQ(out->DataTickets.size(), 2u) << "one per block of the two windows";
  for (const auto& t : out->DataTickets) {
    EXPECT_EQ(t.SessionID, s->ID());
    EXPECT_EQ(t.DataRefID.String(), "terminal");
  }
  const auto reqs = b.w.ports.tickets.requests();
  // Two requests for two tickets: the unmatched kind never reached the ticket port.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].DataRefID, "terminal");
}

TEST(Bootstrap, ThroughTheStream) {
  BootWorld b;
  auto s = b.create();
  auto out = b.app->call("session.bootstrap", R"({"event_scope":"all","preferred_session_id":")" +
                                                  s->ID().String() + R"("})");
  ASSERT_TRUE(out) << out.error().message();
  // The match relies on session being written first in selected_session, and session_id first in
  // session.
  EXPECT_NE(out->find(R"("selected_session":{"session":{"session_id":")" + s->ID().String()), std::string::npos)
      << *out;
  EXPECT_TRUE(b.app->s()->isAttached(s->ID()));
  // A number where a string belongs fails while the arguments are decoded, before bootstrap runs.
  auto bad = b.app->call("session.bootstrap", R"({"event_scope":1})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(base::Is(bad.error(), netapi::ErrInvalidRequest));
}

TEST(Bootstrap, PublicSessionViewCopiesThroughTheWire) {
  apitypes::SessionView v;
  v.SessionID = apitypes::NewSessionID();
  v.Revision = 7;
  apitypes::WindowView w;
  w.WindowID = apitypes::NewWindowID();
  apitypes::LayerView l;
  l.Bounds = {0, 0, 1, 1};
  w.Layers = {l};
  v.Windows = {w};
  auto copy = publicSessionView(v);
  ASSERT_TRUE(copy) << copy.error().message();
  // Compared as encoded text, the same form the copy was made through.
  EXPECT_EQ(base::json::Marshal(*copy).value(), base::json::Marshal(v).value());

  // A view that cannot be written is an error, not a crash.
  v.Windows[0].Layers[0].Bounds.W = std::nan("");
  // JSON has no NaN, so the encoding step fails and the prefix checked below is that of the
  // encoding error.
  auto bad = publicSessionView(v);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("server: encoding internal session view: ")) << bad.error().message();
}

}  // namespace
}  // namespace internal::server
