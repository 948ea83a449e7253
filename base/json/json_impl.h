// Template half of base/json/json.h: the codecs of the standard types, the
// record tables and the omission tests. Included by json.h only.
//
// The templates stay thin: they resolve types and member pointers at compile
// time and hand the work (scanning, escaping, number conversion, name lookup)
// to functions in base/json/*.cpp.
#pragma once

#include <algorithm>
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

// The type's name in reader errors: Go-like spellings for the standard
// shapes ("int32", "[]string", "map[string]float64"), the bare name of a record.
template <class T>
std::string TypeLabel() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (Integer<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return "[]uint8";
  } else if constexpr (kIsSpecialization<T, std::vector>) {
    return "[]" + TypeLabel<typename T::value_type>();
  } else if constexpr (kIsStdArray<T>) {
    return "[" + std::to_string(std::tuple_size_v<T>) + "]" + TypeLabel<typename T::value_type>();
  } else if constexpr (kIsSpecialization<T, std::map>) {
    return "map[" + TypeLabel<typename T::key_type>() + "]" + TypeLabel<typename T::mapped_type>();
  } else if constexpr (kIsSpecialization<T, std::optional>) {
    return TypeLabel<typename T::value_type>();
  } else {
    return ShortTypeName(base::TypeName<T>());
  }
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
// Runs a whole-text syntax check; a syntax error found there outranks err
// (the text is judged well-formed before its values are judged).
Error PreferSyntaxError(std::string_view text, Error err);

// ---- records

struct FieldEntry {
  std::string_view name;
  unsigned flags = 0;
  int depth = 0;  // levels of embedding; a shallower field hides a deeper one
  void (*write)(Writer&, const void* rec) = nullptr;
  Error (*read)(Reader&, void* rec) = nullptr;
  bool (*empty)(const void* rec) = nullptr;
  bool (*zero)(const void* rec) = nullptr;
};

// The JSON members of one record type, built once per type.
class RecordTable {
 public:
  RecordTable(std::string name, std::vector<FieldEntry> candidates);
  const std::string& name() const { return name_; }
  std::span<const FieldEntry> fields() const { return fields_; }
  // Per field: its name as written, quoted and escaped, with the colon.
  std::span<const std::string> keys() const { return keys_; }
  // Exact name first, then the simple case fold of name.
  const FieldEntry* find(std::string_view name) const;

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

// Member access paths from a root record through embedded records.
struct RootPath {
  template <class T>
  static T& get(T& root) {
    return root;
  }
};
template <class Prev, auto Member>
struct StepPath {
  template <class T>
  static auto& get(T& root) {
    return Prev::get(root).*Member;
  }
};

template <class Root, class P>
using MemberType = std::remove_cvref_t<decltype(P::get(std::declval<Root&>()))>;

template <class Root, class P>
void WriteField(Writer& w, const void* rec) {
  w.write(P::get(*static_cast<const Root*>(rec)));
}
template <class Root, class P>
Error ReadField(Reader& r, void* rec) {
  return r.read(P::get(*static_cast<Root*>(rec)));
}
template <class Root, class P>
bool EmptyField(const void* rec) {
  return IsEmpty(P::get(*static_cast<const Root*>(rec)));
}
template <class Root, class P>
bool ZeroField(const void* rec) {
  return IsZero(P::get(*static_cast<const Root*>(rec)));
}

template <class Root, class P, class R>
void CollectFields(std::vector<FieldEntry>& out, int depth);

template <class Root, class P, class R, size_t I>
void CollectField(std::vector<FieldEntry>& out, int depth) {
  constexpr auto decl = std::get<I>(kFieldsOf<R>);
  using D = std::remove_cvref_t<decltype(decl)>;
  static_assert(std::is_base_of_v<typename D::Class, R>, "a field of another record is listed");
  using Next = StepPath<P, decl.member>;
  if constexpr (D::embedded) {
    static_assert(Record<typename D::Type>, "embed() takes a record declared with JOV_JSON_FIELDS");
    CollectFields<Root, Next, typename D::Type>(out, depth + 1);
  } else {
    out.push_back(FieldEntry{decl.name, decl.flags, depth, &WriteField<Root, Next>, &ReadField<Root, Next>,
                             &EmptyField<Root, Next>, &ZeroField<Root, Next>});
  }
}

// A record's own fields need distinct, non-empty names (embedded records may
// repeat names: the outer field hides the inner one).
template <class R>
consteval bool OwnNamesValid() {
  constexpr auto fs = R::json_fields();
  std::array<std::string_view, std::tuple_size_v<std::remove_cvref_t<decltype(fs)>>> names{};
  size_t n = 0;
  bool ok = true;
  std::apply(
      [&](const auto&... d) {
        [[maybe_unused]] auto add = [&](const auto& decl) {
          if constexpr (!std::remove_cvref_t<decltype(decl)>::embedded) {
            if (decl.name.empty()) ok = false;
            for (size_t i = 0; i < n; ++i)
              if (names[i] == decl.name) ok = false;
            names[n++] = decl.name;
          }
        };
        (add(d), ...);
      },
      fs);
  return ok;
}

template <class Root, class P, class R>
void CollectFields(std::vector<FieldEntry>& out, int depth) {
  static_assert(OwnNamesValid<R>(), "each field of a record needs its own non-empty JSON name");
  constexpr size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(kFieldsOf<R>)>>;
  [&]<size_t... I>(std::index_sequence<I...>) {
    (CollectField<Root, P, R, I>(out, depth), ...);
  }(std::make_index_sequence<n>{});
}

template <class R>
const RecordTable& TableOf() {
  static const RecordTable table = [] {
    std::vector<FieldEntry> entries;
    CollectFields<R, RootPath, R>(entries, 0);
    return RecordTable(ShortTypeName(base::TypeName<R>()), std::move(entries));
  }();
  return table;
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
    static const std::string type = detail::TypeLabel<T>();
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
    if (r.peek() != Reader::Kind::Array) return detail::Mismatch(r, detail::TypeLabel<std::vector<T, A>>());
    size_t n = 0;
    Error err = r.read_array([&](Reader& rr) -> Error {
      if (n == v.size()) v.emplace_back();
      return rr.read(v[n++]);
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
    if (r.peek() != Reader::Kind::Array) return detail::Mismatch(r, detail::TypeLabel<std::array<T, N>>());
    size_t n = 0;
    Error err = r.read_array([&](Reader& rr) -> Error {
      if (n < N) return rr.read(v[n++]);
      return rr.skip();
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
    if (r.peek() != Reader::Kind::Object) return detail::Mismatch(r, detail::TypeLabel<M>());
    static const std::string key_type = detail::TypeLabel<K>();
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
      if (Error e = rr.read(value)) return e;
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
      detail::WriteRecord(w, &v, detail::TableOf<T>());
    }
  }
  static Error read(Reader& r, T& v) {
    if constexpr (detail::HasReadJson<T>) {
      return v.read_json(r);
    } else {
      static_assert(Record<T>, "type has write_json but no read_json");
      return detail::ReadRecord(r, &v, detail::TableOf<T>());
    }
  }
};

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
  std::string out;
  Writer w(out);
  w.write(v);
  if (w.error()) return Unexpected(w.error());
  return out;
}

template <class T>
Error Unmarshal(std::string_view text, T& out) {
  Reader r(text);
  Error err = r.read(out);
  if (!err) err = r.finish();
  if (err) return detail::PreferSyntaxError(text, std::move(err));
  return {};
}

}  // namespace base::json
