#include "internal/client/client.h"

#include <gtest/gtest.h>

namespace internal::client {
namespace {

namespace identity = ::internal::server::identity;

TEST(Client, RecordTravelsInTheContext) {
  identity::Principal p = identity::UnixPrincipal(identity::Peer{.UID = 1000, .GID = 1000}, "");
  auto c = New(p, ::sdk::apitypes::ClientInfo{.Name = "jov"});
  auto other = New(p, {});
  EXPECT_FALSE(c->ID().IsZero());
  EXPECT_NE(c->ID(), other->ID());
  EXPECT_EQ(c->Principal().Key(), "peer:1000");
  EXPECT_EQ(c->Info().Name, "jov");

  base::Context root = base::Background();
  EXPECT_EQ(FromContext(root), nullptr);
  base::Context ctx = c->WithContext(root);
  ASSERT_EQ(FromContext(ctx), c);
  EXPECT_EQ(FromContext(other->WithContext(ctx)), other);
}

}  // namespace
}  // namespace internal::client
