/*
 * Pins down the exact text the JSON writer produces, comparing it with expected literals or, for
 * long input, with text joined from short pieces. Many tests go through M, which marshals one
 * value and reports a failure; the others call the append functions, Marshal or Writer directly to
 * see appending, errors and structure. The small record types in the middle serve the tests for
 * left-out members. Large buffers are kept between calls, so the test of their reuse clears them
 * before each case and again at its end.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/heap.h"
#include "base/json/json.h"

namespace base::json {
namespace {

// On a marshalling error this records a test failure with the message and returns an empty string,
// so the remaining cases still run.
template <class T>
std::string M(const T& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::string();
}

TEST(JsonWriter, StringEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\b\f", R"("\u0008\u000c")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(M(in), want) << in;
  // Names are escaped the same way.
  std::map<std::string, int> m = {{"<k>", 1}};
  EXPECT_EQ(M(m), R"({"\u003ck\u003e":1})");
}

TEST(JsonWriter, LongStringsWriteAsTheirPieces) {
  // A long string (a capture) is scanned eight bytes at a time into room
  // reserved ahead: each piece must come out as it does alone, wherever it
  // lands in a step or the buffer.
  const std::string pieces[] = {"plain text of a line ", "q\"b\\s/", "\n\r\t", "\b\f", std::string("\0\x01\x1f", 3),
                                "\x7f", "<a>&", "\xe2\x80\xa8\xe2\x80\xa9", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
                                "a\xffz", "\xe2\x82", "\xed\xa0\x80", "\xef\xbf\xbd"};
  // A fixed seed builds the same text on every run, so a failure can be repeated.
  uint32_t seed = 7;
  for (size_t size : {4000, 4097, 20000, 300000}) {
    for (bool html : {true, false}) {
      std::string in, want = "\"";
      while (in.size() < size) {
        seed = seed * 1103515245 + 12345;
        // The shift drops the low bits, which repeat with a short period in a generator of this
        // kind.
        const std::string& piece = pieces[(seed >> 16) % std::size(pieces)];
        in += piece;
        std::string one;
        html ? AppendString(one, piece) : AppendStringNoHTML(one, piece);
        // Joining the pieces' own output is a valid expectation because no piece begins with a
        // UTF-8 continuation byte: a cut-off piece such as e2 82 cannot be completed by the one
        // after it. The two characters dropped here are the quotes.
        want += one.substr(1, one.size() - 2);
      }
      want += '"';
      std::string out = "prefix";
      html ? AppendString(out, in) : AppendStringNoHTML(out, in);
      ASSERT_EQ(out, "prefix" + want) << size << " " << html;
    }
  }
  // Text that is all escapes writes up to six times its size: the room
  // taken ahead grows on the way, and nothing written before is lost.
  for (const std::string& piece : {std::string("<"), std::string(1, '\0'), std::string("\xe2\x80\xa8"),
                                   std::string("\xff"), std::string("\"\\")}) {
    std::string one;
    AppendString(one, piece);
    std::string in, want = "\"";
    while (in.size() < 100000) {
      in += piece;
      want += one.substr(1, one.size() - 2);
    }
    want += '"';
    std::string out = "prefix";
    AppendString(out, in);
    // The first byte is printed as a number because some pieces are unprintable, one of them a
    // NUL.
    ASSERT_EQ(out, "prefix" + want) << int(static_cast<unsigned char>(piece[0]));
  }
}

// A long string takes the room of a large buffer given up before it: what
// the buffer held before must not show, and the text already written
// (here "prefix") must come along whole, also when the string then grows
// past the room it took.
TEST(JsonWriter, LongStringsWriteTheSameIntoAKeptBuffer) {
  struct Case {
    const char* name;
    std::string piece;  // repeated up to size
    size_t size;
    size_t kept;  // room of the buffer given up first
    bool taken;
  };
  // The second case turns 300000 bytes into 1800000, well past the 524288 of room it starts with.
  // The third needs over 900000, so a buffer of 524288 must be left alone. The fourth would fit in
  // its buffer, but is expected not to ask for one.
  const Case cases[] = {
      {"a line's text", "plain text\n<a>&\"q\"\\", 300000, 1u << 20, true},
      {"all escapes, growing past the room", "<", 300000, 512u << 10, true},
      {"room too small", "plain text\n", 900000, 512u << 10, false},
      {"too short to look", "plain text\n", 150000, 1u << 20, false},
  };
  for (const Case& c : cases) {
    std::string in;
    while (in.size() < c.size) in += c.piece;
    ReleaseFreedMemory();
    // The expected text is made before a buffer is handed over, so it does not depend on the reuse
    // under test.
    std::string want = "prefix";
    AppendString(want, in);
    // Filling the buffer with a character that no input contains makes leftover content show up as
    // a mismatch.
    std::string stale(c.kept, '#');
    stale.reserve(c.kept);
    const char* room = stale.data();
    KeepLargeBuffer(std::move(stale));
    std::string out = "prefix";
    AppendString(out, in);
    std::string probe;
    // If the probe still gets a buffer, AppendString did not take it, hence the negation.
    EXPECT_EQ(!TakeLargeBuffer(probe, kKeptBufferFrom), c.taken) << c.name;
    // The address can be compared only while the output fits the kept room; a string that outgrows
    // it has to move to other storage.
    if (c.taken && out.capacity() <= c.kept) {
      EXPECT_EQ(static_cast<const void*>(out.data()), static_cast<const void*>(room)) << c.name;
    }
    ASSERT_EQ(out.size(), want.size()) << c.name;
    EXPECT_TRUE(out == want) << c.name;
    std::string back;
    // Dropping the six characters of "prefix" leaves one JSON value, which must read back as the
    // input.
    ASSERT_FALSE(Unmarshal(std::string_view(out).substr(6), back)) << c.name;
    EXPECT_TRUE(back == in) << c.name;
  }
  ReleaseFreedMemory();
}

TEST(JsonWriter, StringsForPeopleKeepHTMLCharacters) {
  std::string out;
  // Only the treatment of <, > and & differs from AppendString: quotes, control characters, bad
  // bytes and U+2028 are still escaped.
  AppendStringNoHTML(out, "a <b> & \"c\"\n\x01\xff\xe2\x80\xa8");
  EXPECT_EQ(out, R"("a <b> & \"c\"\n\u0001\ufffd\u2028")");
}

TEST(JsonWriter, FloatForms) {
  // The cases sit on both sides of the switch to exponent form: 1e20 and 0.000001 are written out,
  // 1e21 and 1e-7 are not. 9007199254740993 is 2^53+1, which a double cannot hold, so the literal
  // is already rounded to ...992 before the writer sees it.
  const std::pair<double, std::string> cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.234e-7, "1.234e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {123456789.125, "123456789.125"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(M(v), want) << want;
  // A float needs the shortest text that identifies it as a float; widened to double first, 0.1f
  // would come out as 0.10000000149011612.
  const std::pair<float, std::string> cases32[] = {
      {0.1f, "0.1"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {16777216.0f, "16777216"},
      {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& [v, want] : cases32) EXPECT_EQ(M(v), want) << want;
}

TEST(JsonWriter, NonFiniteRefused) {
  const std::pair<double, std::string> cases[] = {
      {std::nan(""), "unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "unsupported value: -Inf"},
  };
  for (const auto& [v, want] : cases) {
    // The refused number comes second, so the error has to surface even after an ordinary element.
    auto r = Marshal(std::vector<double>{1, v});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  }
  EXPECT_FALSE(Marshal(std::numeric_limits<float>::quiet_NaN()).has_value());
  EXPECT_FALSE(Write(Value(std::numeric_limits<double>::infinity())).has_value());
}

TEST(JsonWriter, Integers) {
  // The 8-bit types are character types in C++, yet must come out as numbers.
  EXPECT_EQ(M(int8_t(-128)), "-128");
  EXPECT_EQ(M(uint8_t(255)), "255");
  EXPECT_EQ(M(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(M(std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(M(true), "true");
}

// An all-zero value writes "" and another writes "id", so the output shows whether a zero value
// was written or left out.
struct Id {
  std::array<uint8_t, 4> b{};
  bool IsZero() const { return b == std::array<uint8_t, 4>{}; }
  void write_json(Writer& w) const { w.string(IsZero() ? "" : "id"); }
  Error read_json(Reader& r) { return r.skip(); }
};

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  JOV_JSON_FIELDS(field(&Point::x, "x"), field(&Point::y, "y"))
};

struct Omit {
  bool b = false;
  int32_t i = 0;
  double d = 0;
  std::string s;
  std::vector<int32_t> v;
  std::map<std::string, int32_t> m;
  std::optional<int32_t> o;
  Raw raw;
  Bytes bytes;
  Point rec;
  std::array<int32_t, 2> arr{};
  Value val;
  JOV_JSON_FIELDS(field(&Omit::b, "b", omitempty), field(&Omit::i, "i", omitempty), field(&Omit::d, "d", omitempty),
                  field(&Omit::s, "s", omitempty), field(&Omit::v, "v", omitempty), field(&Omit::m, "m", omitempty),
                  field(&Omit::o, "o", omitempty), field(&Omit::raw, "raw", omitempty),
                  field(&Omit::bytes, "bytes", omitempty), field(&Omit::rec, "rec", omitempty),
                  field(&Omit::arr, "arr", omitempty), field(&Omit::val, "val", omitempty))
};

struct Zero {
  Id id;
  Point rec;
  std::optional<int32_t> o;
  double d = 0;
  std::array<int32_t, 2> arr{};
  std::string s;
  JOV_JSON_FIELDS(field(&Zero::id, "id", omitzero), field(&Zero::rec, "rec", omitzero),
                  field(&Zero::o, "o", omitzero), field(&Zero::d, "d", omitzero), field(&Zero::arr, "arr", omitzero),
                  field(&Zero::s, "s", omitzero))
};

TEST(JsonWriter, OmitEmpty) {
  Omit o;
  // Records and fixed-size arrays with elements are never empty.
  EXPECT_EQ(M(o), R"({"rec":{"x":0,"y":0},"arr":[0,0]})");
  o.b = true;
  o.i = -1;
  o.d = 0.5;
  o.s = "s";
  o.v = {1};
  o.m = {{"k", 1}};
  o.o = 0;  // set, though zero
  o.raw.text = "[1]";
  o.bytes.data = {1};
  // A Value holding false counts as present, although the plain bool member is left out while
  // false.
  o.val = Value(false);
  EXPECT_EQ(M(o),
            R"({"b":true,"i":-1,"d":0.5,"s":"s","v":[1],"m":{"k":1},"o":0,"raw":[1],"bytes":"AQ==",)"
            R"("rec":{"x":0,"y":0},"arr":[0,0],"val":false})");
}

TEST(JsonWriter, OmitZero) {
  Zero z;
  EXPECT_EQ(M(z), "{}");
  z.id.b[0] = 1;
  // One non-zero member is enough to write the whole record, x included.
  z.rec.y = 1;
  z.o = 0;
  z.d = -0.0;  // not the zero bit pattern
  z.arr[1] = 1;
  z.s = "x";
  EXPECT_EQ(M(z), R"({"id":"id","rec":{"x":0,"y":1},"o":0,"d":-0,"arr":[0,1],"s":"x"})");
}

TEST(JsonWriter, AbsentAndEmptyContainers) {
  // Plain containers cannot be absent, so they give [] or {}; the optional ones tell null (not
  // set) from set but empty.
  struct C {
    std::vector<int32_t> v;
    std::map<std::string, int32_t> m;
    std::optional<std::vector<int32_t>> ov;
    std::optional<std::map<std::string, int32_t>> om;
    std::optional<Point> op;
    JOV_JSON_FIELDS(field(&C::v, "v"), field(&C::m, "m"), field(&C::ov, "ov"), field(&C::om, "om"),
                    field(&C::op, "op"))
  };
  C c;
  EXPECT_EQ(M(c), R"({"v":[],"m":{},"ov":null,"om":null,"op":null})");
  c.ov.emplace();
  c.om.emplace();
  c.op.emplace();
  EXPECT_EQ(M(c), R"({"v":[],"m":{},"ov":[],"om":{},"op":{"x":0,"y":0}})");
}

TEST(JsonWriter, MapsSorted) {
  // Keys go in byte order: the empty key, then B (0x42), a (0x61), b, and last the two-byte letter
  // starting with 0xc3.
  std::map<std::string, int> m = {{"b", 1}, {"a", 2}, {"\xc3\xa9", 3}, {"B", 4}, {"", 5}};
  EXPECT_EQ(M(m), "{\"\":5,\"B\":4,\"a\":2,\"b\":1,\"\xc3\xa9\":3}");
  // The map iterates as -1, 9, 10, 100, but as text "10" and "100" come before "9", so iteration
  // order is not the output order.
  std::map<int, int> im = {{10, 1}, {9, 2}, {-1, 3}, {100, 4}};
  EXPECT_EQ(M(im), R"({"-1":3,"10":1,"100":4,"9":2})") << "sorted by their text";
  std::map<uint64_t, bool> um = {{18446744073709551615u, true}};
  EXPECT_EQ(M(um), R"({"18446744073709551615":true})");
}

TEST(JsonWriter, Bytes) {
  // Inputs of one, two and three bytes cover two, one and no padding characters. The last input
  // needs the "/" of the standard base64 alphabet, which stays unescaped.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"}, {"f", R"("Zg==")"}, {"fo", R"("Zm8=")"}, {"foo", R"("Zm9v")"}, {"\xff\xfe\xfd", R"("//79")"}};
  for (const auto& [in, want] : cases) {
    Bytes b{std::vector<uint8_t>(in.begin(), in.end())};
    EXPECT_EQ(M(b), want);
    Bytes back;
    ASSERT_FALSE(Unmarshal(want, back));
    EXPECT_EQ(back, b);
  }
}

TEST(JsonWriter, Raw) {
  // Space goes outside strings and stays inside them, and escapes already present are kept. The
  // last case puts a cut-off e2 80 right before a closing quote, where a search for U+2028 must
  // not swallow the quote.
  const std::pair<std::string, std::string> cases[] = {
      {"", "null"},
      {" { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"\"<&>\"", R"("\u003c\u0026\u003e")"},
      {"\"\\u003c \\\" x\"", R"("\u003c \" x")"},
      {"\"\xe2\x80\xa8\"", R"("\u2028")"},
      {"\"\xff\"", "\"\xff\""},  // kept byte for byte
      {"\"a b\"", R"("a b")"},
      {"[\"\xe2\x82\xac\\n\\\\\", \"\xe2\x80\"\n]", "[\"\xe2\x82\xac\\n\\\\\",\"\xe2\x80\"]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(M(Raw{in}), want) << in;
  // A lone space is refused, although empty text is written as null.
  for (std::string bad : {"{", "[1,]", "1 2", "nul", " "}) {
    auto r = Marshal(Raw{bad});
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().message().starts_with("invalid raw JSON value: ")) << r.error().message();
    EXPECT_NE(As<SyntaxError>(r.error()), nullptr);
  }
}

TEST(JsonWriter, ManualStructure) {
  std::string out;
  // The calls below mention no commas or colons; the writer places them from its record of what is
  // open.
  Writer w(out);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.integer(1);
  w.raw(" {} ");
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("b");
  w.string("x");
  w.end_object();
  EXPECT_FALSE(w.error());
  EXPECT_EQ(out, R"({"a":[1,{},null,{}],"b":"x"})");
  std::string out2;
  Writer bad(out2);
  // Closing an array that was not opened raises nothing at the call; the error is read from the
  // writer afterwards.
  bad.end_array();
  EXPECT_TRUE(bad.error());
}

}  // namespace
}  // namespace base::json
