// Arena: the memory of one syntax tree.
//
// Every node, name, string value and list of a parse is carved out of one
// arena, and only trivially destructible things live there, so dropping a
// tree is freeing a handful of blocks: nothing walks the tree, however deep
// or long it is.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace lua::ast {

class Arena {
 public:
  Arena() = default;
  // An arena that usually stays small (names, not nodes) starts with a
  // smaller block, which shares a page with other allocations.
  explicit Arena(size_t firstBlock) : next_(firstBlock) {}
  ~Arena();
  Arena(Arena&&) noexcept = default;
  Arena& operator=(Arena&&) noexcept;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;

  template <class T, class... A>
  T* New(A&&... args) {
    static_assert(std::is_trivially_destructible_v<T>, "the arena never runs destructors");
    return ::new (Allocate(sizeof(T), alignof(T))) T(std::forward<A>(args)...);
  }

  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    char* p = static_cast<char*>(Allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

  template <class T>
  std::span<const T> Copy(std::span<const T> items) {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
    if (items.empty()) return {};
    T* p = static_cast<T*>(Allocate(items.size_bytes(), alignof(T)));
    std::memcpy(static_cast<void*>(p), items.data(), items.size_bytes());
    return {p, items.size()};
  }
  template <class T>
  std::span<const T> Copy(const std::vector<T>& items) {
    return Copy(std::span<const T>(items));
  }

  // Bytes handed out so far (what the tree costs).
  size_t Used() const { return used_; }

  // A point to come back to: Rewind drops everything made since. The blocks
  // stay for the items made next, whose pages are touched already.
  struct Mark {
    size_t blocks;
    std::byte* block;
    size_t pos, cap, next, used;
  };
  Mark Position() const { return {blocks_.size(), block_, pos_, cap_, next_, used_}; }
  void Rewind(const Mark& m);

  void* Allocate(size_t size, size_t align) {
    size_t at = (pos_ + align - 1) & ~(align - 1);
    if (at + size > cap_) return Grow(size, align);
    pos_ = at + size;
    used_ += size;
    return block_ + at;
  }

 private:
  void* Grow(size_t size, size_t align);
 public:
  struct Block {
    std::unique_ptr<std::byte[]> mem;
    size_t size;
  };

 private:
  // A block of at least size bytes, one used before when there is.
  Block& newBlock(size_t size);
  void release();

  std::vector<Block> blocks_;
  std::byte* block_ = nullptr;
  size_t pos_ = 0;
  size_t cap_ = 0;
  size_t next_ = 4096;
  size_t used_ = 0;
};

}  // namespace lua::ast
