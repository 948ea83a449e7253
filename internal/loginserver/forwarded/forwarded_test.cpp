/*
 * Feeds Decode hand-made headers and checks either the start of the error or the decoded identity,
 * then sends an envelope through Encode and back. Several cases hold more than one fault or sit
 * next to a similar one, which pins down the order of the checks and the choice of message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "internal/loginserver/forwarded/forwarded.h"

namespace internal::loginserver::forwarded {
namespace {

// Encodes the way Decode expects, so a case gets past the base64 layer and fails, if at all, in a
// later one.
std::string envelopeText(std::string json) { return base::RawURLEncoding.Encode(json); }

TEST(ForwardedIdentity, DecodeCases) {
  const std::string tailscale =
      R"({"v":1,"account":"alice","principal":{"kind":"tailscale","transport":"tailscale","display":"a@x",)"
      R"("remote_addr":"100.64.0.9:4000","user_id":"userid:5","login_name":"a@x","path":["tailscale"]}})";
  struct Case {
    std::string name, header, wantErr;
  };
  // An empty wantErr means the header must decode. The first two inputs are 7 and 13 bytes long,
  // each one more than a multiple of three, so their encoders add "==" and the unpadded reader has
  // something to refuse.
  const std::vector<Case> cases = {
      {"padded standard base64", base::StdEncoding.Encode(R"({"v":1})"), "decoding forwarded identity base64: "},
      {"url-safe with padding", base::URLEncoding.Encode(R"({"v":1,"a":1})"), "decoding forwarded identity base64: "},
      {"not JSON", envelopeText("{"), "decoding forwarded identity JSON: "},
      {"version 2", envelopeText(R"({"v":2,"account":"a","principal":{"kind":"anonymous"}})"),
       "unsupported forwarded identity version 2: this account server reads version 1, so the login server is "
       "probably a different version of Jov"},
      {"empty account before principal", envelopeText(R"({"v":1,"account":"","principal":{"kind":"robot"}})"),
       "forwarded identity account is empty"},
      {"robot", envelopeText(R"({"v":1,"account":"a","principal":{"kind":"robot"}})"),
       "unsupported forwarded principal kind \"robot\": the login server is probably a newer version of Jov than "
       "this account server"},
      {"no kind", envelopeText(R"({"v":1,"account":"a","principal":{}})"),
       "invalid forwarded principal: unknown principal kind \"\""},
      {"paired device", envelopeText(R"({"v":1,"account":"a","principal":{"kind":"paired_device"}})"),
       "invalid forwarded principal: a paired device can reach"},
      {"peer without uid", envelopeText(R"({"v":1,"account":"a","principal":{"kind":"peer"}})"),
       "invalid forwarded principal: peer principal requires uid and gid"},
      {"tailscale", envelopeText(tailscale), ""},
  };
  for (const auto& c : cases) {
    auto got = Decode(c.header);
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->second, "alice");
      // Decode returns the path as it was sent; the "login-server" hop is added later, by
      // accountListener::Identify.
      EXPECT_EQ(got->first.Path, std::vector<std::string>{"tailscale"});
      EXPECT_EQ(got->first.RemoteAddr, "100.64.0.9:4000");
      EXPECT_EQ(got->first.Key(), "tailscale:userid:5");
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Only the start is compared, since some messages end in text from the underlying decoder.
      EXPECT_TRUE(got.error().message().starts_with(c.wantErr)) << c.name << ": " << got.error().message();
    }
  }
}

TEST(ForwardedIdentity, EncodeReadsBack) {
  envelope e;
  e.Version = kVersion;
  e.Account = "bob";
  e.Principal.Kind = sdk::apitypes::PrincipalKind("anonymous");
  e.Principal.Path = {"tailscale"};
  auto text = Encode(e);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find('='), std::string::npos);
  auto back = Decode(*text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->second, "bob");
  // A last character whose unused bits are set names the same bytes in a
  // second way; the strict reader refuses it.
  std::string loose = *text;
  // A length divisible by four leaves no unused bits in the last character, so there is no second
  // spelling to try.
  if (loose.size() % 4 != 0) {
    char& last = loose.back();
    const std::string_view abc = base::kBase64URL;
    size_t v = abc.find(last);
    // Two trailing characters carry 12 bits for one byte, leaving 4 unused; three carry 18 for two
    // bytes, leaving 2. With 4 unused, a final Q (16) becomes R (17) and still stands for the same
    // byte.
    size_t bits = loose.size() % 4 == 2 ? 4 : 2;
    if ((v & ((1u << bits) - 1)) == 0) {
      last = abc[v | 1];
      EXPECT_FALSE(Decode(loose).has_value());
    }
  }
}

}  // namespace
}  // namespace internal::loginserver::forwarded
