/*
 * Tests the address text form from both sides: what the encoder writes, what the parser takes or
 * refuses and with which error, and what the printed forms reveal. Small helpers build binary
 * records by hand, so malformed ones can be made as easily as good ones and the encoder is checked
 * against bytes it did not produce. Sample and the field constants use the same key bytes, which
 * lets a test compare a parsed record with an address built in memory. The last test replaces the
 * hand-picked cases with random addresses and damaged records.
 */
#include "internal/pairing/tunnel/address/address.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/log.h"

namespace internal::pairing::tunnel {

// The tunnel package's own access to the secret, for its tests.
struct AddressAccess {
  // Address names this struct as a friend, in this namespace. Moved into the unnamed namespace
  // below, it would be a different type without access to the private key.
  static void SetPresharedKey(Address& a, const key::PresharedKey& k) { a.presharedKey_ = k; }
  // Returns a reference into a, so it is good only while that address lives.
  static const key::PresharedKey& PresharedKey(const Address& a) { return a.presharedKey_; }
};

namespace {

key::Bytes32 Filled(uint8_t b) {
  key::Bytes32 k;
  k.fill(b);
  return k;
}

std::string Bytes(const key::Bytes32& k) { return std::string(k.begin(), k.end()); }

// A complete, valid address by default. Each key has its own fill byte, so an encoder or parser
// that mixed up two fields would show; tests pass other relay lists to make it invalid.
Address Sample(std::vector<int> relays = {3, 7}) {
  Address a;
  a.ServerKey = key::NodePublic::FromRaw32(Filled(0x11));
  a.DiscoveryKey = key::DiscoPublic::FromRaw32(Filled(0x22));
  AddressAccess::SetPresharedKey(a, key::PresharedKey::FromRaw32(Filled(0x33)));
  a.Relays = std::move(relays);
  return a;
}

// One field as the format lays it out, with its own varint writer rather than the encoder's.
// Neither the tag nor the value's size is checked, so it also builds unknown tags and keys of 31
// or 33 bytes.
std::string Field(uint8_t tag, std::string_view value) {
  std::string f(1, char(tag));
  uint64_t n = value.size();
  while (n >= 0x80) {
    f += char(uint8_t(n) | 0x80);
    n >>= 7;
  }
  f += char(uint8_t(n));
  f += value;
  return f;
}

// Two bytes a relay, high byte first: 3 and 7 give 00 03 00 07. Zeros and repeats go in as given,
// for the parser to drop.
std::string Relays(std::initializer_list<int> rs) {
  std::string v;
  for (int r : rs) {
    v += char(uint8_t(r >> 8));
    v += char(uint8_t(r));
  }
  return v;
}

std::string Text(std::string_view bin) { return "jv" + base::RawURLEncoding.Encode(bin); }

// The fill bytes must stay those of Sample: the version byte and these fields in tag order are
// exactly the record of Sample().
const std::string kServer = Field(1, Bytes(Filled(0x11)));
const std::string kDisco = Field(2, Bytes(Filled(0x22)));
const std::string kPsk = Field(3, Bytes(Filled(0x33)));
const std::string kRelays37 = Field(4, Relays({3, 7}));
const std::string kV1 = std::string(1, '\1');

// The whole expected message, so a test fails when the wording or the reason changes, not only
// when the error kind does.
std::string Invalid(std::string_view detail) { return std::string(ErrInvalidAddress.message()) + ": " + std::string(detail); }

TEST(Address, EncodeIsCanonical) {
  Address a = Sample({3});
  auto text = a.Encode();
  ASSERT_TRUE(text.has_value()) << text.error().message();
  // The record is 1 version byte, 3 * 34 for the keys and 4 for one relay (tag, length, two
  // bytes), 107 in all. Those need 143 characters without padding, and the prefix makes 145.
  EXPECT_EQ(text->size(), 145u);
  auto bin = base::RawURLEncoding.Decode(text->substr(2));
  ASSERT_TRUE(bin.has_value());
  EXPECT_EQ(bin->size(), 107u);
  EXPECT_EQ(*text, Text(kV1 + kServer + kDisco + kPsk + Field(4, Relays({3}))));

  // 64 relays take a two-byte length.
  std::vector<int> many;
  for (int i = 1; i <= 64; ++i) many.push_back(i);
  auto long_text = Sample(many).Encode();
  ASSERT_TRUE(long_text.has_value());
  auto long_bin = base::RawURLEncoding.Decode(long_text->substr(2));
  // 64 relays fill 128 bytes, the first length that no longer fits in one varint byte, hence the 2
  // between the tag and the values.
  EXPECT_EQ(long_bin->size(), 1u + 3 * 34 + 1 + 2 + 128);
}

// The decoder's table: what each binary form gives.
TEST(Address, ParseCases) {
  struct Case {
    const char* name;
    std::string text;
    std::string error;         // empty: it parses
    const base::Sentinel* is;  // the sentinel the error wraps
    std::vector<int> relays;   // when it parses
  };
  // The text the encoder should give for Sample(): a 109-byte record, so 146 characters after the
  // prefix. That is two past a multiple of four, and the "AAA" case below brings it to one over,
  // which can't make up a byte.
  const std::string canonical = Text(kV1 + kServer + kDisco + kPsk + kRelays37);
  // Several rows pin the order of the parser's checks. A cut-short field is reported before its
  // tag is judged, and a too-new tag before the missing fields are noticed. In the row with the
  // huge length, nine 0xff bytes and 0x01 are a well-formed varint of 2^64 - 1, so it is the
  // comparison with the bytes left that must refuse it. The ten-byte varint of zero is longer than
  // needed but valid, and the field it describes is empty.
  const Case cases[] = {
      {"canonical", canonical, "", nullptr, {3, 7}},
      {"fields in reverse order", Text(kV1 + kRelays37 + kPsk + kDisco + kServer), "", nullptr, {3, 7}},
      {"zero and repeated relays dropped", Text(kV1 + kServer + kDisco + kPsk + Field(4, Relays({5, 0, 5, 9}))), "",
       nullptr, {5, 9}},
      {"only zero relays", Text(kV1 + kServer + kDisco + kPsk + Field(4, Relays({0, 0}))), Invalid("it names no relay"),
       &ErrInvalidAddress, {}},
      {"unknown tag 9 skipped", Text(kV1 + Field(9, "abc") + kServer + kDisco + kPsk + kRelays37), "", nullptr, {3, 7}},
      {"unknown tags 0 and 127 repeat", Text(kV1 + Field(0, "") + Field(127, "x") + Field(127, "y") + kServer + kDisco +
                                             kPsk + kRelays37),
       "", nullptr, {3, 7}},
      {"tag 200 too new", Text(kV1 + kServer + Field(200, "abc") + kDisco + kPsk + kRelays37),
       std::string(ErrAddressTooNew.message()) + " (field 200)", &ErrAddressTooNew, {}},
      {"tag 128 too new", Text(kV1 + Field(128, "")), std::string(ErrAddressTooNew.message()) + " (field 128)",
       &ErrAddressTooNew, {}},
      {"version 2", Text(std::string(1, '\2') + "whatever follows"),
       std::string(ErrAddressTooNew.message()) + " (version 2)", &ErrAddressTooNew, {}},
      {"version 0", Text(std::string(1, '\0') + kServer), std::string(ErrAddressTooNew.message()) + " (version 0)",
       &ErrAddressTooNew, {}},
      {"empty binary form", "jv", Invalid("it is empty"), &ErrInvalidAddress, {}},
      {"cut short after a tag byte", Text(kV1 + kServer + "\x04"), Invalid("it is cut short"), &ErrInvalidAddress, {}},
      {"varint promises too much", Text(kV1 + kServer + "\x04\x05" + "ab"), Invalid("it is cut short"),
       &ErrInvalidAddress, {}},
      {"varint runs past the end", Text(kV1 + "\x09\x80\x80"), Invalid("it is cut short"), &ErrInvalidAddress, {}},
      // The cut-short check comes before the tag is looked at.
      {"too-new tag cut short", Text(kV1 + "\xc8\x05"), Invalid("it is cut short"), &ErrInvalidAddress, {}},
      {"varint of eleven bytes", Text(kV1 + "\x09" + std::string(10, '\x80') + "\x00"), Invalid("it is cut short"),
       &ErrInvalidAddress, {}},
      {"varint overflowing 64 bits", Text(kV1 + "\x09" + std::string(9, '\xff') + "\x02"), Invalid("it is cut short"),
       &ErrInvalidAddress, {}},
      {"huge varint length", Text(kV1 + "\x09" + std::string(9, '\xff') + "\x01"), Invalid("it is cut short"),
       &ErrInvalidAddress, {}},
      {"padded varint of 10 bytes", Text(kV1 + "\x09" + std::string(9, '\x80') + std::string(1, '\0') + kServer +
                                         kDisco + kPsk + kRelays37),
       "", nullptr, {3, 7}},
      {"tag 1 twice, same key", Text(kV1 + kServer + kServer + kDisco + kPsk + kRelays37),
       Invalid("field 1 appears twice"), &ErrInvalidAddress, {}},
      {"tag 4 twice", Text(kV1 + kServer + kDisco + kPsk + kRelays37 + kRelays37), Invalid("field 4 appears twice"),
       &ErrInvalidAddress, {}},
      {"short server key", Text(kV1 + Field(1, std::string(31, 'k'))), Invalid("server key has the wrong length"),
       &ErrInvalidAddress, {}},
      {"long discovery key", Text(kV1 + Field(2, std::string(33, 'k'))), Invalid("discovery key has the wrong length"),
       &ErrInvalidAddress, {}},
      {"empty pre-shared key", Text(kV1 + Field(3, "")), Invalid("pre-shared key has the wrong length"),
       &ErrInvalidAddress, {}},
      {"odd relay list", Text(kV1 + Field(4, "abc")), Invalid("relay list has the wrong length"), &ErrInvalidAddress,
       {}},
      {"no server key", Text(kV1 + kDisco + kPsk + kRelays37), Invalid("it has no server key"), &ErrInvalidAddress, {}},
      {"zero server key", Text(kV1 + Field(1, std::string(32, '\0')) + kDisco + kPsk + kRelays37),
       Invalid("it has no server key"), &ErrInvalidAddress, {}},
      {"no discovery key", Text(kV1 + kServer + kPsk + kRelays37), Invalid("it has no discovery key"),
       &ErrInvalidAddress, {}},
      {"no pre-shared key", Text(kV1 + kServer + kDisco + kRelays37), Invalid("it has no pre-shared key"),
       &ErrInvalidAddress, {}},
      {"no relays", Text(kV1 + kServer + kDisco + kPsk), Invalid("it names no relay"), &ErrInvalidAddress, {}},
      {"surrounding white space", " \r\n\t" + canonical + "\n ", "", nullptr, {3, 7}},
      {"line breaks inside", canonical.substr(0, 40) + "\r\n" + canonical.substr(40), "", nullptr, {3, 7}},
      {"upper-case prefix", "JV" + canonical.substr(2), Invalid("it doesn't start with \"jv\""), &ErrInvalidAddress, {}},
      {"no prefix", canonical.substr(2), Invalid("it doesn't start with \"jv\""), &ErrInvalidAddress, {}},
      {"empty", "", Invalid("it doesn't start with \"jv\""), &ErrInvalidAddress, {}},
      {"padding", canonical + "=", Invalid("it is not base64url"), &ErrInvalidAddress, {}},
      {"standard alphabet", "jv+/" + canonical.substr(2), Invalid("it is not base64url"), &ErrInvalidAddress, {}},
      {"a lone trailing character", canonical + "AAA", Invalid("it is not base64url"), &ErrInvalidAddress, {}},
      {"space inside", canonical.substr(0, 40) + " " + canonical.substr(40), Invalid("it is not base64url"),
       &ErrInvalidAddress, {}},
      {"too long", "jv" + std::string(4095, 'A'), Invalid("it is too long"), &ErrInvalidAddress, {}},
  };
  for (const Case& c : cases) {
    // Names the row in each failure message; the ASSERTs below leave the whole test, so the rows
    // after a failed one don't run.
    SCOPED_TRACE(c.name);
    auto got = ParseAddress(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->Relays, c.relays);
      EXPECT_EQ(got->ServerKey, key::NodePublic::FromRaw32(Filled(0x11)));
      EXPECT_EQ(AddressAccess::PresharedKey(*got), key::PresharedKey::FromRaw32(Filled(0x33)));
      // Field order, unknown fields, long varints and white space must leave no trace: each such
      // record encodes to the same canonical text. The row with relays 5 and 9 is left out because
      // its text differs.
      if (c.relays == std::vector<int>{3, 7}) {
        EXPECT_EQ(got->Encode().value(), canonical);
      }
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      // c.is is null in the rows that parse, so it may be followed only in this branch.
      EXPECT_TRUE(base::Is(got.error(), *c.is));
      // The two sentinels must exclude each other, as a caller tells a damaged address from a
      // newer format by them.
      const base::Sentinel& other = c.is == &ErrInvalidAddress ? ErrAddressTooNew : ErrInvalidAddress;
      EXPECT_FALSE(base::Is(got.error(), other));
    }
  }
}

TEST(Address, LengthLimitAndUnusedBits) {
  // A valid address padded with unknown fields to exactly 4096 characters.
  std::string base_bin = kV1 + kServer + kDisco + kPsk + kRelays37;
  std::string bin = base_bin;
  // "jv" and 4094 characters of base64url: 3070 bytes.
  size_t want = 4094 * 6 / 8;
  // With a base record of 109 bytes, the filler is 3070 - 109 - 3 = 2958 bytes. The two-byte
  // length holds for values from 128 to 16383, so a much shorter base or limit would need another
  // count here.
  size_t filler = want - bin.size() - 3;  // tag byte and a two-byte length
  bin += Field(9, std::string(filler, 'x'));
  ASSERT_EQ(bin.size(), want);
  std::string text = Text(bin);
  ASSERT_EQ(text.size(), 4096u);
  EXPECT_TRUE(ParseAddress(text).has_value());
  // White space is trimmed before the length is measured, so it doesn't count towards the limit.
  EXPECT_TRUE(ParseAddress("  " + text + "\n").has_value());
  auto too_long = ParseAddress(text + "A");
  ASSERT_FALSE(too_long.has_value());
  EXPECT_EQ(too_long.error().message(), Invalid("it is too long"));

  // The low bits of the last character carry no data and may hold anything.
  std::string t = Text(base_bin);
  // 109 bytes leave a remainder of 1, so the last character holds two bits of data and four spare
  // ones. With no remainder all six would be data, and the flip below would change the record
  // itself.
  ASSERT_NE(base_bin.size() % 3, 0u);
  std::string flipped = t;
  char& last = flipped.back();
  size_t idx = base::kBase64URL.find(last);
  // Flipping the lowest bit keeps the index within 0 to 63 and always picks another character.
  last = base::kBase64URL[idx ^ 1];
  auto got = ParseAddress(flipped);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->Equal(*ParseAddress(t)));
}

TEST(Address, ValidationOnEncode) {
  struct Case {
    const char* name;
    Address a;
    std::string error;
  };
  Address no_disco = Sample();
  no_disco.DiscoveryKey = {};
  Address no_psk = Sample();
  AddressAccess::SetPresharedKey(no_psk, {});
  // Where a row has more than one problem, the expected text is that of the first check to fail:
  // the zero address is reported for its server key, and relays 65536 and -1 for 65536.
  const Case cases[] = {
      {"zero address", Address{}, Invalid("it has no server key")},
      {"no discovery key", no_disco, Invalid("it has no discovery key")},
      {"no pre-shared key", no_psk, Invalid("it has no pre-shared key")},
      {"no relays", Sample({}), Invalid("it names no relay")},
      {"relay 0", Sample({3, 0}), Invalid("relay number 0 is out of range")},
      {"relay 65536", Sample({65536, -1}), Invalid("relay number 65536 is out of range")},
      {"relay -1", Sample({-1}), Invalid("relay number -1 is out of range")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = c.a.Encode();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().message(), c.error);
    EXPECT_TRUE(base::Is(text.error(), ErrInvalidAddress));
    // MarshalText goes through Encode, so it must refuse the same addresses.
    EXPECT_FALSE(c.a.MarshalText().has_value());
  }
  // Both ends of the valid range pass, and the relays need not be sorted.
  EXPECT_TRUE(Sample({65535, 1}).Encode().has_value());
}

TEST(Address, EqualIsZeroAndUnmarshal) {
  EXPECT_TRUE(Address{}.IsZero());
  Address relay_only;
  // One part set is enough to make an address non-zero, even though it is far from complete; the
  // pre-shared key alone counts as well.
  relay_only.Relays = {1};
  EXPECT_FALSE(relay_only.IsZero());
  Address psk_only;
  AddressAccess::SetPresharedKey(psk_only, key::PresharedKey::FromRaw32(Filled(1)));
  EXPECT_FALSE(psk_only.IsZero());

  Address a = Sample();
  EXPECT_TRUE(a.Equal(Sample()));
  Address other_psk = Sample();
  auto k = Filled(0x33);
  // Only the last byte differs, so a comparison that stopped short of the full key would miss it.
  k[31] = 0x34;
  AddressAccess::SetPresharedKey(other_psk, key::PresharedKey::FromRaw32(k));
  EXPECT_FALSE(a.Equal(other_psk));
  // The order of the relays is part of the address: the same numbers in another order are not
  // equal.
  EXPECT_FALSE(a.Equal(Sample({7, 3})));
  Address other_disco = Sample();
  other_disco.DiscoveryKey = key::DiscoPublic::FromRaw32(Filled(0x23));
  EXPECT_FALSE(a.Equal(other_disco));

  Address target = Sample({9});
  // "AAAA" decodes to three zero bytes, so the version byte is 0. Any version but 1 counts as too
  // new, even a lower one.
  EXPECT_TRUE(base::Is(target.UnmarshalText("jvAAAA"), ErrAddressTooNew));
  EXPECT_TRUE(target.Equal(Sample({9})));  // unchanged on failure
  // An error converts to true, so false here means success. The check after it covers the
  // pre-shared key too, which the text carries although no printed form does.
  EXPECT_FALSE(target.UnmarshalText(a.MarshalText().value()));
  EXPECT_TRUE(target.Equal(a));
}

TEST(Address, PrintedFormsHideTheSecrets) {
  Address a = Sample();
  // The short form is the first five characters of the key's standard base64 text, in brackets.
  std::string short_key = "[" + base::StdEncoding.Encode(Bytes(Filled(0x11))).substr(0, 5) + "]";
  EXPECT_EQ(a.String(), "server " + short_key + " via relays [3 7]");
  EXPECT_EQ(a.GoString(), "tunnel.Address(server " + short_key + " via relays [3 7])");
  EXPECT_EQ(Address{}.String(), "server  via relays []");
  EXPECT_EQ(fmt::format("{}", a), a.String());
  EXPECT_EQ(fmt::format("{:#}", a), a.GoString());
  // The formatter reads over a width or any other request without applying it, so the output isn't
  // padded to 80. Debug output needs "#" alone, which is why "{:#x}" gives the display form.
  EXPECT_EQ(fmt::format("{:>80}", a), a.String());
  EXPECT_EQ(fmt::format("{:#x}", a), a.String());

  // Through the logger, as a field and inside a message: no encoding of the
  // discovery key or the pre-shared key appears.
  auto sink = std::make_shared<base::MemorySink>();
  base::Logger log(base::LoggerOptions{.sink = sink});
  log.Info("tunnel address changed", {"address", a});
  log.Info(fmt::format("tunnel address now {} ({:#})", a, a));
  // Both loggers write to the one sink, so the search below covers the plain and the JSON output
  // together.
  base::Logger json_log(base::LoggerOptions{.sink = sink, .format = base::LogFormat::kJSON});
  json_log.Info("tunnel address changed", {"address", a});
  std::string logged = sink->Text();
  // Shows that the address did reach the log; with an empty log, the searches for secrets would
  // pass without testing anything.
  ASSERT_NE(logged.find(short_key), std::string::npos) << logged;
  // The fill bytes of the discovery key and the pre-shared key in Sample. If those change, these
  // must follow, or the loop looks for text that could never appear.
  for (uint8_t secret : {0x22, 0x33}) {
    std::string raw = Bytes(Filled(secret));
    for (const std::string& enc : {base::HexEncode(raw), base::StdEncoding.Encode(raw), base::RawStdEncoding.Encode(raw),
                                   base::RawURLEncoding.Encode(raw), base::URLEncoding.Encode(raw)}) {
      // Any five characters of the encoding would do; a run of the key's own
      // text is what a leak would show.
      EXPECT_EQ(logged.find(enc.substr(0, 16)), std::string::npos) << enc;
    }
  }
}

// Random addresses survive encoding; every one-byte change of the binary form
// gives a valid address or one of the two errors, never anything else.
TEST(Address, RandomRoundTripsAndDamage) {
  // A fixed seed gives the same addresses and the same damage in each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(139);
  auto random_key = [&] {
    key::Bytes32 k;
    for (auto& b : k) b = uint8_t(rng());
    k[0] |= 1;  // never all zero
    return k;
  };
  auto check_damaged = [](const std::string& bin) {
    auto got = ParseAddress(Text(bin));
    if (got) {
      // Whatever the parser accepts must also pass the encoder's validation. A damaged relay
      // number that became 0 or a repeat is dropped while parsing, so it can't cause a refusal
      // here.
      EXPECT_TRUE(got->Encode().has_value());
    } else {
      EXPECT_TRUE(base::Is(got.error(), ErrInvalidAddress) || base::Is(got.error(), ErrAddressTooNew))
          << got.error().message();
    }
  };
  for (int i = 0; i < 10000; ++i) {
    Address a;
    a.ServerKey = key::NodePublic::FromRaw32(random_key());
    a.DiscoveryKey = key::DiscoPublic::FromRaw32(random_key());
    AddressAccess::SetPresharedKey(a, key::PresharedKey::FromRaw32(random_key()));
    // 1 to 70 relays, so lists fall on both sides of 64, where the length grows to two bytes.
    size_t n = 1 + rng() % 70;
    std::set<int> used;
    while (a.Relays.size() < n) {
      int r = int(1 + rng() % 65535);
      // The parser drops repeated relays, so a list with a repeat would come back shorter and fail
      // the Equal below. The set keeps the numbers distinct while the vector keeps them in the
      // order drawn.
      if (used.insert(r).second) a.Relays.push_back(r);
    }
    auto text = a.Encode();
    ASSERT_TRUE(text.has_value()) << text.error().message();
    auto back = ParseAddress(*text);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    ASSERT_TRUE(back->Equal(a));
    // Equal alone would not notice a difference in the text, so the second encoding is compared
    // character by character.
    ASSERT_EQ(back->Encode().value(), *text);

    std::string bin = base::RawURLEncoding.Decode(text->substr(2)).value();
    std::string damaged = bin;
    size_t at = rng() % bin.size();
    // The XOR value runs from 1 to 255 and is never 0, so the byte always changes.
    damaged[at] = char(uint8_t(damaged[at]) ^ uint8_t(1 + rng() % 255));
    check_damaged(damaged);
    // One address gets every value at every byte.
    if (i == 0) {
      for (size_t pos = 0; pos < bin.size(); ++pos) {
        for (int v = 0; v < 256; ++v) {
          // Skips the byte's own value, which would be the undamaged record. That leaves 255
          // changed records for each position, the version, tag and length bytes included.
          if (uint8_t(bin[pos]) == v) continue;
          std::string d = bin;
          d[pos] = char(v);
          check_damaged(d);
        }
      }
    }
  }
}

}  // namespace
}  // namespace internal::pairing::tunnel
