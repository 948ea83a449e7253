#include "sdk/block/data/data.h"

#include <gtest/gtest.h>

namespace sdk::block::data {
namespace {

TEST(CloseCodeOf, Table) {
  const base::Error plain = base::New("disk on fire");
  struct Case {
    std::string name;
    base::Error err;
    uint16_t want;
  };
  const Case cases[] = {
      {"no failure", {}, 0},
      {"close error", NewCloseError(ClosePolicy, plain), 6},
      {"wrapped close error", base::Errorf("serving: {}", NewCloseError(ClosePolicy, plain)), 6},
      {"close error wins over a sentinel inside it", NewCloseError(CloseResourceExhausted, ErrBlockClosed), 8},
      {"close error wins over a sentinel beside it",
       base::Join(ErrReconnectRequired, NewCloseError(ClosePolicy, {})), 6},
      {"reconnect", ErrReconnectRequired, 5},
      {"block closed, wrapped", base::Errorf("terminal: {}", ErrBlockClosed), 2},
      {"ref not found", ErrRefNotFound, 3},
      {"subprotocol", ErrSubprotocolNotSupported, 4},
      {"cancelled", base::Errorf("reading: {}", base::ErrCanceled), 1},
      {"connection lost", ErrConnectionLost, 1},
      {"closed by client", ErrClosedByClient, 1},
      {"aborted by client", ErrAbortedByClient, 1},
      {"plain", plain, 7},
      {"deadline is not cancellation", base::ErrDeadlineExceeded, 7},
      {"invalid ref", base::Errorf("{}: reference is empty", ErrInvalidRef), 7},
  };
  for (const auto& c : cases) EXPECT_EQ(CloseCodeOf(c.err).value, c.want) << c.name;
}

TEST(CloseError, Texts) {
  EXPECT_EQ(NewCloseError(CloseResourceExhausted).message(), "resource_exhausted");
  EXPECT_EQ(NewCloseError(ClosePolicy, base::New("read only")).message(), "policy: read only");
  EXPECT_EQ(NewCloseError(CloseCode{12}).message(), "close code 12");
  base::Error wrapped = NewCloseError(ClosePolicy, ErrBlockClosed);
  EXPECT_TRUE(base::Is(wrapped, ErrBlockClosed));
  EXPECT_EQ(base::Error(ErrInvalidRef), base::Error(apitypes::data::ErrInvalidRef));  // one identity under two names
}

TEST(StreamContext, Values) {
  base::Context bg;
  EXPECT_FALSE(ClientID(bg).second);
  EXPECT_FALSE(ClientID(WithClientID(bg, apitypes::ClientID{})).second);
  auto id = apitypes::NewClientID();
  auto [got, set] = ClientID(WithClientID(bg, id));
  EXPECT_TRUE(set);
  EXPECT_EQ(got, id);

  EXPECT_EQ(ChannelNonce(bg), 0u);
  EXPECT_EQ(ChannelNonce(WithChannelNonce(bg, 42)), 42u);
  EXPECT_EQ(Subprotocol(bg), "");
  EXPECT_EQ(Subprotocol(WithSubprotocol(bg, "jov.data.terminal.v1")), "jov.data.terminal.v1");
}

TEST(IssueTicket, UsesTheIssuerOfTheContext) {
  auto none = IssueTicket(base::Background(), Ref("terminal"), "jov.data.terminal.v1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ErrNoTicketIssuer);
  EXPECT_EQ(none.error().message(), "no client to issue a data ticket to");

  std::string seen;
  auto ctx = WithTicketIssuer(base::Background(), [&](const Ref& ref, std::string_view sub)
                                                      -> base::Result<apitypes::DataConnectOutput> {
    seen = ref.String() + " " + std::string(sub);
    if (ref.String() == "refused") return base::Unexpected(base::New("no"));
    return apitypes::DataConnectOutput{apitypes::data::NewSecret(), 5000};
  });
  auto out = IssueTicket(ctx, Ref("upload:1"), "jov.data.bytes.v1");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->ExpiresInMillis, 5000u);
  EXPECT_EQ(seen, "upload:1 jov.data.bytes.v1");
  auto refused = IssueTicket(ctx, Ref("refused"), "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
}

}  // namespace
}  // namespace sdk::block::data
