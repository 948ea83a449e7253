/*
 * Pins the text and JSON forms of Secret against one fixed sample. The accepting and refusing
 * tests build most of their inputs from that sample's own MarshalText, so the literal check of its
 * text is what anchors them. Successful reads start from a zero Secret and refused ones from a
 * filled one, so a value that was never written, or wrongly changed, shows up. Random secrets are
 * checked only for their shape and for being unequal.
 */
#include "sdk/apitypes/data/secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/json/json.h"
#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data {
namespace {

// The first three bytes, fb ff bf, split into the six-bit groups 62, 63, 62, 63 and so give
// "-_-_", the two characters that differ between the alphabets.
Secret Sample() {
  Secret::Bytes b;
  // Bytes that produce both '-' and '_' in URL-safe base64.
  const uint8_t raw[16] = {0xfb, 0xff, 0xbf, 0x00, 0x01, 0x02, 0xfa, 0xfb, 0xfc, 0x10, 0x20, 0x30, 0x7e, 0x3f, 0xf0, 0xff};
  std::copy(std::begin(raw), std::end(raw), b.begin());
  return Secret(b);
}

std::string ToStandard(std::string s) {
  std::replace(s.begin(), s.end(), '-', '+');
  std::replace(s.begin(), s.end(), '_', '/');
  return s;
}

TEST(Secret, MarshalTextIs22URLSafeCharacters) {
  EXPECT_EQ(Sample().MarshalText(), "-_-_AAEC-vv8ECAwfj_w_w");
  EXPECT_EQ(Secret().MarshalText(), "AAAAAAAAAAAAAAAAAAAAAA");
  for (int i = 0; i < 50; ++i) {
    std::string t = NewSecret().MarshalText();
    ASSERT_EQ(t.size(), Secret::kTextLen);
    EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
  }
}

// Line breaks anywhere, as many as there are.
std::string Broken(const std::string& s) {
  // The 100000 breaks at each end make the text far longer than the 24 characters UnmarshalText
  // keeps, so a limit on the raw length would refuse it.
  std::string out(100000, '\n');
  for (char c : s) {
    out += c;
    out += "\r\n";
  }
  return out + std::string(100000, '\r');
}

TEST(Secret, UnmarshalTextAcceptsEveryForm) {
  const std::string url = Sample().MarshalText();
  const std::string inputs[] = {
      Broken(url),
      Broken(url + "=="),
      Broken(ToStandard(url)),
      Broken(ToStandard(url) + "=="),
      url,
      url + "==",
      ToStandard(url),
      ToStandard(url) + "==",
      url.substr(0, 10) + "\r\n" + url.substr(10) + "\n",
      url + "=\n=",
  };
  for (const auto& in : inputs) {
    Secret s;
    base::Error err = s.UnmarshalText(in);
    ASSERT_FALSE(err) << in << ": " << err.message();
    EXPECT_EQ(s, Sample()) << in;
  }
}

TEST(Secret, UnusedLowBitsAreNotChecked) {
  // "w" and "x" differ only in the four bits past the sixteenth byte.
  Secret a, b;
  // 22 characters carry 132 bits, of which 128 are used. 'w' is 48 (110000) and 'x' is 49
  // (110001): their top two bits end the last byte as 0x03 in both.
  ASSERT_FALSE(a.UnmarshalText("AAAAAAAAAAAAAAAAAAAAAw"));
  ASSERT_FALSE(b.UnmarshalText("AAAAAAAAAAAAAAAAAAAAAx"));
  EXPECT_EQ(a, b);
}

TEST(Secret, UnmarshalTextRefusals) {
  const std::string url = Sample().MarshalText();
  // Refusal comes in two stages. The count without line breaks must be 22 or 24, which stops url +
  // "A" at 23 and the megabyte texts at their 25th character. The rest reach the decoders, where
  // url + "AA" gives 18 bytes and fails on size.
  const std::string inputs[] = {
      "",                                         // 0 bytes
      url + "A",                                  // 23 characters: 17 bytes, no later decoding tried
      url + "AAAA",                               // 19 bytes
      url.substr(0, 21),                          // 15 bytes
      "-+" + url.substr(2),                       // both alphabets
      url + "=",                                  // half a padding
      url + "===",
      url + "==A",                                // text after the padding
      "AAAA=AAAAAAAAAAAAAAAAAAAAA",               // padding inside
      "AAAAAAAAAAAAAAAAAAAAA",                    // 21 characters: a lone sixth bit group
      "AAAAAAAAAA AAAAAAAAAAAA",                  // a space is not skipped
      std::string(22, '\0'),
      "\xc3\xa9" + url.substr(2),
      std::string(100000, 'A'),
      std::string(1 << 20, '='),
      Broken(url + "A"),                          // 23 characters once the line breaks are gone
      Broken(url.substr(0, 21)),
      Broken(url + "AA"),                         // 24 characters but no padding: 18 bytes
      url + "\r\n\r\n" + std::string(1 << 20, 'A'),
  };
  for (const auto& in : inputs) {
    Secret s = Sample();
    base::Error err = s.UnmarshalText(in);
    ASSERT_TRUE(err) << in;
    EXPECT_EQ(err.message(), "malformed data protocol value: invalid Secret text");
    EXPECT_TRUE(base::Is(err, ErrMalformed));
    EXPECT_EQ(s, Sample()) << "a refused text must leave the value alone";
  }
}

static_assert(!base::Loggable<Secret>, "a Secret must never be accepted as a log field");

TEST(Secret, ZeroAndEquality) {
  EXPECT_TRUE(Secret().IsZero());
  EXPECT_FALSE(Sample().IsZero());
  Secret::Bytes last{};
  // A single bit in the last byte shows that IsZero and the comparison reach the end of the array.
  last[15] = 1;
  EXPECT_FALSE(Secret(last).IsZero());
  EXPECT_NE(Secret(last), Secret());
  EXPECT_NE(NewSecret(), NewSecret());
}

struct Holder {
  Secret token;
  JOV_JSON_FIELDS(field(&Holder::token, "token", omitzero))
};

TEST(Secret, JSON) {
  EXPECT_EQ(*base::json::Marshal(Sample()), R"("-_-_AAEC-vv8ECAwfj_w_w")");
  EXPECT_EQ(*base::json::Marshal(Holder{}), "{}");
  EXPECT_EQ(*base::json::Marshal(Holder{Sample()}), R"({"token":"-_-_AAEC-vv8ECAwfj_w_w"})");

  Holder h;
  // The '+' rules out both URL-safe decoders and the "==" the unpadded standard one, so the fourth
  // encoding reads this.
  ASSERT_FALSE(base::json::Unmarshal(R"({"token":"+/+/AAEC+vv8ECAwfj/w/w=="})", h));
  EXPECT_EQ(h.token, Sample());
  // read_json returns on null before touching the bytes, so the token from the previous step
  // stays.
  ASSERT_FALSE(base::json::Unmarshal(R"({"token":null})", h));
  EXPECT_EQ(h.token, Sample());

  base::Error err = base::json::Unmarshal(R"({"token":"short"})", h);
  ASSERT_TRUE(err);
  EXPECT_TRUE(base::Is(err, ErrMalformed));
  // A number is refused by its kind before any text is read, hence the TypeError.
  err = base::json::Unmarshal(R"({"token":16})", h);
  ASSERT_TRUE(err);
  EXPECT_NE(base::As<base::json::TypeError>(err), nullptr) << err.message();
  EXPECT_EQ(h.token, Sample());
}

}  // namespace
}  // namespace sdk::apitypes::data
