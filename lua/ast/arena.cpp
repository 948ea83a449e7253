#include "lua/ast/arena.h"

#include <algorithm>
#include <cstdint>

namespace lua::ast {

void* Arena::Grow(size_t size, size_t align) {
  // A big item gets a block of its own, so the current block's free tail is
  // not thrown away for it.
  if (size + align > next_ / 4) {
    auto block = std::make_unique_for_overwrite<std::byte[]>(size + align);
    std::byte* base = block.get();
    blocks_.push_back(std::move(block));
    used_ += size;
    auto addr = reinterpret_cast<uintptr_t>(base);
    return base + (((addr + align - 1) & ~(uintptr_t(align) - 1)) - addr);
  }
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(next_));
  block_ = blocks_.back().get();
  cap_ = next_;
  pos_ = 0;
  next_ = std::min<size_t>(next_ * 2, size_t(256) << 10);
  // Blocks come from operator new[], aligned for any fundamental type.
  pos_ = size;
  used_ += size;
  return block_;
}

}  // namespace lua::ast
