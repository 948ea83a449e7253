#include <gtest/gtest.h>

#include "internal/server/streams/stream_fixture.h"
#include "internal/server/registry/targets.h"

namespace internal::server {
namespace {

using namespace testing;

apitypes::TargetResult resolvedSession(const SessionID& id) {
  apitypes::TargetResult r;
  r.Query = "q";
  r.Status = "resolved";
  r.Target = apitypes::TargetCandidate{.Kind = "session", .SessionID = id};
  return r;
}

// The resolution attaches the connection it runs for to each target's
// session once, as session.attach would (the session lists the client);
// a session gone meanwhile is left out, and nothing is attached unless
// every query resolved.
TEST(StreamResolveAttach, AttachesTheSessionsOfEveryTarget) {
  Streams f;
  auto a = f.create();
  auto b = f.create();
  servertest::FakeControlConn conn;
  auto c = f.connect(conn);
  const base::Context ctx = WithStream(base::Background(), c.Stream());
  const SessionID gone = apitypes::NewSessionID();

  apitypes::TargetResult missing;
  missing.Query = "x";
  missing.Status = "not_found";
  EXPECT_TRUE(attachTargets(ctx, {resolvedSession(a->ID()), missing}).empty());
  EXPECT_FALSE(c.Stream()->isAttached(a->ID()));

  const std::vector<SessionID> got =
      attachTargets(ctx, {resolvedSession(a->ID()), resolvedSession(gone), resolvedSession(a->ID()),
                          resolvedSession(b->ID())});
  EXPECT_EQ(got, (std::vector<SessionID>{a->ID(), b->ID()}));
  EXPECT_TRUE(c.Stream()->isAttached(a->ID()));
  EXPECT_TRUE(c.Stream()->isAttached(b->ID()));
  EXPECT_FALSE(c.Stream()->isAttached(gone));
  EXPECT_EQ(f.sessionEvents<apitypes::ClientConnected>(c.Stream()->ID()).size(), 2u);
  // A request naming the session is now allowed on the connection.
  EXPECT_TRUE(c.Stream()->requestAllowed(a->ID()));
  c.Close();
}

}  // namespace
}  // namespace internal::server
