#include <bit>
#include <cstring>

#include "lua/object.h"

namespace lua {

LTable::LTable(int narr, int nhash, Pool* pool)
    : GCObject(GCKind::Table),
      arr_(PoolAllocator<LValue>(pool)),
      nodes_(PoolAllocator<Node>(pool)),
      slots_(PoolAllocator<int32_t>(pool)) {
  if (narr > 0) arr_.reserve(static_cast<size_t>(narr));
  if (nhash > 0) {
    hashCap_ = static_cast<uint32_t>(nhash);
    nodes_.reserve(hashCap_);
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
  if (slots_.empty()) return -1;
  size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    int32_t idx = slots_[i];
    if (idx < 0) return -1;
    if (RawEqual(nodes_[static_cast<size_t>(idx)].key, key)) return idx;
  }
}

void LTable::rehash(size_t slotCount) {
  slots_.assign(slotCount, -1);
  size_t mask = slotCount - 1;
  for (size_t j = 0; j < nodes_.size(); j++) {
    size_t i = hashOf(nodes_[j].key) & mask;
    while (slots_[i] >= 0) i = (i + 1) & mask;
    slots_[i] = static_cast<int32_t>(j);
  }
}

// Drops deleted keys. Only a store of a new key gets here, so a walk that
// clears fields as it goes never sees its keys move.
void LTable::compact() {
  size_t w = 0;
  for (size_t j = 0; j < nodes_.size(); j++) {
    if (!nodes_[j].val.IsNil()) nodes_[w++] = nodes_[j];
  }
  nodes_.resize(w);
  dead_ = 0;
  hashArrayNodes_ = hashArrayKeys_;
  size_t want = 8;
  while (want < (nodes_.size() + 1) * 2) want <<= 1;
  rehash(want);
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
  if (dead_ > 8 && dead_ * 2 > nodes_.size()) compact();
  if (slots_.empty()) {
    if (nodes_.capacity() < hashCap_) nodes_.reserve(hashCap_);
    size_t want = 8;
    while (want < hashCap_ * 2) want <<= 1;
    slots_.assign(want, -1);
  } else if ((nodes_.size() + 1) * 2 > slots_.size()) {
    nodes_.push_back({key, value});
    rehash(slots_.size() * 2);
    if (keyIsArrayCandidate(key)) {
      hashArrayKeys_++;
      hashArrayNodes_++;
    }
    return;
  }
  nodes_.push_back({key, value});
  size_t mask = slots_.size() - 1;
  size_t i = h & mask;
  while (slots_[i] >= 0) i = (i + 1) & mask;
  slots_[i] = static_cast<int32_t>(nodes_.size() - 1);
  if (keyIsArrayCandidate(key)) {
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

void LTable::trimTail() {
  while (!arr_.empty() && arr_.back().IsNil()) arr_.pop_back();
}

// Keys n+1, n+2, ... held in the hash move into the array once it reaches them.
void LTable::migrateFromHash() {
  while (hashArrayKeys_ > 0) {
    LValue v = dropHashKey(static_cast<int64_t>(arr_.size()) + 1);
    if (v.IsNil()) return;
    arr_.push_back(v);
    arrLive_++;
  }
}

void LTable::arraySet(int64_t k, const LValue& value) {
  size_t n = arr_.size();
  size_t uk = static_cast<size_t>(k);
  if (uk <= n) {
    arrLive_ += static_cast<int64_t>(!value.IsNil()) - static_cast<int64_t>(!arr_[uk - 1].IsNil());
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
    if (arr_.capacity() == 0) arr_.reserve(32);
    arr_.push_back(value);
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
      if (hashArrayNodes_ > 0) {
        for (size_t j = n + 1; j < uk; j++) {
          LValue v = dropHashKey(static_cast<int64_t>(j));
          if (!v.IsNil()) arrLive_++;
          arr_.push_back(v);
        }
        dropHashKey(k);
      } else {
        arr_.resize(uk - 1);
      }
      arr_.push_back(value);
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
  arraySet(static_cast<int64_t>(arr_.size()) + 1, value);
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
  arr_.insert(arr_.begin() + (pos - 1), value);
  arrLive_ += !value.IsNil();
  if (hashArrayNodes_ > 0) {
    if (LValue v = dropHashKey(static_cast<int64_t>(arr_.size())); !v.IsNil()) {
      // The key the shift reached was held in the hash: it keeps its value
      // one place up.
      arr_.push_back(v);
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
    v = arr_.back();
    arr_.pop_back();
  } else {
    v = arr_[static_cast<size_t>(pos - 1)];
    arr_.erase(arr_.begin() + (pos - 1));
  }
  arrLive_ -= !v.IsNil();
  trimTail();
  return v;
}

void LTable::ForEach(const std::function<void(const LValue&, const LValue&)>& fn) const {
  for (size_t i = 0; i < arr_.size(); i++) {
    if (!arr_[i].IsNil()) fn(LValue(static_cast<double>(i + 1)), arr_[i]);
  }
  for (size_t j = 0; j < nodes_.size(); j++) {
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
    for (; i < arr_.size(); i++) {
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
  for (size_t j = from; j < nodes_.size(); j++) {
    if (const LValue* v = liveAt(j)) return {nodes_[j].key, *v};
  }
  return {LNil, LNil};
}

size_t LTable::MemSize() const {
  return sizeof(LTable) + arr_.capacity() * sizeof(LValue) + nodes_.capacity() * sizeof(Node) +
         slots_.capacity() * sizeof(int32_t);
}

}  // namespace lua
