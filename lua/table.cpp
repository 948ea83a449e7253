#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "lua/object.h"

namespace lua {

static_assert(sizeof(LTable) == 80, "the live count sits in the header's padding");

// The first array block when no size was hinted: small lists are common,
// and doubling from here costs a handful of copies for a large one.
static constexpr size_t kFirstArray = 4;

LTable::LTable(int narr, int nhash, Pool* pool) : GCObject(GCKind::Table), pool_(pool) {
  if (narr > 0) arrCap_ = static_cast<uint32_t>(std::min<int64_t>(narr, ArrayPartLimit));
  if (nhash > 0) nodeCap_ = static_cast<uint32_t>(std::min<int64_t>(nhash, kMaxNodes));
}

LTable::~LTable() {
  if (arr_ != nullptr) freeBlock(arr_, arrCap_ * sizeof(LValue));
  if (nodes_ != nullptr) freeBlock(&slot(slotMask_), nodeBlockBytes());
}

void* LTable::allocBlock(size_t bytes) {
  if (pool_ == nullptr) return ::operator new(bytes);
  pool_->partBytes += bytes;
  return pool_->Alloc(bytes);
}

void LTable::freeBlock(void* p, size_t bytes) {
  if (pool_ == nullptr) {
    ::operator delete(p);
  } else {
    pool_->Free(p, bytes);
  }
}

uint64_t LTable::hashOf(const LValue& v) {
  switch (v.Type()) {
    case LValueType::String: return v.AsString()->hash;
    case LValueType::Number: {
      double d = v.AsNumberRaw();
      if (d == 0) d = 0;  // -0 and 0 are one key
      uint64_t b = std::bit_cast<uint64_t>(d);
      b ^= b >> 33;
      b *= 0xff51afd7ed558ccdull;
      return b ^ (b >> 33);
    }
    case LValueType::Bool: return v.AsBoolRaw() ? 0x9e3779b97f4a7c15ull : 0x7f4a7c159e3779b9ull;
    case LValueType::Nil: return 0;
    default: {
      uint64_t b = reinterpret_cast<uintptr_t>(v.AsObject());
      b ^= b >> 29;
      b *= 0xbf58476d1ce4e5b9ull;
      return b ^ (b >> 32);
    }
  }
}

int32_t LTable::find(const LValue& key, uint64_t h) const {
  if (nodes_ == nullptr) return -1;
  size_t mask = slotMask_;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    int32_t idx = slot(i);
    if (idx < 0) return -1;
    if (RawEqual(nodes_[static_cast<size_t>(idx)].key, key)) return idx;
  }
}

// Moves the nodes into a block for cap of them, with twice as many slots
// or more, so a probe stays short.
void LTable::growHash(size_t cap) {
  if (cap > static_cast<size_t>(kMaxNodes)) throw std::bad_alloc();
  size_t slots = std::bit_ceil(cap * 2);
  size_t bytes = slots * sizeof(int32_t) + cap * sizeof(Node);
  char* block = static_cast<char*>(allocBlock(bytes));
  Node* nodes = reinterpret_cast<Node*>(block + slots * sizeof(int32_t));
  if (nodes_ != nullptr) {
    if (nodeCount_ > 0) std::memcpy(static_cast<void*>(nodes), nodes_, nodeCount_ * sizeof(Node));
    freeBlock(&slot(slotMask_), nodeBlockBytes());
  }
  nodes_ = nodes;
  nodeCap_ = static_cast<uint32_t>(cap);
  slotMask_ = static_cast<uint32_t>(slots - 1);
  rehash();
}

// A node whose key was dropped (nil) gets no slot: no look-up may find it.
void LTable::rehash() {
  size_t mask = slotMask_;
  std::memset(&slot(mask), 0xff, (mask + 1) * sizeof(int32_t));
  for (size_t j = 0; j < nodeCount_; j++) {
    if (nodes_[j].key.IsNil()) continue;
    size_t i = hashOf(nodes_[j].key) & mask;
    while (slot(i) >= 0) i = (i + 1) & mask;
    slot(i) = static_cast<int32_t>(j);
  }
}

// Drops deleted keys. Only a store of a new key gets here, so a walk that
// clears fields as it goes never sees its keys move.
void LTable::compact() {
  size_t w = 0;
  for (size_t j = 0; j < nodeCount_; j++) {
    if (!nodes_[j].val.IsNil()) nodes_[w++] = nodes_[j];
  }
  nodeCount_ = static_cast<uint32_t>(w);
  dead_ = 0;
  hashArrayNodes_ = hashArrayKeys_;
  rehash();
}

static bool keyIsArrayCandidate(const LValue& k) { return k.IsNumber() && isArrayKey(k.AsNumberRaw()); }

void LTable::hashSet(const LValue& key, const LValue& value) {
  uint64_t h = hashOf(key);
  int32_t idx = find(key, h);
  if (idx >= 0) {
    Node& n = nodes_[static_cast<size_t>(idx)];
    bool wasNil = n.val.IsNil();
    n.val = value;
    if (wasNil != value.IsNil()) {
      if (value.IsNil()) {
        dead_++;
        if (keyIsArrayCandidate(key)) hashArrayKeys_--;
      } else {
        dead_--;
        if (keyIsArrayCandidate(key)) hashArrayKeys_++;
      }
    }
    return;
  }
  if (value.IsNil()) return;
  // Copied first: key or value may live in the nodes that move below.
  Node node{key, value};
  if (dead_ > 8 && dead_ * 2 > nodeCount_) compact();
  if (nodes_ == nullptr) {
    growHash(std::max<size_t>(nodeCap_, 1));
  } else if (nodeCount_ == nodeCap_) {
    growHash(static_cast<size_t>(nodeCap_) * 2);
  }
  size_t mask = slotMask_;
  size_t i = h & mask;
  while (slot(i) >= 0) i = (i + 1) & mask;
  slot(i) = static_cast<int32_t>(nodeCount_);
  nodes_[nodeCount_++] = node;
  if (keyIsArrayCandidate(node.key)) {
    hashArrayKeys_++;
    hashArrayNodes_++;
  }
}

// The array now owns slot k: a node for k, live or deleted, leaves the hash
// (its key becomes nil, which matches no lookup), so a key is never in both
// parts and a walk resuming at k knows which part it was in. Returns the
// value the node held.
LValue LTable::dropHashKey(int64_t k) {
  if (hashArrayNodes_ == 0) return LNil;
  LValue key(static_cast<double>(k));
  int32_t idx = find(key, hashOf(key));
  if (idx < 0) return LNil;
  Node& n = nodes_[static_cast<size_t>(idx)];
  LValue v = n.val;
  if (!v.IsNil()) {
    dead_++;
    hashArrayKeys_--;
  }
  n.key = LNil;
  n.val = LNil;
  hashArrayNodes_--;
  return v;
}

// Room for n items: the hinted size first, then at least double.
void LTable::arrayReserve(size_t n) {
  size_t cap;
  if (arr_ == nullptr) {
    cap = std::max<size_t>(n, arrCap_ != 0 ? arrCap_ : kFirstArray);
  } else {
    if (n <= arrCap_) return;
    cap = std::max<size_t>(n, static_cast<size_t>(arrCap_) * 2);
  }
  auto* a = static_cast<LValue*>(allocBlock(cap * sizeof(LValue)));
  if (arr_ != nullptr) {
    if (arrSize_ > 0) std::memcpy(static_cast<void*>(a), arr_, arrSize_ * sizeof(LValue));
    freeBlock(arr_, arrCap_ * sizeof(LValue));
  }
  arr_ = a;
  arrCap_ = static_cast<uint32_t>(cap);
}

void LTable::trimTail() {
  while (arrSize_ > 0 && arr_[arrSize_ - 1].IsNil()) arrSize_--;
}

// Keys n+1, n+2, ... held in the hash move into the array once it reaches them.
void LTable::migrateFromHash() {
  while (hashArrayKeys_ > 0) {
    // Room before the key leaves the hash: a failed allocation then loses
    // nothing.
    arrayReserve(static_cast<size_t>(arrSize_) + 1);
    LValue v = dropHashKey(static_cast<int64_t>(arrSize_) + 1);
    if (v.IsNil()) return;
    arrayPush(v);
    arrLive_++;
  }
}

void LTable::arraySet(int64_t k, const LValue& value) {
  size_t n = arrSize_;
  size_t uk = static_cast<size_t>(k);
  if (uk <= n) {
    arrLive_ += static_cast<uint32_t>(!value.IsNil()) - static_cast<uint32_t>(!arr_[uk - 1].IsNil());
    arr_[uk - 1] = value;
    if (value.IsNil() && uk == n) trimTail();
    return;
  }
  if (value.IsNil()) {
    // Nothing grows for a nil; a key held in the hash is deleted there.
    if (hashArrayKeys_ > 0) hashSet(LValue(static_cast<double>(k)), LNil);
    return;
  }
  if (uk == n + 1) {
    arrayPush(value);
    arrLive_++;
    if (hashArrayNodes_ > 0) {
      dropHashKey(k);
      migrateFromHash();
    }
    return;
  }
  // A store past the end grows the array into the gap only while the array
  // stays at least half full.
  {
    size_t live = static_cast<size_t>(arrLive_) + 1;
    if (live * 2 >= uk) {
      LValue v = value;  // value may be an item of the array, which moves
      arrayReserve(uk);
      if (hashArrayNodes_ > 0) {
        for (size_t j = n + 1; j < uk; j++) {
          LValue w = dropHashKey(static_cast<int64_t>(j));
          if (!w.IsNil()) arrLive_++;
          arr_[arrSize_++] = w;
        }
        dropHashKey(k);
      } else {
        for (size_t j = n; j + 1 < uk; j++) arr_[j] = LNil;
        arrSize_ = static_cast<uint32_t>(uk - 1);
      }
      arr_[arrSize_++] = v;
      arrLive_++;
      if (hashArrayKeys_ > 0) migrateFromHash();
      return;
    }
  }
  hashSet(LValue(static_cast<double>(k)), value);
}

void LTable::RawSet(const LValue& key, const LValue& value) {
  if (key.IsNumber()) {
    double d = key.AsNumberRaw();
    if (isArrayKey(d)) {
      arraySet(static_cast<int64_t>(d), value);
      return;
    }
    if (d == 0) {  // one key for 0 and -0
      hashSet(LValue(0.0), value);
      return;
    }
  }
  if (key.IsString()) {
    RawSetString(key.AsString(), value);
    return;
  }
  hashSet(key, value);
}

void LTable::RawSetInt(int64_t key, const LValue& value) {
  if (key > 0 && key < ArrayPartLimit) {
    arraySet(key, value);
  } else {
    hashSet(LValue(static_cast<double>(key)), value);
  }
}

void LTable::RawSetString(LString* key, const LValue& value) {
  int32_t idx = findString(key);
  if (idx >= 0) {
    Node& n = nodes_[static_cast<size_t>(idx)];
    bool wasNil = n.val.IsNil();
    n.val = value;
    if (wasNil != value.IsNil()) dead_ += value.IsNil() ? 1 : -1;
    return;
  }
  if (value.IsNil()) return;
  hashSet(LValue(key), value);
}

void LTable::RawSetH(const LValue& key, const LValue& value) {
  if (key.IsString()) {
    RawSetString(key.AsString(), value);
  } else {
    hashSet(key, value);
  }
}

LValue LTable::RawGet(const LValue& key) const {
  switch (key.Type()) {
    case LValueType::Number: {
      double d = key.AsNumberRaw();
      if (isArrayKey(d)) return RawGetInt(static_cast<int64_t>(d));
      break;
    }
    case LValueType::String: return RawGetString(key.AsString());
    case LValueType::Nil: return LNil;
    default: break;
  }
  return RawGetH(key);
}

LValue LTable::RawGetH(const LValue& key) const {
  if (key.IsString()) return RawGetString(key.AsString());
  LValue k = key;
  if (k.IsNumber() && k.AsNumberRaw() == 0) k = LValue(0.0);
  int32_t idx = find(k, hashOf(k));
  return idx >= 0 ? nodes_[static_cast<size_t>(idx)].val : LNil;
}

void LTable::Append(const LValue& value) {
  if (value.IsNil()) return;
  arraySet(static_cast<int64_t>(arrSize_) + 1, value);
}

void LTable::Insert(int64_t pos, const LValue& value) {
  int64_t n = Len();
  if (pos > n) {
    RawSetInt(pos, value);
    return;
  }
  if (pos < 1) {
    RawSet(LValue(static_cast<double>(pos)), value);
    return;
  }
  LValue v = value;  // value may be an item of the array, which moves
  arrayReserve(static_cast<size_t>(n) + 1);
  LValue* at = arr_ + (pos - 1);
  std::memmove(static_cast<void*>(at + 1), at, static_cast<size_t>(n - pos + 1) * sizeof(LValue));
  *at = v;
  arrSize_++;
  arrLive_ += !v.IsNil();
  if (hashArrayNodes_ > 0) {
    arrayReserve(static_cast<size_t>(arrSize_) + 1);
    if (LValue w = dropHashKey(static_cast<int64_t>(arrSize_)); !w.IsNil()) {
      // The key the shift reached was held in the hash: it keeps its value
      // one place up.
      arrayPush(w);
      arrLive_++;
    }
    migrateFromHash();
  }
}

LValue LTable::Remove(int64_t pos) {
  int64_t n = Len();
  if (n == 0 || pos > n) return LNil;
  LValue v;
  if (pos == n || pos < 1) {
    v = arr_[arrSize_ - 1];
  } else {
    LValue* at = arr_ + (pos - 1);
    v = *at;
    std::memmove(static_cast<void*>(at), at + 1, static_cast<size_t>(n - pos) * sizeof(LValue));
  }
  arrSize_--;
  arrLive_ -= !v.IsNil();
  trimTail();
  return v;
}

void LTable::ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const {
  for (size_t i = 0; i < arrSize_; i++) {
    if (!arr_[i].IsNil()) fn(LValue(static_cast<double>(i + 1)), arr_[i]);
  }
  for (size_t j = 0; j < nodeCount_; j++) {
    if (!nodes_[j].val.IsNil()) fn(nodes_[j].key, nodes_[j].val);
  }
}

std::pair<LValue, LValue> LTable::Next(const LValue& key) const {
  bool start = key.IsNil();
  double d = start ? 0.0 : (key.IsNumber() ? key.AsNumberRaw() : -1.0);
  size_t from = 0;  // hash position to walk from (exclusive of p)
  if ((start || key.IsNumber()) && isInteger(d) && d >= 0 && d < static_cast<double>(ArrayPartLimit) &&
      !(d == 0 && !start)) {
    size_t i = static_cast<size_t>(d);
    for (; i < arrSize_; i++) {
      if (!arr_[i].IsNil()) return {LValue(static_cast<double>(i + 1)), arr_[i]};
    }
    // Past the array: a key the hash holds resumes after itself, any other
    // starts the hash walk (the array may have shrunk under a walk that
    // cleared its items).
    int32_t idx = d == 0 ? -1 : find(key, hashOf(key));
    if (idx < 0) {
      if (HashLive() == 0) return {LNil, LNil};
      if (const LValue* v = liveAt(0)) return {nodes_[0].key, *v};
      from = 1;
    } else {
      from = static_cast<size_t>(idx) + 1;
    }
  } else {
    LValue k = key;
    if (k.IsNumber() && k.AsNumberRaw() == 0) k = LValue(0.0);
    int32_t idx = k.IsString() ? findString(k.AsString()) : find(k, hashOf(k));
    from = idx < 0 ? 1 : static_cast<size_t>(idx) + 1;
  }
  for (size_t j = from; j < nodeCount_; j++) {
    if (const LValue* v = liveAt(j)) return {nodes_[j].key, *v};
  }
  return {LNil, LNil};
}

size_t LTable::MemSize() const {
  return sizeof(LTable) + (arr_ != nullptr ? arrCap_ * sizeof(LValue) : 0) + (nodes_ != nullptr ? nodeBlockBytes() : 0);
}

}  // namespace lua
