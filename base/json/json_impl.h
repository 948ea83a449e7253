// Template half of base/json/json.h: the codecs of the standard types, the
// type descriptions, the record tables and the omission tests. Included by
// json.h only.
//
// The templates stay thin: they resolve types and member pointers at compile
// time and hand the work (scanning, escaping, number conversion, name lookup,
// walking a record's members) to functions in base/json/*.cpp. A record costs
// its description (made on first use), its field offsets and five functions,
// and a field costs nothing of its own but a few stores: this header is
// instantiated for every record of every method table.
#pragma once

#include <algorithm>
#include <atomic>
#include <concepts>
#include <cstring>
#include <limits>
#include <span>

namespace base {
class Time;
}

namespace base::json {

namespace detail {

template <class T, template <class...> class Tmpl>
inline constexpr bool kIsSpecialization = false;
template <template <class...> class Tmpl, class... A>
inline constexpr bool kIsSpecialization<Tmpl<A...>, Tmpl> = true;

template <class T>
inline constexpr bool kIsStdArray = false;
template <class T, size_t N>
inline constexpr bool kIsStdArray<std::array<T, N>> = true;

template <class T>
concept HasWriteJson = requires(const T& v, Writer& w) { v.write_json(w); };
template <class T>
concept HasReadJson = requires(T& v, Reader& r) {
  { v.read_json(r) } -> std::convertible_to<Error>;
};
template <class T>
concept HasIsZero = requires(const T& v) {
  { v.IsZero() } -> std::convertible_to<bool>;
};
template <class T>
concept HasIsEmpty = requires(const T& v) {
  { v.is_empty() } -> std::convertible_to<bool>;
};
template <class T>
concept HasEmpty = requires(const T& v) {
  { v.empty() } -> std::convertible_to<bool>;
};
template <class T>
concept CodecIsEmpty = requires(const T& v) {
  { Codec<T>::is_empty(v) } -> std::convertible_to<bool>;
};

// Integers other than bool and the character types of text.
template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char8_t> &&
                  !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>;

// "ns::Outer::WriteReq" -> "WriteReq" (template arguments kept).
std::string ShortTypeName(std::string_view full);

// The type's name in reader errors (TypeDesc::label).
template <class T>
std::string TypeLabel() {
  return DescOf<T>().label();
}

// ---- scalar reading and writing, in reader.cpp / writer.cpp

// Each leaves its destination unchanged on null.
Error ReadBool(Reader& r, bool& out);
Error ReadSigned(Reader& r, int64_t& out, bool& set, int64_t lo, int64_t hi, std::string_view type);
Error ReadUnsigned(Reader& r, uint64_t& out, bool& set, uint64_t hi, std::string_view type);
Error ReadFloat(Reader& r, double& out, bool& set, bool single, std::string_view type);
Error ReadString(Reader& r, std::string& out);
Error ReadBytes(Reader& r, Bytes& out);
Error ReadRaw(Reader& r, Raw& out);
Error ReadValue(Reader& r, Value& out);
void WriteBytes(Writer& w, const Bytes& b);
void WriteValue(Writer& w, const Value& v);
// A map key read as an integer of the given range.
Error ParseSignedKey(Reader& r, std::string_view key, int64_t& out, int64_t lo, int64_t hi, std::string_view type);
Error ParseUnsignedKey(Reader& r, std::string_view key, uint64_t& out, uint64_t hi, std::string_view type);
// Whether r stands at null; consumes it when so.
Result<bool> TakeNull(Reader& r);
// The error for a value that is not of the kind type needs (a syntax error
// when the next bytes are no value at all).
Error Mismatch(Reader& r, std::string_view type);
Error Mismatch(Reader& r, Reader::Kind want, std::string_view type);
// A value's error as the error of the member or element that holds it: a
// type error's path grows by that step, any other error is left as it is.
Error UnderMember(Error err, std::string_view name);
Error UnderElement(Error err, size_t index);
// Runs a whole-text syntax check; a syntax error found there outranks err
// (the text is judged well-formed before its values are judged).
Error PreferSyntaxError(std::string_view text, Error err);

// ---- records

// One member of a record's JSON form, with the embedded records flattened:
// its functions take the record's address and the member lies at offset.
struct FieldEntry {
  std::string_view name;
  unsigned flags = 0;
  int depth = 0;  // levels of embedding; a shallower field hides a deeper one
  std::ptrdiff_t offset = 0;
  const TypeDesc* type = nullptr;

  const void* in(const void* rec) const { return static_cast<const char*>(rec) + offset; }
  void* in(void* rec) const { return static_cast<char*>(rec) + offset; }
};

// The JSON members of one record type, built once per type from its
// description.
class RecordTable {
 public:
  explicit RecordTable(const TypeDesc& rec);
  const std::string& name() const { return name_; }
  std::span<const FieldEntry> fields() const { return fields_; }
  // Per field: its name as written, quoted and escaped, with the colon.
  std::span<const std::string> keys() const { return keys_; }
  // Exact name first, then the simple case fold of name.
  const FieldEntry* find(std::string_view name) const;
  // Exact name only.
  const FieldEntry* find_exact(std::string_view name) const;

 private:
  struct Slot {
    uint32_t hash = 0;
    int32_t index = -1;
  };
  int32_t lookup(const std::vector<Slot>& slots, const std::vector<std::string>* keys, std::string_view key,
                 uint32_t hash) const;
  std::string name_;
  std::vector<FieldEntry> fields_;
  std::vector<std::string> keys_;    // per field
  std::vector<std::string> folded_;  // per field
  std::vector<Slot> exact_, fold_;  // open addressing, power-of-two size
  uint32_t mask_ = 0;
};

Error ReadRecord(Reader& r, void* rec, const RecordTable& table);
void WriteRecord(Writer& w, const void* rec, const RecordTable& table);
bool RecordIsZero(const void* rec, const RecordTable& table);

template <class R>
inline constexpr auto kFieldsOf = R::json_fields();

template <class R>
const RecordTable& TableOf() {
  // Never destroyed: a task still decoding while the process exits must not
  // find its table freed under it.
  static const RecordTable& table = *new RecordTable(DescOf<R>());
  return table;
}

// ---- type descriptions

// std::map, and the hash maps (std::unordered_map) by their shape, which the
// schema generator describes though they have no codec.
template <class T>
concept HashMap = requires {
  typename T::key_type;
  typename T::mapped_type;
  typename T::hasher;
};
template <class T>
inline constexpr bool kIsMap = kIsSpecialization<T, std::map> || HashMap<T>;

template <class T>
concept CodecWrites = requires(Writer& w, const T& v) { Codec<T>::write(w, v); };
template <class T>
concept CodecReads = requires(Reader& r, T& v) { Codec<T>::read(r, v); };

template <class R, bool kWrite, int kDepth>
consteval bool FieldsHaveForms();

// Whether T has a JSON form in one direction. A type with only one of its
// own functions has the other declared (and refused) by its Codec. A record
// without its own function needs a form for each declared field; the check
// stops a few records deep, where a record that holds itself would make it
// endless (the deeper record's description makes its own check).
template <class T, bool kWrite, int kDepth = 0>
consteval bool HasForm() {
  if constexpr (Record<T>) {
    if constexpr (kDepth >= 3 || (kWrite ? HasWriteJson<T> : HasReadJson<T>))
      return true;
    else
      return FieldsHaveForms<T, kWrite, kDepth + 1>();
  } else if constexpr (HasWriteJson<T> || HasReadJson<T>) {
    return kWrite ? HasWriteJson<T> : HasReadJson<T>;
  } else if constexpr (kIsSpecialization<T, std::vector> || kIsStdArray<T> || kIsSpecialization<T, std::optional>) {
    return HasForm<typename T::value_type, kWrite, kDepth>();
  } else if constexpr (kIsSpecialization<T, std::map>) {
    return (kWrite ? CodecWrites<T> : CodecReads<T>) && HasForm<typename T::mapped_type, kWrite, kDepth>();
  } else {
    return kWrite ? CodecWrites<T> : CodecReads<T>;
  }
}
template <class T>
consteval bool Writes() {
  return HasForm<T, true>();
}
template <class T>
consteval bool Reads() {
  return HasForm<T, false>();
}

// The functions of a description: one instance per type, shared by every
// record that holds one.
template <class T>
void WriteAs(Writer& w, const void* v) {
  Codec<T>::write(w, *static_cast<const T*>(v));
}
template <class T>
Error ReadAs(Reader& r, void* v) {
  return Codec<T>::read(r, *static_cast<T*>(v));
}
template <class T>
bool EmptyAs(const void* v) {
  return IsEmpty(*static_cast<const T*>(v));
}
template <class T>
bool ZeroAs(const void* v) {
  return IsZero(*static_cast<const T*>(v));
}

// Descriptions are made at run time, on first use, into storage that only
// then is touched: made as constants, their pointers (names, type_info,
// functions, other descriptions) would be relocated by the loader in every
// process, although a short command reads a handful of them.
//
// A type's slot is reachable before its description is made, so a
// description links to another (a record that holds itself, directly or
// through others) without waiting for it. DescOf makes the asked type's
// description and every one it reaches under one lock, and publishes them
// together once all are filled: a reader that sees one published can follow
// its links without a check of its own.
struct DescSlot {
  std::atomic<const TypeDesc*> ready{nullptr};
  TypeDesc* made = nullptr;  // under the lock: storage given, maybe not filled yet
};
using DescFill = void (*)(TypeDesc&);

// The slow half of DescOf: makes slot's description and all it reaches.
[[gnu::cold]] const TypeDesc& Describe(DescSlot& slot, DescFill fill);
// While a description is filled: the storage of another, queued to be
// filled in the same turn when it has none yet.
const TypeDesc* Link(DescSlot& slot, DescFill fill);
// While a description is filled: storage for a record's n fields.
FieldDesc* NewFields(size_t n);

// Zero until first use, so it sits in .bss.
template <class T>
constinit inline DescSlot kDescSlot{};

template <class T>
void FillDesc(TypeDesc& d);

template <class T>
const TypeDesc* LinkOf() {
  return Link(kDescSlot<T>, &FillDesc<T>);
}

template <class R>
inline constexpr size_t kFieldCount = std::remove_cvref_t<decltype(kFieldsOf<R>)>::size;

// A declared field as its description has it, but for its type, which is
// linked at run time.
template <class R, class D>
constexpr FieldDesc DescribeField(const D& decl) {
  static_assert(std::is_base_of_v<typename D::Class, R>, "a field of another record is listed");
  using M = std::remove_cv_t<typename D::Type>;
  if constexpr (D::embedded) {
    static_assert(Record<M>, "embed() takes a record declared with JOV_JSON_FIELDS");
    return FieldDesc{{}, kAlways, {}, true, nullptr};
  } else {
    return FieldDesc{decl.name, decl.flags, decl.description, false, nullptr};
  }
}

// A record's own fields need distinct, non-empty names (embedded records may
// repeat names: the outer field hides the inner one).
consteval bool OwnNamesValid(std::span<const FieldDesc> fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].embedded) continue;
    if (fields[i].name.empty()) return false;
    for (size_t j = 0; j < i; ++j)
      if (!fields[j].embedded && fields[j].name == fields[i].name) return false;
  }
  return true;
}

template <class R, size_t... I>
consteval std::array<FieldDesc, sizeof...(I)> DescribeFields(std::index_sequence<I...>) {
  return {DescribeField<R>(decl::get<I>(kFieldsOf<R>))...};
}

// Field by field, so that each store takes its value from the code: a
// constant image of the fields to copy would be relocated data again.
template <class R, size_t I>
void FillField(FieldDesc& out) {
  using D = std::remove_cvref_t<decltype(decl::get<I>(kFieldsOf<R>))>;
  constexpr FieldDesc f = DescribeField<R>(decl::get<I>(kFieldsOf<R>));
  out.name = f.name;
  out.flags = f.flags;
  out.description = f.description;
  out.embedded = f.embedded;
  out.type = LinkOf<std::remove_cv_t<typename D::Type>>();
}
template <class R, size_t... I>
void FillFields([[maybe_unused]] FieldDesc* out, std::index_sequence<I...>) {
  (FillField<R, I>(out[I]), ...);
}

// Whether every declared field (through embedded records) can be written
// (or read): the record tables call the fields' functions unchecked.
template <class D, bool kWrite, int kDepth>
consteval bool FieldHasForm() {
  using M = std::remove_cv_t<typename D::Type>;
  if constexpr (D::embedded)
    return FieldsHaveForms<M, kWrite, kDepth>();
  else
    return HasForm<M, kWrite, kDepth>();
}
template <class R, bool kWrite, int kDepth, size_t... I>
consteval bool FieldsHaveForms(std::index_sequence<I...>) {
  return (FieldHasForm<std::remove_cvref_t<decltype(decl::get<I>(kFieldsOf<R>))>, kWrite, kDepth>() && ... && true);
}
template <class R, bool kWrite, int kDepth>
consteval bool FieldsHaveForms() {
  return FieldsHaveForms<R, kWrite, kDepth>(std::make_index_sequence<kFieldCount<R>>{});
}

// The I-th declared member of R as a pointer to a member of R (the
// conversion adds the offset of a base class that declares it).
template <class R, size_t I>
consteval auto MemberOf() {
  using D = std::remove_cvref_t<decltype(decl::get<I>(kFieldsOf<R>))>;
  typename D::Type R::*member = decl::get<I>(kFieldsOf<R>).member;
  return member;
}

// GCC and Clang (the Itanium C++ ABI) represent a pointer to data member as
// the member's byte offset, which is what the record tables keep.
static_assert(sizeof(int Bytes::*) == sizeof(std::ptrdiff_t), "pointers to data members are offsets");

template <class R, size_t... I>
void StoreOffsets([[maybe_unused]] std::ptrdiff_t* out, std::index_sequence<I...>) {
  ((out[I] = __builtin_bit_cast(std::ptrdiff_t, MemberOf<R, I>())), ...);
}

template <class R>
void FieldOffsets(std::ptrdiff_t* out) {
  StoreOffsets<R>(out, std::make_index_sequence<kFieldCount<R>>{});
}

template <class T>
void FillDesc(TypeDesc& d) {
  constexpr std::string_view kName = base::TypeName<T>();  // else parsed at run time
  d.name = kName;
  d.type = &typeid(T);
  if constexpr (std::is_same_v<T, bool>) {
    d.kind = TypeKind::kBool;
  } else if constexpr (Integer<T>) {
    d.kind = std::is_signed_v<T> ? TypeKind::kSigned : TypeKind::kUnsigned;
    d.bits = uint8_t(sizeof(T) * 8);
    d.min = int64_t(std::numeric_limits<T>::min());
    d.max = uint64_t(std::numeric_limits<T>::max());
  } else if constexpr (std::is_same_v<T, float>) {
    d.kind = TypeKind::kFloat32;
  } else if constexpr (std::is_same_v<T, double>) {
    d.kind = TypeKind::kFloat64;
  } else if constexpr (std::is_same_v<T, std::string>) {
    d.kind = TypeKind::kString;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    d.kind = TypeKind::kBytes;
  } else if constexpr (std::is_same_v<T, Value>) {
    d.kind = TypeKind::kValue;
  } else if constexpr (std::is_same_v<T, Raw>) {
    d.kind = TypeKind::kRaw;
  } else if constexpr (kIsSpecialization<T, std::vector>) {
    d.kind = TypeKind::kList;
    d.elem = LinkOf<typename T::value_type>();
  } else if constexpr (kIsStdArray<T>) {
    d.kind = TypeKind::kArray;
    d.elem = LinkOf<typename T::value_type>();
    d.length = std::tuple_size_v<T>;
  } else if constexpr (kIsMap<T>) {
    d.kind = TypeKind::kMap;
    d.key = LinkOf<typename T::key_type>();
    d.elem = LinkOf<typename T::mapped_type>();
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    d.kind = TypeKind::kOptional;
    d.elem = LinkOf<typename T::value_type>();
  } else if constexpr (Record<T>) {
    d.kind = TypeKind::kRecord;
    d.own_codec = HasWriteJson<T> || HasReadJson<T>;
    static_assert(OwnNamesValid(DescribeFields<T>(std::make_index_sequence<kFieldCount<T>>{})),
                  "each field of a record needs its own non-empty JSON name");
    FieldDesc* fields = NewFields(kFieldCount<T>);
    FillFields<T>(fields, std::make_index_sequence<kFieldCount<T>>{});
    d.fields = {fields, kFieldCount<T>};
    d.offsets = &FieldOffsets<T>;
    d.table = &TableOf<T>;
  } else {
    d.kind = Writes<T>() || Reads<T>() ? TypeKind::kCodec : TypeKind::kOpaque;
  }
  if constexpr (Writes<T>()) d.write = &WriteAs<T>;
  if constexpr (Reads<T>()) d.read = &ReadAs<T>;
  if constexpr (Writes<T>() || Reads<T>()) {
    d.is_empty = &EmptyAs<T>;
    d.is_zero = &ZeroAs<T>;
  }
}

}  // namespace detail

// ---------------------------------------------------------------- omission tests

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (detail::HasIsEmpty<T>) {
    return v.is_empty();
  } else if constexpr (detail::CodecIsEmpty<T>) {
    return Codec<T>::is_empty(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (detail::kIsSpecialization<T, std::optional>) {
    return !v.has_value();
  } else if constexpr (detail::kIsStdArray<T>) {
    return std::tuple_size_v<T> == 0;
  } else if constexpr (Record<T>) {
    return false;  // records are never empty
  } else if constexpr (detail::HasEmpty<T>) {
    return v.empty();  // strings, lists, maps, Raw, and text-like types of callers
  } else {
    return false;
  }
}

template <class T>
bool IsZero(const T& v) {
  if constexpr (detail::HasIsZero<T>) {
    return v.IsZero();
  } else if constexpr (std::is_floating_point_v<T>) {
    // Like the bit pattern test of the reference semantics: -0 is not zero.
    T zero{};
    return std::memcmp(&v, &zero, sizeof(T)) == 0;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (detail::kIsSpecialization<T, std::optional>) {
    return !v.has_value();
  } else if constexpr (detail::kIsSpecialization<T, std::vector> || detail::kIsSpecialization<T, std::map> ||
                       std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (detail::kIsStdArray<T>) {
    for (const auto& e : v)
      if (!IsZero(e)) return false;
    return true;
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return v.data.empty();
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else if constexpr (std::equality_comparable<T> && std::is_default_constructible_v<T>) {
    return v == T{};
  } else if constexpr (Record<T>) {
    return detail::RecordIsZero(&v, detail::TableOf<T>());
  } else {
    return false;
  }
}

// ---------------------------------------------------------------- codecs

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static Error read(Reader& r, bool& v) { return detail::ReadBool(r, v); }
};

template <detail::Integer T>
struct Codec<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>)
      w.integer(int64_t(v));
    else
      w.uinteger(uint64_t(v));
  }
  static Error read(Reader& r, T& v) {
    static const std::string& type = *new std::string(detail::TypeLabel<T>());  // never destroyed, as TableOf
    bool set = false;
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      Error err = detail::ReadSigned(r, x, set, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), type);
      if (set) v = T(x);
      return err;
    } else {
      uint64_t x = 0;
      Error err = detail::ReadUnsigned(r, x, set, std::numeric_limits<T>::max(), type);
      if (set) v = T(x);
      return err;
    }
  }
};

template <std::floating_point T>
  requires(std::is_same_v<T, float> || std::is_same_v<T, double>)
struct Codec<T> {
  static void write(Writer& w, T v) {
    if constexpr (std::is_same_v<T, float>)
      w.number32(v);
    else
      w.number(v);
  }
  static Error read(Reader& r, T& v) {
    bool set = false;
    double x = 0;
    Error err = detail::ReadFloat(r, x, set, std::is_same_v<T, float>, std::is_same_v<T, float> ? "float32" : "float64");
    if (set) v = T(x);
    return err;
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static Error read(Reader& r, std::string& v) { return detail::ReadString(r, v); }
};

// Lists: an element that exists already is read over (as a record read over
// its earlier contents), elements past the end are dropped; null empties the list.
template <class T, class A>
struct Codec<std::vector<T, A>> {
  static void write(Writer& w, const std::vector<T, A>& v) {
    w.begin_array();
    for (const auto& e : v) w.write(e);
    w.end_array();
  }
  static Error read(Reader& r, std::vector<T, A>& v) {
    auto null = detail::TakeNull(r);
    if (!null) return null.error();
    if (*null) {
      v.clear();
      return {};
    }
    if (r.peek() != Reader::Kind::Array) return detail::Mismatch(r, Reader::Kind::Array, detail::TypeLabel<std::vector<T, A>>());
    size_t n = 0;
    Error err = r.read_array([&](Reader& rr) -> Error {
      if (n == v.size()) v.emplace_back();
      Error e = rr.read(v[n]);
      if (e) return detail::UnderElement(std::move(e), n);
      ++n;
      return e;
    });
    if (err) return err;
    v.resize(n);
    return {};
  }
};

// Fixed-size lists: extra elements are skipped (but checked), missing ones zeroed.
template <class T, size_t N>
struct Codec<std::array<T, N>> {
  static void write(Writer& w, const std::array<T, N>& v) {
    w.begin_array();
    for (const auto& e : v) w.write(e);
    w.end_array();
  }
  static Error read(Reader& r, std::array<T, N>& v) {
    auto null = detail::TakeNull(r);
    if (!null) return null.error();
    if (*null) return {};
    if (r.peek() != Reader::Kind::Array) return detail::Mismatch(r, Reader::Kind::Array, detail::TypeLabel<std::array<T, N>>());
    size_t n = 0;
    Error err = r.read_array([&](Reader& rr) -> Error {
      if (n >= N) return rr.skip();
      Error e = rr.read(v[n]);
      if (e) return detail::UnderElement(std::move(e), n);
      ++n;
      return e;
    });
    if (err) return err;
    for (; n < N; ++n) v[n] = T{};
    return {};
  }
};

// Maps: members are added to what the map holds; each value is read fresh.
// Integer keys are written as decimal text and sorted as text.
template <class K, class V, class C, class A>
  requires(std::is_same_v<K, std::string> || detail::Integer<K>)
struct Codec<std::map<K, V, C, A>> {
  using M = std::map<K, V, C, A>;
  static void write(Writer& w, const M& m) {
    w.begin_object();
    if constexpr (std::is_same_v<K, std::string>) {
      for (const auto& [k, e] : m) {
        w.key(k);
        w.write(e);
      }
    } else {
      std::vector<std::pair<std::string, const V*>> items;
      items.reserve(m.size());
      for (const auto& [k, e] : m) items.emplace_back(std::to_string(k), &e);
      std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      for (const auto& [k, e] : items) {
        w.key(k);
        w.write(*e);
      }
    }
    w.end_object();
  }
  static Error read(Reader& r, M& m) {
    auto null = detail::TakeNull(r);
    if (!null) return null.error();
    if (*null) {
      m.clear();
      return {};
    }
    if (r.peek() != Reader::Kind::Object) return detail::Mismatch(r, Reader::Kind::Object, detail::TypeLabel<M>());
    static const std::string& key_type = *new std::string(detail::TypeLabel<K>());  // never destroyed, as TableOf
    return r.read_object([&](std::string_view name, Reader& rr) -> Error {
      K key{};
      if constexpr (std::is_same_v<K, std::string>) {
        key = std::string(name);
      } else if constexpr (std::is_signed_v<K>) {
        int64_t x = 0;
        if (Error e = detail::ParseSignedKey(rr, name, x, std::numeric_limits<K>::min(),
                                             std::numeric_limits<K>::max(), key_type))
          return e;
        key = K(x);
      } else {
        uint64_t x = 0;
        if (Error e = detail::ParseUnsignedKey(rr, name, x, std::numeric_limits<K>::max(), key_type))
          return e;
        key = K(x);
      }
      V value{};
      if (Error e = rr.read(value)) return detail::UnderMember(std::move(e), name);
      m.insert_or_assign(std::move(key), std::move(value));
      return {};
    });
  }
};

// Optional: unset writes null; null resets; a value is read over the held one.
template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v)
      w.write(*v);
    else
      w.null();
  }
  static Error read(Reader& r, std::optional<T>& v) {
    auto null = detail::TakeNull(r);
    if (!null) return null.error();
    if (*null) {
      v.reset();
      return {};
    }
    if (!v) v.emplace();
    return r.read(*v);
  }
};

template <>
struct Codec<Bytes> {
  static void write(Writer& w, const Bytes& v) { detail::WriteBytes(w, v); }
  static Error read(Reader& r, Bytes& v) { return detail::ReadBytes(r, v); }
};

template <>
struct Codec<Raw> {
  static void write(Writer& w, const Raw& v) {
    if (v.empty())
      w.null();
    else
      w.raw(v.text);
  }
  static Error read(Reader& r, Raw& v) { return detail::ReadRaw(r, v); }
};

template <>
struct Codec<Value> {
  static void write(Writer& w, const Value& v) { detail::WriteValue(w, v); }
  static Error read(Reader& r, Value& v) { return detail::ReadValue(r, v); }
};

// Points in time (base/time.h) as RFC 3339 text with nanoseconds and the
// zone offset they carry; the zero time writes "0001-01-01T00:00:00Z".
template <>
struct Codec<base::Time> {
  static void write(Writer& w, const base::Time& t);
  static Error read(Reader& r, base::Time& t);
};

// Records and types with their own write_json / read_json. A type's own
// functions win over its declared fields, direction by direction.
template <class T>
  requires(Record<T> || detail::HasWriteJson<T> || detail::HasReadJson<T>)
struct Codec<T> {
  static void write(Writer& w, const T& v) {
    if constexpr (detail::HasWriteJson<T>) {
      v.write_json(w);
    } else {
      static_assert(Record<T>, "type has read_json but no write_json");
      static_assert(detail::FieldsHaveForms<T, true, 1>(), "a field's type cannot be written as JSON");
      detail::WriteRecord(w, &v, detail::TableOf<T>());
    }
  }
  static Error read(Reader& r, T& v) {
    if constexpr (detail::HasReadJson<T>) {
      return v.read_json(r);
    } else {
      static_assert(Record<T>, "type has write_json but no read_json");
      static_assert(detail::FieldsHaveForms<T, false, 1>(), "a field's type cannot be read from JSON");
      return detail::ReadRecord(r, &v, detail::TableOf<T>());
    }
  }
};

// ---------------------------------------------------------------- descriptions

template <class T>
const TypeDesc& DescOf() {
  using U = std::remove_cv_t<T>;
  if (const TypeDesc* d = detail::kDescSlot<U>.ready.load(std::memory_order_acquire)) [[likely]]
    return *d;
  return detail::Describe(detail::kDescSlot<U>, &detail::FillDesc<U>);
}

template <Record T>
Error ReadFields(Reader& r, T& v) {
  return detail::ReadRecord(r, &v, detail::TableOf<T>());
}

// ---------------------------------------------------------------- writer / reader templates

template <class T>
void Writer::write(const T& v) {
  Codec<std::remove_cvref_t<T>>::write(*this, v);
}

template <class T>
Error Reader::read(T& out) {
  return Codec<std::remove_cvref_t<T>>::read(*this, out);
}

template <class F>
Error Reader::read_array(F&& each) {
  auto more = begin_array_();
  if (!more) return more.error();
  for (bool m = *more; m;) {
    if (Error e = each(*this)) return e;
    auto next = next_element_();
    if (!next) return next.error();
    m = *next;
  }
  return {};
}

template <class F>
Error Reader::read_object(F&& each) {
  std::string buf;  // holds a member name only when it had to be unescaped
  std::string_view name;
  auto more = begin_object_(buf, name);
  if (!more) return more.error();
  for (bool m = *more; m;) {
    if (Error e = each(name, *this)) return e;
    auto next = next_member_(buf, name);
    if (!next) return next.error();
    m = *next;
  }
  return {};
}

// ---------------------------------------------------------------- entry points

template <class T>
Result<std::string> Marshal(const T& v) {
  static_assert(detail::Writes<T>(), "type cannot be written as JSON");
  return Marshal(DescOf<T>(), &v);
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  static_assert(detail::Reads<T>(), "type cannot be read from JSON");
  return Unmarshal(text, DescOf<T>(), &out);
}

template <class T>
Error UnmarshalChecked(std::string_view text, T& out) {
  static_assert(detail::Reads<T>(), "type cannot be read from JSON");
  return UnmarshalChecked(text, DescOf<T>(), &out);
}

}  // namespace base::json
