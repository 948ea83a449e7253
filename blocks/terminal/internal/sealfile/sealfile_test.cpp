/*
 * Checks sealing and opening end to end, mostly in memory: SealBytes turns plaintext into a sealed
 * string, OpenBytes turns it back into the bytes read plus the error that ended reading. The tests
 * build on this pair to pin exact stream sizes, then cut, flip or rearrange sealed bytes and
 * compare the error text in full. Later tests cover failing sinks, the key's text forms, and files
 * in a temporary directory. Chunk offsets come from the layout: 21 header bytes, then 65536 + 16 =
 * 65552 bytes for a full chunk.
 */
#include "blocks/terminal/internal/sealfile/sealfile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <sstream>

#include "base/fs/files.h"

namespace blocks::terminal::internal::sealfile {
namespace {

namespace fs = std::filesystem;

// The same n and seed give the same bytes, so sizes found in one run hold in the next. The bytes
// barely compress, which lets tests steer how many chunks a stream fills.
std::string Random(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, 0);
  for (auto& c : s) c = char(rng());
  return s;
}

base::Result<std::string> SealBytes(std::string_view plain, const Key& key = ProcessKey()) {
  base::BufferWriter out;
  JOV_ASSIGN_OR_RETURN(auto w, Seal(out, key));
  if (auto r = w->Write(plain); r.err) return base::Unexpected(r.err);
  // The stream is complete only after Close, so the buffer is read after it.
  JOV_CHECK_ERR(w->Close());
  return out.str();
}

// Reads everything: the bytes read before any error, and the error.
std::pair<std::string, base::Error> OpenBytes(const std::string& sealed, const Key& key = ProcessKey()) {
  // The reader pulls from src while it runs, so src has to stay alive until the loop ends.
  base::StringReader src(sealed);
  auto r = Open(src, key);
  if (!r) return {"", r.error()};
  std::string got;
  char buf[1000];
  for (;;) {
    base::IOResult res = (*r)->Read(buf);
    // Bytes are kept before the error is looked at, because one Read may report both. Plain end of
    // stream becomes an empty error, so callers test success by the error alone.
    got.append(buf, res.n);
    if (res.err) return {got, base::Is(res.err, base::ErrEOF) ? base::Error() : res.err};
  }
}

TEST(Sealfile, RoundTrips) {
  // 300000 random bytes spread over five chunks; the smaller sizes fit in one.
  for (size_t n : {size_t{0}, size_t{1}, size_t{1000}, size_t{300000}}) {
    std::string plain = Random(n, uint32_t(n));
    auto sealed = SealBytes(plain);
    ASSERT_TRUE(sealed);
    auto [got, err] = OpenBytes(*sealed);
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(got, plain);
  }
  // Compressible text is compressed before it is sealed.
  std::string text(1 << 20, 'a');
  auto sealed = SealBytes(text);
  ASSERT_TRUE(sealed);
  EXPECT_LT(sealed->size(), 10000u);
  EXPECT_EQ(OpenBytes(*sealed).first, text);
}

TEST(Sealfile, EmptyPlaintextIsHeaderAndOneFinalChunk) {
  auto sealed = SealBytes("");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->substr(0, 10), std::string("DOZIRUZ\0\1\1", 10));
  // The chunk size sits at offset 17, after 8 magic bytes, version, cipher and 7 nonce bytes. 00
  // 01 00 00 big-endian is 65536. The nonce prefix itself is random and is not compared.
  EXPECT_EQ(sealed->substr(17, 4), std::string("\0\1\0\0", 4));
  EXPECT_EQ(sealed->size(), kHeaderBytes + 20 + kTagBytes);  // the gzip stream of nothing is 20 bytes
}

// Finds a plaintext whose gzip stream is exactly target bytes long.
std::string PlainForCompressedSize(size_t target) {
  // Gzip makes random bytes slightly longer, so the search starts 200 below the target and stops
  // short of it. A target under 200 would wrap around and find nothing.
  for (size_t n = target - 200; n < target; n++) {
    std::string p = Random(n, 7);
    auto s = SealBytes(p);
    // The last term counts one tag per chunk, rounding up: 65536 gives 1 + 65535 / 65536 = 1
    // chunk, 65537 gives 2.
    if (s && s->size() == kHeaderBytes + target + kTagBytes * (1 + (target - 1) / kChunkBytes)) return p;
  }
  // Empty means no length matched; callers assert against it before going on.
  return {};
}

TEST(Sealfile, FullSizeFinalChunkAndTrailingData) {
  std::string p = PlainForCompressedSize(65536);
  ASSERT_FALSE(p.empty());
  auto sealed = SealBytes(p);
  ASSERT_EQ(sealed->size(), kHeaderBytes + 65552);  // one final chunk of full size
  EXPECT_EQ(OpenBytes(*sealed).first, p);
  auto [got, err] = OpenBytes(*sealed + "x");
  EXPECT_EQ(err.message(), ErrUnreadable.message() + ": trailing data after final chunk");

  std::string q = PlainForCompressedSize(65537);
  ASSERT_FALSE(q.empty());
  auto two = SealBytes(q);
  // The second chunk holds one byte of gzip data and its 16-byte tag, 17 in all.
  ASSERT_EQ(two->size(), kHeaderBytes + 65552 + 17);
  EXPECT_EQ(OpenBytes(*two).first, q);
  // Appended to a short final chunk, the byte joins it and breaks it.
  EXPECT_EQ(OpenBytes(*two + "x").second.message(), ErrUnreadable.message() + ": chunk 1 failed authentication");
  // Cut at the chunk boundary: no final chunk.
  EXPECT_EQ(OpenBytes(two->substr(0, kHeaderBytes + 65552)).second.message(),
            ErrUnreadable.message() + ": missing final chunk");
  // Two bytes off the 17-byte chunk leaves 15, fewer than a tag alone.
  EXPECT_EQ(OpenBytes(two->substr(0, two->size() - 2)).second.message(),
            ErrUnreadable.message() + ": truncated mid-chunk");
  // The stream is 65590 bytes, so the unsigned subtraction wraps and the addition brings it back
  // to 28366, a cut inside chunk 0. Only the first 20 characters, "sealfile: unreadable", are
  // compared.
  EXPECT_EQ(OpenBytes(two->substr(0, two->size() - 70000 + 65552 / 2)).second.message().substr(0, 20),
            ErrUnreadable.message().substr(0, 20));
}

TEST(Sealfile, HeaderAndChunkTampering) {
  // 200000 random bytes fill three full chunks and a shorter final one, enough to move whole
  // chunks about.
  std::string p = Random(200000, 3);
  auto sealed = SealBytes(p);
  ASSERT_TRUE(sealed);
  const std::string& s = *sealed;
  auto with = [&](size_t at, char c) {
    std::string t = s;
    t[at] = c;
    return t;
  };
  // Rewrites header bytes 17 to 20 in big-endian order and leaves the rest of the stream alone.
  auto setChunk = [&](uint32_t c) {
    std::string t = s;
    t[17] = char(c >> 24);
    t[18] = char(c >> 16);
    t[19] = char(c >> 8);
    t[20] = char(c);
    return t;
  };
  // Each input breaks one thing, and the detail shows which check stops it. Byte 7 is the magic's
  // closing NUL, and byte 12 lies in the nonce prefix, which only authentication can catch.
  // 16777216 is the largest chunk size allowed, one more is out of range. The last input leaves
  // out chunk 0 and has chunk 1 twice, so a chunk sealed at index 1 is read at index 0.
  struct Case {
    std::string input;
    base::Error kind;
    std::string detail;
  } cases[] = {
      {s.substr(0, 20), ErrUnreadable, "short header"},
      {with(7, 'x'), ErrUnreadable, "bad magic"},
      {with(8, 2), ErrUnsupportedFormat, "format version 2"},
      {with(9, 3), ErrUnsupportedFormat, "cipher id 3"},
      {with(12, char(s[12] ^ 1)), ErrUnreadable, "chunk 0 failed authentication"},
      {setChunk(0), ErrUnreadable, "chunk size 0 out of range"},
      {setChunk(16777217), ErrUnreadable, "chunk size 16777217 out of range"},
      {setChunk(16777216), ErrUnreadable, "chunk 0 failed authentication"},  // accepted, then the AAD differs
      {s.substr(0, kHeaderBytes) + s.substr(kHeaderBytes + 65552, 65552) + s.substr(kHeaderBytes + 65552),
       ErrUnreadable, "chunk 0 failed authentication"},  // chunks swapped
  };
  for (const auto& c : cases) {
    auto [got, err] = OpenBytes(c.input);
    EXPECT_TRUE(base::Is(err, c.kind)) << c.detail << ": " << err.message();
    EXPECT_EQ(err.message(), c.kind.message() + ": " + c.detail);
  }
  // A stream sealed under another process's key fails at once.
  auto other = SealBytes("hello", NewKey());
  // The header is not encrypted and passes its checks; the key first matters at chunk 0.
  EXPECT_EQ(OpenBytes(*other).second.message(), ErrUnreadable.message() + ": chunk 0 failed authentication");
}

TEST(Sealfile, EveryCutAndEveryBitFlipIsRefusedAndReadsOnlyAPrefix) {
  std::string plain = "a small payload that the cut and flip property runs over, twice: " + Random(40, 9);
  auto sealed = SealBytes(plain);
  ASSERT_TRUE(sealed);
  auto check = [&](const std::string& input, const std::string& what) {
    auto [got, err] = OpenBytes(input);
    // A flip in the version or cipher byte gives the unsupported kind. The assertion returns from
    // the lambda only, so later cuts and flips still run.
    ASSERT_TRUE(base::Is(err, ErrUnreadable) || base::Is(err, ErrUnsupportedFormat)) << what << ": " << err.message();
    EXPECT_EQ(plain.substr(0, got.size()), got) << what;
  };
  // The full length is left out, since the uncut stream opens without error.
  for (size_t cut = 0; cut < sealed->size(); cut++) check(sealed->substr(0, cut), "cut " + std::to_string(cut));
  for (size_t bit = 0; bit < sealed->size() * 8; bit++) {
    std::string t = *sealed;
    // Bit 70, for example, is bit 6 of byte 8, the version.
    t[bit / 8] = char(t[bit / 8] ^ (1 << (bit % 8)));
    check(t, "bit " + std::to_string(bit));
  }
  // Cuts of a larger stream, around and inside its chunks.
  std::string big = Random(140000, 4);
  auto bs = SealBytes(big);
  // The cuts fall just around a tag's length and a chunk's end. At two full chunks the stream
  // stops on a boundary, but 140000 bytes need a third, final chunk.
  for (size_t cut : {kHeaderBytes, kHeaderBytes + 1, kHeaderBytes + 15, kHeaderBytes + 16, kHeaderBytes + 65551,
                     kHeaderBytes + 65552, kHeaderBytes + 65553, kHeaderBytes + 2 * 65552, bs->size() - 1}) {
    auto [got, err] = OpenBytes(bs->substr(0, cut));
    EXPECT_TRUE(base::Is(err, ErrUnreadable)) << cut << ": " << err.message();
    EXPECT_EQ(big.substr(0, got.size()), got) << cut;
  }
}

// Accepts the given number of writes, discarding their data, then fails every later one with the
// same error, so tests can recognize it after it passes through the writer.
class FailingSink : public base::Writer {
 public:
  explicit FailingSink(int okWrites) : ok_(okWrites) {}
  base::IOResult Write(std::string_view d) override {
    if (ok_-- <= 0) return {0, err};
    return {d.size(), {}};
  }
  base::Error err = base::New("disk full");

 private:
  int ok_;
};

TEST(Sealfile, ErrorsAreStickyAndCloseIsOnce) {
  FailingSink sink(2);  // the header and one chunk
  auto w = Seal(sink, ProcessKey());
  ASSERT_TRUE(w);
  // Large enough to fill several chunks, so the sink fails during Write and not first in Close.
  std::string data = Random(400000, 5);
  base::IOResult r = (*w)->Write(data);
  EXPECT_TRUE(base::Is(r.err, sink.err));
  EXPECT_TRUE(base::Is((*w)->Write("more").err, sink.err));
  // The first Close still reports the sink's error. From then on the writer counts as closed, and
  // a write gets the closed error instead.
  EXPECT_TRUE(base::Is((*w)->Close(), sink.err));
  EXPECT_FALSE((*w)->Close());
  EXPECT_TRUE(base::Is((*w)->Write("x").err, ErrWriteAfterClose));
  EXPECT_EQ(ErrWriteAfterClose.message(), "sealfile: write after close");

  FailingSink none(0);
  // Seal writes the header itself, so a sink that takes nothing fails there and no writer is
  // returned.
  EXPECT_TRUE(base::Is(Seal(none, ProcessKey()).error(), none.err));

  // A reader's error is sticky too.
  auto sealed = SealBytes(Random(100000, 6));
  std::string t = *sealed;
  // Damages the fourth byte of chunk 1. Chunk 0 stays whole, so Open, which checks only that one,
  // succeeds and the error comes from Read.
  t[kHeaderBytes + 65552 + 3] ^= 1;
  base::StringReader src(t);
  auto rd = Open(src, ProcessKey());
  ASSERT_TRUE(rd);
  std::string buf(200000, 0);
  base::Error first;
  while (!first) {
    first = (*rd)->Read(buf).err;
  }
  EXPECT_EQ(first.message(), ErrUnreadable.message() + ": chunk 1 failed authentication");
  EXPECT_EQ((*rd)->Read(buf).err, first);
}

TEST(Sealfile, KeyShowsNothing) {
  Key k = NewKey();
  EXPECT_EQ(k.String(), "sealfile.Key(redacted)");
  EXPECT_EQ(k.DebugString(), "sealfile.Key(redacted)");
  EXPECT_EQ(fmt::format("{}", k), "sealfile.Key(redacted)");
  std::ostringstream os;
  os << k;
  EXPECT_EQ(os.str(), "sealfile.Key(redacted)");
  static_assert(base::kNeverLog<Key>);
  // Equal addresses show one key object shared by callers, not equal copies.
  EXPECT_EQ(&ProcessKey(), &ProcessKey());
}

TEST(Sealfile, FilesAreAtomicAndRemovable) {
  std::string tmpl = (fs::temp_directory_path() / "jov-seal-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, so it needs the string's own writable buffer.
  std::string dir = mkdtemp(tmpl.data());
  // The sub directory does not exist yet, so WriteFile has to create it.
  std::string path = dir + "/sub/x.snap";
  ASSERT_FALSE(WriteFile(path, ProcessKey(), [](base::Writer& w) { return w.Write("first").err; }));
  auto rd = OpenFile(path, ProcessKey());
  ASSERT_TRUE(rd);
  EXPECT_EQ(*base::ReadAll(**rd), "first");
  EXPECT_FALSE((*rd)->Close());
  base::Error boom = base::New("fill failed");
  // A fill that fails halfway must pass its error through, leave no temporary file beside the
  // target, and keep the earlier content readable.
  EXPECT_TRUE(base::Is(WriteFile(path, ProcessKey(), [&](base::Writer& w) {
                         (void)w.Write("half");
                         return boom;
                       }),
                       boom));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir + "/sub")) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"x.snap"});
  auto again = OpenFile(path, ProcessKey());
  EXPECT_EQ(*base::ReadAll(**again), "first");
  auto sealed = SealBytes("second");
  base::StringReader src(*sealed);
  ASSERT_FALSE(WriteSealed(path, src));
  auto third = OpenFile(path, ProcessKey());
  EXPECT_EQ(*base::ReadAll(**third), "second");
  EXPECT_FALSE(Remove(path));
  EXPECT_FALSE(Remove(path));
  EXPECT_FALSE(OpenFile(path, ProcessKey()));
  fs::remove_all(dir);
}

// A sealed snapshot written to its file comes back byte for byte, whatever
// its size against the pieces the copy goes in.
TEST(Sealfile, WrittenSealedBytesComeBackWhole) {
  std::string tmpl = (fs::temp_directory_path() / "jov-seal-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  const std::string path = dir + "/x.snap";
  // The path is reused, so every pass after the first replaces an existing file.
  for (size_t n : {size_t{0}, size_t{1}, kChunkBytes - 40, kChunkBytes, 3 * kChunkBytes + 7}) {
    // Random bytes barely deflate: the sealed file is about n long.
    const std::string plain = Random(n, uint32_t(n) + 1);
    auto sealed = SealBytes(plain);
    ASSERT_TRUE(sealed) << n;
    base::StringReader src(*sealed);
    ASSERT_FALSE(WriteSealed(path, src)) << n;
    EXPECT_EQ(fs::file_size(path), sealed->size()) << n;
    auto rd = OpenFile(path, ProcessKey());
    ASSERT_TRUE(rd) << n;
    auto back = base::ReadAll(**rd);
    ASSERT_TRUE(back) << n;
    // Comparing inside EXPECT_TRUE makes a failure print sizes instead of up to 196615 random
    // bytes.
    EXPECT_TRUE(*back == plain) << n << " bytes came back as " << back->size();
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace blocks::terminal::internal::sealfile
