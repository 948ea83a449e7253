// Small-block memory for one interpreter: collected objects and the parts of
// tables come and go by the million, and a free list per size class serves
// them far faster than malloc. Blocks are never returned to the system
// before the interpreter ends; larger ones go to malloc.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>
#include <vector>

namespace lua {

class Pool {
 public:
  // Blocks are rounded to 8 bytes, the alignment every pooled object needs:
  // a coarser grain would waste part of each small string and table.
  static constexpr size_t kGrain = 8;
  static constexpr size_t kMaxBlock = 512;
  static constexpr size_t kSlabBytes = 64 * 1024;

  Pool() = default;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() {
    for (void* s : slabs_) std::free(s);
  }

  // Bytes handed out for the parts of objects (not the objects themselves),
  // which the collector adds to its count at its next step.
  size_t partBytes = 0;

  void* Alloc(size_t n) {
#if !defined(__SANITIZE_ADDRESS__)
    if (n != 0 && n <= kMaxBlock) {
      size_t c = (n - 1) / kGrain;
      FreeBlock* b = free_[c];
      if (b != nullptr) {
        free_[c] = b->next;
        return b;
      }
      return refill(c);
    }
#endif
    return ::operator new(n);
  }

  void Free(void* p, [[maybe_unused]] size_t n) {
    if (p == nullptr) return;
#if !defined(__SANITIZE_ADDRESS__)
    if (n != 0 && n <= kMaxBlock) {
      size_t c = (n - 1) / kGrain;
      auto* b = static_cast<FreeBlock*>(p);
      b->next = free_[c];
      free_[c] = b;
      return;
    }
#endif
    ::operator delete(p);
  }

 private:
  struct FreeBlock {
    FreeBlock* next;
  };

  void* refill(size_t c) {
    size_t size = (c + 1) * kGrain;
    if (cur_ + size > end_) {
      void* s = std::malloc(kSlabBytes);
      if (s == nullptr) throw std::bad_alloc();
      slabs_.push_back(s);
      cur_ = static_cast<char*>(s);
      end_ = cur_ + kSlabBytes;
    }
    void* p = cur_;
    cur_ += size;
    return p;
  }

  FreeBlock* free_[kMaxBlock / kGrain] = {};
  std::vector<void*> slabs_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
};

}  // namespace lua
