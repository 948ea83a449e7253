#include <cstring>
#include <stdexcept>

#include <zlib.h>

#include "blocks/terminal/internal/emu/screen.h"

namespace blocks::terminal::internal::emu {

namespace {

// A page's rows as bytes: per row its flags, cell count and cells.
void Serialize(const std::deque<Row>& rows, std::string& out) {
  for (const Row& r : rows) {
    uint32_t n = static_cast<uint32_t>(r.cells.size());
    out.push_back(static_cast<char>(r.wrapped));
    out.push_back(static_cast<char>(r.mark));
    out.append(reinterpret_cast<const char*>(&r.anchor), sizeof r.anchor);
    out.append(reinterpret_cast<const char*>(&n), sizeof n);
    out.append(reinterpret_cast<const char*>(r.cells.data()), n * sizeof(Cell));
  }
}

std::deque<Row> Deserialize(std::string_view in, size_t nrows) {
  std::deque<Row> rows;
  size_t off = 0;
  for (size_t i = 0; i < nrows; ++i) {
    Row r;
    r.wrapped = in[off] != 0;
    r.mark = static_cast<uint8_t>(in[off + 1]);
    std::memcpy(&r.anchor, in.data() + off + 2, sizeof r.anchor);
    uint32_t n;
    std::memcpy(&n, in.data() + off + 2 + sizeof r.anchor, sizeof n);
    off += 2 + sizeof r.anchor + sizeof n;
    r.cells.resize(n);
    std::memcpy(static_cast<void*>(r.cells.data()), in.data() + off, n * sizeof(Cell));
    off += n * sizeof(Cell);
    rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace

void History::push_back(Row row) {
  if (pages_.empty() || pages_.back().compressed || pages_.back().nrows >= kPageRows) pages_.emplace_back();
  Page& p = pages_.back();
  size_t b = row.bytes();
  if (row.anchor != 0) p.anchors.push_back(row.anchor);
  p.rows.push_back(std::move(row));
  ++p.nrows;
  p.bytes += b;
  bytes_ += b;
  ++count_;
}

Row History::pop_back() {
  Page& p = pages_.back();
  inflate(p);
  Row r = std::move(p.rows.back());
  p.rows.pop_back();
  if (r.anchor != 0) std::erase(p.anchors, r.anchor);
  --p.nrows;
  size_t b = r.bytes();
  p.bytes -= b;
  bytes_ -= b;
  --count_;
  if (p.nrows == 0) pages_.pop_back();
  return r;
}

void History::pop_front() {
  Page& p = pages_.front();
  inflate(p);
  size_t b = p.rows.front().bytes();
  if (p.rows.front().anchor != 0) std::erase(p.anchors, p.rows.front().anchor);
  p.rows.pop_front();
  --p.nrows;
  p.bytes -= b;
  bytes_ -= b;
  --count_;
  if (p.nrows == 0) pages_.pop_front();
}

const Row& History::at(size_t i) {
  for (Page& p : pages_) {
    if (i < p.nrows) {
      inflate(p);
      return p.rows[i];
    }
    i -= p.nrows;
  }
  throw std::out_of_range("history row");
}

void History::collect_anchors(std::vector<uint32_t>& out) const {
  for (const Page& p : pages_) out.insert(out.end(), p.anchors.begin(), p.anchors.end());
}

void History::set_anchor(size_t i, uint32_t anchor) {
  for (Page& p : pages_) {
    if (i < p.nrows) {
      inflate(p);
      Row& r = p.rows[i];
      if (r.anchor != 0) std::erase(p.anchors, r.anchor);
      r.anchor = anchor;
      if (anchor != 0) p.anchors.push_back(anchor);
      return;
    }
    i -= p.nrows;
  }
}

void History::clear() {
  pages_.clear();
  count_ = 0;
  bytes_ = 0;
}

std::vector<Row> History::take_all() {
  std::vector<Row> out;
  out.reserve(count_);
  for (Page& p : pages_) {
    inflate(p);
    for (Row& r : p.rows) out.push_back(std::move(r));
  }
  clear();
  return out;
}

void History::visit(const std::function<void(const Row&)>& fn) {
  for (Page& p : pages_) {
    inflate(p);
    for (const Row& r : p.rows) fn(r);
  }
}

void History::inflate(Page& p) {
  if (!p.compressed) return;
  std::string raw;
  uLongf len = 0;
  std::memcpy(&len, p.deflated.data(), sizeof len);
  raw.resize(len);
  uLongf got = len;
  int rc = uncompress(reinterpret_cast<Bytef*>(raw.data()), &got,
                      reinterpret_cast<const Bytef*>(p.deflated.data() + sizeof len),
                      static_cast<uLong>(p.deflated.size() - sizeof len));
  if (rc != Z_OK || got != len) throw std::runtime_error("history page does not inflate");
  p.rows = Deserialize(raw, p.nrows);
  bytes_ -= p.bytes;
  p.bytes = 0;
  for (const Row& r : p.rows) p.bytes += r.bytes();
  bytes_ += p.bytes;
  p.deflated.clear();
  p.deflated.shrink_to_fit();
  p.compressed = false;
}

bool History::compress_one() {
  // The newest two pages stay warm: output scrolls into them.
  if (pages_.size() < 3) return false;
  for (size_t i = 0; i + 2 < pages_.size(); ++i) {
    Page& p = pages_[i];
    if (p.compressed) continue;
    std::string raw;
    Serialize(p.rows, raw);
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
    p.rows.clear();
    p.rows.shrink_to_fit();
    bytes_ -= p.bytes;
    p.bytes = out.size();
    bytes_ += p.bytes;
    p.deflated = std::move(out);
    p.compressed = true;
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
  for (const Page& p : pages_) n += p.compressed ? p.deflated.size() : 0;
  return n;
}

}  // namespace blocks::terminal::internal::emu
