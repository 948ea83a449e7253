#include "lua/ast/arena.h"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace lua::ast {

namespace {

// The blocks of trees gone, for the next ones of this thread: their pages
// are touched already, and blocks that come and go with each parse between
// longer lived allocations would leave holes all over the heap. A few
// blocks, up to a bound, are kept.
struct BlockCache {
  static constexpr size_t kMaxBytes = size_t(128) << 10;
  static constexpr size_t kMaxBlocks = 32;
  std::vector<Arena::Block> blocks;
  size_t bytes = 0;
};

// Null once the thread's cache is gone, for arenas that outlive it.
thread_local BlockCache* tCache = nullptr;
thread_local struct CacheOwner {
  BlockCache cache;
  CacheOwner() { tCache = &cache; }
  ~CacheOwner() { tCache = nullptr; }
} tCacheOwner;

BlockCache* cache() {
  // The owner's constructor runs on the first use in a thread.
  (void)&tCacheOwner;
  return tCache;
}

// Keeps b in the thread's cache while it has room; else b is freed with its
// owner.
void keep(Arena::Block& b) {
  BlockCache* c = cache();
  if (c == nullptr || c->blocks.size() >= BlockCache::kMaxBlocks || c->bytes + b.size > BlockCache::kMaxBytes) return;
  c->bytes += b.size;
  c->blocks.push_back(std::move(b));
}

}  // namespace

Arena::~Arena() { release(); }

Arena& Arena::operator=(Arena&& o) noexcept {
  if (this != &o) {
    release();
    blocks_ = std::move(o.blocks_);
    block_ = std::exchange(o.block_, nullptr);
    pos_ = std::exchange(o.pos_, 0);
    cap_ = std::exchange(o.cap_, 0);
    next_ = std::exchange(o.next_, 4096);
    used_ = std::exchange(o.used_, 0);
  }
  return *this;
}

void Arena::release() {
  for (Block& b : blocks_) keep(b);
  blocks_.clear();
}

Arena::Block& Arena::newBlock(size_t size) {
  BlockCache* c = cache();
  if (c != nullptr) {
    auto best = c->blocks.end();
    for (auto it = c->blocks.begin(); it != c->blocks.end(); ++it) {
      if (it->size >= size && (best == c->blocks.end() || it->size < best->size)) best = it;
    }
    if (best != c->blocks.end()) {
      c->bytes -= best->size;
      blocks_.push_back(std::move(*best));
      c->blocks.erase(best);
      return blocks_.back();
    }
  }
  blocks_.push_back({std::make_unique_for_overwrite<std::byte[]>(size), size});
  return blocks_.back();
}

void Arena::Rewind(const Mark& m) {
  while (blocks_.size() > m.blocks) {
    keep(blocks_.back());
    blocks_.pop_back();
  }
  block_ = m.block;
  pos_ = m.pos;
  cap_ = m.cap;
  next_ = m.next;
  used_ = m.used;
}

void* Arena::Grow(size_t size, size_t align) {
  // A big item gets a block of its own, so the current block's free tail is
  // not thrown away for it.
  if (size + align > next_ / 4) {
    std::byte* base = newBlock(size + align).mem.get();
    used_ += size;
    auto addr = reinterpret_cast<uintptr_t>(base);
    return base + (((addr + align - 1) & ~(uintptr_t(align) - 1)) - addr);
  }
  Block& b = newBlock(next_);
  block_ = b.mem.get();
  cap_ = b.size;
  pos_ = 0;
  next_ = std::min<size_t>(next_ * 2, size_t(256) << 10);
  // Blocks come from operator new[], aligned for any fundamental type.
  pos_ = size;
  used_ += size;
  return block_;
}

}  // namespace lua::ast
