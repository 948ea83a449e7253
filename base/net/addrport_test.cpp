/*
 * Checks address parsing and printing, the trip through a sockaddr, and the logger carried by a
 * context. The address tests work from text and compare text or whole values, and the context test
 * reads back what a MemorySink collected.
 */
#include "base/net/addrport.h"

#include <gtest/gtest.h>

#include "base/logctx.h"

namespace base {
namespace {

TEST(AddrPortTest, ParseFormatAndUnmap) {
  struct Case {
    std::string text;
    bool ok;
    std::string back;
  } cases[] = {
      {"127.0.0.1:80", true, "127.0.0.1:80"},
      {"[::1]:22", true, "[::1]:22"},
      {"[::ffff:10.0.0.1]:0", true, "[::ffff:10.0.0.1]:0"},
      {"::1:22", false, ""},
      {"127.0.0.1", false, ""},
      {"127.0.0.1:65536", false, ""},
      {"host:80", false, ""},
      {"1.2.3.4:x", false, ""},
  };
  // back is compared only after a successful parse, so the rejected cases leave it empty. 65536 is
  // the first port past the range.
  for (const auto& c : cases) {
    auto ap = ParseAddrPort(c.text);
    EXPECT_EQ(ap.has_value(), c.ok) << c.text;
    if (ap) {
      EXPECT_EQ(ap->String(), c.back);
    }
  }
  auto mapped = ParseAddrPort("[::ffff:10.0.0.1]:9");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->Addr().Is4In6());
  EXPECT_EQ(mapped->Addr().Unmap().String(), "10.0.0.1");
  EXPECT_TRUE(mapped->Addr().Unmap().Is4());
  EXPECT_FALSE(AddrPort().IsValid());
  EXPECT_EQ(JoinHostPort("::1", 22), "[::1]:22");
  EXPECT_EQ(JoinHostPort("example.org", 443), "example.org:443");
}

TEST(AddrPortTest, SockaddrRoundTrip) {
  for (const char* text : {"127.0.0.1:8080", "[::1]:9"}) {
    auto ap = ParseAddrPort(text);
    ASSERT_TRUE(ap.has_value());
    sockaddr_storage ss;
    socklen_t len = ap->ToSockaddr(ss);
    // Equality covers kind, address bytes and port, so a port left in the wrong byte order would
    // fail here.
    EXPECT_EQ(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len), *ap);
  }
}

TEST(LogContextTest, FieldsAccumulateOnTheCarriedLogger) {
  auto sink = std::make_shared<MemorySink>();
  // The record below is logged at Debug, so the level has to admit it.
  Logger log(LoggerOptions{.sink = sink, .level = Level::kDebug, .timestamps = false});
  EXPECT_FALSE(LoggerFrom(Background()).Enabled(Level::kError));  // none carried: discards
  Context ctx = WithLogFields(WithLogger(Background(), log), {{"listen", "127.0.0.1:1"}});
  // Extends the logger already in ctx, so listen is kept and printed before peer.
  ctx = WithLogFields(ctx, {{"peer", "127.0.0.1:2"}});
  LoggerFrom(ctx).Debug("relay opened stream");
  EXPECT_EQ(sink->Text(), "DEBUG relay opened stream listen=127.0.0.1:1 peer=127.0.0.1:2\n");
}

}  // namespace
}  // namespace base
