/*
 * Checks the control-data parser, the early decision, the inspection of a complete sequence and
 * the encoders against literal byte strings. Bodies for the parser start after the "G", while
 * Decide and Inspect get the introducer too. The sequences given to Inspect stop at the first byte
 * of the terminator, so the re-encoded transmissions are expected to end in a bare ESC or 0x9C,
 * whereas error replies carry the full ESC backslash. Encoders append, so tests that reuse an
 * output string clear it first.
 */
#include "blocks/terminal/internal/kittyapc/kittyapc.h"

#include <string>

#include <gtest/gtest.h>

#include "base/encoding/base64.h"

namespace blocks::terminal::internal::kittyapc {
namespace {

const std::string kESC = "\x1b";

std::string B64(std::string_view s) { return base::StdEncoding.Encode(s); }

// Expects ok even for the malformed bodies further down: ok says that the end of the control data
// was found, and Control::valid says whether its contents were accepted.
Control Parse(std::string_view body, bool partial = false, int* payload = nullptr) {
  Control c;
  const ParseResult r = parseControl(body, partial, c);
  EXPECT_TRUE(r.ok) << body;
  if (payload) *payload = r.payload_start;
  return c;
}

TEST(KittyAPC, Numbers) {
  struct Case {
    const char* text;
    bool is_signed;
    bool ok;
    uint32_t want;
  } cases[] = {
      {"1_000", false, true, 1000},  {"_1", false, false, 0},        {"1_", false, false, 0},
      {"", false, false, 0},         {"-0", false, true, 0},         {"-1", false, false, 0},
      {"+7", false, true, 7},        {"4294967295", false, true, 0xFFFFFFFF},
      {"4294967296", false, false, 0}, {"-5", true, true, static_cast<uint32_t>(-5)},
      {"-2147483648", true, true, 0x80000000}, {"2147483648", true, false, 0},
      {"2147483647", true, true, 0x7FFFFFFF}, {"1x", false, false, 0}, {"+", false, false, 0},
      {"1__2", false, true, 12},
  };
  // Signed results are compared as their two's complement bits, so -5 is expected as 0xFFFFFFFB. A
  // doubled underscore between digits is accepted, unlike a leading or trailing one.
  for (const Case& c : cases) {
    uint32_t v = 0;
    EXPECT_EQ(parseInt(c.text, c.is_signed, v), c.ok) << c.text;
    // The output is compared only for accepted numbers; nothing is required of it after a
    // rejection.
    if (c.ok) {
      EXPECT_EQ(v, c.want) << c.text;
    }
  }
}

TEST(KittyAPC, ControlData) {
  {
    SCOPED_TRACE("letters, numbers, last pair wins");
    int payload = 0;
    Control c = Parse("a=T,f=100,t=f,i=3,i=4;AAAA", false, &payload);
    EXPECT_TRUE(c.valid);
    // The control text is 21 bytes long, so the ";" sits at offset 21 and the payload starts at
    // 22.
    EXPECT_EQ(payload, 22);
    EXPECT_EQ(c.text, "a=T,f=100,t=f,i=3,i=4");
    EXPECT_EQ(c.value('a'), 'T');
    EXPECT_EQ(c.value('f'), 100u);
    EXPECT_EQ(c.value('i'), 4u);
    EXPECT_EQ(c.transmission(), 'f');
    EXPECT_EQ(c.tail_start, -1);
  }
  {
    SCOPED_TRACE("a malformed pair starts an opaque tail");
    Control c = Parse("i=5,xy=3,q=2");
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.value('i'), 5u);
    // q=2 is well formed, but it comes after the malformed xy=3 and is therefore tail text, not a
    // setting.
    EXPECT_FALSE(c.has('q'));
    EXPECT_FALSE(c.quiet);
    EXPECT_EQ(c.tail(), "xy=3,q=2");
  }
  {
    SCOPED_TRACE("a semicolon ends the control data inside the tail too");
    int payload = 0;
    Control c = Parse("i=5,xy=3,ab;cGF0aA", false, &payload);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(payload, 12);
    EXPECT_EQ(c.tail(), "xy=3,ab");
  }
  {
    SCOPED_TRACE("a 12-byte value starts the tail");
    Control c = Parse("a=t,i=000000000001,t=f");
    EXPECT_TRUE(c.valid);
    // The number itself would be 1; its length of 12 bytes is what rejects it. The t=f behind it
    // falls into the tail as well, so no medium is seen.
    EXPECT_FALSE(c.has('i'));
    EXPECT_FALSE(c.has('t'));
    EXPECT_EQ(c.tail(), "i=000000000001,t=f");
  }
  struct Bad {
    const char* body;
  } malformed[] = {{"i=_1"}, {"i=1_"}, {"i=,t=f"}, {"i=-5"}, {"a=T,"}, {""}, {"a=T,t"}};
  // These bodies break on a value, on emptiness or on ending in mid-pair, and must not count as
  // transmissions even where a=T or t=f was readable.
  for (const Bad& b : malformed) {
    Control c = Parse(b.body);
    EXPECT_FALSE(c.valid) << b.body;
    EXPECT_FALSE(c.transmission()) << b.body;
  }
  {
    SCOPED_TRACE("signed z, a comma before the payload");
    // A trailing comma is accepted here because the ";" follows it; "a=T," with nothing after it
    // is among the malformed bodies above.
    Control c = Parse("z=-5,t=f,;AAAA");
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.signed_value('z'), -5);
    EXPECT_EQ(c.tail_start, -1);
  }
  {
    SCOPED_TRACE("high bytes are skipped; unknown key characters forgotten");
    Control c = Parse("i\xc3\xa9=7,1=2");
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.value('i'), 7u);
    // The key "1" has no value slot, yet its pair is still recorded, so encoders can copy it.
    EXPECT_EQ(c.pairs.size(), 2u);
  }
  {
    SCOPED_TRACE("partial input fails until it ends");
    Control c;
    EXPECT_FALSE(parseControl("a=T,t=f", true, c).ok);
    EXPECT_TRUE(parseControl("a=T,t=f;", true, c).ok);
  }
}

TEST(KittyAPC, Transmissions) {
  struct Case {
    const char* body;
    std::optional<char> medium;
  } cases[] = {
      {"a=T,f=100,t=f", 'f'}, {"t=s", 's'},        {"a=p,i=1,t=f", std::nullopt}, {"o=x,t=f", std::nullopt},
      {"o=z,t=t", 't'},       {"a=q,t=f,i=1", 'f'}, {"t=x", std::nullopt},        {"a=f,t=d", 'd'},
      {"i=2", 'd'},
  };
  // A missing a or t takes its default, which is why "i=2" alone is a direct transmission.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.body).transmission(), c.medium) << c.body;
  Control c = Parse("a=300");
  // A present value over 255 becomes 0 instead of falling back to the default or being truncated
  // to a byte; an absent key, as on the next line, does give the default.
  EXPECT_EQ(c.byteValue('a', 't'), 0u);
  EXPECT_EQ(c.byteValue('t', 'd'), static_cast<uint32_t>('d'));
}

TEST(KittyAPC, Decide) {
  const std::string path = B64("/tmp/x.png");
  struct Case {
    std::string prefix;
    Decision want;
  } cases[] = {
      {"", kPass},
      {kESC, kNeedMore},
      {kESC + "_", kNeedMore},
      {"_", kNeedMore},
      {"\x9f", kNeedMore},
      {"_\xc3", kNeedMore},
      {"_x", kPass},
      {kESC + "P", kPass},
      {"_Ga=T,f=100,t=f;" + path, kHold},
      {"_Ga=T,f=100,t=f", kNeedMore},
      {"_Ga=T,f=10", kNeedMore},
      {"_Ga=T,f=100;AAAA", kPass},
      {"_Ga=T,t=d,f=100;AAAA", kPass},
      {"_Ga=T,t=d", kNeedMore},
      {"_Ga=p,i=1,t=f;", kPass},
      {"_Gi=-5,t=f", kPass},
      {"_G" + std::string(4096, 'x'), kNeedMore},
      {"_G" + std::string(4097, 'x'), kPass},
  };
  // A hold needs the ";", since a later pair could still replace t. Malformed data such as i=-5
  // passes at once, and undecided data passes when its body reaches 4,097 bytes.
  for (const Case& c : cases) EXPECT_EQ(Decide(c.prefix), c.want) << testing::PrintToString(c.prefix);
  // A high byte hides the "t=" from the quick look; the full parse skips it
  // and reads t=f.
  EXPECT_EQ(Decide("_Gt\xc3\xa9=f;AAAA"), kHold);
}

TEST(KittyAPC, Inspect) {
  const std::string path = B64("/tmp/x.png");
  auto t = Inspect("_Ga=T,f=100,t=f;" + path + kESC, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->medium(), 'f');
  EXPECT_EQ(t->introducer_len, 1);
  EXPECT_EQ(t->payload(), path);
  EXPECT_FALSE(t->Compressible());

  t = Inspect(kESC + "_Gt=t,s=1,v=1\x9c", 1);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->introducer_len, 2);
  EXPECT_FALSE(t->has_payload);
  EXPECT_TRUE(t->Compressible());

  // In the long entry, 4,093 filler bytes plus the four of ",t=f" make 4,097, one more than an
  // inspection accepts.
  const std::string refused[] = {
      "_Ga=T,f=100,t=f;" + path + "\x9c",  // kind 0 but ends with 0x9C
      "_Ga=T,f=100;AAAA" + kESC,           // direct
      "_Ga=p,t=f;AAAA" + kESC,             // no transmission
      "_G" + std::string(4093, 'x') + ",t=f" + kESC,  // control data over 4,096 bytes
      "_x" + kESC,
  };
  for (const std::string& s : refused) EXPECT_FALSE(Inspect(s, 0)) << s.substr(0, 40);
  EXPECT_FALSE(Inspect("_Gt=f;" + kESC, 2));
  // 4,096 bytes of control data with no payload still inspect.
  EXPECT_TRUE(Inspect("_Gt=f,i=1,xx=" + std::string(4096 - 11, 'y') + kESC, 0));
  // "t=f,i=1,xx=" takes 11 bytes, so the filler brings the control data to exactly 4,097 here and
  // to 4,096 in the accepted case above.
  EXPECT_FALSE(Inspect("_Gt=f,i=1,xx=" + std::string(4097 - 11, 'y') + kESC, 0));
}

TEST(KittyAPC, DirectTransmissionChunks) {
  auto t = Inspect("_Ga=T,t=t,f=32,s=50,v=45,O=10,S=9000,m=0,q=1,i=9;" + B64("/tmp/tty-graphics-protocol-x") + kESC, 0);
  ASSERT_TRUE(t);
  std::string data(9000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7);
  // Existing content must survive, which shows that the encoder appends.
  std::string out = "keep";
  t->appendDirect(out, data, false);
  // 9,000 bytes split into 3,072, 3,072 and 2,856. The first chunk carries the pairs without O, S,
  // m and the old t; later ones repeat only m and q.
  const std::string want = "keep_Gt=d,m=1,a=T,f=32,s=50,v=45,q=1,i=9;" + B64(data.substr(0, 3072)) + kESC +
                           "\\" + kESC + "_Gm=1,q=1;" + B64(data.substr(3072, 3072)) + kESC + "\\" + kESC +
                           "_Gm=0,q=1;" + B64(data.substr(6144)) + kESC;
  EXPECT_EQ(out, want);
  EXPECT_EQ(B64(data.substr(0, 3072)).size(), 4096u);

  out.clear();
  // Empty data still yields one final sequence, with m=0 and no ";".
  t->appendDirect(out, "", true);
  EXPECT_EQ(out, "_Gt=d,m=0,o=z,a=T,f=32,s=50,v=45,q=1,i=9;" + kESC);

  // Tail copied verbatim, 8-bit introducer kept.
  t = Inspect("\x9fGt=f,i=5,xy=3,q=2;" + B64("/p") + "\x9c", 1);
  ASSERT_TRUE(t);
  out.clear();
  t->appendDirect(out, "abc", false);
  EXPECT_EQ(out, "\x9fGt=d,m=0,i=5,xy=3,q=2;YWJj\x9c");
}

TEST(KittyAPC, QueryQuietAndErrorResponse) {
  auto t = Inspect("_Ga=q,t=f,i=31,q=1,f=100;" + B64("/x.png") + kESC, 0);
  ASSERT_TRUE(t);
  std::string out;
  t->AppendDirectQuery(out, "abcd");
  EXPECT_EQ(out, "_Gt=d,m=0,a=q,i=31,q=1,f=100;YWJjZA==" + kESC);
  out.clear();
  t->AppendQuiet(out);
  // The old q=1 is dropped from its place and q=2 is written first; the other pairs and the
  // payload keep their order.
  EXPECT_EQ(out, "_Gq=2,a=q,t=f,i=31,f=100;" + B64("/x.png") + kESC);

  struct Case {
    std::string body;
    uint32_t id;
    std::string want;
  } cases[] = {
      {"t=f", 0, ""},
      {"t=f,I=0", 0, ""},
      {"t=f,i=7", 7, kESC + "_Gi=7;EINVAL: x" + kESC + "\\"},
      {"t=f,i=7,q=2", 7, ""},
      {"t=f,I=4,p=2", 0, kESC + "_GI=4,p=2;EINVAL: x" + kESC + "\\"},
      {"a=f,t=f,i=7,I=0,p=2,r=3", 7, kESC + "_Gi=7,p=2,r=3;EINVAL: x" + kESC + "\\"},
      {"a=T,t=f,i=7,r=3", 7, kESC + "_Gi=7;EINVAL: x" + kESC + "\\"},
  };
  // I=0 counts as no image number, q=2 silences the reply, and r is echoed only for a=f.
  for (const Case& c : cases) {
    auto tr = Inspect("_G" + c.body + ";AAAA" + kESC, 0);
    ASSERT_TRUE(tr) << c.body;
    out.clear();
    tr->AppendErrorResponse(out, c.id, "EINVAL: x");
    EXPECT_EQ(out, c.want) << c.body;
  }
}

}  // namespace
}  // namespace blocks::terminal::internal::kittyapc
