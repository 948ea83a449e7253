#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include <libdeflate.h>
#include <zlib.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/text/utf8.h"
#include "blocks/terminal/internal/emu/impl.h"
#include "blocks/terminal/internal/emu/screen.h"

namespace blocks::terminal::internal::emu {

// A row's bytes in its page's block:
//   flags    bit 0 wrapped, bits 1-2 bytes per code point (0: 1, 1: 2, 2: 4),
//            bit 3 widths follow, bit 4 style runs follow
//   mark     the OSC 133 mark
//   varint   cells in the row
//   varint   cells stored (the rest are blank in the plain style)
//   text     the stored cells' code points
//   widths   a byte per stored cell, when some cell is not 1 wide
//   runs     per run varint length and varint style (0 the plain style,
//            else an index + 1 into the page's styles), covering the
//            stored cells
// Anchors are kept beside the block, so they are read and set without
// touching it.

namespace {

void PutVarint(std::string& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

uint32_t GetVarint(const uint8_t*& p) {
  uint32_t v = 0;
  for (int shift = 0;; shift += 7) {
    uint8_t b = *p++;
    v |= uint32_t{b & 0x7Fu} << shift;
    if ((b & 0x80) == 0) return v;
  }
}

// The plain style, by its bytes (the padding after underline aside).
bool PlainStyle(const Style& s) {
  static_assert(sizeof(Style) == 20 && offsetof(Style, link) == 16);
  uint64_t a;
  uint32_t b, link;
  uint16_t flags;
  std::memcpy(&a, &s, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 4);
  std::memcpy(&flags, reinterpret_cast<const char*>(&s) + 12, 2);
  std::memcpy(&link, reinterpret_cast<const char*>(&s) + 16, 4);
  return (a | b | flags | link | static_cast<uint8_t>(s.underline)) == 0;
}

// What a page costs besides its rows: its bookkeeping and the allocations'
// own headers.
constexpr size_t kPageOverhead = 160;
constexpr size_t kStyleRecord = kStyleBytes + sizeof(uint32_t);

void PutU32(std::string& out, uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
uint32_t GetU32(const char*& p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  p += sizeof v;
  return v;
}

}  // namespace

struct HistoryStyleHash {
  size_t operator()(const Style& s) const {
    uint64_t a, b = 0;
    std::memcpy(&a, &s, 8);
    std::memcpy(&b, reinterpret_cast<const char*>(&s) + 8, 7);
    uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b + 0x632BE59BD9B4E019ull + uint64_t{s.link} * 0xBF58476D1CE4E5B9ull);
    return static_cast<size_t>(h ^ (h >> 29));
  }
};
struct HistoryStyleEq {
  bool operator()(const Style& a, const Style& b) const { return SameStyle(a, b); }
};

struct History::Interner {
  uint64_t page_first = ~uint64_t{0};
  std::unordered_map<Style, uint32_t, HistoryStyleHash, HistoryStyleEq> ids;
  // The ids last seen by hash, tried before the map: styled output uses a
  // handful of styles over and over.
  std::array<uint32_t, 64> recent{};
  Style last;
  uint32_t last_id = 0;

  void reset() {
    page_first = ~uint64_t{0};
    // A page of many styles leaves a large bucket array behind a clear().
    if (ids.bucket_count() > 256) {
      decltype(ids)().swap(ids);
    } else {
      ids.clear();
    }
    recent.fill(0);
    last = Style{};
    last_id = 0;
  }
  void attach(Page& p) {
    if (page_first == p.first) return;
    reset();
    page_first = p.first;
    for (size_t i = 0; i < p.styles.size(); ++i) ids.emplace(p.styles[i], static_cast<uint32_t>(i + 1));
  }
  uint32_t id(Page& p, const Style& s) {
    if (PlainStyle(s)) return 0;
    if (last_id != 0 && SameStyle(s, last)) return last_id;
    const size_t h = HistoryStyleHash{}(s);
    uint32_t& slot = recent[h & (recent.size() - 1)];
    uint32_t id = slot;
    if (id == 0 || !SameStyle(p.styles[id - 1], s)) {
      auto [it, fresh] = ids.try_emplace(s, static_cast<uint32_t>(p.styles.size() + 1));
      if (fresh) p.styles.push_back(s);
      id = it->second;
      slot = id;
    }
    last = s;
    last_id = id;
    return id;
  }
};

History::History() { cache_abs_.fill(~uint64_t{0}); }
History::~History() = default;
History::History(History&&) noexcept = default;
History& History::operator=(History&&) noexcept = default;

namespace {

// A style's bytes as three words, the padding after underline left out.
struct StyleWords {
  uint64_t colors, rest;
  uint32_t link;
  bool operator==(const StyleWords&) const = default;
  bool plain() const { return (colors | rest | link) == 0; }
};
static_assert(sizeof(Style) == 20 && offsetof(Style, ul) == 8 && offsetof(Style, link) == 16);
inline StyleWords WordsOf(const Style& s) {
  StyleWords w;
  const char* p = reinterpret_cast<const char*>(&s);
  std::memcpy(&w.colors, p, 8);
  std::memcpy(&w.rest, p + 8, 8);
  w.rest &= 0x00FF'FFFF'FFFF'FFFFull;  // ul, flags and underline; not the padding byte
  std::memcpy(&w.link, p + 16, 4);
  return w;
}

void EncodeRow(const Row& r, size_t width, std::string& out, History::Page& page, History::Interner& in) {
  const Cell* c = r.cells.data();
  // An unwritten row is width blank cells, none of them stored.
  const size_t n = r.cells.empty() ? width : r.cells.size();
  // Trailing blank cells are not stored: found from the end, they cost the
  // pass below nothing (most lines end well before the right margin).
  size_t stored = r.cells.size();
  while (stored > 0 && c[stored - 1].ch == 0 && c[stored - 1].width == 1 && WordsOf(c[stored - 1].style).plain()) {
    --stored;
  }
  // One pass over the stored cells finds where each style run starts.
  thread_local std::vector<uint32_t> starts;
  thread_local std::string bytes;  // the low byte of each code point, all most rows need
  starts.clear();
  if (bytes.size() < n) bytes.resize(n);
  char* low = bytes.data();
  uint32_t chars = 0;
  unsigned odd_width = 0;
  bool styled = false;
  // A cell's bytes after its code point (width and style, padding too) are
  // compared whole with the cell before: only where they differ are the
  // width and style looked at. Padding that differs only costs that look.
  static_assert(sizeof(Cell) == 28 && offsetof(Cell, width) == 4);
  StyleWords prev{~uint64_t{0}, ~uint64_t{0}, ~uint32_t{0}};
  uint64_t raw0 = ~uint64_t{0}, raw1 = ~uint64_t{0}, raw2 = ~uint64_t{0};
  for (size_t i = 0; i < stored; ++i) {
    const char* bytes_after = reinterpret_cast<const char*>(&c[i]) + 4;
    uint64_t w0, w1, w2;
    std::memcpy(&w0, bytes_after, 8);
    std::memcpy(&w1, bytes_after + 8, 8);
    std::memcpy(&w2, bytes_after + 16, 8);
    if (((w0 ^ raw0) | (w1 ^ raw1) | (w2 ^ raw2)) != 0) {
      raw0 = w0, raw1 = w1, raw2 = w2;
      const StyleWords w = WordsOf(c[i].style);
      odd_width |= c[i].width ^ 1u;
      styled = styled || !w.plain();
      if (!(w == prev)) {
        starts.push_back(static_cast<uint32_t>(i));
        prev = w;
      }
    }
    chars |= c[i].ch;
    low[i] = static_cast<char>(c[i].ch);
  }
  const bool widths = odd_width != 0;
  const unsigned code = chars <= 0xFF ? 0 : chars <= 0xFFFF ? 1 : 2;
  out.push_back(static_cast<char>((r.wrapped ? 1 : 0) | code << 1 | (widths ? 8 : 0) | (styled ? 16 : 0)));
  out.push_back(static_cast<char>(r.mark));
  PutVarint(out, static_cast<uint32_t>(n));
  PutVarint(out, static_cast<uint32_t>(stored));
  size_t at = out.size();
  if (code == 0) {
    out.append(low, stored);
  } else if (code == 1) {
    out.resize(at + (stored << code));
    char* q = out.data() + at;
    for (size_t i = 0; i < stored; ++i) {
      uint16_t v = static_cast<uint16_t>(c[i].ch);
      std::memcpy(q + 2 * i, &v, 2);
    }
  } else {
    out.resize(at + (stored << code));
    char* q = out.data() + at;
    for (size_t i = 0; i < stored; ++i) std::memcpy(q + 4 * i, &c[i].ch, 4);
  }
  if (widths) {
    at = out.size();
    out.resize(at + stored);
    for (size_t i = 0; i < stored; ++i) out[at + i] = static_cast<char>(c[i].width);
  }
  if (styled) {
    for (size_t k = 0; k < starts.size() && starts[k] < stored; ++k) {
      const size_t end = k + 1 < starts.size() ? std::min<size_t>(starts[k + 1], stored) : stored;
      PutVarint(out, static_cast<uint32_t>(end - starts[k]));
      PutVarint(out, in.id(page, c[starts[k]].style));
    }
  }
  // A very wide row leaves no lasting buffers in the thread.
  if (n > 4096) {
    std::string().swap(bytes);
    std::vector<uint32_t>().swap(starts);
  }
}

// The bytes of a row that starts at p.
size_t RowSize(const uint8_t* p) {
  const uint8_t* q = p;
  const uint8_t flags = q[0];
  q += 2;
  GetVarint(q);
  const uint32_t stored = GetVarint(q);
  q += size_t{stored} << ((flags >> 1) & 3);
  if ((flags & 8) != 0) q += stored;
  if ((flags & 16) != 0) {
    for (uint32_t at = 0; at < stored;) {
      at += GetVarint(q);
      GetVarint(q);
    }
  }
  return static_cast<size_t>(q - p);
}

// A deflated page's bytes before deflating: its styles, then its block (the
// rows' offsets are found again when it is inflated).
std::string Flatten(const History::Page& p) {
  std::string raw;
  raw.reserve(8 + p.styles.size() * kStyleRecord + p.data.size());
  PutU32(raw, static_cast<uint32_t>(p.styles.size()));
  for (const Style& s : p.styles) {
    raw.append(reinterpret_cast<const char*>(&s), kStyleBytes);
    PutU32(raw, s.link);
  }
  PutU32(raw, static_cast<uint32_t>(p.offsets.size()));
  raw += p.data;
  return raw;
}

void Unflatten(std::string_view raw, History::Page& out) {
  const char* p = raw.data();
  uint32_t ns = GetU32(p);
  out.styles.resize(ns);
  for (Style& s : out.styles) {
    std::memcpy(static_cast<void*>(&s), p, kStyleBytes);
    p += kStyleBytes;
    s.link = GetU32(p);
  }
  uint32_t no = GetU32(p);
  out.data.assign(p, raw.data() + raw.size());
  out.offsets.resize(no);
  const uint8_t* base = reinterpret_cast<const uint8_t*>(out.data.data());
  size_t off = 0;
  for (uint32_t& o : out.offsets) {
    o = static_cast<uint32_t>(off);
    off += RowSize(base + off);
  }
}

void Inflate(const History::Page& p, History::Page& out) {
  uLongf len = 0;
  std::memcpy(&len, p.data.data(), sizeof len);
  // A page's size is known, so it is inflated whole, by a decoder made for
  // that: a capture inflates every cold page, and zlib's stream decoder
  // took two to three times as long for them. The decoder is 11 KiB of
  // tables, made for each page: kept per thread, it stayed with every pool
  // thread that ever inflated a page until that thread ended.
  std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  if (!d) throw std::bad_alloc();
  std::string raw;
  libdeflate_result rc = LIBDEFLATE_BAD_DATA;
  raw.resize_and_overwrite(len, [&](char* buf, size_t n) {
    rc = libdeflate_zlib_decompress(d.get(), p.data.data() + sizeof len, p.data.size() - sizeof len, buf, n, nullptr);
    return n;
  });
  if (rc != LIBDEFLATE_SUCCESS) throw std::runtime_error("history page does not inflate");
  Unflatten(raw, out);
}

}  // namespace

size_t History::page_bytes(const Page& p) const {
  if (p.compressed) return kPageOverhead + p.data.size() * (p.nrows - p.head) / p.nrows;
  size_t live = p.data.size() - (p.head < p.offsets.size() ? p.offsets[p.head] : p.data.size());
  return kPageOverhead + live + 4 * size_t{p.nrows - p.head} + p.styles.size() * sizeof(Style) +
         p.anchors.size() * sizeof(p.anchors[0]);
}

void History::account(Page& p) {
  bytes_ -= p.bytes;
  p.bytes = page_bytes(p);
  bytes_ += p.bytes;
}

void History::invalidate() {
  cache_abs_.fill(~uint64_t{0});
  scratch_first_ = ~uint64_t{0};
  if (interner_) interner_->reset();
}

void History::push_back(const Row& row, size_t width) {
  if (pages_.empty() || pages_.back().compressed || pages_.back().nrows >= kPageRows) {
    Page& fresh = pages_.emplace_back();
    fresh.first = next_abs_;
    fresh.offsets.reserve(kPageRows);
    // Pages of one output are much alike: room for what the last full page
    // took, so the block is not copied as it grows.
    fresh.data.reserve(std::max<size_t>(4096, last_full_ + last_full_ / 8));
  }
  Page& p = pages_.back();
  // Made with the first row: a terminal that never scrolled holds none.
  if (!interner_) interner_ = std::make_unique<Interner>();
  interner_->attach(p);
  p.offsets.push_back(static_cast<uint32_t>(p.data.size()));
  EncodeRow(row, width, p.data, p, *interner_);
  if (row.anchor != 0) p.anchors.emplace_back(p.nrows, row.anchor);
  ++p.nrows;
  ++next_abs_;
  ++count_;
  if (p.nrows == kPageRows) {
    // A full page takes no more rows: it keeps no room ahead worth a copy.
    last_full_ = p.data.size();
    if (p.data.capacity() - p.data.size() > p.data.size() / 8) p.data.shrink_to_fit();
    p.styles.shrink_to_fit();
    interner_->reset();
  }
  account(p);
}

Row History::pop_back() {
  Page& p = pages_.back();
  if (p.compressed) {
    Page open;
    Inflate(p, open);
    p.data = std::move(open.data);
    p.offsets = std::move(open.offsets);
    p.styles = std::move(open.styles);
    p.compressed = false;
  }
  invalidate();
  const uint32_t r = p.nrows - 1;
  Row out;
  decode(p, p, r, out);
  p.data.resize(p.offsets.back());
  p.offsets.pop_back();
  if (!p.anchors.empty() && p.anchors.back().first == r) p.anchors.pop_back();
  --p.nrows;
  --next_abs_;
  --count_;
  if (p.nrows == p.head) {
    bytes_ -= p.bytes;
    pages_.pop_back();
  } else {
    account(p);
  }
  return out;
}

void History::pop_front() {
  Page& p = pages_.front();
  if (!p.anchors.empty() && p.anchors.front().first == p.head) p.anchors.erase(p.anchors.begin());
  ++p.head;
  --count_;
  if (p.head == p.nrows) {
    bytes_ -= p.bytes;
    if (scratch_first_ == p.first) scratch_first_ = ~uint64_t{0};
    if (interner_ && interner_->page_first == p.first) interner_->reset();
    pages_.pop_front();
  } else {
    account(p);
  }
}

History::Page& History::find(size_t i, uint32_t& row) {
  if (i >= count_) throw std::out_of_range("history row");
  const uint64_t abs = pages_.front().first + pages_.front().head + i;
  // Readers mostly go row by row (a capture reads every one): the page of
  // the row found last, or the one after it, is tried before the search.
  // The hint is only a guess, checked against the pages' starts.
  const size_t n = pages_.size();
  for (size_t k = find_hint_; k < n && k <= find_hint_ + 1; ++k) {
    if (pages_[k].first > abs) break;
    if (k + 1 == n || abs < pages_[k + 1].first) {
      find_hint_ = k;
      row = static_cast<uint32_t>(abs - pages_[k].first);
      return pages_[k];
    }
  }
  auto it = std::upper_bound(pages_.begin(), pages_.end(), abs,
                             [](uint64_t a, const Page& p) { return a < p.first; });
  --it;
  find_hint_ = size_t(it - pages_.begin());
  row = static_cast<uint32_t>(abs - it->first);
  return *it;
}

const History::Page& History::readable(Page& p) {
  if (!p.compressed) return p;
  if (scratch_ && scratch_first_ == p.first) return *scratch_;
  if (!scratch_) scratch_ = std::make_unique<Page>();
  scratch_first_ = ~uint64_t{0};
  Inflate(p, *scratch_);
  scratch_first_ = p.first;
  return *scratch_;
}

void History::decode(const Page& v, const Page& p, uint32_t row, Row& out) const {
  const uint8_t* q = reinterpret_cast<const uint8_t*>(v.data.data()) + v.offsets[row];
  const uint8_t flags = *q++;
  out.mark = *q++;
  out.wrapped = (flags & 1) != 0;
  const uint32_t n = GetVarint(q);
  const uint32_t stored = GetVarint(q);
  out.cells.clear();
  out.cells.resize(n);
  Cell* c = out.cells.data();
  const unsigned code = (flags >> 1) & 3;
  if (code == 0) {
    for (uint32_t i = 0; i < stored; ++i) c[i].ch = q[i];
  } else if (code == 1) {
    for (uint32_t i = 0; i < stored; ++i) {
      uint16_t ch;
      std::memcpy(&ch, q + 2 * i, 2);
      c[i].ch = ch;
    }
  } else {
    for (uint32_t i = 0; i < stored; ++i) std::memcpy(&c[i].ch, q + 4 * i, 4);
  }
  q += size_t{stored} << code;
  if ((flags & 8) != 0) {
    for (uint32_t i = 0; i < stored; ++i) c[i].width = q[i];
    q += stored;
  }
  if ((flags & 16) != 0) {
    uint32_t at = 0;
    while (at < stored) {
      uint32_t len = GetVarint(q);
      uint32_t id = GetVarint(q);
      if (id != 0) {
        const Style& s = v.styles[id - 1];
        for (uint32_t i = at; i < at + len; ++i) c[i].style = s;
      }
      at += len;
    }
  }
  out.anchor = 0;
  for (const auto& [r, a] : p.anchors) {
    if (r == row) out.anchor = a;
  }
}

const Row& History::at(size_t i) {
  uint32_t r;
  Page& p = find(i, r);
  const uint64_t abs = p.first + r;
  const size_t slot = abs & 3;
  if (cache_abs_[slot] == abs) return cache_[slot];
  cache_abs_[slot] = ~uint64_t{0};
  decode(readable(p), p, r, cache_[slot]);
  cache_abs_[slot] = abs;
  return cache_[slot];
}

bool History::append_text(size_t i, std::string& out, const std::vector<std::u32string>& clusters) {
  uint32_t row;
  Page& p = find(i, row);
  const Page& v = readable(p);
  const uint8_t* q = reinterpret_cast<const uint8_t*>(v.data.data()) + v.offsets[row];
  const uint8_t flags = *q++;
  ++q;  // the mark
  const uint32_t n = GetVarint(q);
  const uint32_t stored = GetVarint(q);
  const unsigned code = (flags >> 1) & 3;
  const uint8_t* widths = (flags & 8) != 0 ? q + (size_t{stored} << code) : nullptr;
  auto cp_at = [&](uint32_t k) -> uint32_t {
    if (code == 0) return q[k];
    if (code == 1) {
      uint16_t ch;
      std::memcpy(&ch, q + 2 * k, 2);
      return ch;
    }
    uint32_t ch;
    std::memcpy(&ch, q + 4 * k, 4);
    return ch;
  };
  if (code == 0 && widths == nullptr) {
    // The common row: a byte per cell, every cell one wide.
    const size_t at = out.size();
    out.resize(at + stored);
    char* dst = out.data() + at;
    bool high = false;
    uint32_t k = 0;
#if defined(__SSE2__)
    // Sixteen cells at a step: a capture of a long history spends most of
    // its render here, and a byte at a time took half a millisecond for
    // 10,000 rows.
    {
      const __m128i zero = _mm_setzero_si128(), space = _mm_set1_epi8(' ');
      __m128i seen = zero;
      for (; k + 16 <= stored; k += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + k));
        // An empty cell (0) becomes a space; any other byte stays itself.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + k),
                         _mm_or_si128(v, _mm_and_si128(_mm_cmpeq_epi8(v, zero), space)));
        seen = _mm_or_si128(seen, v);
      }
      high = _mm_movemask_epi8(seen) != 0;
    }
#endif
    for (; k < stored; ++k) {
      const uint8_t b = q[k];
      dst[k] = b == 0 ? ' ' : static_cast<char>(b);
      high |= b >= 0x80;
    }
    if (high) {
      // Latin-1 past ASCII takes two bytes: written again from the start.
      out.resize(at);
      for (uint32_t k = 0; k < stored; ++k) {
        const uint8_t b = q[k];
        if (b == 0) {
          out.push_back(' ');
        } else {
          base::AppendRune(out, b);
        }
      }
    }
  } else {
    for (uint32_t k = 0; k < stored; ++k) {
      if (widths != nullptr && widths[k] == 0) continue;
      const uint32_t ch = cp_at(k);
      if (ch == 0) {
        out.push_back(' ');
      } else if ((ch & Cell::kClusterBit) == 0) {
        base::AppendRune(out, char32_t(ch));
      } else if (const size_t id = ch & ~Cell::kClusterBit; id < clusters.size()) {
        for (char32_t c : clusters[id]) base::AppendRune(out, c);
      }
    }
  }
  out.append(n - stored, ' ');
  return (flags & 1) != 0;
}

void History::collect_anchors(std::vector<uint32_t>& out) const {
  for (const Page& p : pages_) {
    for (const auto& a : p.anchors) out.push_back(a.second);
  }
}

void History::visit_anchors(const std::function<void(size_t, uint32_t)>& fn) const {
  size_t base = 0;
  for (const Page& p : pages_) {
    for (const auto& [r, a] : p.anchors) fn(base + r - p.head, a);
    base += p.nrows - p.head;
  }
}

void History::set_anchor(size_t i, uint32_t anchor) {
  if (i >= count_) return;
  uint32_t r;
  Page& p = find(i, r);
  std::erase_if(p.anchors, [&](const auto& a) { return a.first == r; });
  if (anchor != 0) {
    auto it = std::lower_bound(p.anchors.begin(), p.anchors.end(), std::pair<uint32_t, uint32_t>{r, 0});
    p.anchors.insert(it, {r, anchor});
  }
  cache_abs_.fill(~uint64_t{0});
  account(p);
}

void History::clear() {
  pages_.clear();
  count_ = 0;
  bytes_ = 0;
  invalidate();
  drop_caches();
}

void History::drop_caches() {
  for (Row& r : cache_) r = Row{};
  cache_abs_.fill(~uint64_t{0});
  scratch_.reset();
  scratch_first_ = ~uint64_t{0};
}

std::vector<Row> History::take_all() {
  std::vector<Row> out;
  out.reserve(count_);
  visit([&](const Row& r) { out.push_back(r); });
  clear();
  return out;
}

void History::visit(const std::function<void(const Row&)>& fn) {
  Row row;
  for (Page& p : pages_) {
    const Page& v = readable(p);
    for (uint32_t r = p.head; r < p.nrows; ++r) {
      decode(v, p, r, row);
      fn(row);
    }
  }
  scratch_.reset();
  scratch_first_ = ~uint64_t{0};
}

bool History::compress_one() {
  // The newest two pages stay warm: output scrolls into them.
  if (pages_.size() < 3) return false;
  for (size_t i = 0; i + 2 < pages_.size(); ++i) {
    Page& p = pages_[i];
    if (p.compressed) continue;
    if (p.head != 0) {
      // The rows dropped from the front are not worth keeping deflated.
      const uint32_t cut = p.offsets[p.head];
      p.data.erase(0, cut);
      p.offsets.erase(p.offsets.begin(), p.offsets.begin() + p.head);
      for (uint32_t& o : p.offsets) o -= cut;
      for (auto& a : p.anchors) a.first -= p.head;
      p.first += p.head;
      p.nrows -= p.head;
      p.head = 0;
    }
    std::string raw = Flatten(p);
    uLongf len = raw.size();
    uLongf cap = compressBound(len);
    std::string out(sizeof len + cap, '\0');
    std::memcpy(out.data(), &len, sizeof len);
    if (compress2(reinterpret_cast<Bytef*>(out.data() + sizeof len), &cap,
                  reinterpret_cast<const Bytef*>(raw.data()), len, Z_BEST_SPEED) != Z_OK) {
      return false;
    }
    out.resize(sizeof len + cap);
    out.shrink_to_fit();
    p.data = std::move(out);
    p.offsets = {};
    p.styles = {};
    p.compressed = true;
    if (interner_ && interner_->page_first == p.first) interner_->reset();
    account(p);
    return true;
  }
  return false;
}

size_t History::compressed_pages() const {
  size_t n = 0;
  for (const Page& p : pages_) n += p.compressed;
  return n;
}

size_t History::compressed_bytes() const {
  size_t n = 0;
  for (const Page& p : pages_) n += p.compressed ? p.data.size() : 0;
  return n;
}

}  // namespace blocks::terminal::internal::emu
