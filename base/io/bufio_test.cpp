/*
 * Checks buffering from both sides with in-memory streams that count calls and fail on demand. The
 * reader test compares the text, the final error and the number of source reads; the writer test
 * compares the bytes delivered, the number of writes and how a failure persists.
 */
#include "base/io/bufio.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/fs/files.h"

namespace base {
namespace {

// Counts reads and gives its text in pieces of at most step bytes, then err.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, size_t step, Error err) : text_(std::move(text)), step_(step), err_(std::move(err)) {}
  IOResult Read(std::span<char> buf) override {
    reads++;
    size_t n = std::min({buf.size(), step_, text_.size() - pos_});
    std::copy_n(text_.data() + pos_, n, buf.data());
    pos_ += n;
    // The error arrives together with the last bytes, not on a read of its own, which is the case
    // BufReader has to split in two.
    return {n, pos_ == text_.size() ? err_ : Error()};
  }
  int reads = 0;

 private:
  std::string text_;
  size_t step_;
  size_t pos_ = 0;
  Error err_;
};

std::string readAllBy(Reader& r, size_t piece, Error* end) {
  std::string out;
  std::string buf(piece, '\0');
  // The bound on rounds ends the test with a mismatch instead of a hang if a reader never reports
  // an error.
  for (int i = 0; i < 100000; i++) {
    IOResult res = r.Read(std::span<char>(buf.data(), buf.size()));
    out.append(buf.data(), res.n);
    if (res.err) {
      *end = res.err;
      return out;
    }
  }
  return out;
}

TEST(BufIO, ReaderGivesBytesBeforeTheFailureAndFewerReads) {
  std::string text;
  for (int i = 0; i < 5000; i++) text += static_cast<char>('a' + i % 26);
  for (Error tail : {Error(ErrEOF), Errno(ECONNRESET)}) {
    PieceReader src(text, 4096, tail);
    BufReader r(src, 4096);
    Error end;
    EXPECT_EQ(readAllBy(r, 7, &end), text);
    EXPECT_EQ(end, tail);
    // The source needs two reads: 4096 bytes, then the remaining 904 with the error.
    EXPECT_LE(src.reads, 3);
    // Reads at least as large as the buffer go straight through.
    PieceReader big(text, 100000, tail);
    BufReader r2(big, 1024);
    EXPECT_EQ(readAllBy(r2, 2048, &end), text);
    EXPECT_EQ(end, tail);
  }
}

class FailingWriter final : public Writer {
 public:
  IOResult Write(std::string_view data) override {
    writes++;
    // A write past the limit is refused whole, so out never holds part of a piece.
    if (out.size() + data.size() > limit) return {0, Errno(ENOSPC)};
    out.append(data);
    return {data.size(), {}};
  }
  std::string out;
  size_t limit = SIZE_MAX;
  int writes = 0;
};

TEST(BufIO, WriterBatchesAndKeepsItsFailure) {
  FailingWriter dst;
  BufWriter w(dst, 1000);
  std::string want;
  for (int i = 0; i < 300; i++) {
    std::string piece(static_cast<size_t>(i % 13), static_cast<char>('a' + i % 26));
    ASSERT_FALSE(w.Write(piece).err);
    want += piece;
  }
  // Five times the capacity, so the buffered rest is flushed and these bytes then bypass the
  // buffer.
  std::string big(5000, 'B');
  ASSERT_FALSE(w.Write(big).err);
  want += big;
  ASSERT_FALSE(w.Flush());
  EXPECT_EQ(dst.out, want);
  EXPECT_LE(dst.writes, 6);

  FailingWriter full;
  full.limit = 1000;
  BufWriter w2(full, 1000);
  EXPECT_FALSE(w2.Write(std::string(900, 'x')).err);
  EXPECT_FALSE(w2.Write(std::string(500, 'y')).err);  // the first 900 go out
  IOResult res = w2.Write(std::string(700, 'z'));      // the 500 do not fit
  EXPECT_EQ(ErrnoOf(res.err), ENOSPC);
  // Both calls repeat the stored error without reaching the stream again.
  EXPECT_EQ(ErrnoOf(w2.Flush()), ENOSPC);
  EXPECT_EQ(ErrnoOf(w2.Write("a").err), ENOSPC);
}

}  // namespace
}  // namespace base
