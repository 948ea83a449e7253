#include "internal/pairing/link/link.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/log.h"

namespace internal::pairing::link {
namespace {

// The shape of an address; the link never decodes it.
const std::string kAddr = "jv" + std::string(70, 'A') + "-_09az";
const std::string kToken = "3q2-7w_AAAAAAAAAAAAAAA";

std::string Invalid(std::string_view detail) { return std::string(ErrInvalidLink.message()) + ": " + std::string(detail); }

TEST(Link, StringEscapesAndLeavesOutEmptyMembers) {
  struct Case {
    const char* name;
    Link link;
    std::string text;
    std::string parsed_name;
  };
  const Case cases[] = {
      {"apostrophe and space", {kAddr, "Anna's phone", kToken}, "jov://pair?a=" + kAddr + "&n=Anna%27s%20phone&t=" + kToken,
       "Anna's phone"},
      {"plus and percent", {kAddr, "a+b 100%", ""}, "jov://pair?a=" + kAddr + "&n=a%2Bb%20100%25", "a+b 100%"},
      {"only spaces", {kAddr, "   ", kToken}, "jov://pair?a=" + kAddr + "&t=" + kToken, ""},
      {"only control characters", {kAddr, "\x01\x7f\n", kToken}, "jov://pair?a=" + kAddr + "&t=" + kToken, ""},
      {"cleaned before escaping", {kAddr, " \tOffice\n PC ", ""}, "jov://pair?a=" + kAddr + "&n=Office%20PC", "Office PC"},
      {"no token", {kAddr, "x", ""}, "jov://pair?a=" + kAddr + "&n=x", "x"},
      {"unicode", {kAddr, "Büro", ""}, "jov://pair?a=" + kAddr + "&n=B%C3%BCro", "Büro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.link.String(), c.text);
    auto back = Parse(c.text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(back->Address, kAddr);
    EXPECT_EQ(back->Name, c.parsed_name);
    EXPECT_EQ(back->Token, c.link.Token);
  }

  // A name longer than 64 bytes is cut at a character boundary first.
  std::string long_name = std::string(63, 'x') + "é and more";
  Link l{kAddr, long_name, ""};
  EXPECT_EQ(l.String(), "jov://pair?a=" + kAddr + "&n=" + std::string(63, 'x'));
  auto back = Parse(l.String());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->Name, std::string(63, 'x'));
}

TEST(Link, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: it parses
    Link want;
  };
  const std::string a = "a=" + kAddr;
  const Case cases[] = {
      {"plain", "jov://pair?" + a + "&n=PC&t=" + kToken, "", {kAddr, "PC", kToken}},
      {"capitals in scheme and host", "JOV://PAIR?" + a, "", {kAddr, "", ""}},
      {"path /", "jov://pair/?" + a, "", {kAddr, "", ""}},
      {"surrounding white space", "\n  jov://pair?" + a + " \t", "", {kAddr, "", ""}},
      {"unknown member and a fragment", "jov://pair?x=1&" + a + "&&y#frag", "", {kAddr, "", ""}},
      {"members in any order", "jov://pair?t=" + kToken + "&n=A+B&" + a, "", {kAddr, "A B", kToken}},
      {"empty token", "jov://pair?" + a + "&t=", "", {kAddr, "", ""}},
      {"escaped address", "jov://pair?a=%6Av" + kAddr.substr(2), "", {kAddr, "", ""}},
      {"name cleaned", "jov://pair?" + a + "&n=%09tab%E2%80%AEbidi%0A", "", {kAddr, "tabbidi", ""}},
      {"bare address", kAddr, "", {kAddr, "", ""}},
      {"bare address with spaces", "  " + kAddr + "\r\n", "", {kAddr, "", ""}},
      {"63 characters starting jv", "jv" + std::string(61, 'A'), Invalid("it doesn't start with jov://pair"), {}},
      {"bare address with a bad character", kAddr + "=", Invalid("it doesn't start with jov://pair"), {}},
      {"empty", "", Invalid("it doesn't start with jov://pair"), {}},
      {"other scheme", "https://pair?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"other host", "jov://pairs?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"port", "jov://pair:80?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"empty port", "jov://pair:?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"user information", "jov://me@pair?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"empty user information", "jov://@pair?" + a, Invalid("it doesn't start with jov://pair"), {}},
      {"opaque", "jov:pair?x=://", Invalid("it doesn't start with jov://pair"), {}},
      {"control character", "jov://pair?" + a + "\x01x", Invalid("it is not a URL"), {}},
      {"bad port", "jov://pair:x?" + a, Invalid("it is not a URL"), {}},
      {"escaped host", "jov://p%61ir?" + a, Invalid("it is not a URL"), {}},
      {"colon in first segment", "x y://pair", Invalid("it is not a URL"), {}},
      {"broken fragment escape", "jov://pair?" + a + "#%zz", Invalid("it is not a URL"), {}},
      {"path /x", "jov://pair/x?" + a,
       Invalid("it has a path this version of Jov doesn't know (the link may come from a newer version of Jov)"), {}},
      {"path //", "jov://pair//?" + a,
       Invalid("it has a path this version of Jov doesn't know (the link may come from a newer version of Jov)"), {}},
      {"semicolon", "jov://pair?" + a + ";n=x", Invalid("its query is damaged"), {}},
      {"broken escape", "jov://pair?" + a + "&n=%2", Invalid("its query is damaged"), {}},
      {"broken escape in a name", "jov://pair?" + a + "&%zz=1", Invalid("its query is damaged"), {}},
      {"two a", "jov://pair?" + a + "&" + a, Invalid("it has more than one \"a\""), {}},
      {"two n", "jov://pair?" + a + "&n=x&n=x", Invalid("it has more than one \"n\""), {}},
      {"two t", "jov://pair?" + a + "&t=x&t=y", Invalid("it has more than one \"t\""), {}},
      {"two t and two a", "jov://pair?t=x&t=y&" + a + "&" + a, Invalid("it has more than one \"a\""), {}},
      {"no address", "jov://pair?n=x", Invalid("it has no server address"), {}},
      {"empty address", "jov://pair?a=&n=x", Invalid("it has no server address"), {}},
      {"no query", "jov://pair", Invalid("it has no server address"), {}},
      {"short address", "jov://pair?a=jvAAAA", Invalid("its server address is damaged"), {}},
      {"address with padding", "jov://pair?" + a + "%3D", Invalid("its server address is damaged"), {}},
      {"token of 257", "jov://pair?" + a + "&t=" + std::string(257, 'x'), Invalid("its pairing token is damaged"), {}},
      {"token with =", "jov://pair?" + a + "&t=abc%3D", Invalid("its pairing token is damaged"), {}},
      {"token with a space", "jov://pair?" + a + "&t=a+b", Invalid("its pairing token is damaged"), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.has_value()) << got->String();
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidLink));
    }
  }
  auto t256 = Parse("jov://pair?" + a + "&t=" + std::string(256, '_'));
  ASSERT_TRUE(t256.has_value());
  EXPECT_EQ(t256->Token.size(), 256u);
}

TEST(Link, LooksLikeAddress) {
  EXPECT_TRUE(LooksLikeAddress("jv" + std::string(62, 'A')));
  EXPECT_FALSE(LooksLikeAddress("jv" + std::string(61, 'A')));
  EXPECT_TRUE(LooksLikeAddress("jv" + std::string(4094, '-')));
  EXPECT_FALSE(LooksLikeAddress("jv" + std::string(4095, '-')));
  EXPECT_FALSE(LooksLikeAddress("JV" + std::string(62, 'A')));
  EXPECT_FALSE(LooksLikeAddress("jv" + std::string(61, 'A') + "+"));
  EXPECT_FALSE(LooksLikeAddress("jv" + std::string(61, 'A') + "="));
}

TEST(Link, NewToken) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string t = NewToken();
    EXPECT_EQ(t.size(), 22u);
    EXPECT_TRUE(base::RawURLEncoding.Decode(t).has_value());
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Link, FormattedFormHidesAddressAndToken) {
  Link l{kAddr, "Anna's \"phone\"", NewToken()};
  EXPECT_EQ(fmt::format("{}", l), "pairing link for \"Anna's \\\"phone\\\"\" (with token)");
  EXPECT_EQ(fmt::format("{:>90}", Link{kAddr, "", ""}), "pairing link for \"\" (no token)");

  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink});
  log.Info(fmt::format("pairing window opened with {}", l));
  std::string logged = sink->Text();
  EXPECT_NE(logged.find("with token"), std::string::npos) << logged;
  std::string raw = base::RawURLEncoding.Decode(l.Token).value();
  for (const std::string& enc : {l.Token, base::HexEncode(raw), base::StdEncoding.Encode(raw),
                                 base::RawStdEncoding.Encode(raw)}) {
    EXPECT_EQ(logged.find(enc.substr(0, 12)), std::string::npos) << enc;
  }
  EXPECT_EQ(logged.find(kAddr.substr(0, 20)), std::string::npos);
  static_assert(!base::Loggable<Link>, "a link's String() holds its token");
}

}  // namespace
}  // namespace internal::pairing::link
