#include "blocks/terminal/largeresult.h"

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/heap.h"
#include "base/json/pieces.h"
#include "base/json/plain_run.h"
#include "base/text/utf8.h"
#include "sdk/apitypes/control.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal {

int JsonRuneLen(std::string_view s) {
  auto [r, size] = base::DecodeRune(s);
  if (size <= 1 && r == base::kRuneError) return 1;
  switch (r) {
    // base/json writes backspace and form feed as \u0008 and \u000c, so
    // they count 6 like the other control characters.
    case '"':
    case '\\':
    case '\t':
    case '\n':
    case '\r':
      return 2;
    case '<':
    case '>':
    case '&':
    case 0x2028:
    case 0x2029:
      return 6;
    default:
      return r < 0x20 ? 6 : size;
  }
}

namespace {

// JsonRuneLen of each ASCII byte, which is a whole character of its own.
constexpr std::array<uint8_t, 128> kAsciiJsonLen = [] {
  std::array<uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    t[c] = c < 0x20 ? 6 : 1;
  }
  for (char c : {'"', '\\', '\t', '\n', '\r'}) t[uint8_t(c)] = 2;
  for (char c : {'<', '>', '&'}) t[uint8_t(c)] = 6;
  return t;
}();

}  // namespace

std::string_view JsonPrefix(std::string_view s, int64_t budget) {
  // A run of bytes that are written as themselves counts one each, so as
  // much of it as the budget holds is taken at once; only the bytes that
  // are escaped, and the longer characters, are looked at one by one.
  size_t at = 0;
  int64_t used = 0;
  while (at < s.size()) {
#if defined(__SSE2__)
    // Sixteen ASCII bytes that fit are counted at once: a capture has an
    // escaped byte every dozen or so, which would end each run early.
    if (at + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
      if (_mm_movemask_epi8(v) == 0) {
        auto is = [&](char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
        const __m128i two =
            _mm_or_si128(_mm_or_si128(is('"'), is('\\')), _mm_or_si128(is('\t'), _mm_or_si128(is('\n'), is('\r'))));
        const __m128i six = _mm_or_si128(_mm_andnot_si128(two, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20))),
                                         _mm_or_si128(is('<'), _mm_or_si128(is('>'), is('&'))));
        // What each byte adds to its one, summed across the sixteen.
        const __m128i extra =
            _mm_or_si128(_mm_and_si128(two, _mm_set1_epi8(1)), _mm_and_si128(six, _mm_set1_epi8(5)));
        const __m128i sums = _mm_sad_epu8(extra, _mm_setzero_si128());
        const int64_t n = 16 + _mm_cvtsi128_si32(sums) + _mm_extract_epi16(sums, 4);
        if (used + n <= budget) {
          used += n;
          at += 16;
          continue;
        }
      }
    }
#endif
    if (const size_t end = base::json::EscapedRunEnd(s.data(), at, s.size(), true); end > at) {
      int64_t room = std::max<int64_t>(budget - used, at == 0 ? 1 : 0);
      if (int64_t(end - at) > room) return s.substr(0, at + size_t(room));
      used += int64_t(end - at);
      at = end;
      continue;
    }
    // Text is mostly ASCII: a byte at a time without decoding.
    if (const auto b = static_cast<unsigned char>(s[at]); b < 0x80) {
      const int64_t n = kAsciiJsonLen[b];
      if (used + n > budget && at > 0) break;
      used += n;
      ++at;
      continue;
    }
    std::string_view rest = s.substr(at);
    if (!base::FullRune(rest)) break;  // cut by the chunk's end: the next read has it
    // JsonRuneLen of the character just decoded, without decoding it again:
    // past ASCII only the line and paragraph separators are escaped, and an
    // invalid byte counts one.
    auto [r, size] = base::DecodeRune(rest);
    const int64_t n = r == 0x2028 || r == 0x2029 ? 6 : size;
    if (used + n > budget && at > 0) break;
    used += n;
    at += size_t(size);
  }
  return s.substr(0, at);
}

base::Error ValidateBlobRead(int64_t offset, int64_t max_bytes) {
  if (offset < 0) return base::Errorf("offset {} is negative", offset);
  if (max_bytes < 0) return base::Errorf("max_bytes {} is negative", max_bytes);
  return {};
}

base::Result<BlobReadResp> ReadBlob(dataspool::Spool& spool, uint64_t id, int64_t offset, int64_t max_bytes,
                                    std::string_view what) {
  int64_t budget = max_bytes == 0 ? kDefaultPartBytes : std::min(max_bytes, kMaxPartBytes);
  auto chunk = spool.ReadChunk(id, offset, std::max<int64_t>(budget, 4));
  if (!chunk) {
    if (base::Is(chunk.error(), dataspool::ErrNoBlob)) {
      if (id != 0) return base::Unexpected(base::Errorf("{}: {} {}", sdk::block::api::ErrNotFound, what, id));
      return base::Unexpected(base::Errorf("{}: no {} is stored", sdk::block::api::ErrNotFound, what));
    }
    return base::Unexpected(base::Errorf("reading {}: {}", what, chunk.error()));
  }
  const size_t cut = JsonPrefix(chunk->data, budget).size();
  BlobReadResp resp;
  resp.Id = chunk->blob.id;
  resp.Total = chunk->blob.size;
  resp.Eof = chunk->eof && cut == chunk->data.size();
  // The part read is the reply's data, cut where it lies rather than copied.
  chunk->data.resize(cut);
  resp.Data = std::move(chunk->data);
  return resp;
}

base::Result<FirstPart> CutFirstPart(dataspool::Spool& results, std::string output, std::string_view kind,
                                     int64_t max_bytes) {
  if (!base::ValidString(output)) output = base::ToValid(output);
  int64_t limit = std::min(max_bytes, kMaxPartBytes);
  const size_t cut = JsonPrefix(output, limit).size();
  if (cut == output.size()) return FirstPart{std::move(output), 0};
  auto blob = results.PutBytes(kind, output);
  if (!blob) {
    if (base::Is(blob.error(), dataspool::ErrTooLarge)) {
      return base::Unexpected(base::Errorf("{}: the result is {} bytes, more than the {} bytes the server keeps for "
                                           "blob_read",
                                           sdk::block::api::ErrTooLarge, output.size(), kResultLimitBytes));
    }
    return base::Unexpected(base::Errorf("storing result: {}", blob.error()));
  }
  // The first part is cut where it lies: a copy of it (most of a megabyte)
  // would be written into fresh pages, and the output's own pages, taken
  // warm, would be given up. Output far larger than the room kept between
  // replies is copied from instead: the part would hold all of it for as
  // long as the reply waits to be sent.
  if (output.capacity() > base::kKeptBufferUpTo) return FirstPart{output.substr(0, cut), blob->id};
  output.resize(cut);
  return FirstPart{std::move(output), blob->id};
}

base::Error BlobReadError(std::string_view method, uint64_t id, int64_t offset, int64_t /*max_bytes*/,
                          base::Error err) {
  const auto* failed = base::As<sdk::apitypes::StreamResponseError>(err);
  if (failed && failed->Code == sdk::apitypes::ErrorCodeNotFound) {
    return base::Errorf(
        "reading result {} at byte {}: the server no longer has it, either because it expired or because a newer "
        "result replaced it: {}",
        id, offset, err);
  }
  return base::Errorf("reading result {} at byte {} with terminal {}: {}", id, offset, method, err);
}


void ReadBlob(const base::Context& ctx, const BlockCall& call, uint64_t id, int64_t offset, int64_t max_bytes,
              const PieceFunc& yield) {
  for (;;) {
    BlobReadReq req{.Id = id, .Offset = offset, .MaxBytes = max_bytes};
    auto args = base::json::Marshal(req);
    if (!args) {
      yield(base::Unexpected(args.error()));
      return;
    }
    auto raw = call(ctx, "blob_read", *args);
    if (!raw) {
      yield(base::Unexpected(BlobReadError("blob_read", id, offset, max_bytes, raw.error())));
      return;
    }
    BlobReadResp resp;
    if (base::Error err = base::json::Unmarshal(*raw, resp)) {
      yield(base::Unexpected(base::Errorf("decoding terminal {} response: {}", "blob_read", err)));
      return;
    }
    // The part's room (about a megabyte) serves the next large reply, the
    // next part, which then touches no fresh pages.
    base::KeepLargeBuffer(std::move(*raw));
    if (resp.Data.empty() && !resp.Eof) {
      yield(base::Unexpected(base::Errorf("terminal {} returned no data at byte {} of result {} before the end",
                                          "blob_read", offset, id)));
      return;
    }
    offset += int64_t(resp.Data.size());
    if (!resp.Data.empty() && !yield(std::string_view(resp.Data))) return;
    if (resp.Eof) return;
  }
}

namespace {

// A string member's text, left where it lies in the reply: read as a
// std::string member is (null leaves it as it was, anything else but a
// string is refused), and unescaped later.
struct stringPlace {
  std::string_view text;  // the quoted string
  bool empty() const { return text.empty(); }
  base::Error read_json(base::json::Reader& r) {
    switch (r.peek()) {
      case base::json::Reader::Kind::Null: return r.read_null();
      case base::json::Reader::Kind::String: {
        auto got = r.read_raw();
        if (!got) return got.error();
        text = *got;
        return {};
      }
      default: return base::json::detail::Mismatch(r, "string");
    }
  }
  void write_json(base::json::Writer& w) const { w.raw(text); }
};

namespace places {

// FormatResp as the reader meets it, named alike so that its errors read
// alike, with its content left in the reply: a capture's content, most of a
// megabyte, is then unescaped and written out a piece at a time, the output
// taking the first pieces while the rest are unescaped, where they lie, and
// no buffer of its size is made. Every member is still read before any
// piece is written, so a reply that fails to decode writes nothing, as
// before.
struct FormatResp {
  stringPlace Content;
  uint64_t Id{};
  int64_t Total{};
  bool Eof{};
  JOV_JSON_FIELDS(field(&FormatResp::Content, "content"), field(&FormatResp::Id, "id", omitempty),
                  field(&FormatResp::Total, "total", omitempty), field(&FormatResp::Eof, "eof", omitempty))
};

}  // namespace places

}  // namespace

base::Result<std::string> FormatArgs(FormatReq req) {
  if (req.MaxBytes <= 0) req.MaxBytes = kMaxPartBytes;
  return base::json::Marshal(req);
}

void ReadFormat(const base::Context& ctx, const BlockCall& call, FormatReq req, const PieceFunc& yield,
                bool checked, const std::function<void(size_t content_bytes)>& called_last) {
  if (req.MaxBytes <= 0) req.MaxBytes = kMaxPartBytes;
  auto args = FormatArgs(req);
  if (!args) {
    yield(base::Unexpected(args.error()));
    return;
  }
  auto raw = call(ctx, "format", *args);
  if (!raw) {
    yield(base::Unexpected(raw.error()));
    return;
  }
  places::FormatResp resp;
  if (base::Error err = checked ? base::json::UnmarshalChecked(*raw, resp) : base::json::Unmarshal(*raw, resp)) {
    yield(base::Unexpected(base::Errorf("decoding terminal {} response: {}", "format", err)));
    return;
  }
  if (resp.Id == 0 && called_last) called_last(resp.Content.text.size());
  int64_t start = 0;
  if (!resp.Content.empty()) {
    bool stopped = false;
    // The reply is this reader's own: its text is unescaped where it lies.
    const std::span<char> text(raw->data() + (resp.Content.text.data() - raw->data()), resp.Content.text.size());
    base::Error err = base::json::ReadStringPiecesInPlace(text, [&](std::string_view piece) {
      start += int64_t(piece.size());
      stopped = !yield(piece);
      return !stopped;
    });
    // The member was read as a string whole already, or (checked) came in
    // text its frame's reader accepted whole: it cannot fail here.
    if (err) {
      yield(base::Unexpected(base::Errorf("decoding terminal {} response: {}", "format", err)));
      return;
    }
    if (stopped) return;
  }
  const uint64_t id = resp.Id;
  // The reply's room serves the next large reply (the stored rest's first
  // part), and is not unmapped only to be mapped again.
  base::KeepLargeBuffer(std::move(*raw));
  if (id == 0) return;
  ReadBlob(ctx, call, id, start, req.MaxBytes, yield);
}

base::Error ReadPorts(const base::Context& ctx, const BlockCall& call, PortsResp& out) {
  out = PortsResp{};
  auto raw = call(ctx, "ports", "{}");
  if (!raw) return raw.error();
  PortsResp first;
  if (base::Error err = base::json::Unmarshal(*raw, first)) {
    return base::Errorf("decoding terminal {} response: {}", "ports", err);
  }
  if (!first.Truncated || first.Id == 0) {
    out = std::move(first);
    return {};
  }
  std::string whole;
  base::Error failed;
  ReadBlob(ctx, call, first.Id, 0, kMaxPartBytes, [&](base::Result<std::string_view> piece) {
    if (!piece) {
      failed = piece.error();
      return false;
    }
    whole += *piece;
    return true;
  });
  if (failed) return failed;
  PortsResp full;
  if (base::Error err = base::json::Unmarshal(whole, full)) {
    return base::Errorf("decoding the whole list of terminal ports, result {}: {}", first.Id, err);
  }
  out = std::move(full);
  return {};
}

}  // namespace blocks::terminal
