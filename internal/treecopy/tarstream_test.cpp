/*
 * Checks the tar codec byte for byte on the writing side and by behaviour on the reading side.
 * Writer tests inspect FormatTarHeader blocks, or the whole output of a TarWriter, at fixed ustar
 * offsets. Reader tests get their input either from archive(), which goes through TarWriter, or
 * from rawHeader() and padded(), which lay blocks out by hand and so can produce GNU and malformed
 * input. That input goes through a CountingReader, which gives short reads and records how far the
 * TarReader got, and readAll() drains it into Members or returns the first error.
 */
#include "internal/treecopy/tarstream.h"

#include <cstring>

#include <gtest/gtest.h>

namespace internal::treecopy {
namespace {

// Offsets in the tests are those of the ustar layout: name at 0, mode 100, size 124, mtime 136,
// checksum 148, type 156, magic 257, prefix 345.
std::string fieldAt(const std::string& blk, size_t off, size_t len) { return blk.substr(off, len); }
// The one-byte string is built explicitly because appending "\0" as a C string would add nothing.
std::string nul(std::string s) { return s + std::string(1, '\0'); }

// The sum of a header's bytes with its checksum field as blanks.
unsigned sumOf(const std::string& blk) {
  // Counting the checksum field as blanks whatever it holds lets the sum be taken both before the
  // field is filled and from a finished block. The bytes are added unsigned, so 0xe9 adds 233 on
  // platforms where char is signed too.
  unsigned s = 0;
  for (size_t i = 0; i < 512; i++) s += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(blk[i]);
  return s;
}

// Six digits are enough for a checksum: 512 bytes of 255 add up to 130560, below 8^6 = 262144.
std::string octal6(unsigned v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06o", v);
  return buf;
}

TarHeader dirHeader(std::string name, base::Time mtime) {
  TarHeader h;
  h.typeflag = kTypeDir;
  h.name = std::move(name);
  h.mode = 0755;
  h.mtime = mtime;
  return h;
}

TEST(TarWriterTest, EmptyDirectoryWithFractionalTime) {
  base::BufferWriter out;
  TarWriter tw(out);
  ASSERT_FALSE(tw.WriteHeader(dirHeader("empty/", base::Unix(1700000000, 123456789))));
  ASSERT_FALSE(tw.Close());
  const std::string& s = out.str();
  // Five blocks: the pax header, its padded records, the ustar header and the two zero blocks of
  // the end marker.
  ASSERT_EQ(s.size(), 512u * 5);

  std::string x = s.substr(0, 512);
  // The pax member is named after the directory without its trailing slash: 13 bytes of
  // "PaxHeaders.0/", 5 of "empty" and the NUL make 19.
  EXPECT_EQ(fieldAt(x, 0, 19), nul("PaxHeaders.0/empty"));
  EXPECT_EQ(x[156], 'x');
  // A record's length counts its own digits, the blank and the newline: 3 for "30 ", 26 for
  // "mtime=1700000000.123456789" and 1 for the newline.
  const std::string records = "30 mtime=1700000000.123456789\n";
  EXPECT_EQ(fieldAt(x, 124, 12), nul("00000000036"));  // 30 bytes of records
  EXPECT_EQ(s.substr(512, 512), records + std::string(512 - records.size(), '\0'));

  std::string h = s.substr(1024, 512);
  EXPECT_EQ(fieldAt(h, 0, 7), nul("empty/"));
  EXPECT_EQ(fieldAt(h, 100, 8), nul("0000755"));
  EXPECT_EQ(fieldAt(h, 108, 8), nul("0000000"));
  EXPECT_EQ(fieldAt(h, 116, 8), nul("0000000"));
  EXPECT_EQ(fieldAt(h, 124, 12), nul("00000000000"));
  // The ustar field keeps the whole seconds, 1700000000 in octal, even though the pax record
  // carries the exact time.
  EXPECT_EQ(fieldAt(h, 136, 12), nul("14524770400"));
  // The checksum is laid out as six octal digits, a NUL and a blank, unlike the other numeric
  // fields, which end in a NUL alone.
  EXPECT_EQ(fieldAt(h, 148, 8), nul(octal6(sumOf(h))) + " ");
  EXPECT_EQ(h[156], '5');
  // The literal is split because "\000" would be read as a single octal escape. The explicit
  // length of 8 keeps the NUL inside the string.
  EXPECT_EQ(fieldAt(h, 257, 8), std::string("ustar\0" "00", 8));
  EXPECT_EQ(fieldAt(h, 265, 64), std::string(64, '\0'));  // no owner names
  EXPECT_EQ(s.substr(1536), std::string(1024, '\0'));
}

TEST(TarWriterTest, WholeSecondsNeedNoPaxHeader) {
  TarBlocks b = FormatTarHeader(dirHeader("d/", base::Unix(1700000000, 0)));
  EXPECT_TRUE(b.pax.empty());
}

TEST(TarWriterTest, LongNamesSplitOrGoToPax) {
  // 150 bytes fit the 155-byte prefix field and 49 fit the 100-byte name field. The slash between
  // them is implied by the split and stored in neither.
  std::string dir(150, 'd'), file(49, 'f');
  std::string name200 = dir + "/" + file;  // 200 bytes
  TarHeader h;
  h.name = name200;
  h.mode = 0644;
  h.mtime = base::Unix(10, 0);
  TarBlocks b = FormatTarHeader(h);
  EXPECT_TRUE(b.pax.empty());
  EXPECT_EQ(fieldAt(b.header, 0, 50), nul(file));
  EXPECT_EQ(fieldAt(b.header, 345, 151), nul(dir));

  // The only slash leaves a last part of 179 bytes, too long for the name field, so the path must
  // go to pax: 4 bytes for "310 ", 5 for "path=", 300 for the name and 1 for the newline make 310.
  h.name = std::string(120, 'a') + "/" + std::string(179, 'b');  // 300 bytes, no split fits
  b = FormatTarHeader(h);
  ASSERT_FALSE(b.pax.empty());
  EXPECT_NE(b.pax.find("310 path=" + h.name + "\n"), std::string::npos);
  // The pax member's own name is cut to the 100 bytes of the field, which it fills with no NUL at
  // the end.
  EXPECT_EQ(fieldAt(b.pax, 0, 100), ("PaxHeaders.0/" + std::string(179, 'b')).substr(0, 100));
  EXPECT_EQ(fieldAt(b.header, 345, 155), std::string(155, '\0'));
}

TEST(TarWriterTest, NonUTF8NameGetsBinaryCharset) {
  TarHeader h;
  h.name = "caf\xe9.txt";
  h.mtime = base::Unix(10, 0);
  TarBlocks b = FormatTarHeader(h);
  // The charset record stands before the path it describes. \xe9 followed by a dot is not valid
  // UTF-8, which is what calls for it.
  const std::string records = "21 hdrcharset=BINARY\n" "17 path=caf\xe9.txt\n";
  ASSERT_EQ(b.pax.size(), 1024u);
  EXPECT_EQ(b.pax.substr(512, records.size()), records);
  EXPECT_EQ(fieldAt(b.header, 0, 8), nul("caf.txt"));  // the ASCII the ustar field can hold

  // Valid UTF-8 that is not ASCII needs a path but no charset.
  h.name = "caf\xc3\xa9.txt";
  b = FormatTarHeader(h);
  EXPECT_EQ(b.pax.find("hdrcharset"), std::string::npos);
  EXPECT_NE(b.pax.find("path=caf\xc3\xa9.txt\n"), std::string::npos);
}

TEST(TarWriterTest, SizeOf8GiBGoesToPax) {
  TarHeader h;
  h.name = "big";
  h.size = int64_t{8} << 30;
  h.mtime = base::Unix(10, 0);
  TarBlocks b = FormatTarHeader(h);
  ASSERT_FALSE(b.pax.empty());
  // The NUL right after the record shows that size is the only one sent: the time is a whole
  // second within the ustar range and the name is short ASCII.
  EXPECT_EQ(b.pax.substr(512, 20), "19 size=8589934592\n" + std::string(1, '\0'));
  // With the real size in the pax record, the ustar field is written as zero rather than as a
  // truncated number.
  EXPECT_EQ(fieldAt(b.header, 124, 12), nul("00000000000"));
  h.size -= 1;  // the largest size ustar holds
  b = FormatTarHeader(h);
  EXPECT_TRUE(b.pax.empty());
  // Eleven octal digits hold 33 bits, so the limit is 2^33 - 1 = 8589934591.
  EXPECT_EQ(fieldAt(b.header, 124, 12), nul("77777777777"));
}

TEST(TarWriterTest, TimesOutsideUstarGoToPax) {
  // Nanoseconds count upward from the seconds even before 1970, so (-1, 500000000) is -1 + 0.5 and
  // must print as -0.5, not -1.5. Trailing zeros of the fraction are dropped: 100 ns becomes
  // .0000001.
  struct Case {
    base::Time t;
    std::string record;
  } cases[] = {
      {base::Unix(-1, 500000000), "mtime=-0.5\n"},
      {base::Unix(-5, 0), "mtime=-5\n"},
      {base::Unix(int64_t{1} << 34, 100), "mtime=17179869184.0000001\n"},
      {base::Unix(3, 250000000), "mtime=3.25\n"},
  };
  for (const auto& c : cases) {
    TarBlocks b = FormatTarHeader(dirHeader("d/", c.t));
    // The records are searched for without their length prefix, so this checks the decimal form of
    // the time only.
    EXPECT_NE(b.pax.find(c.record), std::string::npos) << c.record;
  }
}

TEST(TarWriterTest, ContentPaddingAndLimits) {
  base::BufferWriter out;
  TarWriter tw(out);
  TarHeader h;
  h.name = "f";
  h.size = 3;
  h.mtime = base::Unix(1, 0);
  ASSERT_FALSE(tw.WriteHeader(h));
  const uint8_t abcd[] = {'a', 'b', 'c', 'd'};
  // A write that is too long is refused whole and is not sticky: the three-byte write after it
  // succeeds, and the output below holds "abc" with nothing of the refused data.
  EXPECT_TRUE(base::Is(tw.Write(abcd), ErrTarWriteTooLong));
  ASSERT_FALSE(tw.Write(std::span(abcd, 3)));
  ASSERT_FALSE(tw.Close());
  EXPECT_EQ(out.str().size(), 512u + 512u + 1024u);
  EXPECT_EQ(out.str().substr(512, 512), "abc" + std::string(509, '\0'));

  base::BufferWriter out2;
  TarWriter short_(out2);
  ASSERT_FALSE(short_.WriteHeader(h));
  // All 3 bytes are still due here, so Close reports an error instead of padding over the gap.
  EXPECT_TRUE(base::Is(short_.Close(), ErrTarMissing));
}

// ------------------------------------------------------------ reader

// Hands out at most `chunk` bytes a read and counts what was taken.
class CountingReader : public base::Reader {
 public:
  // The default of 7 does not divide 512, so a header arrives in 74 reads, the last of a single
  // byte. A reader that took one short read for a whole block would fail.
  explicit CountingReader(std::string data, size_t chunk = 7) : data_(std::move(data)), chunk_(chunk) {}
  base::IOResult Read(std::span<char> buf) override {
    // The end is reported by a read of its own, never together with bytes.
    if (pos_ == data_.size()) return {0, base::ErrEOF};
    size_t n = std::min({buf.size(), chunk_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }
  size_t pos() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// For archive(), h.size must equal content.size(), since the writer holds the content to the
// declared size.
struct Member {
  TarHeader h;
  std::string content;
};

// Collects members until Next() reports the end of the archive. On any failure the members read so
// far are dropped and only the error comes back.
base::Result<std::vector<Member>> readAll(TarReader& tr) {
  std::vector<Member> out;
  for (;;) {
    auto h = tr.Next();
    if (!h) return base::Unexpected(h.error());
    // Two levels are tested: the Result above for a failure, the optional inside it for the end of
    // the archive.
    if (!*h) return out;
    Member m{std::move(**h), ""};
    uint8_t buf[1000];
    for (;;) {
      auto n = tr.Read(buf);
      if (!n) {
        // ErrEOF means only the end of this member. A stream cut inside the content gives
        // ErrTarTruncated and leaves through the return below.
        if (n.error() == base::ErrEOF) break;
        return base::Unexpected(n.error());
      }
      m.content.append(reinterpret_cast<char*>(buf), *n);
    }
    out.push_back(std::move(m));
  }
}

// With close false, the end marker and the last member's padding are left out, so the result ends
// on a block boundary only if that member's size is a multiple of 512. EXPECT is used because
// gtest's ASSERT macros cannot return from a non-void function.
std::string archive(const std::vector<Member>& members, bool close = true) {
  base::BufferWriter out;
  TarWriter tw(out);
  for (const auto& m : members) {
    EXPECT_FALSE(tw.WriteHeader(m.h));
    EXPECT_FALSE(tw.Write(std::span(reinterpret_cast<const uint8_t*>(m.content.data()), m.content.size())));
  }
  if (close) {
    EXPECT_FALSE(tw.Close());
  }
  return out.str();
}

TEST(TarReaderTest, RoundTripWithoutReadingAhead) {
  TarHeader f;
  // At 332 bytes with a final 0xff, this name needs both a path record and the binary charset. The
  // time before 1970 adds an mtime record, and 700 bytes of content need 324 of padding.
  f.name = std::string(130, 'n') + "/" + std::string(200, 'x') + "\xff";
  f.size = 700;
  f.mode = 0640;
  f.mtime = base::Unix(-3, 7);
  TarHeader l;
  l.typeflag = kTypeSymlink;
  l.name = "link";
  // 150 bytes exceed the 100-byte ustar link field, so the target must survive through pax.
  l.linkname = std::string(150, 't');
  l.mtime = base::Unix(1700000000, 999999999);
  std::vector<Member> in{{dirHeader("d/", base::Unix(5, 0)), ""}, {f, std::string(700, 'c')}, {l, ""}};
  std::string data = archive(in);
  data += "trailing bytes that the reader must not touch";
  CountingReader r(data);
  TarReader tr(r);
  auto got = readAll(tr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ((*got)[i].h.name, in[i].h.name);
    EXPECT_EQ((*got)[i].h.typeflag, in[i].h.typeflag);
    EXPECT_EQ((*got)[i].h.linkname, in[i].h.linkname);
    EXPECT_EQ((*got)[i].h.mode, in[i].h.mode);
    EXPECT_EQ((*got)[i].h.size, in[i].h.size);
    EXPECT_EQ((*got)[i].h.mtime, in[i].h.mtime);
    EXPECT_EQ((*got)[i].content, in[i].content);
  }
  // Exactly the archive was read: its end marker, nothing after it.
  EXPECT_EQ(r.pos(), data.size() - std::string("trailing bytes that the reader must not touch").size());
}

TEST(TarReaderTest, Ends) {
  // A directory with a whole-second time takes exactly one 512-byte block, so each case appends
  // its ending right at a header boundary. The 700 zero bytes of the last case are one full zero
  // block and 188 bytes of a second.
  std::string one = archive({{dirHeader("d/", base::Unix(5, 0)), ""}}, false);
  struct Case {
    std::string name;
    std::string data;
    bool ok;
    base::Error want;
  } cases[] = {
      {"empty input", "", true, {}},
      {"clean end at a member boundary", one, true, {}},
      {"one zero block then the end", one + std::string(512, '\0'), true, {}},
      {"two zero blocks", one + std::string(1024, '\0'), true, {}},
      {"one zero block then data", one + std::string(512, '\0') + std::string(512, 'x'), false, ErrTarHeader},
      {"half a header", one + std::string(100, 'x'), false, ErrTarTruncated},
      {"half a zero block", one + std::string(700, '\0'), false, ErrTarTruncated},
  };
  for (const auto& c : cases) {
    CountingReader r(c.data);
    TarReader tr(r);
    auto got = readAll(tr);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(base::Is(got.error(), c.want)) << c.name << ": " << got.error().message();
    }
  }
}

TEST(TarReaderTest, TruncatedContentAndStreamFailures) {
  TarHeader f;
  f.name = "f";
  f.size = 1000;
  f.mtime = base::Unix(1, 0);
  std::string data = archive({{f, std::string(1000, 'c')}});
  {
    // Keeps the header and 600 of the 1000 content bytes, so the input ends in the middle of the
    // member.
    CountingReader r(data.substr(0, 512 + 600));
    TarReader tr(r);
    auto got = readAll(tr);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(base::Is(got.error(), ErrTarTruncated));
  }
  // The stream's own failure comes through unchanged.
  class Failing : public base::Reader {
   public:
    base::IOResult Read(std::span<char>) override { return {0, err}; }
    base::Error err = base::New("connection dropped");
  } failing;
  TarReader tr(failing);
  auto h = tr.Next();
  ASSERT_FALSE(h.has_value());
  // Compared for equality rather than with base::Is, so a wrapped error is not what this expects.
  EXPECT_EQ(h.error(), failing.err);
}

// Builds a header block without TarWriter, for types and magics the writer tests do not produce.
// Names are cut at 100 bytes, and the zero fill supplies the NUL after each numeric field.
std::string rawHeader(char type, std::string name, int64_t size, bool gnu = false) {
  std::string blk(512, '\0');
  std::memcpy(blk.data(), name.data(), std::min<size_t>(name.size(), 100));
  std::memcpy(blk.data() + 100, "0000644", 7);
  std::memcpy(blk.data() + 108, "0000000", 7);
  std::memcpy(blk.data() + 116, "0000000", 7);
  std::string sz = fmt::format("{:011o}", size);
  std::memcpy(blk.data() + 124, sz.data(), 11);
  std::memcpy(blk.data() + 136, "00000000012", 11);
  blk[156] = type;
  if (gnu) {
    // The GNU magic is "ustar", two blanks and a NUL. The eighth byte copied is the literal's own
    // terminator.
    std::memcpy(blk.data() + 257, "ustar  ", 8);
  } else {
    std::memcpy(blk.data() + 257, "ustar\0" "00", 8);
  }
  // The sum comes last because it covers the other fields. Changing a byte afterwards requires
  // withSum() again.
  std::string sum = fmt::format("{:06o}", sumOf(blk));
  std::memcpy(blk.data() + 148, sum.data(), 6);
  blk[154] = '\0';
  blk[155] = ' ';
  return blk;
}

// Replaces only the six digits and leaves the NUL and blank that rawHeader() put behind them, so
// blk must come from there.
std::string withSum(std::string blk, unsigned sum) {
  std::string s = fmt::format("{:06o}", sum);
  std::memcpy(blk.data() + 148, s.data(), 6);
  return blk;
}

// The outer remainder keeps a full block from gaining another: 600 bytes get 424 of padding, 512
// get none.
std::string padded(std::string s) { return s + std::string((512 - s.size() % 512) % 512, '\0'); }

TEST(TarReaderTest, ChecksumsSignedOrUnsigned) {
  std::string h = rawHeader('0', "caf\xe9", 0);
  // The same header summed with signed bytes: 0xe9 counts -23, not 233.
  std::string signedSum = withSum(h, sumOf(h) - 256);
  for (const auto& blk : {h, signedSum}) {
    CountingReader r(blk + std::string(1024, '\0'));
    TarReader tr(r);
    auto got = readAll(tr);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ((*got)[0].h.name, "caf\xe9");
  }
  // One more than the unsigned sum matches neither way of counting, so the header must be refused.
  CountingReader r(withSum(h, sumOf(h) + 1) + std::string(1024, '\0'));
  TarReader tr(r);
  auto got = readAll(tr);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(base::Is(got.error(), ErrTarHeader));
}

TEST(TarReaderTest, GNULongNamesBase256AndOldTypes) {
  std::string longName(300, 'L');
  std::string longLink(200, 'K');
  // The size of a GNU long-name member includes the terminating NUL, 301 here, and the NUL must
  // not show up in the name.
  std::string data = rawHeader('L', "././@LongLink", static_cast<int64_t>(longName.size() + 1), true) +
                     padded(longName + std::string(1, '\0'));
  data += rawHeader('K', "././@LongLink", static_cast<int64_t>(longLink.size() + 1), true) +
          padded(longLink + std::string(1, '\0'));
  // Both long values apply to this next ordinary header and replace its short name. The L and K
  // members are not returned themselves, hence 4 members in all.
  data += rawHeader('2', "short", 0, true);
  // A GNU base-256 size on an old-style regular file with a "\0" type.
  std::string big = rawHeader('\0', "zero-type", 0, true);
  // The high bit of the first size byte marks a binary number. The rest of the 12-byte field is
  // big-endian, so the 5 goes in its last byte, at 135.
  big[124] = static_cast<char>(0x80);
  std::memset(big.data() + 125, 0, 10);
  big[135] = 5;
  big = withSum(big, sumOf(big));
  data += big + padded("12345");
  // A type the stream does not use is passed on with its content skipped.
  data += rawHeader('6', "fifo", 0) + rawHeader('S', "sparse", 600) + padded(std::string(600, 's'));
  data += std::string(1024, '\0');
  CountingReader r(data);
  TarReader tr(r);
  auto got = readAll(tr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].h.name, longName);
  EXPECT_EQ((*got)[0].h.linkname, longLink);
  EXPECT_EQ((*got)[0].h.typeflag, kTypeSymlink);
  EXPECT_EQ((*got)[1].h.name, "zero-type");
  // The old "\0" type is reported as kTypeReg, so callers need to test for one regular-file type
  // only.
  EXPECT_EQ((*got)[1].h.typeflag, kTypeReg);
  EXPECT_EQ((*got)[1].content, "12345");
  EXPECT_EQ((*got)[2].h.typeflag, '6');
  EXPECT_EQ((*got)[3].h.typeflag, 'S');
  // The content of a member with an unfamiliar type can still be read through Read().
  EXPECT_EQ((*got)[3].content, std::string(600, 's'));
}

TEST(TarReaderTest, GlobalRecordsApplyUnderPerEntryOnes) {
  std::string g = "20 path=global-name\n";
  std::string x = "17 path=own-name\n";
  std::string data = rawHeader('g', "pax_global_header", static_cast<int64_t>(g.size())) + padded(g) +
                     rawHeader('0', "a", 0) + rawHeader('x', "x", static_cast<int64_t>(x.size())) + padded(x) +
                     rawHeader('0', "b", 0) + std::string(1024, '\0');
  CountingReader r(data);
  TarReader tr(r);
  auto got = readAll(tr);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The global path replaces even the name in the member's own ustar header, "a". For the second
  // member, the per-entry record wins over both.
  EXPECT_EQ((*got)[0].h.name, "global-name");
  EXPECT_EQ((*got)[1].h.name, "own-name");
}

TEST(TarReaderTest, MalformedPaxRecordsAndCaps) {
  struct Case {
    std::string name;
    std::string records;
  } cases[] = {
      {"wrong length", "10 path=abc\n"},
      {"length beyond the data", "99 path=abc\n"},
      {"no equals sign", "11 pathabc\n"},
      {"no newline", "12 path=abcd"},
      {"bad length digits", "1x path=a\n"},
      {"no length", " path=a\n"},
      {"bad size", "12 size=1x\n"},
      {"bad mtime", "15 mtime=1.2.3\n"},
      {"NUL in a path", std::string("12 path=a\0c\n", 12)},
      {"empty key", "8 =abcd\n"},
  };
  for (const auto& c : cases) {
    // A well-formed file header and end marker follow the records, so that the records are what
    // the reader has to object to.
    std::string data = rawHeader('x', "x", static_cast<int64_t>(c.records.size())) + padded(c.records) +
                       rawHeader('0', "f", 0) + std::string(1024, '\0');
    CountingReader r(data);
    TarReader tr(r);
    auto got = readAll(tr);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrTarHeader)) << c.name << ": " << got.error().message();
  }
  // Special headers are capped, whatever their type.
  for (char type : {'x', 'g', 'L', 'K'}) {
    // The header stands alone with no content behind it. Getting ErrTarHeader and not
    // ErrTarTruncated shows that the size is refused before any content is read.
    CountingReader r(rawHeader(type, "big", kMaxSpecialHeader + 1));
    TarReader tr(r);
    auto got = tr.Next();
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_TRUE(base::Is(got.error(), ErrTarHeader)) << type;
  }
}

}  // namespace
}  // namespace internal::treecopy
