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

class LTable final : public GCObject {
 public:
  // Without a pool (tests) the arrays come from operator new.
  LTable(int narr, int nhash, Pool* pool = nullptr);

  LValue Metatable;

  void RawSet(const LValue& key, const LValue& value);
  void RawSetInt(int64_t key, const LValue& value);
  void RawSetString(LString* key, const LValue& value);
  void RawSetH(const LValue& key, const LValue& value);

  LValue RawGet(const LValue& key) const;
  LValue RawGetInt(int64_t key) const {
    if (key >= 1 && static_cast<uint64_t>(key) <= arr_.size()) return arr_[static_cast<size_t>(key - 1)];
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
    if (k >= arr_.size() || value.IsNil() || arr_[k].IsNil()) return false;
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

  int64_t Len() const { return static_cast<int64_t>(arr_.size()); }
  int64_t MaxN() const { return Len(); }
  void Append(const LValue& value);
  void Insert(int64_t pos, const LValue& value);
  LValue Remove(int64_t pos);

  // Array items in order, then the hash keys in the order first stored.
  void ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const;
  // The key after key and its value; (nil, nil) at the end.
  std::pair<LValue, LValue> Next(const LValue& key) const;

  // For the collector and tests.
  size_t ArraySize() const { return arr_.size(); }
  size_t ArrayCapacity() const { return arr_.capacity(); }
  size_t HashEntries() const { return nodes_.size(); }
  size_t HashLive() const { return nodes_.size() - dead_; }
  size_t MemSize() const;
  template <class F>
  void ForEachRef(F&& f) const {
    f(Metatable);
    for (const LValue& v : arr_) f(v);
    for (const Node& n : nodes_) {
      f(n.key);
      f(n.val);
    }
  }

 private:
  struct Node {
    LValue key;
    LValue val;
  };
  static uint64_t hashOf(const LValue& v);
  int32_t find(const LValue& key, uint64_t h) const;
  // An interned key matches only itself, so a probe reads no other
  // string's header.
  int32_t findString(const LString* s) const {
    if (slots_.empty()) return -1;
    size_t mask = slots_.size() - 1;
    const int32_t* slots = slots_.data();
    const Node* nodes = nodes_.data();
    for (size_t i = s->hash & mask;; i = (i + 1) & mask) {
      int32_t idx = slots[i];
      if (idx < 0) return -1;
      const LValue& k = nodes[idx].key;
      if (k.IsString()) {
        const LString* o = k.AsString();
        if (o == s) return idx;
        if (!s->interned && !o->interned && o->hash == s->hash && o->view() == s->view()) return idx;
      }
    }
  }
  void hashSet(const LValue& key, const LValue& value);
  LValue dropHashKey(int64_t k);
  void rehash(size_t slotCount);
  void compact();
  void arraySet(int64_t k, const LValue& value);
  void migrateFromHash();
  void trimTail();
  const LValue* liveAt(size_t j) const { return nodes_[j].val.IsNil() ? nullptr : &nodes_[j].val; }

  std::vector<LValue, PoolAllocator<LValue>> arr_;  // never ends in nil
  std::vector<Node, PoolAllocator<Node>> nodes_;    // insertion order; a deleted key keeps its node
  std::vector<int32_t, PoolAllocator<int32_t>> slots_;
  int64_t arrLive_ = 0;  // non-nil array slots
  uint32_t dead_ = 0;
  uint32_t hashArrayKeys_ = 0;   // live hash entries whose key could be an array slot
  uint32_t hashArrayNodes_ = 0;  // such entries, deleted ones included
  uint32_t hashCap_ = 0;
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
  ~FunctionProto() override { std::free(block_); }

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
  LFunction(LTable* env, FunctionProto* proto, LGFunction g, int nup, Pool* pool = nullptr)
      : GCObject(GCKind::Function),
        IsG(g != nullptr),
        Env(env),
        Proto(proto),
        GFunction(g),
        Upvalues(static_cast<size_t>(nup), nullptr, PoolAllocator<Upvalue*>(pool)) {}
  bool IsG;
  LTable* Env;
  FunctionProto* Proto;
  LGFunction GFunction;
  std::vector<Upvalue*, PoolAllocator<Upvalue*>> Upvalues;

  // The name of the n-th (from 1) local live at pc.
  bool LocalName(int n, int pc, std::string* name) const;
};

class Upvalue final : public GCObject {
 public:
  Upvalue() : GCObject(GCKind::Upvalue) {}
  Upvalue* next = nullptr;
  LState* reg = nullptr;  // the thread whose stack holds the variable while open
  int index = 0;
  LValue value;
  bool closed = false;

  inline LValue Value() const;
  inline void SetValue(const LValue& v);
  inline void Close();
  bool IsClosed() const { return closed || reg == nullptr; }
};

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
