// The collected object kinds: tables, prototypes, functions, upvalue cells,
// user data and channels.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lua/pool.h"
#include "lua/value.h"

namespace lua {

// Integer keys 1 to kArrayPartLimit - 1 may live in a table's array part.
inline constexpr int64_t ArrayPartLimit = 67108864;

inline bool isArrayKey(double d) { return d > 0 && d < static_cast<double>(ArrayPartLimit) && static_cast<double>(static_cast<int64_t>(d)) == d; }

// A table's metatable: a table or nil. As a pointer it takes half a value's
// room, which counts in an object made as often as a table.
class MetatableRef {
 public:
  // v is a table or nil (the callers check).
  MetatableRef& operator=(const LValue& v) {
    t_ = v.IsTable() ? v.AsTable() : nullptr;
    return *this;
  }
  operator LValue() const { return t_ != nullptr ? LValue(t_) : LNil; }  // NOLINT
  bool IsNil() const { return t_ == nullptr; }
  bool IsTable() const { return t_ != nullptr; }
  LTable* AsTable() const { return t_; }

 private:
  LTable* t_ = nullptr;
};

class LTable final : public GCObject {
  // In the header's tail padding, which keeps the table at 80 bytes.
  uint32_t arrLive_ = 0;  // non-nil array slots

 public:
  // The sizes are hints: nothing is allocated until a part gets its first
  // key. Without a pool (tests) the parts come from operator new.
  LTable(int narr, int nhash, Pool* pool = nullptr);
  ~LTable();

  MetatableRef Metatable;

  void RawSet(const LValue& key, const LValue& value);
  void RawSetInt(int64_t key, const LValue& value);
  void RawSetString(LString* key, const LValue& value);
  void RawSetH(const LValue& key, const LValue& value);

  LValue RawGet(const LValue& key) const;
  LValue RawGetInt(int64_t key) const {
    if (key >= 1 && static_cast<uint64_t>(key) <= arrSize_) return arr_[static_cast<size_t>(key - 1)];
    if (hashArrayKeys_ == 0 || key < 1 || key >= ArrayPartLimit) return LNil;
    return RawGetH(LValue(static_cast<double>(key)));
  }
  LValue RawGetString(const LString* key) const {
    int32_t idx = findString(key);
    return idx >= 0 ? nodes_[static_cast<size_t>(idx)].val : LNil;
  }
  LValue RawGetH(const LValue& key) const;
  // RawGet with the array and string cases inline, for the machine.
  LValue RawGetKey(const LValue& key) const {
    if (key.IsNumber()) {
      double d = key.AsNumberRaw();
      if (isArrayKey(d)) return RawGetInt(static_cast<int64_t>(d));
    } else if (key.IsString()) {
      return RawGetString(key.AsString());
    }
    return RawGet(key);
  }
  // The machine's store fast paths: they succeed only when the store
  // changes no bookkeeping (an existing live slot gets a live value).
  bool TrySetInt(int64_t key, const LValue& value) {
    size_t k = static_cast<size_t>(key) - 1;
    if (k >= arrSize_ || value.IsNil() || arr_[k].IsNil()) return false;
    arr_[k] = value;
    return true;
  }
  bool TrySetString(const LString* key, const LValue& value) {
    if (value.IsNil()) return false;
    int32_t idx = findString(key);
    if (idx < 0) return false;
    Node& n = nodes_[static_cast<size_t>(idx)];
    if (n.val.IsNil()) return false;
    n.val = value;
    return true;
  }

  int64_t Len() const { return static_cast<int64_t>(arrSize_); }
  int64_t MaxN() const { return Len(); }
  void Append(const LValue& value);
  void Insert(int64_t pos, const LValue& value);
  LValue Remove(int64_t pos);

  // Array items in order, then the hash keys in the order first stored.
  void ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const;
  // The key after key and its value; (nil, nil) at the end.
  std::pair<LValue, LValue> Next(const LValue& key) const;

  // For the collector and tests.
  size_t ArraySize() const { return arrSize_; }
  size_t ArrayCapacity() const { return arr_ == nullptr ? 0 : arrCap_; }
  size_t HashEntries() const { return nodeCount_; }
  size_t HashLive() const { return nodeCount_ - dead_; }
  size_t MemSize() const;
  template <class F>
  void ForEachRef(F&& f) const {
    f(LValue(Metatable));
    for (uint32_t i = 0; i < arrSize_; i++) f(arr_[i]);
    for (uint32_t j = 0; j < nodeCount_; j++) {
      f(nodes_[j].key);
      f(nodes_[j].val);
    }
  }

 private:
  struct Node {
    LValue key;
    LValue val;
  };
  // A node index is an int32 and the slots number twice the nodes.
  static constexpr int64_t kMaxNodes = int64_t{1} << 30;
  static uint64_t hashOf(const LValue& v);
  // The slots index the nodes by hash (-1: free). They sit just below the
  // nodes in one block, slot i at slot(i), so one pointer finds both.
  int32_t& slot(size_t i) const { return reinterpret_cast<int32_t*>(nodes_)[-1 - static_cast<ptrdiff_t>(i)]; }
  int32_t find(const LValue& key, uint64_t h) const;
  // An interned key matches only itself, so a probe reads no other
  // string's header.
  int32_t findString(const LString* s) const {
    if (nodes_ == nullptr) return -1;
    size_t mask = slotMask_;
    const Node* nodes = nodes_;
    for (size_t i = s->hash & mask;; i = (i + 1) & mask) {
      int32_t idx = slot(i);
      if (idx < 0) return -1;
      const LValue& k = nodes[idx].key;
      if (k.IsString()) {
        const LString* o = k.AsString();
        if (o == s) return idx;
        if (!s->interned && !o->interned && o->hash == s->hash && o->view() == s->view()) return idx;
      }
    }
  }
  void* allocBlock(size_t bytes);
  void freeBlock(void* p, size_t bytes);
  size_t nodeBlockBytes() const { return (static_cast<size_t>(slotMask_) + 1) * sizeof(int32_t) + nodeCap_ * sizeof(Node); }
  void growHash(size_t cap);
  void hashSet(const LValue& key, const LValue& value);
  LValue dropHashKey(int64_t k);
  void rehash();
  void compact();
  void arrayReserve(size_t n);
  void arrayPush(LValue v) {  // by value: v may be an item that moves
    if (arrSize_ == arrCap_ || arr_ == nullptr) arrayReserve(static_cast<size_t>(arrSize_) + 1);
    arr_[arrSize_++] = v;
  }
  void arraySet(int64_t k, const LValue& value);
  void migrateFromHash();
  void trimTail();
  const LValue* liveAt(size_t j) const { return nodes_[j].val.IsNil() ? nullptr : &nodes_[j].val; }

  LValue* arr_ = nullptr;   // arrSize_ items, never ending in nil
  Node* nodes_ = nullptr;   // insertion order; a deleted key keeps its node
  Pool* pool_;
  uint32_t arrSize_ = 0;
  uint32_t arrCap_ = 0;     // the hint while arr_ is null
  uint32_t nodeCount_ = 0;
  uint32_t nodeCap_ = 0;    // the hint while nodes_ is null
  uint32_t slotMask_ = 0;   // slots - 1
  uint32_t dead_ = 0;
  uint32_t hashArrayKeys_ = 0;   // live hash entries whose key could be an array slot
  uint32_t hashArrayNodes_ = 0;  // such entries, deleted ones included
};

class FunctionProto;

// Debug names point at bytes the prototype owns (see FunctionProto::Assemble).
// A local's name is an identifier or a made-up one like "(for index)", never
// with a zero byte, so it ends with one: an entry is two words.
struct DbgLocalInfo {
  const char* Name = "";
  int StartPc = 0;
  int EndPc = 0;
};

// A call's name may be a string literal's text, zero bytes and all.
struct DbgCall {
  DbgCall() = default;
  DbgCall(std::string_view name, int pc) : name_(name.data()), size_(static_cast<uint32_t>(name.size())), Pc(pc) {}
  std::string_view Name() const { return {name_, size_}; }

 private:
  const char* name_ = nullptr;
  uint32_t size_ = 0;

 public:
  int Pc = 0;
};

// What a prototype's arrays are made from: the compiler's per-function
// buffers, or a test's hand assembly. Assemble copies all of it, names too.
struct ProtoArrays {
  struct Local {
    std::string_view name;
    int startPc = 0;
    int endPc = 0;
  };
  std::span<const uint32_t> code;
  std::span<const int> lines;
  std::span<const LValue> constants;
  std::span<FunctionProto* const> protos;
  std::span<const Local> locals;
  std::span<const DbgCall> calls;
  std::span<const std::string_view> upvalues;
};

// The source line of each instruction, kept as offsets from the lowest in
// the narrowest width that holds them: most functions span fewer than 256
// lines, and a line per instruction would be as large as the code.
class LineTable {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  int operator[](size_t i) const {
    switch (width_) {
      case 1: return base_ + static_cast<const uint8_t*>(data_)[i];
      case 2: return base_ + static_cast<const uint16_t*>(data_)[i];
      default: return base_ + static_cast<const int32_t*>(data_)[i];
    }
  }
  int back() const { return (*this)[size_ - 1]; }

  // The bytes each of lines takes in a table; the lowest line goes to base.
  static size_t Width(std::span<const int> lines, int* base);
  // Writes lines to at, which has room for lines.size() times Width(lines).
  static LineTable Write(std::span<const int> lines, void* at);

 private:
  const void* data_ = nullptr;
  uint32_t size_ = 0;
  int base_ = 0;
  uint8_t width_ = 4;
};

class FunctionProto final : public GCObject {
 public:
  // source is the chunk's name, shared by all its prototypes; the caller
  // keeps it from the collector until the prototype is reachable.
  explicit FunctionProto(LString* source) : GCObject(GCKind::Proto), Source(source) {}
  ~FunctionProto() { std::free(block_); }

  std::string_view SourceName() const { return Source != nullptr ? Source->view() : std::string_view(); }

  LString* Source;
  int LineDefined = 0;
  int LastLineDefined = 0;
  uint8_t NumUpvalues = 0;
  uint8_t NumParameters = 0;
  uint8_t IsVarArg = 0;
  uint8_t NumUsedRegisters = 2;
  // Views of one block the prototype owns, made by Assemble: a function
  // costs one allocation of its exact size however many arrays it has.
  // Before Assemble, Constants and FunctionPrototypes may view the builder's
  // growing arrays, which keeps what they hold from the collector.
  std::span<uint32_t> Code;
  std::span<LValue> Constants;
  std::span<FunctionProto*> FunctionPrototypes;
  LineTable DbgSourcePositions;
  std::span<DbgLocalInfo> DbgLocals;
  std::span<DbgCall> DbgCalls;
  std::span<const char*> DbgUpvalues;  // zero-terminated, as locals' names
  // The string object of each string constant, null for other constants.
  std::span<LString*> stringConstants;

  static constexpr uint8_t kVarArgHasArg = 1, kVarArgIsVarArg = 2, kVarArgNeedsArg = 4;

  // Copies the arrays into the prototype's block (replacing one it had).
  void Assemble(const ProtoArrays& a);
  std::string String() const { return str(1, 0); }
  std::string str(int level, int index) const;

 private:
  void* block_ = nullptr;
};

class LState;
using LGFunction = int (*)(LState*);

class Upvalue;

class LFunction final : public GCObject {
 public:
  // The cells of a function's upvalues, which follow it in its block.
  class alignas(Upvalue*) UpvalueList {
   public:
    explicit UpvalueList(uint32_t n) : n_(n) {}
    UpvalueList(const UpvalueList&) = delete;  // the cells do not come along
    UpvalueList& operator=(const UpvalueList&) = delete;
    size_t size() const { return n_; }
    Upvalue*& operator[](size_t i) { return cells()[i]; }
    Upvalue* operator[](size_t i) const { return cells()[i]; }
    Upvalue** begin() const { return cells(); }
    Upvalue** end() const { return cells() + n_; }

   private:
    Upvalue** cells() const { return reinterpret_cast<Upvalue**>(const_cast<UpvalueList*>(this + 1)); }
    uint32_t n_;
  };

  // The size of the block for a function with nup upvalues.
  static constexpr size_t BlockSize(int nup) { return sizeof(LFunction) + static_cast<size_t>(nup) * sizeof(Upvalue*); }
  // Only in a block of BlockSize(nup) bytes.
  LFunction(LTable* env, FunctionProto* proto, LGFunction g, int nup)
      : GCObject(GCKind::Function), IsG(g != nullptr), Env(env), Proto(proto), GFunction(g), Upvalues(static_cast<uint32_t>(nup)) {
    for (Upvalue*& u : Upvalues) u = nullptr;
  }
  bool IsG;
  LTable* Env;
  FunctionProto* Proto;
  LGFunction GFunction;
  UpvalueList Upvalues;  // last: the cells follow it

  // The name of the n-th (from 1) local live at pc.
  bool LocalName(int n, int pc, std::string* name) const;
};

class Upvalue final : public GCObject {
 public:
  Upvalue() : GCObject(GCKind::Upvalue) {}
  bool closed = false;
  int index = 0;
  Upvalue* next = nullptr;
  LState* reg = nullptr;  // the thread whose stack holds the variable while open
  LValue value;

  inline LValue Value() const;
  inline void SetValue(const LValue& v);
  inline void Close();
  bool IsClosed() const { return closed || reg == nullptr; }
};

static_assert(sizeof(LFunction) == 48 && sizeof(Upvalue) == 48, "the header's padding holds the small fields");

class LUserData final : public GCObject {
 public:
  LUserData() : GCObject(GCKind::UserData) {}
  std::any Value;  // owned by the host; destroyed with the object
  LTable* Env = nullptr;
  LValue Metatable;
};

// A channel's queue lives with the channel library; the interpreter only
// carries the reference.
class LChannel final : public GCObject {
 public:
  LChannel() : GCObject(GCKind::Channel) {}
  std::shared_ptr<void> impl;
};

}  // namespace lua
