/*
 * Implements the stacks a Lua thread runs on, and the making and closing of interpreter states. A
 * state's value stack takes its array from the cache in its Global, zeroes it in steps ahead of a
 * high-water mark and hands it back, wiped, when the state dies. Call frames live beside it in
 * doubling chunks or in small segments drawn from a mutex-guarded list shared by the process. The
 * API functions turn stack indexes into absolute slots of the value stack, and open upvalues refer
 * to those same slots by number until they are closed. Closing them therefore has to come before
 * their slots are cleared or reused.
 */
#include "lua/state.h"

#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

namespace lua {

// ---- value stack

static_assert(std::is_trivially_copyable_v<LValue> && std::is_trivially_destructible_v<LValue>,
              "the value stack copies its slots as bytes");
static_assert(std::is_trivially_copyable_v<CallFrame> && std::is_trivially_destructible_v<CallFrame>,
              "call frames live in unconstructed memory and are written whole");

// Hands out the newest entry first, and ownership goes with it. When the cache is empty the two
// outputs are left untouched, so the caller must set them itself.
LValue* StackCache::Take(size_t* size, size_t* zeroed) {
  if (n_ == 0) return nullptr;
  const Entry& e = entries_[--n_];
  *size = e.size;
  *zeroed = e.zeroed;
  return e.a;
}

bool StackCache::Keep(LValue* a, size_t size, size_t zeroed) {
  if (closed_ || n_ == kMax) return false;
  entries_[n_++] = Entry{a, size, zeroed};
  return true;
}

void StackCache::Close() {
  closed_ = true;
  while (n_ > 0) std::free(entries_[--n_].a);
}

void Registry::init(int size, int growBy, int maxSize, LState* handler, StackCache* cache) {
  // The old array goes first, while cache_, hw_ and top_ still describe it.
  release();
  cap_ = size;
  growBy_ = growBy;
  maxSize_ = maxSize;
  handler_ = handler;
  cache_ = cache;
  top_ = 0;
  hw_ = 0;
  array_ = cache != nullptr ? cache->Take(&size_, &zeroed_) : nullptr;
  if (array_ == nullptr) {
    size_ = std::min(kFirstSize, PhysicalSize());
    zeroed_ = 0;
    array_ = static_cast<LValue*>(std::malloc(size_ * sizeof(LValue)));
    if (array_ == nullptr) throw std::bad_alloc();
  }
  // A new array has at least 40 slots against a reach of 16, so this zeroes without growing.
  zeroUpTo(kReach);
}

void Registry::release() {
  if (array_ == nullptr) return;
  // Nothing is written at or above the high water plus the reach; twice
  // the reach is cleared to keep a stale value from ever reaching the next
  // thread.
  size_t dirty = std::min(zeroed_, static_cast<size_t>(std::max(hw_, top_)) + 2 * static_cast<size_t>(kReach));
  // Asking Full first avoids wiping an array that Keep would refuse. With hw_ 50, top_ 10 and
  // zeroed_ 96, the wipe covers min(96, 50 + 32) = 82 slots.
  if (cache_ != nullptr && !cache_->Full()) {
    std::memset(static_cast<void*>(array_), 0, dirty * sizeof(LValue));
    cache_->Keep(array_, size_, zeroed_);
    array_ = nullptr;
    return;
  }
  std::free(array_);
  array_ = nullptr;
}

void Registry::zeroMore(size_t n) {
  if (n > size_) grow(n);
  // Rounds up to a whole step but never past the array: 57 becomes 64 in an array of 200 slots,
  // while 33 becomes 40 in one of 40. The result is never below the n asked for, because the array
  // has already grown to hold it.
  n = std::min(size_, (n + kZeroStep - 1) / kZeroStep * kZeroStep);
  std::memset(static_cast<void*>(array_ + zeroed_), 0, (n - zeroed_) * sizeof(LValue));
  zeroed_ = n;
}

// Doubles the array, or more when n asks: a stack that deepens step by
// step is copied a few times in all. Only the zeroed slots are copied; the
// rest of the new array stays untouched until the high water nears it.
void Registry::grow(size_t n) {
  size_t limit = std::max(PhysicalSize(), n);
  // From 40 slots, a request for 57 with a capacity of 5120 gives min(max(57, 80), 6144) = 80.
  size_t want = std::min(std::max(n, 2 * size_), limit);
  auto* p = static_cast<LValue*>(std::malloc(want * sizeof(LValue)));
  if (p == nullptr) throw std::bad_alloc();
  std::memcpy(static_cast<void*>(p), array_, zeroed_ * sizeof(LValue));
  std::free(array_);
  array_ = p;
  // Only the increase is counted; the first slots were counted when the thread was allocated.
  if (handler_ != nullptr) handler_->G->CountBytes((want - size_) * sizeof(LValue));
  size_ = want;
}

void Registry::reserve(int required) {
  if (required > cap_) resize(required);
  if (required > hw_) {
    // Room first: growing can fail, and slots below the high water are
    // written unchecked.
    zeroUpTo(static_cast<size_t>(required) + kReach);
    hw_ = required;
  }
}

void Registry::resize(int required) {
  // With a step of 32 and a maximum of 6000, a request for 5200 gives a capacity of 5232, and one
  // for 5990 is cut to 6000. A maximum of 0 turns any growth into an overflow error, which does
  // not return.
  int size = required + growBy_;
  if (maxSize_ < size) size = maxSize_;
  if (size < required) {
    handler_->registryOverflow();
  }
  forceResize(size);
}

// The array grows as the high water reaches it, not here.
void Registry::forceResize(int size) {
  cap_ = size;
  zeroUpTo(static_cast<size_t>(hw_) + kReach);
}

void Registry::SetTop(int t) {
  checkSize(t);
  if (t < top_) {
    for (int i = t; i < top_; i++) array_[static_cast<size_t>(i)] = LNil;
  } else {
    // Slots above the top may hold dead values, so raising the top must overwrite them with nil.
    for (int i = top_; i < t; i++) array_[static_cast<size_t>(i)] = LNil;
  }
  top_ = t;
}

// Copies n slots from start to dest and makes dest + n the new top; sources outside 0 to limit
// read as nil. With start 5, limit 7, n 4, dest 2 and top 7, slots 5 and 6 land in 2 and 3, slots
// 4 and 5 become nil, the top becomes 6 and old slot 6 is cleared. The copy runs upward, so
// overlapping ranges need dest at or below start.
void Registry::CopyRange(int dest, int start, int limit, int n) {
  checkSize(dest + n);
  if (limit == -1 || limit > top_) limit = top_;
  for (int i = 0; i < n; i++) {
    int s = start + i;
    array_[static_cast<size_t>(dest + i)] = (s >= 0 && s < limit) ? array_[static_cast<size_t>(s)] : LNil;
  }
  int old = top_;
  top_ = dest + n;
  for (int i = top_; i < old; i++) array_[static_cast<size_t>(i)] = LNil;
}

void Registry::FillNil(int i, int n) {
  checkSize(i + n);
  for (int j = 0; j < n; j++) array_[static_cast<size_t>(i + j)] = LNil;
  int old = top_;
  top_ = i + n;
  for (int j = top_; j < old; j++) array_[static_cast<size_t>(j)] = LNil;
}

void Registry::Insert(LValue v, int i) {
  if (i < top_) {
    // Moves from the top down so no value is overwritten before it is copied; the first Set raises
    // the top by one.
    for (int j = top_ - 1; j >= i; j--) Set(j + 1, array_[static_cast<size_t>(j)]);
  }
  Set(i, v);
}

// ---- call-frame stacks

namespace {
std::mutex& segMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

// Holds raw memory: freeSegment has already run the destructor of what it puts here, so only the
// storage is released at exit.
struct SegmentList {
  std::vector<void*> free;
  ~SegmentList() {
    for (void* p : free) ::operator delete(p);
  }
};
static SegmentList& segList() {
  static SegmentList l;
  return l;
}

CallFrameStack::Segment* CallFrameStack::newSegment() {
  {
    std::lock_guard lock(segMutex());
    auto& l = segList().free;
    if (!l.empty()) {
      void* p = l.back();
      l.pop_back();
      // Constructing again resets the reused frames to their defaults.
      return new (p) Segment();
    }
  }
  return new (::operator new(sizeof(Segment))) Segment();
}

void CallFrameStack::freeSegment(Segment* s) {
  if (s == nullptr) return;
  s->~Segment();
  std::lock_guard lock(segMutex());
  segList().free.push_back(s);
}

CallFrameStack::CallFrameStack(int size, bool segmented, bool inlineFirst) : segmented_(segmented), cap_(size) {
  if (segmented) {
    // Only the pointer table is sized up front, rounded up: 20 frames need (20 + 7) / 8 = 3
    // segments. Later segments are made as pushes reach them.
    segs_.assign(static_cast<size_t>((size + kSegmentSize - 1) / kSegmentSize), nullptr);
    segs_[0] = newSegment();
    return;
  }
  if (inlineFirst) {
    shift_ = std::countr_zero(static_cast<unsigned>(kInlineFrames));
    chunks_[0] = first_;
  } else {
    // The shift comes from the size rounded up to a power of two, so every index falls in chunk 0.
    // A size of 200 gives shift 8, and chunkEnd still stops at 200.
    shift_ = std::countr_zero(std::bit_ceil(static_cast<unsigned>(size)));
    chunks_[0] = static_cast<CallFrame*>(std::malloc(static_cast<size_t>(size) * sizeof(CallFrame)));
    if (chunks_[0] == nullptr) throw std::bad_alloc();
  }
  // Only the inline layout can fail here, so no allocated chunk is lost by the throw.
  if (chunkOf(size - 1) >= kMaxChunks) throw std::length_error("lua callstack too large");
  enterChunk(0, 0);
}

CallFrameStack::~CallFrameStack() {
  FreeAll();
  for (int k = 0; k < kMaxChunks; k++) {
    // The inline chunk is part of this object and must not be passed to free.
    if (chunks_[k] != first_) std::free(chunks_[k]);
  }
}

// Points the cursor at frame sp within chunk k. With shift 2 and capacity 256, chunk 1 starts at
// frame 4, so sp 5 puts next_ one frame in and end_ eight frames in.
void CallFrameStack::enterChunk(int k, int sp) {
  chunk_ = k;
  begin_ = chunks_[k];
  next_ = begin_ + (sp - chunkStart(k));
  end_ = begin_ + (chunkEnd(k) - chunkStart(k));
}

// Only when the chunk on top is full and the stack is not: Push is called
// on a full stack by no one.
void CallFrameStack::nextChunk() {
  int k = chunk_ + 1;
  // A chunk left by pops stays allocated, so calls that go back and forth over a boundary do not
  // allocate each time.
  if (chunks_[k] == nullptr) {
    size_t n = static_cast<size_t>(chunkEnd(k) - chunkStart(k));
    chunks_[k] = static_cast<CallFrame*>(std::malloc(n * sizeof(CallFrame)));
    if (chunks_[k] == nullptr) throw std::bad_alloc();
  }
  enterChunk(k, sp_);
}

// Callers lower sp_ first. It then equals the end of the previous chunk, so next_ meets end_ and
// the next Push moves up again.
void CallFrameStack::prevChunk() { enterChunk(chunk_ - 1, sp_); }

CallFrame* CallFrameStack::pushSegmented(const CallFrame& f) {
  if (segSp_ == kSegmentSize) {
    if (segIdx_ + 1 >= static_cast<int>(segs_.size())) throw std::runtime_error("lua callstack overflow");
    // Stored before the index moves, so a failed allocation leaves the stack as it was.
    segs_[static_cast<size_t>(segIdx_ + 1)] = newSegment();
    segIdx_++;
    segSp_ = 0;
  }
  CallFrame* slot = &segs_[static_cast<size_t>(segIdx_)]->frames[segSp_];
  *slot = f;
  slot->Idx = segIdx_ * kSegmentSize + segSp_;
  segSp_++;
  return slot;
}

CallFrame* CallFrameStack::popSegmented() {
  // An emptied segment is kept until the following pop, which keeps the frame just popped
  // readable.
  if (segSp_ == 0) {
    if (segIdx_ == 0) return nullptr;
    freeSegment(segs_[static_cast<size_t>(segIdx_)]);
    segs_[static_cast<size_t>(segIdx_)] = nullptr;
    segIdx_--;
    segSp_ = kSegmentSize;
  }
  segSp_--;
  return &segs_[static_cast<size_t>(segIdx_)]->frames[segSp_];
}

CallFrame* CallFrameStack::lastSegmented() {
  if (segSp_ == 0) {
    if (segIdx_ == 0) return nullptr;
    return &segs_[static_cast<size_t>(segIdx_ - 1)]->frames[kSegmentSize - 1];
  }
  return &segs_[static_cast<size_t>(segIdx_)]->frames[segSp_ - 1];
}

void CallFrameStack::SetSp(int n) {
  if (!segmented_) {
    sp_ = n;
    // Picks the chunk of the last live frame, not of the next free one: with shift 2, n = 4 stays
    // in chunk 0 with next_ at its end.
    enterChunk(n == 0 ? 0 : chunkOf(n - 1), n);
    return;
  }
  // A segmented stack can only be lowered here; a larger n is ignored.
  if (n >= Sp()) return;
  while (segIdx_ > n / kSegmentSize) {
    freeSegment(segs_[static_cast<size_t>(segIdx_)]);
    segs_[static_cast<size_t>(segIdx_)] = nullptr;
    segIdx_--;
  }
  segSp_ = n % kSegmentSize;
}

// Gives back the first segment too, so a segmented stack must not be pushed to afterwards. Chunks
// are left for the destructor.
void CallFrameStack::FreeAll() {
  if (!segmented_) return;
  for (int i = 0; i <= segIdx_ && i < static_cast<int>(segs_.size()); i++) {
    freeSegment(segs_[static_cast<size_t>(i)]);
    segs_[static_cast<size_t>(i)] = nullptr;
  }
  segIdx_ = 0;
  segSp_ = 0;
}

// ---- states

LState::LState(Global* g, const Options& opts) : GCObject(GCKind::Thread), G(g), options(opts) {
  // The main thread is built while mainState is still null and so gets one full-size chunk; later
  // threads start in the inline frames.
  stack = std::make_unique<CallFrameStack>(opts.CallStackSize, opts.MinimizeStackMemory, g->mainState != nullptr);
  reg.init(opts.RegistrySize, opts.RegistryGrowStep, opts.RegistryMaxSize, this, &g->stacks);
  Env = g->Globals;
}

LState::~LState() {
  stop->fetch_add(1);
  if (ctxCancelFn) (*ctxCancelFn)();
}

// What a new thread's stacks hold at first; the value stack counts the rest
// as it grows.
size_t StackBytes(const Options& o) {
  return std::min(Registry::kFirstSize, static_cast<size_t>(o.RegistrySize + Registry::kSlack)) * sizeof(LValue);
}

static Options fixOptions(Options o) {
  if (o.CallStackSize < 1) o.CallStackSize = DefaultCallStackSize;
  if (o.RegistrySize < 128) o.RegistrySize = DefaultRegistrySize;
  if (o.RegistryMaxSize < o.RegistrySize) {
    // Zero marks a stack that may not grow: Registry::resize then reports overflow at the first
    // request past the capacity.
    o.RegistryMaxSize = 0;
  } else if (o.RegistryGrowStep <= 0) {
    o.RegistryGrowStep = DefaultRegistryGrowStep;
  }
  return o;
}

namespace {
LibOpener& libOpener() {
  static LibOpener o = nullptr;
  return o;
}
}  // namespace

void SetLibOpener(LibOpener o) { libOpener() = o; }

StatePtr NewState(Options opts) {
  auto* g = new Global();
  Options fixed = fixOptions(opts);
  LState* L = g->alloc<LState>(StackBytes(fixed), g, fixed);
  g->memoryLimit = opts.MemoryLimit;
  g->mainState = L;
  // Owned before the libraries open, so an error thrown there still frees the interpreter.
  StatePtr p(L);
  if (!opts.SkipOpenLibs && libOpener() != nullptr) libOpener()(L);
  return p;
}

void StateDeleter::operator()(LState* L) const {
  // Read first, because deleting the Global also frees L, one of its collected objects.
  Global* g = L->G;
  if (!L->IsClosed()) L->Close();
  delete g;
}

void LState::Close() {
  stop->fetch_add(1);
  if (stack) stack->FreeAll();
  stack.reset();
  currentFrame = nullptr;
}

LFunction* LState::NewLuaFunction(FunctionProto* proto) {
  // The upvalue count must stay the last argument, since alloc sizes the function's block from it.
  LFunction* f = G->alloc<LFunction>(0, Env, proto, nullptr, proto->NumUpvalues);
  return f;
}

LFunction* LState::NewClosure(LGFunction fn, int n) {
  LFunction* f = G->alloc<LFunction>(0, Env, nullptr, fn, n);
  Push(LValue(f));  // keep it while the cells are made
  for (int i = 0; i < n; i++) {
    Upvalue* u = G->alloc<Upvalue>(0);
    u->closed = true;
    // The function sits above its n values: with n = 2 and a top of 10, they are in slots 7 and 8
    // and it is in 9.
    u->value = reg.Get(reg.Top() - 1 - n + i);
    f->Upvalues[static_cast<size_t>(i)] = u;
  }
  // Pops the function with its values, so the caller must make it reachable again before the next
  // allocation.
  reg.SetTop(reg.Top() - 1 - n);
  return f;
}

LUserData* LState::NewUserData() {
  LUserData* u = G->alloc<LUserData>(0);
  u->Env = Env;
  return u;
}

// Positive indexes count from the running frame's base and negative ones from the top. With base
// 10 and top 13, 1 is slot 10 and -1 is slot 12; anything outside the window, and 0, reads as nil.
LValue LState::Get(int idx) const {
  if (idx > 0) {
    int abs = frameBase() + idx - 1;
    return abs < reg.Top() ? reg.Get(abs) : LNil;
  }
  if (idx < 0 && idx > RegistryPseudoIndex) {
    int abs = reg.Top() + idx;
    return abs >= frameBase() ? reg.Get(abs) : LNil;
  }
  switch (idx) {
    case RegistryPseudoIndex: return LValue(G->Registry);
    case EnvironPseudoIndex:
      return currentFrame ? LValue(currentFrame->Fn->Env) : LValue(Env);
    case GlobalsPseudoIndex: return LValue(G->Globals);
    default: {
      if (idx < GlobalsPseudoIndex && currentFrame != nullptr) {
        // Upvalues lie below the globals index: -10003 gives 0, the first one.
        size_t u = static_cast<size_t>(GlobalsPseudoIndex - idx - 1);
        auto& ups = currentFrame->Fn->Upvalues;
        if (u < ups.size() && ups[u] != nullptr) return ups[u]->Value();
      }
      return LNil;
    }
  }
}

// ---- upvalues

// Open cells are kept highest slot first, so a return closes its own cells
// without walking those of the frames below.
Upvalue* LState::findUpvalue(int slot) {
  Upvalue* prev = nullptr;
  Upvalue* u = uvcache;
  for (; u != nullptr && u->index > slot; prev = u, u = u->next) {
  }
  // Closures over the same slot share one cell, so a write through one is seen by the others.
  if (u != nullptr && u->index == slot) return u;
  Upvalue* n = G->alloc<Upvalue>(0);
  n->reg = this;
  n->index = slot;
  // Keeps the descending order: with cells at 9, 5 and 2, slot 7 goes between 9 and 5.
  n->next = u;
  if (prev) {
    prev->next = n;
  } else {
    uvcache = n;
  }
  return n;
}

void LState::closeUpvalues(int slot) {
  while (uvcache != nullptr && uvcache->index >= slot) {
    Upvalue* u = uvcache;
    uvcache = u->next;
    // Copies the value out of the stack, so the slot must still hold it at this point.
    u->Close();
    u->next = nullptr;
  }
}

}  // namespace lua
