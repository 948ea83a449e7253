// The system's JSON: one set of reading and writing rules for every message,
// record and stored file.
//
// Reading: exactly one value per text; a member fills the field whose JSON name
// matches exactly, else one that matches under Unicode simple case folding;
// unknown members are skipped (but must be well-formed); a repeated member is
// decoded in turn over the same field; null leaves a field at its default (and
// resets an optional); invalid UTF-8 in strings becomes U+FFFD; wrong kinds are
// errors; integers refuse fractions, exponents and overflow. Nesting deeper
// than kMaxDepth is refused.
//
// Writing: fields in declaration order, no whitespace; omitempty / omitzero;
// an unset std::optional writes null; maps sorted by key; Bytes as standard
// base64; "<", ">", "&", U+2028 and U+2029 escaped; non-finite numbers refused.
//
// Declaring a record:
//
//   struct WriteReq {
//     std::string data;
//     std::optional<int32_t> repeat;
//     JOV_JSON_FIELDS(
//       field(&WriteReq::data, "data", "Bytes to write."),
//       field(&WriteReq::repeat, "repeat", omitempty, "How often."))
//   };
//
// Field forms: field(ptr, name[, flags][, description]) and embed(ptr) for an
// embedded record whose members count as the enclosing record's own. Members
// not listed are not part of the JSON form (private or "-").
//
// Types and their JSON forms:
//   bool, signed/unsigned integers of 8..64 bits, float, double, std::string;
//   std::vector<T> (always an array; [] when empty), std::array<T, N>;
//   std::map<std::string, V> (object, sorted); std::optional<T> (null when
//   unset: Go's pointer / nil slice / nil map); Bytes (base64 string);
//   Raw (the value's bytes kept as written; RawView, where they lie in the
//   text read); Value (generic tree);
//   records declared with JOV_JSON_FIELDS; any type with member functions
//       void write_json(Writer&) const;  base::Error read_json(Reader&);
//   or a specialisation of Codec<T>; base::Time (RFC 3339 text with nanoseconds).
//
// Every type has one description, DescOf<T>(): its shape, its members and
// functions to write, read and test a value of it through a pointer. The
// record tables, the schema generator and code that holds values it cannot
// name all walk it at run time rather than the type at compile time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/typename.h"

namespace base::json {

// One depth bound for every reader and walker of the system.
inline constexpr int kMaxDepth = 100;

// ---------------------------------------------------------------- errors

// The three kinds of reader failure later layers classify by.
// SyntaxError: malformed text ("invalid character 'x' looking for beginning of value").
class SyntaxError : public ErrorNode {
 public:
  SyntaxError(std::string msg, int64_t offset) : msg_(std::move(msg)), offset_(offset) {}
  std::string message() const override { return msg_; }
  int64_t offset() const { return offset_; }

 private:
  std::string msg_;
  int64_t offset_;
};

// TypeError: a well-formed value of the wrong kind for its destination,
// told in the words of the wire: where it stands, as a path of member names
// and element indexes from the top-level value, what was wanted there, and
// what came ("panes[2].size: want a number, got a string", "repeat: want an
// integer from -2147483648 to 2147483647, got 1.5"). A value at the top has
// no path.
class TypeError : public ErrorNode {
 public:
  TypeError(std::string value_kind, std::string type, std::string field, int64_t offset, std::string want,
            std::string got)
      : value_kind_(std::move(value_kind)),
        type_(std::move(type)),
        field_(std::move(field)),
        want_(std::move(want)),
        got_(std::move(got)),
        offset_(offset) {}
  std::string message() const override;
  const std::string& value_kind() const { return value_kind_; }  // "string", "number 1.5", "object", ...
  // The destination's type ("int32", "[]string", "WriteReq"), for programs;
  // the message never shows it.
  const std::string& type() const { return type_; }
  const std::string& field() const { return field_; }  // "inner.list[2].b"; empty at the top
  const std::string& want() const { return want_; }    // "a string", "an integer from 0 to 255", ...
  const std::string& got() const { return got_; }      // "a number", "1.5", ...
  int64_t offset() const { return offset_; }
  // The same error one level further down, under the member name (a record's
  // field or a map's key) or the element index: the path grows at its front
  // as the error passes up out of the values that hold it.
  Error under_member(std::string_view name) const;
  Error under_element(size_t index) const;

 private:
  std::string value_kind_, type_, field_, want_, got_;
  int64_t offset_;
};

// The text ended inside a value (or was empty).
inline constexpr Sentinel ErrUnexpectedEnd{"unexpected end of JSON input"};

// ---------------------------------------------------------------- value types

// Byte strings: written as standard base64 text.
struct Bytes {
  std::vector<uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

// A raw JSON value kept byte for byte as read. Empty means absent and writes null.
struct Raw {
  std::string text;
  bool empty() const { return text.empty(); }
  bool operator==(const Raw&) const = default;
};

class Reader;
class Writer;

// A raw JSON value where it lies in the text read, not copied out of it (a
// reply's megabyte of capture): valid only while that text is. Empty means
// absent and writes null.
struct RawView {
  std::string_view text;
  bool empty() const { return text.empty(); }
  Error read_json(Reader& r);
  void write_json(Writer& w) const;
};

// A generic JSON value: the tree the schema validator checks. Numbers are
// doubles; objects keep member order (a repeated member keeps its last value,
// at its first place).
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(double(i)) {}
  Value(int64_t i) : v_(double(i)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::Number; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  double as_number() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Object member lookup (exact name); nullptr when absent or not an object.
  const Value* find(std::string_view name) const;
  Value* find(std::string_view name);
  // Sets (replacing in place) or appends a member; the value must be an object.
  void set(std::string name, Value v);
  // Removes a member; returns whether it was there.
  bool erase(std::string_view name);

  // Deep equality, JSON-wise: numbers by value, objects regardless of member order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, bool, double, std::string, Array, Object> v_;
};

// ---------------------------------------------------------------- field declarations

enum FieldFlags : unsigned {
  kAlways = 0,
  kOmitEmpty = 1u << 0,  // dropped when false, 0, "", empty list/map, unset optional
  kOmitZero = 1u << 1,   // dropped when the value is its type's zero (IsZero() when declared)
};

namespace decl {
inline constexpr unsigned omitempty = kOmitEmpty;
inline constexpr unsigned omitzero = kOmitZero;

template <class C, class M>
struct FieldDecl {
  M C::*member;
  std::string_view name;
  unsigned flags;
  std::string_view description;  // empty: none declared
  using Class = C;
  using Type = M;
  static constexpr bool embedded = false;
};

template <class C, class M>
struct EmbedDecl {
  M C::*member;
  using Class = C;
  using Type = M;
  static constexpr bool embedded = true;
};

template <class C, class M>
constexpr FieldDecl<C, M> field(M C::*m, std::string_view name, unsigned flags = kAlways,
                                std::string_view description = {}) {
  return {m, name, flags, description};
}
template <class C, class M>
constexpr FieldDecl<C, M> field(M C::*m, std::string_view name, std::string_view description) {
  return {m, name, kAlways, description};
}
template <class C, class M>
constexpr FieldDecl<C, M> field(M C::*m, std::string_view name, const char* description) {
  return {m, name, kAlways, description};
}
template <class C, class M>
constexpr EmbedDecl<C, M> embed(M C::*m) {
  return {m};
}
// The declarations of one record, in order: a tuple that costs the compiler
// little (one base class per declaration, found by its index).
template <size_t I, class F>
struct Slot {
  F decl;
};
template <size_t I, class F>
constexpr const F& get(const Slot<I, F>& s) {
  return s.decl;
}
template <class Indices, class... F>
struct FieldListOf;
template <size_t... I, class... F>
struct FieldListOf<std::index_sequence<I...>, F...> : Slot<I, F>... {
  static constexpr size_t size = sizeof...(F);
};
template <class... F>
using FieldList = FieldListOf<std::index_sequence_for<F...>, F...>;

template <class... F>
constexpr FieldList<F...> fields(F... f) {
  return {{f}...};
}
}  // namespace decl

// Declares the JSON members of the enclosing record, in order.
#define JOV_JSON_FIELDS(...)                           \
  static constexpr auto json_fields() {                \
    using namespace ::base::json::decl;                \
    return ::base::json::decl::fields(__VA_ARGS__);    \
  }

template <class T>
concept Record = requires { T::json_fields(); };

class Writer;
namespace detail {
class RecordTable;
void WriteRecord(Writer& w, const void* rec, const RecordTable& table);
}  // namespace detail

// ---------------------------------------------------------------- writer

// Writer appends compact JSON to a string. Commas are placed automatically.
// Failures (non-finite numbers, a custom codec's failure) are sticky: the first
// is kept and returned by error().
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // shortest form that reads back; non-finite fails
  void number32(float v);  // shortest float32 form
  void string(std::string_view s);  // escapes per the writing rules; invalid UTF-8 -> U+FFFD
  void raw(std::string_view json);  // a complete JSON value, compacted and escaped as it goes in
  // The text a type marshalled itself to; a failed marshalling fails the
  // writer and leaves null in the value's place.
  void marshaled(const Result<std::string>& text);
  void begin_object();
  void key(std::string_view name);
  void end_object();
  void begin_array();
  void end_array();

  template <class T>
  void write(const T& v);

  void fail(Error err) {
    if (!err_) err_ = std::move(err);
  }
  const Error& error() const { return err_; }
  std::string& out() { return out_; }

 private:
  void separate();
  std::string& out_;
  Error err_;
  friend void detail::WriteRecord(Writer& w, const void* rec, const detail::RecordTable& table);
  int open_ = 0;             // containers begun and not yet ended
  bool need_comma_ = false;  // the open container holds an element already
  bool after_key_ = false;
};

// ---------------------------------------------------------------- reader

// Reader is a pull reader over one text. It tracks depth and the dotted path
// of record fields for error messages.
class Reader {
 public:
  enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object, End, Invalid };

  explicit Reader(std::string_view text) : text_(text) {}

  // Starts over on another text, keeping the options and the memory already
  // held, for code that reads many texts with one reader.
  void reset(std::string_view text);

  // With refuse_repeated_names on, an object that holds a member name twice is
  // a SyntaxError at the second name, wherever the object lies: in values
  // that are read, skipped or taken raw alike. Off by default, since records
  // read a repeated member in turn over the same field.
  void refuse_repeated_names(bool on) { refuse_repeated_ = on; }
  // With refuse_invalid_utf8 on, a string (or member name) holding bytes that
  // are not UTF-8 is a SyntaxError rather than read with U+FFFD in their
  // place. Off by default.
  void refuse_invalid_utf8(bool on) { refuse_invalid_utf8_ = on; }
  // With checked_text on, the text is one a Reader with the same options
  // accepted whole already: a string that is skipped or taken raw is only
  // found, not checked again, and any other value is read as before. For a
  // value read out of a message whose reader checked it all (a capture's
  // reply, most of a megabyte of escaped text). Off by default.
  void checked_text(bool on) { checked_text_ = on; }
  // Refuse object members that a record does not declare ("unknown field
  // \"x\""), in records at any depth, instead of skipping them: for input
  // whose author should hear of a misspelt member.
  void set_refuse_unknown_fields(bool refuse) { refuse_unknown_ = refuse; }
  bool refuses_unknown_fields() const { return refuse_unknown_; }
  // With exact_names on, a member fills a record's field only when its name
  // matches the field's name exactly, case included; a name that matches
  // only under case folding counts as unknown. For records whose members are
  // named exactly on the wire.
  void set_exact_names(bool on) { exact_names_ = on; }
  bool exact_names() const { return exact_names_; }

  // Skips whitespace and classifies the next value without consuming it.
  Kind peek() {
    skip_ws_();
    if (pos_ >= text_.size()) return Kind::End;
    return kKindOf[static_cast<unsigned char>(text_[pos_])];
  }
  Error read_null();
  Error read_bool(bool& out);
  // The literal text of a number (validated JSON number syntax).
  Result<std::string_view> read_number_text();
  Error read_string(std::string& out);  // unescaped; invalid UTF-8 -> U+FFFD
  // The exact bytes of the next value, whatever its kind.
  Result<std::string_view> read_raw();
  Error skip();

  // Calls each(Reader&) once per element; each returns Error.
  template <class F>
  Error read_array(F&& each);
  // Calls each(std::string_view name, Reader&) once per member, in order.
  // name (unescaped) stays valid until each returns. each must consume the
  // member's value (read it or skip() it).
  template <class F>
  Error read_object(F&& each);

  template <class T>
  Error read(T& out);

  // Stepping through nested objects on a stack of the caller's own, for a
  // recursive shape that must not cost a C++ frame per level (a split tree
  // thousands of levels deep). Objects entered this way do not count toward
  // kMaxDepth: a value read inside one with read() or skip() is bounded as
  // if it stood where the stepping began. step_into_object takes '{' and the
  // first member's name (false for an empty object); step_next_member takes
  // what follows a member's value: the next name (true) or '}' (false).
  // name stays valid until the next call.
  Result<bool> step_into_object(std::string& buf, std::string_view& name);
  Result<bool> step_next_member(std::string& buf, std::string_view& name);
  // The same for arrays: step_into_array takes '[' (false for an empty
  // array), step_next_element what follows an element: ',' (true, an
  // element follows) or ']' (false).
  Result<bool> step_into_array();
  Result<bool> step_next_element();
  // skip() on an explicit stack: any depth, no recursion, no depth bound.
  // For a first pass that only looks at one member of a text whose full
  // reading applies the bound (or steps through the deep part) afterwards.
  Error skip_unbounded();

  // Errors at the current position. type_error tells what a value of type
  // wants from its label's standard shape (an integer's range, a list's
  // array); the label itself stays out of the message.
  Error type_error(std::string_view value_kind, std::string_view type);
  // The error for the next value when it is not of the kind the destination
  // needs: a TypeError naming its kind ("string", "array", ...), or the
  // syntax error when no value stands there. The first form tells what is
  // wanted from the label's standard shape, as type_error; a type of a JSON
  // form of its own says which kind it wants with the second.
  Error mismatch(std::string_view type);
  Error mismatch(Kind want, std::string_view type);
  Error syntax_error(std::string msg);
  int64_t offset() const { return int64_t(pos_); }

  // After the one top-level value: only whitespace may follow.
  Error finish();

 private:
  // '[' and the first element or ']': true when an element follows.
  Result<bool> begin_array_();
  // After an element: ',' (true) or ']' (false).
  Result<bool> next_element_();
  // '{' and the first member's name and ':', or '}': true when a member follows.
  // The name views text_ when it needed no unescaping, else buf.
  Result<bool> begin_object_(std::string& buf, std::string_view& name);
  // After a member's value: ',' and the next name and ':' (true), or '}' (false).
  Result<bool> next_member_(std::string& buf, std::string_view& name);
  Result<std::string_view> member_name_(std::string& buf);
  void skip_ws_() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  // The kind of value each first byte starts.
  static constexpr std::array<Kind, 256> kKindOf = [] {
    std::array<Kind, 256> k{};
    k.fill(Kind::Invalid);
    k['n'] = Kind::Null;
    k['t'] = k['f'] = Kind::Bool;
    k['"'] = Kind::String;
    k['['] = Kind::Array;
    k['{'] = Kind::Object;
    k['-'] = Kind::Number;
    for (int c = '0'; c <= '9'; ++c) k[size_t(c)] = Kind::Number;
    return k;
  }();
  Error scan_string_(std::string* out, std::string_view* view);
  Error scan_literal_(std::string_view word);
  Result<std::string_view> scan_number_();
  Error invalid_char_(size_t at, std::string_view context);
  Error unexpected_end_();
  Error enter_();
  // The names of the open objects, for refuse_repeated_names.
  Error note_name_(std::string_view name, size_t at);
  void open_names_();
  void close_names_();

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool refuse_repeated_ = false;
  bool refuse_invalid_utf8_ = false;
  bool checked_text_ = false;
  struct NameFrame;
  struct NameTable;
  std::shared_ptr<NameTable> names_;  // made on first use
  bool refuse_unknown_ = false;
  bool exact_names_ = false;
};

// ---------------------------------------------------------------- codecs

// Codec<T> is the extension point: static void write(Writer&, const T&) and
// static Error read(Reader&, T&). The library provides it for the types listed
// at the top of this file.
template <class T, class = void>
struct Codec;

// Omission tests used by the writer and the schema generator.
template <class T>
bool IsEmpty(const T& v);
template <class T>
bool IsZero(const T& v);

// ---------------------------------------------------------------- type descriptions

// One description per type, made on its first use, for everything that walks
// a type's shape at run time: the record tables of the reader and writer, the
// schema generator, and the type-erased values of the call path.
enum class TypeKind : uint8_t {
  kBool,
  kSigned,    // bits, min, max
  kUnsigned,  // bits, max
  kFloat32,
  kFloat64,
  kString,
  kBytes,
  kValue,
  kRaw,
  kList,      // std::vector: elem
  kArray,     // std::array: elem, length
  kMap,       // std::map, std::unordered_map: key, elem (the value)
  kOptional,  // elem
  kRecord,    // declared with JOV_JSON_FIELDS: fields
  kCodec,     // a JSON form of its own (write_json / read_json or a Codec) and no declared fields
  kOpaque,    // no JSON form
};

struct TypeDesc;
namespace detail {
class RecordTable;
}  // namespace detail

// One declared member of a record, in declaration order.
struct FieldDesc {
  std::string_view name;         // empty for an embedded record
  unsigned flags = kAlways;      // FieldFlags
  std::string_view description;  // data() is null when none was declared
  bool embedded = false;         // embed(): type's members count as the enclosing record's
  const TypeDesc* type = nullptr;
};

struct TypeDesc {
  TypeKind kind = TypeKind::kOpaque;
  uint8_t bits = 0;        // integers: width
  bool own_codec = false;  // a record that reads or writes itself (write_json / read_json) in place of its fields
  size_t length = 0;       // fixed arrays
  int64_t min = 0;         // integers: bounds
  uint64_t max = 0;
  std::string_view name;  // base::TypeName<T>()
  const std::type_info* type = nullptr;
  const TypeDesc* elem = nullptr;  // element of a list or array, value of a map or optional
  const TypeDesc* key = nullptr;   // key of a map

  // On a pointer to a value of the type; write and read are null when the
  // type has no JSON form in that direction.
  void (*write)(Writer&, const void* v) = nullptr;
  Error (*read)(Reader&, void* v) = nullptr;
  bool (*is_empty)(const void* v) = nullptr;  // null too when the type has no JSON form
  bool (*is_zero)(const void* v) = nullptr;

  // Records: the declared members, each member's byte offset in the record
  // (out holds fields.size() entries), and the table the reader and writer
  // use, made on first use.
  std::span<const FieldDesc> fields;
  void (*offsets)(std::ptrdiff_t* out) = nullptr;
  const detail::RecordTable& (*table)() = nullptr;

  // The type's name in reader errors: Go-like spellings for the standard
  // shapes ("int32", "[]string", "map[string]float64"), the bare name of
  // anything else ("WriteReq").
  std::string label() const;
};

// The description of T (cv-qualifiers dropped), made on first use and kept
// for the process's life. Cheap after that: one load.
template <class T>
const TypeDesc& DescOf();

// Reads T's declared fields into v, ignoring T's own read_json: for a
// read_json that reads the fields into a fresh value before it keeps them.
template <Record T>
Error ReadFields(Reader& r, T& v);

// ---------------------------------------------------------------- entry points

template <class T>
Result<std::string> Marshal(const T& v);
// Reads into out over what it holds (a missing member leaves its field). On
// failure out may be partly filled; a syntax error anywhere in the text is
// reported ahead of a type error before it.
template <class T>
Error Unmarshal(std::string_view text, T& out);
// Unmarshal for text a Reader accepted whole already (Reader::checked_text):
// the same result and the same errors for such text, its strings found
// rather than checked again. Text that was not so accepted may be read
// wrongly.
template <class T>
Error UnmarshalChecked(std::string_view text, T& out);
// The same for a value known by its description only (type.write and
// type.read must be set).
Result<std::string> Marshal(const TypeDesc& type, const void* v);
Error Unmarshal(std::string_view text, const TypeDesc& type, void* out);
Error UnmarshalChecked(std::string_view text, const TypeDesc& type, void* out);

// Generic values.
Result<Value> Parse(std::string_view text);
Result<std::string> Write(const Value& v);

// AppendString appends s as a JSON string with the writer's escapes, for code
// that assembles JSON around bytes it must keep as they are.
void AppendString(std::string& out, std::string_view s);
// AppendStringNoHTML is AppendString with "<", ">" and "&" left as they are,
// for files that people read and edit, such as other programs' settings.
void AppendStringNoHTML(std::string& out, std::string_view s);

// TrimJSONSpace removes the JSON whitespace (space, tab, line feed, carriage
// return) around a text, for code that looks at a raw value's first byte.
std::string_view TrimJSONSpace(std::string_view s);

// Reads an open enumeration's value: a string among known is kept; any other
// string, and any value that is not a string, reads as fallback; "" and null
// read as "". Fails only on malformed text. Such types write their value
// unchanged:
//
//   struct ClientKind {
//     std::string value;
//     void write_json(Writer& w) const { w.string(value); }
//     Error read_json(Reader& r) { return ReadOpenEnum(r, value, kKnownKinds, "unknown"); }
//   };
Error ReadOpenEnum(Reader& r, std::string& out, std::span<const std::string_view> known, std::string_view fallback);

}  // namespace base::json

#include "base/json/json_impl.h"  // IWYU pragma: export
