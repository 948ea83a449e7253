#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>

#include "lua/state.h"

namespace lua {

// ---- pins

Pinned::Pinned(Global* g, const LValue& v) : g_(g), v_(v) { link(); }

Pinned& Pinned::operator=(const Pinned& o) {
  if (this == &o) return *this;
  if (g_ != o.g_) {
    unlink();
    g_ = o.g_;
    link();
  }
  v_ = o.v_;
  obj_ = o.obj_;
  return *this;
}

Pinned::~Pinned() { unlink(); }

void Pinned::link() {
  if (g_ == nullptr) return;
  Pinned* head = &g_->pinHead_;
  next_ = head->next_;
  prev_ = head;
  if (next_) next_->prev_ = this;
  head->next_ = this;
}

void Pinned::unlink() {
  if (g_ == nullptr) return;
  if (prev_) prev_->next_ = next_;
  if (next_) next_->prev_ = prev_;
  prev_ = next_ = nullptr;
  g_ = nullptr;
}

// ---- the collector

static const char* const kEventNames[EvCount] = {
    "__index", "__newindex", "__call", "__add", "__sub", "__mul", "__div",       "__mod", "__pow",
    "__unm",   "__len",      "__concat", "__eq", "__lt", "__le", "__metatable", "n"};

// Collections start once the bytes allocated pass the live bytes, or a
// floor while the heap is small. Fresh heap pages cost a fault each, far
// more than collecting a small heap, so the first floor is low and a short
// script's garbage is reused early instead of growing the heap. The floor
// doubles once the collections under it have marked several times its
// bytes: by then more collections would cost more than the pages a higher
// floor touches once, so a long run with a small live set does not collect
// more often than that buys.
static constexpr size_t kFirstCollectFloor = 64 << 10;
static constexpr size_t kLastCollectFloor = 1 << 20;
static constexpr size_t kMarkedPerFloorStep = 4;

Global::Global() : collectFloor_(kFirstCollectFloor) {
  const char* s = std::getenv("JOV_LUA_GC_STRESS");
  stress_ = s != nullptr && s[0] == '1';
  bool was = stress_;
  stress_ = false;
  for (int i = 0; i < EvCount; i++) events[i] = NewString(kEventNames[i]);
  // Interned up front: reporting an allocation past the memory limit must
  // not need an allocation.
  noMemory_ = NewString("not enough memory");
  // The libraries keep a handful of entries here; the globals are about 40.
  Registry = alloc<LTable>(0, 0, 8);
  Globals = alloc<LTable>(0, 0, 64);
  stress_ = was;
}

Global::~Global() {
  stacks.Close();
  for (Pinned* p = pinHead_.next_; p != nullptr;) {
    Pinned* n = p->next_;
    p->g_ = nullptr;
    p->prev_ = p->next_ = nullptr;
    p->v_ = LNil;
    p->obj_ = nullptr;
    p = n;
  }
  pinHead_.next_ = nullptr;
  // Threads first: their frame segments go back to the shared list.
  GCObject* o = objects_;
  while (o != nullptr) {
    GCObject* n = o->gcNext;
    freeObject(o);
    o = n;
  }
  std::free(internBuckets_);
}

LString* Global::allocString(std::string_view s, uint32_t h, bool interned) {
  // The block size is kept in 32 bits.
  if (s.size() > std::numeric_limits<uint32_t>::max() - LString::BlockSize(0)) throw std::bad_alloc();
  size_t bytes = LString::BlockSize(s.size());
  step(bytes);
  auto* o = new (pool_.Alloc(bytes)) LString(s, h, interned);
  o->gcNext = objects_;
  objects_ = o;
  allocated_ += bytes;
  objectCount_++;
  return o;
}

template <class T>
static void destroy(Pool& pool, GCObject* o) {
  T* t = static_cast<T*>(o);
  t->~T();
  pool.Free(t, sizeof(T));
}

// Each kind knows the size of its block, so the header keeps none.
void Global::freeObject(GCObject* o) {
  switch (o->gcKind) {
    case GCKind::String: {
      auto* s = static_cast<LString*>(o);
      size_t n = LString::BlockSize(s->size());
      s->~LString();
      pool_.Free(s, n);
      return;
    }
    case GCKind::Function: {
      auto* f = static_cast<LFunction*>(o);
      size_t n = LFunction::BlockSize(static_cast<int>(f->Upvalues.size()));
      f->~LFunction();
      pool_.Free(f, n);
      return;
    }
    case GCKind::UserData: destroy<LUserData>(pool_, o); return;
    case GCKind::Thread: destroy<LState>(pool_, o); return;
    case GCKind::Table: destroy<LTable>(pool_, o); return;
    case GCKind::Channel: destroy<LChannel>(pool_, o); return;
    case GCKind::Proto: destroy<FunctionProto>(pool_, o); return;
    case GCKind::Upvalue: destroy<Upvalue>(pool_, o); return;
  }
}

// Doubles the buckets, in place when realloc can extend them, and splits
// each chain in place by the next bit of its strings' hashes: growing copies
// nothing then and touches no bucket twice.
void Global::internGrow() {
  size_t old = internSize_;
  size_t n = old == 0 ? 256 : old * 2;
  auto* b = static_cast<LString**>(std::realloc(internBuckets_, n * sizeof(LString*)));
  if (b == nullptr) throw std::bad_alloc();
  internBuckets_ = b;
  internSize_ = n;
  if (old == 0) {
    std::fill(b, b + n, nullptr);
    return;
  }
  for (size_t i = 0; i < old; i++) {
    LString** stay = &b[i];
    LString** moved = &b[i + old];
    for (LString* o = b[i]; o != nullptr; o = o->internNext) {
      if ((o->hash & old) != 0) {
        *moved = o;
        moved = &o->internNext;
      } else {
        *stay = o;
        stay = &o->internNext;
      }
    }
    *stay = nullptr;
    *moved = nullptr;
  }
}

void Global::internRemove(LString* s) {
  if (internSize_ == 0) return;
  LString** p = &internBuckets_[s->hash & (internSize_ - 1)];
  while (*p != nullptr && *p != s) p = &(*p)->internNext;
  if (*p == nullptr) return;
  *p = s->internNext;
  internCount_--;
}

LString* Global::NewString(std::string_view s) {
  uint32_t h = HashBytes(s);
  if (s.size() > LString::kMaxShort) return allocString(s, h, false);
  if (internSize_ != 0) {
    for (LString* o = internBuckets_[h & (internSize_ - 1)]; o != nullptr; o = o->internNext) {
      if (o->hash == h && o->view() == s) return o;
    }
  }
  // Grown first: a failure then leaves no string outside the table. Two
  // strings a bucket on average keep a look-up short, and the buckets take
  // half the pages that one a bucket would.
  if (internCount_ >= internSize_ * 2) internGrow();
  LString* o = allocString(s, h, true);
  // The allocation may have collected, which leaves the buckets as they are.
  LString*& head = internBuckets_[h & (internSize_ - 1)];
  o->internNext = head;
  head = o;
  internCount_++;
  return o;
}

void Global::step(size_t bytes) {
  allocated_ += pool_.partBytes;
  pool_.partBytes = 0;
  if (collecting_) return;
  if (stress_ || allocated_ > std::max<size_t>(liveBytes_, collectFloor_)) Collect();
  if (memoryLimit != 0 && liveBytes_ + allocated_ + bytes > memoryLimit) {
    Collect();
    if (liveBytes_ + bytes > memoryLimit) throw MemoryLimitError();
  }
}

void Global::CheckRoom(size_t bytes) {
  if (memoryLimit == 0 || liveBytes_ + allocated_ + bytes <= memoryLimit) return;
  if (!collecting_) Collect();
  if (bytes > memoryLimit || liveBytes_ + bytes > memoryLimit) throw MemoryLimitError();
}

void Global::markValue(const LValue& v) {
  if (v.IsCollected()) markObject(v.AsObject());
}

void Global::markObject(GCObject* o) {
  if (o == nullptr || o->gcMarked) return;
  o->gcMarked = true;
  if (o->gcKind != GCKind::String) markStack_.push_back(o);
}

static size_t objectSize(const GCObject* o) {
  switch (o->gcKind) {
    case GCKind::String: return sizeof(LString) + static_cast<const LString*>(o)->size();
    case GCKind::Table: return static_cast<const LTable*>(o)->MemSize();
    case GCKind::Thread: return sizeof(LState) + static_cast<const LState*>(o)->reg.AllocatedSize() * sizeof(LValue);
    case GCKind::Proto: {
      auto* p = static_cast<const FunctionProto*>(o);
      return sizeof(FunctionProto) + p->Code.size() * 8 + p->Constants.size() * sizeof(LValue);
    }
    default: return 64;
  }
}

void Global::propagate() {
  while (!markStack_.empty()) {
    GCObject* o = markStack_.back();
    markStack_.pop_back();
    switch (o->gcKind) {
      case GCKind::String: break;
      case GCKind::Table: static_cast<LTable*>(o)->ForEachRef([this](const LValue& v) { markValue(v); }); break;
      case GCKind::Function: {
        auto* f = static_cast<LFunction*>(o);
        markObject(f->Env);
        markObject(f->Proto);
        for (Upvalue* u : f->Upvalues) markObject(u);
        break;
      }
      case GCKind::Proto: {
        auto* p = static_cast<FunctionProto*>(o);
        for (const LValue& v : p->Constants) markValue(v);
        for (FunctionProto* c : p->FunctionPrototypes) markObject(c);
        for (LString* s : p->stringConstants) markObject(s);
        markObject(p->Source);
        break;
      }
      case GCKind::Upvalue: {
        auto* u = static_cast<Upvalue*>(o);
        if (u->closed) {
          markValue(u->value);
        } else {
          markObject(u->reg);
        }
        break;
      }
      case GCKind::UserData: {
        auto* u = static_cast<LUserData*>(o);
        markObject(u->Env);
        markValue(u->Metatable);
        break;
      }
      case GCKind::Thread: {
        auto* L = static_cast<LState*>(o);
        markObject(L->Parent);
        markObject(L->Env);
        // Live: everything below the top and the whole register window of
        // every Lua frame (the machine writes registers above the top). The
        // slots past that hold what returns left behind; they are cleared
        // here rather than at every return.
        LValue* d = L->reg.data();
        size_t live = static_cast<size_t>(std::max(L->reg.Top(), 0));
        if (L->stack) {
          for (int i = 0, n = L->stack->Sp(); i < n; i++) {
            const CallFrame* f = L->stack->At(i);
            markObject(f->Fn);
            if (f->Fn != nullptr && !f->Fn->IsG) {
              live = std::max(live, static_cast<size_t>(f->LocalBase + f->Fn->Proto->NumUsedRegisters));
            }
          }
        }
        // A frame pushed but not yet run (a coroutine's body before its
        // first resume) has no window yet: slots past the zeroed ones were
        // never written.
        size_t n = L->reg.ZeroedSize();
        live = std::min(live, n);
        for (size_t i = 0; i < live; i++) markValue(d[i]);
        // Slots from the high water up (plus what an instruction can name
        // above a window) were never written or are nil already.
        size_t dirty = std::min(n, static_cast<size_t>(L->reg.HighWater()) + Registry::kReach);
        for (size_t i = live; i < dirty; i++) d[i] = LNil;
        L->reg.LowerHighWater(static_cast<int>(live));
        for (Upvalue* u = L->uvcache; u != nullptr; u = u->next) markObject(u);
        break;
      }
      case GCKind::Channel: break;
    }
  }
}

void Global::sweep() {
  size_t live = 0;
  size_t count = 0;
  GCObject** link = &objects_;
  while (GCObject* o = *link) {
    if (o->gcMarked) {
      o->gcMarked = false;
      live += objectSize(o);
      count++;
      link = &o->gcNext;
      continue;
    }
    *link = o->gcNext;
    if (o->gcKind == GCKind::String) {
      auto* s = static_cast<LString*>(o);
      if (s->interned) internRemove(s);
    }
    freeObject(o);
  }
  liveBytes_ = live;
  objectCount_ = count;
  allocated_ = 0;
  markedAtFloor_ += live;
  if (markedAtFloor_ >= collectFloor_ * kMarkedPerFloorStep) {
    collectFloor_ = std::min(collectFloor_ * 2, kLastCollectFloor);
    markedAtFloor_ = 0;
  }
}

void Global::Collect() {
  if (collecting_) return;
  collecting_ = true;
  // Parts allocated since the last step are counted live by the sweep, so
  // they must not also wait in the allocation count.
  pool_.partBytes = 0;
  markObject(mainState);
  markObject(MainThread);
  for (LState* t = CurrentThread; t != nullptr; t = t->Parent) markObject(t);
  markObject(Registry);
  markObject(Globals);
  for (const LValue& v : builtinMts) markValue(v);
  for (LString* s : events) markObject(s);
  markObject(noMemory_);
  for (Pinned* p = pinHead_.next_; p != nullptr; p = p->next_) {
    markValue(p->v_);
    markObject(p->obj_);
  }
  propagate();
  sweep();
  collecting_ = false;
}

}  // namespace lua
