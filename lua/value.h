// Lua values: unboxed tagged values, the collected object header, strings,
// and the text form of numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lua {

enum class LValueType : uint8_t {
  Nil = 0,
  Bool = 1,
  Number = 2,
  String = 3,
  Function = 4,
  UserData = 5,
  Thread = 6,
  Table = 7,
  Channel = 8,
};

// The type name of a kind ("nil", "boolean", ...).
std::string_view TypeName(LValueType t);

// Kinds of collected objects: the value kinds above plus the two that values
// never hold directly.
enum class GCKind : uint8_t {
  String = 3,
  Function = 4,
  UserData = 5,
  Thread = 6,
  Table = 7,
  Channel = 8,
  Proto = 9,
  Upvalue = 10,
};

class Global;

// Every collected object starts with this header. Objects never move. There
// is no virtual table: the collector frees an object by its kind (see
// Global::freeObject), which runs the destructor of the final class, so a
// user data payload still gets its C++ destructor. Kinds may keep small
// fields in the header's tail padding (bytes 10 to 15).
class GCObject {
 public:
  GCObject(const GCObject&) = delete;
  GCObject& operator=(const GCObject&) = delete;

  GCObject* gcNext = nullptr;
  GCKind gcKind;
  bool gcMarked = false;

 protected:
  explicit GCObject(GCKind k) : gcKind(k) {}
  ~GCObject() = default;
};

// An immutable byte string with its hash; short strings are interned per
// Global, so two short strings are equal exactly when they are one object.
// The bytes (and a terminating NUL) follow the object in its block, which
// Global::NewString makes: one block per string, no separate buffer. The
// flag and the hash sit in the header's padding: 32 bytes before the text.
class LString final : public GCObject {
 public:
  static constexpr size_t kMaxShort = 40;
  // The size of the block for a string of n bytes.
  static constexpr size_t BlockSize(size_t n) { return sizeof(LString) + n + 1; }
  // Only in a block of BlockSize(s.size()) bytes.
  LString(std::string_view s, uint32_t h, bool interned)
      : GCObject(GCKind::String), interned(interned), hash(h), size_(static_cast<uint32_t>(s.size())) {
    char* d = reinterpret_cast<char*>(this + 1);
    if (!s.empty()) std::memcpy(d, s.data(), s.size());
    d[s.size()] = '\0';
  }
  std::string_view view() const { return {data(), size_}; }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
  size_t size() const { return size_; }

  bool interned;
  uint32_t hash;
  // The next string of its bucket in the interned strings.
  LString* internNext = nullptr;

 private:
  uint32_t size_;
};

static_assert(sizeof(LString) == 32, "the flag and the hash sit in the header's padding");

uint32_t HashBytes(std::string_view s);

class LTable;
class LFunction;
class LUserData;
class LState;
class LChannel;

// LValue is 16 bytes: a kind and a payload. Numbers are held unboxed, so -0
// and NaN keep their bits.
class LValue {
 public:
  constexpr LValue() : type_(LValueType::Nil), n_(0) {}
  constexpr LValue(bool b) : type_(LValueType::Bool), n_(0) { b_ = b; }  // NOLINT
  constexpr LValue(double n) : type_(LValueType::Number), n_(n) {}         // NOLINT
  LValue(LString* s) : type_(LValueType::String), n_(0) { o_ = s; }        // NOLINT
  // Every object kind has GCObject as its one, primary base, so the object
  // pointer is the header pointer.
  LValue(LTable* t) : type_(LValueType::Table), n_(0) { o_ = reinterpret_cast<GCObject*>(t); }  // NOLINT
  LValue(LFunction* f) : type_(LValueType::Function), n_(0) { o_ = reinterpret_cast<GCObject*>(f); }  // NOLINT
  LValue(LUserData* u) : type_(LValueType::UserData), n_(0) { o_ = reinterpret_cast<GCObject*>(u); }  // NOLINT
  LValue(LState* s) : type_(LValueType::Thread), n_(0) { o_ = reinterpret_cast<GCObject*>(s); }  // NOLINT
  LValue(LChannel* c) : type_(LValueType::Channel), n_(0) { o_ = reinterpret_cast<GCObject*>(c); }  // NOLINT
  LValue(int) = delete;  // say 1.0: a number is a double

  LValueType Type() const { return type_; }
  bool IsNil() const { return type_ == LValueType::Nil; }
  bool IsNumber() const { return type_ == LValueType::Number; }
  bool IsString() const { return type_ == LValueType::String; }
  bool IsTable() const { return type_ == LValueType::Table; }
  bool IsFunction() const { return type_ == LValueType::Function; }
  bool IsCollected() const { return type_ >= LValueType::String; }
  // Lua truth: false for nil and false only.
  bool Truth() const { return !(type_ == LValueType::Nil || (type_ == LValueType::Bool && !b_)); }

  bool AsBoolRaw() const { return b_; }
  double AsNumberRaw() const { return n_; }
  LString* AsString() const { return static_cast<LString*>(o_); }
  LTable* AsTable() const { return reinterpret_cast<LTable*>(o_); }
  LFunction* AsFunction() const { return reinterpret_cast<LFunction*>(o_); }
  LUserData* AsUserData() const { return reinterpret_cast<LUserData*>(o_); }
  LState* AsThread() const { return reinterpret_cast<LState*>(o_); }
  LChannel* AsChannel() const { return reinterpret_cast<LChannel*>(o_); }
  GCObject* AsObject() const { return o_; }

  // The value's text form: numbers as NumberToString, strings their bytes,
  // objects "table: 0x...".
  std::string String() const;

 private:
  LValueType type_;
  union {
    double n_;
    bool b_;
    GCObject* o_;
  };
};

inline const LValue LNil{};
inline const LValue LTrue{true};
inline const LValue LFalse{false};

// Raw equality: numbers by value (NaN never equal), strings by content,
// references by identity.
inline bool RawEqual(const LValue& a, const LValue& b) {
  if (a.Type() != b.Type()) return false;
  switch (a.Type()) {
    case LValueType::Nil: return true;
    case LValueType::Bool: return a.AsBoolRaw() == b.AsBoolRaw();
    case LValueType::Number: return a.AsNumberRaw() == b.AsNumberRaw();
    case LValueType::String: {
      LString* x = a.AsString();
      LString* y = b.AsString();
      if (x == y) return true;
      if (x->interned && y->interned) return false;
      return x->hash == y->hash && x->view() == y->view();
    }
    default: return a.AsObject() == b.AsObject();
  }
}

// Number helpers.
bool isInteger(double n);
bool isNegativeZero(double n);
int64_t clampToInt64(double n);
inline int64_t clampToInt(double n) { return clampToInt64(n); }
// "nan", "inf", "-inf"; false for finite numbers.
bool nonFiniteString(double n, std::string_view* out);
// The text form of a number.
std::string NumberToString(double n);
// Appends the text form to out (no allocation for short forms).
void AppendNumber(std::string& out, double n);
// Text to number; never fails loudly.
bool toNumber(std::string_view s, double* out);
bool isSpace(unsigned char c);

// LVAsNumber, LVAsString, LVCanConvToString, LVIsFalse, LVAsBool.
double LVAsNumber(const LValue& v);
std::string LVAsString(const LValue& v);
inline bool LVCanConvToString(const LValue& v) { return v.IsString() || v.IsNumber(); }
inline bool LVIsFalse(const LValue& v) { return !v.Truth(); }
inline bool LVAsBool(const LValue& v) { return v.Truth(); }

}  // namespace lua
