// Interpreter states: the value stack, call frames, the collector, errors,
// calls, protected calls, coroutines and cancellation.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/sync/context.h"
#include "lua/object.h"
#include "lua/value.h"

namespace lua {

// Settings fixed for the process.
inline constexpr int MultipleResults = -1;
inline constexpr int MaxIndexChain = 100;
inline constexpr bool VarArgCompat = true;
inline constexpr int SetListBatchSize = 50;
inline constexpr std::string_view HostOSName = "linux";
inline constexpr std::string_view DirSeparator = "/";
inline constexpr std::string_view ModuleDir = "!/lua";
inline constexpr std::string_view DefaultLuaPath = "./?.lua;!/lua/?.lua;!/lua/?/init.lua";
inline constexpr int DefaultCallStackSize = 256;
inline constexpr int DefaultRegistrySize = 256 * 20;
inline constexpr int DefaultRegistryGrowStep = 32;
// Nested native entries into the machine (calls from native code and
// resumes) per Global. Lua-to-Lua calls never nest natively, so this alone
// bounds the native stack whatever the call stack size says.
inline constexpr int MaxNativeDepth = 200;

struct Options {
  int CallStackSize = 0;
  int RegistrySize = 0;
  int RegistryMaxSize = 0;
  int RegistryGrowStep = 0;
  bool SkipOpenLibs = false;
  bool IncludeNativeStackTrace = false;
  bool MinimizeStackMemory = false;
  // Bytes of collected objects the interpreter may hold (0: no limit); an
  // allocation past it, after a full collection, fails with "not enough
  // memory". Scripts from untrusted clients run under one.
  size_t MemoryLimit = 0;
};

// An allocation past Options::MemoryLimit; a protected call reports it.
class MemoryLimitError : public std::exception {
 public:
  const char* what() const noexcept override { return "not enough memory"; }
};

enum class ApiErrorType : int {
  ApiSyntaxError = 0,
  ApiFileError = 1,
  ApiRunError = 2,
  ApiHandlerError = 3,
  ApiNativeError = 4,
};

class Global;

// Pinned keeps one value alive for native code and the host. Pins belong to
// the task that runs their state; one that outlives its state holds nil.
class Pinned {
 public:
  Pinned() = default;
  Pinned(Global* g, const LValue& v);
  // Keeps an object that no value can hold (a prototype under construction).
  Pinned(Global* g, GCObject* o) : g_(g), obj_(o) { link(); }
  Pinned(const Pinned& o) : g_(o.g_), obj_(o.obj_), v_(o.v_) { link(); }
  Pinned& operator=(const Pinned& o);
  ~Pinned();
  const LValue& get() const { return v_; }
  void set(const LValue& v) { v_ = v; }

 private:
  friend class Global;
  void link();
  void unlink();
  Global* g_ = nullptr;
  Pinned* prev_ = nullptr;
  Pinned* next_ = nullptr;
  GCObject* obj_ = nullptr;
  LValue v_;
};

struct ApiError {
  ApiErrorType Type = ApiErrorType::ApiRunError;
  Pinned Object;
  std::string StackTrace;
  base::Error Cause;
  // The text of Object, taken when the error was made.
  std::string ObjectText;

  std::string Error() const { return StackTrace.empty() ? ObjectText : ObjectText + "\n" + StackTrace; }
};

class LState;

// A raised Lua error in flight. Its text is made only when asked for: most
// errors are caught by a protected call that wants the value alone.
class LuaError : public std::exception {
 public:
  explicit LuaError(ApiError e) : err(std::move(e)) {}
  // The run error of value v, filled in place, so that the throw leaves
  // nothing behind for the unwinder to destroy.
  LuaError(LState* L, const LValue& v, bool withTrace);
  const char* what() const noexcept override;
  ApiError err;

 private:
  mutable std::string what_;
};

struct CallFrame {
  int Idx = 0;
  LFunction* Fn = nullptr;
  CallFrame* Parent = nullptr;
  int Pc = 0;
  int Base = 0;
  int LocalBase = 0;
  int ReturnBase = 0;
  int NArgs = 0;
  int NRet = 0;
  int TailCall = 0;
  // Pc as the machine's pointer, written by its CALL instruction and read
  // only when a return comes back into this frame: resuming from it skips
  // the walk from the frame through closure and prototype to the code.
  const uint32_t* SavedPc = nullptr;
};

// The call-frame stack: chunks that double in size, or segments of 8 frames
// taken from a process-wide free list. Frames never move while they are on
// the stack.
class CallFrameStack {
 public:
  static constexpr int kSegmentSize = 8;
  // The frames a coroutine has without allocating, inside the stack itself:
  // a body, the yield it calls and a callee or two; deeper, chunks of 8,
  // 16, ... follow. The main thread, made once and the one that
  // runs deep recursions, takes the whole stack as its first chunk, so its
  // calls never cross from one chunk to the next.
  static constexpr int kInlineFrames = 4;
  CallFrameStack(int size, bool segmented, bool inlineFirst);
  ~CallFrameStack();
  CallFrameStack(const CallFrameStack&) = delete;
  CallFrameStack& operator=(const CallFrameStack&) = delete;

  CallFrame* Push(const CallFrame& f) {
    if (segmented_) return pushSegmented(f);
    if (next_ == end_) nextChunk();
    CallFrame* slot = next_++;
    *slot = f;
    slot->Idx = sp_++;
    return slot;
  }
  // A frame to be filled in place, or null when the stack is segmented,
  // full, or at the end of a chunk (then Push is the way).
  CallFrame* PushInPlace() {
    if (next_ == end_) return nullptr;
    CallFrame* slot = next_++;
    slot->Idx = sp_++;
    return slot;
  }
  // The frame popped stays readable until the next push.
  CallFrame* Pop() {
    if (segmented_) return popSegmented();
    if (sp_ == 0) return nullptr;
    CallFrame* f = --next_;
    if (--sp_ > 0 && next_ == begin_) prevChunk();
    return f;
  }
  // Pops the top frame; the frame now on top, or null.
  CallFrame* PopToLast() {
    if (segmented_) {
      popSegmented();
      return lastSegmented();
    }
    if (sp_ == 0) return nullptr;
    --next_;
    if (--sp_ == 0) return nullptr;
    if (next_ == begin_) prevChunk();
    return next_ - 1;
  }
  CallFrame* Last() {
    if (segmented_) return lastSegmented();
    return sp_ == 0 ? nullptr : next_ - 1;
  }
  CallFrame* At(int i) {
    if (!segmented_) {
      if ((static_cast<unsigned>(i) >> shift_) == 0) return chunks_[0] + i;
      int k = chunkOf(i);
      return chunks_[k] + (i - chunkStart(k));
    }
    return &segs_[static_cast<size_t>(i / kSegmentSize)]->frames[i % kSegmentSize];
  }
  int Sp() const { return segmented_ ? segIdx_ * kSegmentSize + segSp_ : sp_; }
  void SetSp(int n);
  bool IsEmpty() const { return Sp() == 0; }
  bool IsFull() const {
    if (!segmented_) return sp_ == cap_;
    return segIdx_ == static_cast<int>(segs_.size()) - 1 && segSp_ == kSegmentSize;
  }
  void FreeAll();

 private:
  // Chunk k holds 2^(shift_ + k) frames, from frame 2^shift_ * (2^k - 1).
  static constexpr int kMaxChunks = 24;
  int chunkOf(int i) const { return std::bit_width((static_cast<unsigned>(i) >> shift_) + 1) - 1; }
  int chunkStart(int k) const { return ((1 << k) - 1) << shift_; }
  int chunkEnd(int k) const { return std::min(cap_, chunkStart(k + 1)); }
  void nextChunk();
  void prevChunk();
  void enterChunk(int k, int sp);
  CallFrame* pushSegmented(const CallFrame& f);
  CallFrame* popSegmented();
  CallFrame* lastSegmented();
  struct Segment {
    CallFrame frames[kSegmentSize];
  };
  static Segment* newSegment();
  static void freeSegment(Segment* s);
  bool segmented_ = false;
  int cap_ = 0;
  int shift_ = 0;
  int sp_ = 0;
  // The chunk that holds the top frame (the first one when the stack is
  // empty): frames from begin_ to next_ are on the stack, end_ ends it.
  // Segmented, all three stay null, so PushInPlace always declines.
  int chunk_ = 0;
  CallFrame* begin_ = nullptr;
  CallFrame* next_ = nullptr;
  CallFrame* end_ = nullptr;
  CallFrame* chunks_[kMaxChunks] = {};
  std::vector<Segment*> segs_;
  int segIdx_ = 0;
  int segSp_ = 0;
  // Frames are written whole when pushed, so they are left unset.
  union {
    CallFrame first_[kInlineFrames];
  };
};

class LState;

// One entry of a library's function table.
struct LibFunc {
  std::string_view name;
  LGFunction fn;
};

// A compiled chunk; the pin keeps the prototype until a function holds it.
struct CompiledChunk {
  FunctionProto* Proto = nullptr;
  Pinned Pin;
};
// Turns chunk text into its prototype. The compiler installs one at start;
// until then Load reports that there is none.
using ChunkCompiler = base::Result<CompiledChunk> (*)(LState* L, std::string_view text, std::string_view chunkName);
void SetChunkCompiler(ChunkCompiler c);
// The bytes of a chunk read piece by piece: Read fills up to size bytes of
// buf and returns the count, 0 at the end, negative on a failure.
class ChunkReader {
 public:
  virtual ~ChunkReader() = default;
  virtual long Read(char* buf, size_t size) = 0;
};
// Compiles a chunk as its reader hands it over. With one installed LoadFile
// streams a file through a small buffer instead of holding it whole.
using ChunkReaderCompiler = base::Result<CompiledChunk> (*)(LState* L, ChunkReader& reader,
                                                             std::string_view chunkName);
void SetChunkReaderCompiler(ChunkReaderCompiler c);
// Opens the standard libraries in a new state unless SkipOpenLibs is set;
// the libraries install it at start.
using LibOpener = void (*)(LState* L);
void SetLibOpener(LibOpener o);

// The value-stack arrays of threads that died, kept by their Global for the
// next threads: their pages are touched already, where a fresh array would
// fault its pages in again one by one.
class StackCache {
 public:
  static constexpr size_t kMax = 16;
  StackCache() = default;
  ~StackCache() { Close(); }
  StackCache(const StackCache&) = delete;
  StackCache& operator=(const StackCache&) = delete;
  // The array kept last, of *size slots whose first *zeroed are nil, or null.
  LValue* Take(size_t* size, size_t* zeroed);
  // Keeps an array whose first zeroed slots are nil; false when it keeps
  // no more (the caller frees it).
  bool Keep(LValue* a, size_t size, size_t zeroed);
  // Frees what it holds and keeps nothing from now on.
  void Close();
  size_t Count() const { return n_; }
  bool Full() const { return closed_ || n_ == kMax; }

 private:
  struct Entry {
    LValue* a;
    size_t size;
    size_t zeroed;
  };
  Entry entries_[kMax] = {};
  size_t n_ = 0;
  bool closed_ = false;
};

// The value stack. The machine addresses the registers of its running
// window without a bounds check, and writes them in place, below the top it
// keeps at or above the window. Slots above the top and above every Lua
// frame's window may hold dead values (returns leave them); the collector
// clears them.
//
// Zeroed memory is nil. Slots are zeroed only as the high water rises, a
// step ahead of it, and the array itself is allocated as it rises, growing
// by doubling up to the capacity plus a slack: a thread that runs a few
// calls costs a few hundred bytes, not the whole stack. Growing moves the
// array, so no one keeps a pointer into it across anything that may grow
// it (a push, a call). Every slot at or above HighWater() + kReach is nil
// or not yet zeroed, and no one reads it: the collector clears only below
// that bound.
class Registry {
 public:
  // Room past the capacity, for the error raised when the stack is full.
  static constexpr int kSlack = 1024;
  // A new array's slots: a coroutine's first window, its call to yield
  // and the reach fit.
  static constexpr size_t kFirstSize = 40;
  // How far above the high water the machine may write. The compiler
  // sizes each window to the registers its instructions name (the window
  // test of lua/code checks it over whole programs), and a call raises the
  // high water over the window; a numeric for loop writes its visible
  // counter one slot past the registers it names. The rest is a margin.
  static constexpr int kReach = 16;
  Registry() = default;
  ~Registry() { release(); }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // The array comes from cache, and goes back to it, when it has one.
  void init(int size, int growBy, int maxSize, LState* handler, StackCache* cache = nullptr);
  LValue* data() { return array_; }
  int Top() const { return top_; }
  int Capacity() const { return cap_; }
  // By value: the argument may be a slot of this stack, which growing moves.
  void Push(LValue v) {
    if (top_ >= hw_) checkSize(top_ + 1);
    array_[static_cast<size_t>(top_++)] = v;
  }
  LValue Pop() {
    LValue v = array_[static_cast<size_t>(--top_)];
    array_[static_cast<size_t>(top_)] = LNil;
    return v;
  }
  const LValue& Get(int i) const { return array_[static_cast<size_t>(i)]; }
  void Set(int i, LValue v) {
    if (i >= hw_) checkSize(i + 1);
    array_[static_cast<size_t>(i)] = v;
    if (i >= top_) top_ = i + 1;
  }
  void SetTop(int t);
  void CopyRange(int dest, int start, int limit, int n);
  void FillNil(int i, int n);
  void Insert(LValue v, int i);
  bool IsFull() const { return top_ >= cap_; }
  // Makes slots below required usable: grows past the capacity when it
  // may, and raises the high water.
  void checkSize(int required) {
    if (required > hw_) reserve(required);
  }
  void resize(int required);
  void forceResize(int size);
  // Raw top move for the machine; raising it must not expose slots the
  // caller has not set.
  void setTopRaw(int t) { top_ = t; }
  // The slots the stack may take before its capacity grows: what a thread
  // is counted as holding, whatever part of it is allocated yet.
  size_t PhysicalSize() const { return static_cast<size_t>(cap_) + kSlack; }
  // The slots of the array as allocated now.
  size_t AllocatedSize() const { return size_; }
  int HighWater() const { return hw_; }
  // For the collector, once every slot from live up is nil. It only
  // lowers: a collection runs inside allocations, where the machine holds
  // pointers into the array, so it must never grow (move) it.
  void LowerHighWater(int live) { hw_ = std::min(hw_, std::max(live, top_)); }
  // Slots below this are set (nil or a value).
  size_t ZeroedSize() const { return zeroed_; }

 private:
  // Zeroing runs in steps of this many slots (512 bytes).
  static constexpr size_t kZeroStep = 32;
  void reserve(int required);
  void release();
  void zeroUpTo(size_t n) {
    if (n > zeroed_) zeroMore(n);
  }
  void zeroMore(size_t n);
  void grow(size_t n);
  LValue* array_ = nullptr;
  size_t size_ = 0;
  size_t zeroed_ = 0;
  int hw_ = 0;
  int top_ = 0;
  int cap_ = 0;
  int growBy_ = 0;
  int maxSize_ = 0;
  LState* handler_ = nullptr;
  StackCache* cache_ = nullptr;
};

// What GetStack finds.
struct Debug {
  CallFrame* frame = nullptr;
  std::string Name;
  std::string What;
  std::string Source;
  int CurrentLine = -1;
  int NUpvalues = 0;
  int LineDefined = 0;
  int LastLineDefined = 0;
};

enum ResumeState : int { ResumeDone = 0, ResumeYielded = 1, ResumeFailed = 2 };

struct ResumeResult {
  ResumeState State = ResumeDone;
  std::optional<ApiError> Err;
  std::vector<Pinned> Values;
};

// How CallByParam calls.
struct P {
  LValue Fn;
  int NRet = 0;
  bool Protect = false;
  LFunction* Handler = nullptr;
};

// The collector and everything the threads of one interpreter share.
class Global {
 public:
  Global();
  ~Global();
  Global(const Global&) = delete;
  Global& operator=(const Global&) = delete;

  LState* MainThread = nullptr;
  LState* CurrentThread = nullptr;
  LTable* Registry = nullptr;
  LTable* Globals = nullptr;
  LValue builtinMts[9];

  // Allocation; a collection may run first, so every value the caller still
  // needs must be reachable (on a stack, pinned, or in a reachable table).
  template <class T, class... Args>
  T* alloc(size_t extraBytes, Args&&... args) {
    static_assert(alignof(T) <= Pool::kGrain);
    size_t bytes = sizeof(T);
    // A function's upvalue cells share its block; the count is its last argument.
    if constexpr (std::is_same_v<T, LFunction>) bytes = LFunction::BlockSize(std::get<3>(std::tie(args...)));
    step(bytes + extraBytes);
    void* mem = pool_.Alloc(bytes);
    T* o;
    try {
      if constexpr (std::is_same_v<T, LTable>) {
        o = new (mem) T(std::forward<Args>(args)..., &pool_);
      } else {
        o = new (mem) T(std::forward<Args>(args)...);
      }
    } catch (...) {
      pool_.Free(mem, bytes);
      throw;
    }
    o->gcNext = objects_;
    objects_ = o;
    allocated_ += bytes + extraBytes;
    objectCount_++;
    return o;
  }
  LString* NewString(std::string_view s);
  // Counts memory taken outside alloc (a thread's stack as it grows)
  // towards the next collection and the memory limit.
  void CountBytes(size_t n) { allocated_ += n; }
  // Fails with MemoryLimitError, after a collection, when bytes more would
  // not fit the memory limit. Natives that build a result in a buffer of
  // their own call it before they reserve, so a result too large for the
  // budget fails before its buffer exists.
  void CheckRoom(size_t bytes);
  void Collect();
  // Collect at every allocation (for tests).
  void SetStress(bool on) { stress_ = on; }
  Pool* pool() { return &pool_; }
  size_t ObjectCount() const { return objectCount_; }
  size_t LiveBytes() const { return liveBytes_; }

  int nativeDepth = 0;
  size_t memoryLimit = 0;
  StackCache stacks;
  LState* mainState = nullptr;
  LString* events[18] = {};
  LString* ev(int e) const { return events[e]; }

 private:
  friend class Pinned;
  void step(size_t bytes);
  void freeObject(GCObject* o);
  void markValue(const LValue& v);
  void markObject(GCObject* o);
  void propagate();
  void sweep();

  // First, so that it outlives every object the destructor frees.
  Pool pool_;
  LString* noMemory_ = nullptr;
  GCObject* objects_ = nullptr;
  size_t allocated_ = 0;
  size_t collectFloor_ = 0;
  size_t markedAtFloor_ = 0;
  size_t liveBytes_ = 0;
  size_t objectCount_ = 0;
  bool stress_ = false;
  bool collecting_ = false;
  std::vector<GCObject*> markStack_;
  // The interned strings, found by the hash each string already carries:
  // buckets of chains through LString::internNext, so interning a string
  // allocates nothing besides the string.
  LString** internBuckets_ = nullptr;
  size_t internSize_ = 0;  // buckets, a power of two (or none)
  size_t internCount_ = 0;
  LString* allocString(std::string_view s, uint32_t h, bool interned);
  void internGrow();
  void internRemove(LString* s);
  Pinned pinHead_;
};

// The bytes a new thread's value stack takes, counted as allocated when it
// is made; its growth is counted as it happens, and the collector counts a
// live thread by its stack as allocated. A thread is larger than its
// object, and a script that makes many must still start collections.
size_t StackBytes(const Options& o);

class LState final : public GCObject {
 public:
  LState(Global* g, const Options& opts);
  ~LState();

  Global* G;
  LState* Parent = nullptr;
  LTable* Env = nullptr;
  bool panicWithTrace = true;
  bool Dead = false;
  Options options;
  // Counted up by Close; shared with the memory watcher, which may outlive the state.
  std::shared_ptr<std::atomic<int32_t>> stop = std::make_shared<std::atomic<int32_t>>(0);
  Registry reg;
  std::unique_ptr<CallFrameStack> stack;
  CallFrame* currentFrame = nullptr;
  bool wrapped = false;
  Upvalue* uvcache = nullptr;
  bool hasErrorFunc = false;
  int nCcalls = 0;
  bool ctxLoop = false;  // run the loop that polls ctxDone
  base::Context ctx;
  std::optional<base::CancelFunc> ctxCancelFn;
  base::SignalView ctxDone;
  int ctxCountdown = 0;
  int pcallBase = 0;
  int resumeCount = 0;
  bool framelessYield = false;

  // --- values
  LString* NewString(std::string_view s) { return G->NewString(s); }
  LTable* NewTable() { return G->alloc<LTable>(0, 0, 0); }
  LTable* CreateTable(int narr, int nhash) { return G->alloc<LTable>(0, narr, nhash); }
  FunctionProto* NewProto(std::string_view source) {
    Pinned name(G, LValue(G->NewString(source)));
    return G->alloc<FunctionProto>(0, name.get().AsString());
  }
  // A Lua function of proto with this state's environment.
  LFunction* NewLuaFunction(FunctionProto* proto);
  LFunction* NewFunction(LGFunction fn) { return G->alloc<LFunction>(0, Env, nullptr, fn, 0); }
  // A native function with the top n values as closed upvalues (popped).
  LFunction* NewClosure(LGFunction fn, int n);
  LUserData* NewUserData();

  // --- the stack as native code sees it: 1 is the first argument of the
  // running native function, -1 the top.
  int GetTop() const { return reg.Top() - frameBase(); }
  void SetTop(int n);
  void Push(const LValue& v) { reg.Push(v); }
  void Pop(int n);
  LValue Get(int idx) const;
  static constexpr int RegistryPseudoIndex = -10000;
  static constexpr int EnvironPseudoIndex = -10001;
  static constexpr int GlobalsPseudoIndex = -10002;

  // The absolute slot of a stack index, -1 for none (SetTop, Insert, Remove).
  int indexToReg(int idx) const;
  void Replace(int idx, const LValue& v);
  void Insert(const LValue& v, int idx);
  void Remove(int idx);

  // --- values by kind
  bool ToBool(int idx) const { return Get(idx).Truth(); }
  int64_t ToInt(int idx) const { return ToInt64(idx); }
  int64_t ToInt64(int idx) const;
  double ToNumber(int idx) const { return LVAsNumber(Get(idx)); }
  std::string ToString(int idx) const;
  LTable* ToTable(int idx) const;
  LFunction* ToFunction(int idx) const;
  LUserData* ToUserData(int idx) const;
  LState* ToThread(int idx) const;
  LChannel* ToChannel(int idx) const;
  LFunction* NewFunctionFromProto(FunctionProto* proto) { return NewLuaFunction(proto); }
  // A native function with one closed upvalue per value.
  LFunction* NewClosureOf(LGFunction fn, std::initializer_list<LValue> ups);

  // --- tables, fields, globals
  LValue RawGet(LTable* t, const LValue& key) const { return t->RawGet(key); }
  LValue RawGetInt(LTable* t, int64_t n) const { return t->RawGetInt(n); }
  void RawSetInt(LTable* t, int64_t n, const LValue& v) { t->RawSetInt(n, v); }
  LValue GetTable(const LValue& obj, const LValue& key) { return getField(obj, key); }
  LValue GetField(const LValue& obj, std::string_view name) { return getFieldString(obj, NewString(name)); }
  void SetTable(const LValue& obj, const LValue& key, const LValue& v) { setField(obj, key, v); }
  void SetField(const LValue& obj, std::string_view name, const LValue& v);
  // t[name] = v without metamethods; v is kept from the collector while the
  // key is made, so it may be a fresh object.
  void RawSetField(LTable* t, std::string_view name, const LValue& v);
  LValue GetGlobal(std::string_view name) { return GetField(Get(GlobalsPseudoIndex), name); }
  void SetGlobal(std::string_view name, const LValue& v) { SetField(Get(GlobalsPseudoIndex), name, v); }
  std::pair<LValue, LValue> Next(LTable* t, const LValue& key) const { return t->Next(key); }
  void Register(std::string_view name, LGFunction fn);

  // --- metatables, environments, operators
  LValue GetMetatable(const LValue& v) const { return metatable(v, false); }
  LValue GetFEnv(const LValue& v) const;
  void SetFEnv(const LValue& v, const LValue& env);
  int64_t ObjLen(const LValue& v);
  // Concatenates as the CONCAT instruction does; empty unless the result is
  // a string or a number.
  std::string Concat(std::initializer_list<LValue> values);
  bool LessThan(const LValue& a, const LValue& b) { return lessThan(a, b); }
  bool Equal(const LValue& a, const LValue& b) { return equals(a, b, false); }
  bool RawEqualValues(const LValue& a, const LValue& b) { return equals(a, b, true); }

  // --- debug information
  // Fills d as what asks; returns the function when what has "f".
  std::pair<LValue, std::optional<ApiError>> GetInfo(std::string_view what, Debug* d, const LValue& fn);
  std::pair<std::string, LValue> GetLocal(const Debug& d, int n);
  std::string SetLocal(const Debug& d, int n, const LValue& v);
  std::pair<std::string, LValue> GetUpvalue(LFunction* fn, int n) const;
  std::string SetUpvalue(LFunction* fn, int n, const LValue& v);
  std::string findLocal(CallFrame* f, int n);

  // --- loading
  // Compiles text into a function with this state's environment; nothing
  // is pushed or run.
  std::pair<LFunction*, std::optional<ApiError>> Load(std::string_view text, std::string_view chunkName);
  std::pair<LFunction*, std::optional<ApiError>> LoadFile(const std::string& path);
  std::pair<LFunction*, std::optional<ApiError>> LoadString(std::string_view source) {
    return Load(source, "<string>");
  }
  std::optional<ApiError> DoFile(const std::string& path);
  std::optional<ApiError> DoString(std::string_view source);
  void printReg();

  // --- argument checks; n counts from 1
  LValue CheckAny(int n);
  int64_t CheckInt(int n) { return CheckInt64(n); }
  int64_t CheckInt64(int n);
  double CheckNumber(int n);
  // A number argument is turned into its text in its slot, as 5.1 does.
  LString* CheckLString(int n);
  std::string_view CheckString(int n) { return CheckLString(n)->view(); }
  bool CheckBool(int n);
  LTable* CheckTable(int n);
  LFunction* CheckFunction(int n);
  LUserData* CheckUserData(int n);
  LState* CheckThread(int n);
  LChannel* CheckChannel(int n);
  void CheckType(int n, LValueType t);
  void CheckTypes(int n, std::initializer_list<LValueType> ts);
  int CheckOption(int n, std::initializer_list<std::string_view> options);
  int64_t OptInt(int n, int64_t d) { return OptInt64(n, d); }
  int64_t OptInt64(int n, int64_t d) { return Get(n).IsNil() ? d : CheckInt64(n); }
  double OptNumber(int n, double d) { return Get(n).IsNil() ? d : CheckNumber(n); }
  std::string_view OptString(int n, std::string_view d) { return Get(n).IsNil() ? d : CheckString(n); }
  bool OptBool(int n, bool d) { return Get(n).IsNil() ? d : CheckBool(n); }
  LTable* OptTable(int n, LTable* d) { return Get(n).IsNil() ? d : CheckTable(n); }
  LFunction* OptFunction(int n, LFunction* d) { return Get(n).IsNil() ? d : CheckFunction(n); }
  LUserData* OptUserData(int n, LUserData* d) { return Get(n).IsNil() ? d : CheckUserData(n); }
  LChannel* OptChannel(int n, LChannel* d) { return Get(n).IsNil() ? d : CheckChannel(n); }
  [[noreturn]] void ArgError(int n, std::string_view msg);
  [[noreturn]] void TypeError(int n, LValueType expected);
  std::string Where(int level) { return where(level, false); }
  // The name the running function was called by.
  std::string currentFuncName();

  // --- modules and type metatables
  LValue FindTable(LTable* t, std::string_view name, int size);
  LValue RegisterModule(std::string_view name, std::span<const LibFunc> funcs);
  LTable* SetFuncs(LTable* t, std::span<const LibFunc> funcs, std::initializer_list<LValue> ups = {});
  LTable* NewTypeMetatable(std::string_view typ);
  LValue GetTypeMetatable(std::string_view typ) { return GetField(LValue(G->Registry), typ); }
  void PreloadModule(std::string_view name, LGFunction loader);
  LValue GetMetaField(const LValue& v, std::string_view event) const;
  LValue CallMeta(const LValue& v, std::string_view event);
  LValue ToStringMeta(const LValue& v);

  // --- metatables and fields
  LValue metatable(const LValue& v, bool raw) const;
  LValue metaOp1(const LValue& v, LString* event) const;
  LValue metaOp2(const LValue& a, const LValue& b, LString* event) const;
  void SetMetatable(const LValue& obj, const LValue& mt);
  LValue getField(const LValue& obj, const LValue& key);
  LValue getFieldString(const LValue& obj, LString* key);
  void setField(const LValue& obj, const LValue& key, const LValue& value);
  void setFieldString(const LValue& obj, LString* key, const LValue& value);
  void RawSet(LTable* t, const LValue& key, const LValue& value);

  // --- operators
  bool equals(const LValue& a, const LValue& b, bool raw);
  bool lessThan(const LValue& a, const LValue& b);
  bool lessEqual(const LValue& a, const LValue& b);
  LValue objectArith(int opcode, const LValue& a, const LValue& b);
  // Concatenates the count values ending at absolute slot last.
  LValue stringConcat(int count, int last);

  // --- calls
  void callR(int nargs, int nret, int rbase);
  void callHere(int nargs, int nret, int rbase);
  void Call(int nargs, int nret) { callR(nargs, nret, -1); }
  // traced false leaves the error's StackTrace empty, for a caller that
  // only wants the value (the base library's pcall).
  std::optional<ApiError> PCall(int nargs, int nret, LFunction* handler, bool traced = true);
  std::optional<ApiError> GPCall(LGFunction fn, const LValue& v);
  template <class... A>
  std::optional<ApiError> CallByParam(const P& p, const A&... args) {
    Push(p.Fn);
    (Push(LValue(args)), ...);
    return callByParam(p, static_cast<int>(sizeof...(A)));
  }
  std::optional<ApiError> callByParam(const P& p, int nargs);

  // --- errors
  // The message is made and pushed before the throw, so no string is alive
  // across it: each one would give the unwinder a clean-up to run.
  template <class... A>
  [[noreturn]] void RaiseError(fmt::format_string<A...> f, A&&... args) {
    pushErrorMessage(1, fmt::format(f, std::forward<A>(args)...));
    throwTop();
  }
  [[noreturn]] void raiseError(int level, std::string_view msg);
  void pushErrorMessage(int level, std::string_view msg);
  [[noreturn]] void Error(const LValue& v, int level);
  [[noreturn]] void registryOverflow();
  std::string where(int level, bool skipNative);
  std::string stackTrace(int level);
  bool GetStack(int level, Debug* out);
  ApiError newNativeFailureError(std::string_view failure);
  [[noreturn]] void Panic(LState* on);
  // Panic's throw in the raiser's own frame: the machine's errors come this
  // way, and each frame less is a frame the unwinder does not walk twice.
  [[noreturn, gnu::always_inline]] void throwTop() {
    LValue v = reg.Top() > 0 ? reg.Get(reg.Top() - 1) : LNil;
    throw LuaError(this, v, panicWithTrace);
  }

  // --- threads
  std::pair<LState*, std::optional<base::CancelFunc>> NewThread();
  ResumeResult Resume(LState* th, LFunction* fn, const std::vector<LValue>& args);
  int Yield(const std::vector<LValue>& values);
  bool CanYield() const { return Parent != nullptr && nCcalls == 0; }
  std::string_view Status(LState* th) const;
  void XMoveTo(LState* to, int n);

  // --- cancellation and memory
  void SetContext(base::Context c);
  const base::Context& Context() const { return ctx; }
  base::Context RemoveContext();
  // Starts a watcher that ends the process when the heap passes mb megabytes.
  // For standalone scripts only: the server must never call it.
  void SetMx(int mb);

  void Close();
  bool IsClosed() const { return stack == nullptr; }

  // --- machinery shared by the machine
  int frameBase() const { return currentFrame ? currentFrame->LocalBase : 0; }
  std::pair<LFunction*, bool> metaCall(const LValue& v);
  void pushCallFrame(const CallFrame& f, const LValue& fn, bool meta);
  void initCallFrame(CallFrame* f);
  void mainLoop(CallFrame* baseFrame);
  bool callGFunction(bool frameless);
  void switchToParentThread(int count, bool hasError, bool endThread);
  std::optional<ApiError> threadRun();
  void finishFramelessYield();
  CallFrame* RemoveCallerFrame();
  Upvalue* findUpvalue(int slot);
  void closeUpvalues(int slot);
  void kill();
  LValue forLoopNumber(const LValue& v, const char* what);
};

// The owner of a main state: destroying it frees the whole interpreter.
struct StateDeleter {
  void operator()(LState* L) const;
};
using StatePtr = std::unique_ptr<LState, StateDeleter>;

StatePtr NewState(Options opts = {});

// Operators shared with the compiler's constant folding.
double luaModulo(double a, double b);
double numberArith(int opcode, double a, double b);

// Interned names of the metamethod events.
enum Event : int {
  EvIndex, EvNewIndex, EvCall, EvAdd, EvSub, EvMul, EvDiv, EvMod, EvPow, EvUnm, EvLen, EvConcat, EvEq, EvLt, EvLe,
  EvMetatable, EvN, EvCount
};

inline LValue Upvalue::Value() const {
  if (closed || reg == nullptr) return value;
  return reg->reg.Get(index);
}
inline void Upvalue::SetValue(const LValue& v) {
  if (closed || reg == nullptr) {
    value = v;
  } else {
    reg->reg.Set(index, v);
  }
}
inline void Upvalue::Close() {
  if (!closed) {
    if (reg != nullptr) value = reg->reg.Get(index);
    closed = true;
  }
}

}  // namespace lua

template <>
struct fmt::formatter<lua::LValue> : fmt::formatter<std::string_view> {
  auto format(const lua::LValue& v, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(v.String(), ctx);
  }
};
