#include "blocks/terminal/largeresult.h"

#include <gtest/gtest.h>

#include <random>

#include "base/heap.h"
#include "base/text/format.h"
#include "base/text/utf8.h"
#include "sdk/apitypes/control.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal {
namespace {

int64_t Encoded(std::string_view s) {
  std::string out;
  base::json::Writer w(out);
  w.string(s);
  return int64_t(out.size()) - 2;
}

// Valid text drawn from every class the budget counts differently; with
// plain_share > 0, that many of every 64 characters are plain ASCII
// letters, so that long texts hold long runs of ASCII as captures do.
std::string RandomText(std::mt19937& rng, size_t runes, unsigned plain_share = 0) {
  static const std::vector<std::string> kPieces = {
      "a", "Z", " ", "\"", "\\", "\b", "\t", "\n", "\f", "\r", std::string(1, '\0'), "\x01", "\x1f", "<", ">",
      "&", "\u2028", "\u2029", "\u00e9", "\u20ac", "\U0001F600", "\uFFFD", "\x7f"};
  std::string s;
  for (size_t i = 0; i < runes; i++) {
    if (rng() % 64 < plain_share)
      s += char('a' + rng() % 26);
    else
      s += kPieces[rng() % kPieces.size()];
  }
  return s;
}

TEST(JsonBudgetTest, RuneLengths) {
  const std::pair<std::string, int> cases[] = {
      {"a", 1},          {"\"", 2}, {"\\", 2}, {"\n", 2}, {"\b", 6}, {"\f", 6}, {std::string(1, '\0'), 6}, {"<", 6},
      {"\u2028", 6},     {"\u00e9", 2}, {"\U0001F600", 4}, {"\uFFFD", 3}, {"\xff", 1}, {"\xc3", 1},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(JsonRuneLen(s), want) << base::Quote(s);
  EXPECT_EQ(Encoded("\xff"), 6) << "the writer puts \\ufffd where JsonRuneLen counts 1";
  // Every ASCII byte costs in a prefix what the writer makes of it.
  for (int c = 0; c < 128; c++) {
    const std::string one(1, char(c)), two(2, char(c));
    const int64_t cost = Encoded(one);
    EXPECT_EQ(JsonPrefix(two, cost).size(), 1u) << c;
    EXPECT_EQ(JsonPrefix(two, 2 * cost).size(), 2u) << c;
  }
}

TEST(JsonBudgetTest, PrefixProperties) {
  // Short texts and budgets; then long, mostly plain texts with budgets from
  // a few bytes to more than the whole, where long runs of ASCII are counted
  // a run at a time.
  const struct {
    int iters;
    size_t runes;
    unsigned plain_share;
    int64_t budgets;
  } kinds[] = {{3000, 40, 0, 30}, {400, 3000, 60, 8000}, {200, 3000, 63, 400}};
  std::mt19937 rng(2024);
  for (const auto& kind : kinds) for (int iter = 0; iter < kind.iters; iter++) {
    std::string text = RandomText(rng, rng() % kind.runes, kind.plain_share);
    // Cut the chunk anywhere, as a spool read of a byte count would.
    std::string chunk = text.substr(0, rng() % (text.size() + 1));
    int64_t budget = 1 + int64_t(rng() % kind.budgets);
    std::string_view p = JsonPrefix(chunk, budget);
    ASSERT_EQ(chunk.substr(0, p.size()), p);
    ASSERT_TRUE(base::ValidString(p)) << "never inside a character";
    size_t first = chunk.empty() ? 0 : size_t(base::DecodeRune(chunk).size);
    bool first_whole = !chunk.empty() && base::FullRune(chunk);
    if (first_whole) {
      ASSERT_FALSE(p.empty()) << "never empty while text remains";
    }
    if (p.size() > first) {
      ASSERT_LE(Encoded(p), budget);
    }
    // The longest: the next character either does not fit or is cut off.
    if (p.size() < chunk.size()) {
      std::string_view rest = std::string_view(chunk).substr(p.size());
      if (base::FullRune(rest)) {
        size_t n = size_t(base::DecodeRune(rest).size);
        ASSERT_GT(Encoded(chunk.substr(0, p.size() + n)), budget) << base::Quote(chunk) << " " << budget;
      } else {
        ASSERT_LT(rest.size(), 4u) << "only a character cut by the chunk's end is left";
      }
    }
  }
}

TEST(BlobReadTest, Parts) {
  auto spool = dataspool::Spool::New({});
  EXPECT_EQ(ReadBlob(*spool, 0, 0, 0, "result").error().message(), "not found: no result is stored");
  std::string text = std::string(60000, 'x') + "\u20ac" + std::string(10, '"');
  auto b = spool->PutBytes("text/plain", text);
  ASSERT_TRUE(b);

  auto first = ReadBlob(*spool, 0, 0, 0, "result");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Id, b->id);
  EXPECT_EQ(first->Data.size(), 49152u);
  EXPECT_EQ(first->Total, int64_t(text.size()));
  EXPECT_FALSE(first->Eof);

  auto euro = ReadBlob(*spool, b->id, 60000, 1, "result");
  ASSERT_TRUE(euro);
  EXPECT_EQ(euro->Data, "\u20ac") << "one whole character even for a budget of 1";
  auto quotes = ReadBlob(*spool, b->id, 60003, 7, "result");
  ASSERT_TRUE(quotes);
  EXPECT_EQ(quotes->Data, "\"\"\"") << "quotes count 2 each";
  EXPECT_FALSE(quotes->Eof) << "the chunk was cut";
  auto end = ReadBlob(*spool, b->id, int64_t(text.size()), 0, "result");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->Data, "");
  EXPECT_TRUE(end->Eof);
  auto big = ReadBlob(*spool, b->id, 0, 2000000, "result");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->Data, text);
  EXPECT_TRUE(big->Eof);

  auto missing = ReadBlob(*spool, 9, 0, 0, "clipboard write");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), sdk::block::api::ErrNotFound));
  EXPECT_EQ(missing.error().message(), "not found: clipboard write 9");
  EXPECT_EQ(ValidateBlobRead(-1, -1).message(), "offset -1 is negative");
  EXPECT_EQ(ValidateBlobRead(0, -2).message(), "max_bytes -2 is negative");
}

TEST(BlobReadTest, FirstPart) {
  auto spool = dataspool::Spool::New({.max_bytes = 1000});
  auto whole = CutFirstPart(*spool, "short", "text/plain", 100);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->id, 0u);
  EXPECT_EQ(whole->text, "short");
  EXPECT_TRUE(base::Is(spool->Newest().error(), dataspool::ErrNoBlob)) << "nothing stored";

  auto cut = CutFirstPart(*spool, "ab\xff" "cdef", "text/vt", 5);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, "ab\uFFFD") << "invalid bytes are repaired first";
  auto stored = spool->ReadChunk(cut->id, 0, 100);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->data, "ab\uFFFD" "cdef");
  EXPECT_EQ(stored->blob.kind, "text/vt");

  // The first part is cut where it lies, unless the output's room is far
  // past a part's: the part waits to be sent, and would hold all of it.
  auto big = dataspool::Spool::New({.max_bytes = 64 << 20});
  for (size_t size : {size_t(300) << 10, size_t(5) << 20}) {
    SCOPED_TRACE(size);
    auto part = CutFirstPart(*big, std::string(size, 'y'), "text/plain", 1000);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(part->text, std::string(1000, 'y'));
    EXPECT_LE(part->text.capacity(), size <= base::kKeptBufferUpTo ? size : size_t(64) << 10);
    auto rest = big->ReadChunk(part->id, 0, int64_t(size));
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->data.size(), size);
  }

  auto huge = CutFirstPart(*spool, std::string(2000, 'x'), "text/plain", 10);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(base::Is(huge.error(), sdk::block::api::ErrTooLarge));
  EXPECT_EQ(huge.error().message(),
            "too large: the result is 2000 bytes, more than the 268435456 bytes the server keeps for blob_read");
}

TEST(BlobReadTest, FitsInEvent) {
  std::string small(100, 'a');
  EXPECT_TRUE(FitsInEvent(small, ClipboardWritten{.Text = small, .Id = 1, .Bytes = 100}));
  std::string angles(9000, '<');  // 54,000 bytes once escaped
  EXPECT_FALSE(FitsInEvent(angles, ClipboardWritten{.Text = angles, .Id = 1, .Bytes = 9000}));
  std::string big(49153, 'a');
  EXPECT_FALSE(FitsInEvent(big, ClipboardWritten{}));
}

TEST(BlobReadTest, ErrorWording) {
  base::Error gone = base::MakeError<sdk::apitypes::StreamResponseError>("7", sdk::apitypes::ErrorCodeNotFound,
                                                                          "not found: result 3", 404);
  auto worded = BlobReadError("blob_read", 3, 983040, 983040, gone);
  EXPECT_TRUE(base::Is(worded, gone));
  EXPECT_TRUE(worded.message().starts_with(
      "reading result 3 at byte 983040: the server no longer has it, either because it expired or because a newer "
      "result replaced it: "))
      << worded.message();
  base::Error other = base::New("connection reset");
  EXPECT_EQ(BlobReadError("blob_read", 3, 0, 10, other).message(),
            "reading result 3 at byte 0 with terminal blob_read: connection reset");
}


// A block's side of the calls, over a real results spool.
struct FakeBlockCalls {
  std::shared_ptr<dataspool::Spool> spool = dataspool::Spool::New({});
  std::string portsReply;
  std::string formatOutput;
  int blobCalls = 0;
  base::Error failBlob;

  BlockCall Call() {
    return [this](const base::Context&, std::string_view method, std::string_view args) -> base::Result<std::string> {
      if (method == "ports") return portsReply;
      if (method == "format") {
        FormatReq req;
        if (auto err = base::json::Unmarshal(args, req)) return base::Unexpected(err);
        auto part = CutFirstPart(*spool, formatOutput, "text/plain", req.MaxBytes);
        if (!part) return base::Unexpected(part.error());
        return base::json::Marshal(FormatResp{.Content = part->text, .Id = part->id});
      }
      if (method != "blob_read") return base::Unexpected(base::New("no such method"));
      ++blobCalls;
      if (failBlob) return base::Unexpected(failBlob);
      BlobReadReq req;
      if (auto err = base::json::Unmarshal(args, req)) return base::Unexpected(err);
      auto resp = ReadBlob(*spool, req.Id, req.Offset, req.MaxBytes, "result");
      if (!resp) return base::Unexpected(resp.error());
      return base::json::Marshal(*resp);
    };
  }
};

TEST(ClientReadTest, PortsInFull) {
  FakeBlockCalls f;
  PortsResp whole{.Status = "ok"};
  for (int i = 0; i < 3000; ++i) whole.Ports.push_back({.Port = uint16_t(1000 + i), .Address = "127.0.0.1",
                                                        .Protocol = "tcp", .Pid = 7});
  auto wholeText = base::json::Marshal(whole);
  ASSERT_TRUE(wholeText);
  auto blob = f.spool->PutBytes("application/json", *wholeText);
  ASSERT_TRUE(blob);
  PortsResp cut{.Status = "ok", .Ports = {whole.Ports[0]}, .Truncated = true, .Id = blob->id};
  f.portsReply = *base::json::Marshal(cut);
  PortsResp got;
  ASSERT_FALSE(ReadPorts(base::Background(), f.Call(), got));
  EXPECT_EQ(got, whole);
  EXPECT_GE(f.blobCalls, 1);

  PortsResp noCopy{.Status = "partial", .Truncated = true};
  f.portsReply = *base::json::Marshal(noCopy);
  ASSERT_FALSE(ReadPorts(base::Background(), f.Call(), got));
  EXPECT_EQ(got, noCopy) << "a truncated reply without a stored copy is the answer";

  f.portsReply = *base::json::Marshal(cut);
  f.failBlob = base::MakeError<sdk::apitypes::StreamResponseError>("1", sdk::apitypes::ErrorCodeNotFound,
                                                                    "not found: result 1", 404);
  base::Error err = ReadPorts(base::Background(), f.Call(), got);
  EXPECT_EQ(got, PortsResp{}) << "left empty on failure";
  EXPECT_TRUE(err.message().starts_with("reading result " + std::to_string(blob->id) +
                                        " at byte 0: the server no longer has it"))
      << err.message();

  f.portsReply = "[1]";
  err = ReadPorts(base::Background(), f.Call(), got);
  EXPECT_TRUE(err.message().starts_with("decoding terminal ports response: ")) << err.message();
}

TEST(ClientReadTest, FormatAndBlobPieces) {
  FakeBlockCalls f;
  std::mt19937 rng(11);
  f.formatOutput = RandomText(rng, 5000);
  std::string got;
  int pieces = 0;
  ReadFormat(base::Background(), f.Call(), FormatReq{.MaxBytes = 700}, [&](base::Result<std::string_view> p) {
    EXPECT_TRUE(p) << p.error().message();
    if (!p) return false;
    got += *p;
    ++pieces;
    return true;
  });
  EXPECT_EQ(got, f.formatOutput);
  EXPECT_GT(pieces, 2);

  int seen = 0;
  ReadFormat(base::Background(), f.Call(), FormatReq{.MaxBytes = 700}, [&](base::Result<std::string_view>) {
    ++seen;
    return false;
  });
  EXPECT_EQ(seen, 1) << "the reader stops when the consumer declines";

  std::vector<std::string> errors;
  ReadBlob(base::Background(), f.Call(), 999, 0, 100, [&](base::Result<std::string_view> p) {
    if (!p) errors.push_back(p.error().message());
    return true;
  });
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "reading result 999 at byte 0 with terminal blob_read: not found: result 999");
}

// A format reply read as the command line reads it, a piece at a time,
// against the whole reply decoded into FormatResp: the pieces join to its
// content, or a reply that does not decode yields its error alone, worded
// alike, with no piece of content before it.
TEST(ClientReadTest, FormatContentComesInPiecesThatJoinToTheDecodedReply) {
  std::mt19937 rng(146);
  // Escapes of every shape, some of which the writer never makes, and
  // characters of every length, drawn at random past several 64 KiB cuts.
  const std::vector<std::string> tokens = {
      "a", "Zq", "\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\t", "\\r", "\\u0041", "\\u003c", "\\u00E9", "\\u2028",
      "\\uD83D\\uDE00", "\\ud800", "\\udc00x", "\\uD83Dy", "\\\\u0041", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
      "\\ufffd", "\\u0000"};
  auto escaped = [&](size_t bytes) {
    std::string s;
    while (s.size() < bytes) s += tokens[rng() % tokens.size()];
    return s;
  };
  const std::string longBody = escaped(300000);
  const std::string writerReply = base::json::Marshal(FormatResp{.Content = RandomText(rng, 120000, 48)}).value();
  std::vector<std::pair<std::string, std::string>> rows = {
      {"the writer's own escapes", writerReply},
      {"escapes of every shape", R"({"content":")" + longBody + R"(","total":5,"eof":true})"},
      {"with a stored rest", R"({"content":")" + longBody + R"(","id":7})"},
      {"empty", R"({"content":""})"},
      {"null", R"({"content":null})"},
      {"absent", R"({"total":3})"},
      {"a later null keeps the earlier text", R"({"content":"ab\n","content":null})"},
      {"a repeated member's last text", R"({"content":"ab","content":"cd"})"},
      {"a name in other case", R"({"Content":"x\ty"})"},
      {"not a string", R"({"content":5})"},
      {"an array", R"({"content":["a"]})"},
      {"a bad member after the text", R"({"content":")" + longBody + R"(","id":"x"})"},
      {"a fraction for the total", R"({"content":")" + longBody + R"(","total":1.5})"},
      {"cut short", R"({"content":")" + longBody},
      {"a control character late in the text", R"({"content":")" + longBody + "\x01" + R"("})"},
      {"a bad escape late in the text", R"({"content":")" + longBody + R"(\q"})"},
      {"a short hex escape late in the text", R"({"content":")" + longBody + R"(\u12"})"},
      {"not an object", "[1]"},
      // Read as U+FFFD, three bytes for one: first, before any escape saved
      // room for it, and late.
      {"an invalid byte first", "{\"content\":\"\xff" + longBody + "\"}"},
      {"an invalid byte late", "{\"content\":\"" + longBody + "\xfe\xff" + longBody + "\"}"},
  };
  // A surrogate pair, an escaped backslash and a three-byte character at
  // each place around the first cut.
  for (int k = 1; k <= 14; ++k) {
    for (std::string_view t : {"\\uD83D\\uDE00", "\\\\n", "\\u00e9", "\xe2\x82\xac"}) {
      rows.push_back({fmt::format("{} ending {} bytes past the first cut", t, k),
                      R"({"content":")" + std::string(65536 + size_t(k) - t.size(), 'a') + std::string(t) +
                          std::string(70000, 'b') + R"("})"});
    }
  }
  // Escaped backslashes and quotes right before the text's closing quote,
  // at every place of sixteen bytes, with members after it: where a reader
  // that only finds the end of text checked already must still find it.
  for (size_t k = 0; k < 18; ++k) {
    for (std::string_view t : {"\\\\", "\\\\\\\\", "\\\"", "\\\\\\\""}) {
      rows.push_back({fmt::format("{} ending the text {} bytes into sixteen", t, k),
                      R"({"content":")" + longBody + std::string(k, 'c') + std::string(t) + R"(","id":7,"eof":true})"});
    }
  }
  // A reply read as checked is one the control connection's frame reader
  // accepted whole; the others are not read so.
  auto accepted = [](std::string_view text) {
    base::json::Reader r(text);
    return !r.skip() && !r.finish();
  };
  for (bool checked : {false, true}) {
    for (const auto& [name, reply] : rows) {
      if (checked && !accepted(reply)) continue;
      SCOPED_TRACE(name + (checked ? ", read as checked" : ""));
      FormatResp want;
      base::Error wantErr = base::json::Unmarshal(reply, want);
      std::string got;
      std::vector<std::string> errors;
      int pieces = 0, afterError = 0;
      int last = 0, piecesBeforeLast = -1, callsAfterLast = 0;
      BlockCall call = [&](const base::Context&, std::string_view method,
                           std::string_view) -> base::Result<std::string> {
        if (last > 0) ++callsAfterLast;
        if (method != "format") return base::Unexpected(base::New("no stored rest here"));
        return reply;
      };
      ReadFormat(base::Background(), call, FormatReq{}, [&](base::Result<std::string_view> p) {
        if (!p) {
          errors.push_back(p.error().message());
          return false;
        }
        if (!errors.empty()) ++afterError;
        EXPECT_FALSE(p->empty());
        got += *p;
        ++pieces;
        return true;
      }, checked, [&](size_t contentBytes) {
        ++last;
        piecesBeforeLast = pieces;
        EXPECT_GE(contentBytes, want.Content.size());
      });
      // Told once that no call follows, when the reply holds all of the
      // output, before any of it is handed out; not when a rest is stored.
      EXPECT_EQ(last, !wantErr && want.Id == 0 ? 1 : 0);
      if (last > 0) {
        EXPECT_EQ(piecesBeforeLast, 0);
        EXPECT_EQ(callsAfterLast, 0);
      }
      if (wantErr) {
        EXPECT_EQ(pieces, 0);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0], "decoding terminal format response: " + wantErr.message());
        continue;
      }
      EXPECT_EQ(got, want.Content);
      if (want.Id == 0) {
        EXPECT_TRUE(errors.empty()) << errors.front();
      } else {
        // The rest is asked for from the byte the pieces reached.
        EXPECT_EQ(errors, std::vector<std::string>{fmt::format(
                              "reading result {} at byte {} with terminal blob_read: no stored rest here", want.Id,
                              want.Content.size())});
      }
      EXPECT_EQ(afterError, 0);
      if (want.Content.size() > 200000) {
        EXPECT_GT(pieces, 2);
        int seen = 0;
        ReadFormat(base::Background(), call, FormatReq{}, [&](base::Result<std::string_view>) {
          ++seen;
          return false;
        }, checked);
        EXPECT_EQ(seen, 1) << "the reader stops when the consumer declines";
      }
    }
  }
}

}  // namespace
}  // namespace blocks::terminal
