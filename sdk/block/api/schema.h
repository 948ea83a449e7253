// Schemas of method records: SchemaOf turns a record declared with
// JOV_JSON_FIELDS into the JSON Schema clients are shown and calls are
// validated with. One set of rules serves every method table:
//
//   - a member is required unless declared omitempty or omitzero;
//   - std::optional<T> gives "type" ["null", T]; lists give ["null", "array"];
//   - records are closed ("additionalProperties": false); embedded records'
//     members count as the record's own;
//   - integers carry the bounds of their width; fixed arrays their length;
//     maps need string keys; Value and Raw take any value;
//   - declared descriptions become the members' descriptions.
//
// Types whose JSON form differs from their layout (identifiers, rectangles,
// points in time, anything with its own codec) get their schema from the
// options: a map from type to schema, deep-copied wherever the type occurs.
//
//   api::SchemaOptions opts;
//   opts.Set<BlockID>(nullable_string);
//   auto in = api::SchemaOf<NewSplitInput>(opts);
//
// A record the rules cannot describe is a programming error: SchemaOf prints
// "generating schema for T: ..." and aborts, at start-up where tables are made.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/text/format.h"
#include "base/json/json.h"
#include "base/time.h"
#include "base/typename.h"
#include "internal/jsonschema/schema.h"

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

// SchemaOptions maps types to the schemas that stand for them.
struct SchemaOptions {
  std::unordered_map<std::type_index, jsonschema::ConstSchemaPtr> types;

  template <class T>
  SchemaOptions& Set(jsonschema::ConstSchemaPtr schema) {
    types[std::type_index(typeid(T))] = std::move(schema);
    return *this;
  }
};

// Opens an input schema: a copy without any "additionalProperties": false,
// at every depth. Null in, null out.
base::Result<jsonschema::SchemaPtr> openSchema(const jsonschema::ConstSchemaPtr& schema);
// Removes, in place, every "additionalProperties" member whose value is false.
void openTree(base::json::Value& tree);
// Resolves a method's input schema for validation, opened unless strict. No
// schema gives an empty handle (no validation) and no error.
base::Result<jsonschema::Resolved> resolveInputSchema(const jsonschema::ConstSchemaPtr& schema, bool strict);

namespace detail {

// Stops the program: a table or schema that cannot be made is a programming
// error, found at start-up.
[[noreturn]] void FatalMessage(const std::string& message);

// The state of one generation.
struct SchemaGen {
  const SchemaOptions* options = nullptr;
  std::vector<std::type_index> open;  // records being generated, for self-containment

  // The entry for a type: the options' first, then the built-in ones.
  const jsonschema::Schema* Lookup(std::type_index t) const;
  // Marks a record as being generated; false when it already is.
  bool Enter(std::type_index t);
  void Leave() { open.pop_back(); }
};

// Makes a schema nullable the way optional members are: one type T becomes
// ["null", T]; a list without "null" gets it in front.
void MakeNullable(jsonschema::Schema& s, bool only_single);
// The checks of a declared description; nil when acceptable.
base::Error CheckDescription(std::string_view record, std::string_view member, std::string_view text);
// Adds a generated member to a record's schema.
void AddMember(jsonschema::Schema& rec, std::string_view name, jsonschema::SchemaPtr member, bool required, int depth,
               std::vector<int>& depths);

jsonschema::SchemaPtr IntegerSchema(std::optional<double> min, std::optional<double> max);

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
struct StripOptional {
  using type = T;
  static constexpr bool wrapped = false;
};
template <class T>
struct StripOptional<std::optional<T>> {
  using type = typename StripOptional<T>::type;
  static constexpr bool wrapped = true;
};

template <class T>
inline constexpr bool kIsVector = false;
template <class T, class A>
inline constexpr bool kIsVector<std::vector<T, A>> = true;

template <class T>
inline constexpr bool kIsArray = false;
template <class T, size_t N>
inline constexpr bool kIsArray<std::array<T, N>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class K, class V, class C, class A>
inline constexpr bool kIsMap<std::map<K, V, C, A>> = true;
template <class K, class V, class H, class E, class A>
inline constexpr bool kIsMap<std::unordered_map<K, V, H, E, A>> = true;

template <class T>
base::Result<jsonschema::SchemaPtr> Generate(SchemaGen& gen);

template <class R>
base::Error GenerateMembers(SchemaGen& gen, jsonschema::Schema& rec, int depth, std::vector<int>& depths);

// One declared member (or embedded record) of record R.
template <class R, class D>
base::Error GenerateMember(SchemaGen& gen, jsonschema::Schema& rec, int depth, std::vector<int>& depths, const D& d) {
  using M = typename D::Type;
  if constexpr (D::embedded) {
    static_assert(base::json::Record<M>, "embed() takes a record declared with JOV_JSON_FIELDS");
    return GenerateMembers<M>(gen, rec, depth + 1, depths);
  } else {
    if (d.name == "-") return {};
    std::string_view record = base::TypeName<R>();
    if (d.name.empty()) return base::Errorf("member of {} has no JSON name", record);
    auto member = Generate<M>(gen);
    if (!member) return base::Errorf("member {} of {}: {}", d.name, record, member.error());
    // A description declared as "" is a mistake; none declared has no data.
    if (d.description.data() != nullptr) {
      if (base::Error err = CheckDescription(record, d.name, d.description)) return err;
      (*member)->description = std::string(d.description);
    }
    bool required = (d.flags & (base::json::kOmitEmpty | base::json::kOmitZero)) == 0;
    AddMember(rec, d.name, std::move(*member), required, depth, depths);
    return {};
  }
}

// The members of R in declaration order, up to the first failure.
template <class R>
base::Error GenerateMembers(SchemaGen& gen, jsonschema::Schema& rec, int depth, std::vector<int>& depths) {
  constexpr auto decls = R::json_fields();
  base::Error failure;
  std::apply(
      [&](const auto&... d) { (void)(((failure = GenerateMember<R>(gen, rec, depth, depths, d)).nil() && ...)); },
      decls);
  return failure;
}

template <class R>
base::Result<jsonschema::SchemaPtr> GenerateRecord(SchemaGen& gen) {
  auto rec = jsonschema::TypeSchema("object");
  rec->additional_properties = jsonschema::FalseSchema();
  std::vector<int> depths;  // per property, the embedding level it came from
  if (base::Error err = GenerateMembers<R>(gen, *rec, 0, depths)) return base::Unexpected(err);
  return rec;
}

// The schema of a type with no optional wrapper around it.
template <class T>
base::Result<jsonschema::SchemaPtr> GenerateBare(SchemaGen& gen) {
  using base::Errorf;
  using base::Unexpected;
  std::string_view name = base::TypeName<T>();
  if constexpr (std::is_same_v<T, bool>) {
    return jsonschema::TypeSchema("boolean");
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
                       !std::is_same_v<T, char32_t> && !std::is_same_v<T, wchar_t>) {
    if constexpr (sizeof(T) >= 8) {
      if constexpr (std::is_signed_v<T>)
        return IntegerSchema(std::nullopt, std::nullopt);
      else
        return IntegerSchema(0, std::nullopt);
    } else {
      return IntegerSchema(double(std::numeric_limits<T>::min()), double(std::numeric_limits<T>::max()));
    }
  } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
    return jsonschema::TypeSchema("number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return jsonschema::TypeSchema("string");
  } else if constexpr (std::is_same_v<T, base::json::Bytes>) {
    // Byte strings are written as base64 text, so they are strings on the wire.
    return jsonschema::TypeSchema("string");
  } else if constexpr (std::is_same_v<T, base::json::Value> || std::is_same_v<T, base::json::Raw>) {
    return jsonschema::NewSchema();
  } else if constexpr (kIsVector<T>) {
    auto items = Generate<typename T::value_type>(gen);
    if (!items) return Unexpected(Errorf("items of {}: {}", name, items.error()));
    auto s = jsonschema::NewSchema();
    s->types = {"null", "array"};
    s->items = std::move(*items);
    return s;
  } else if constexpr (kIsArray<T>) {
    auto items = Generate<typename T::value_type>(gen);
    if (!items) return Unexpected(Errorf("items of {}: {}", name, items.error()));
    auto s = jsonschema::TypeSchema("array");
    s->items = std::move(*items);
    s->min_items = int64_t(std::tuple_size_v<T>);
    s->max_items = int64_t(std::tuple_size_v<T>);
    return s;
  } else if constexpr (kIsMap<T>) {
    if constexpr (!std::is_same_v<typename T::key_type, std::string>) {
      return Unexpected(Errorf("map {} has keys that are not strings", name));
    } else {
      auto values = Generate<typename T::mapped_type>(gen);
      if (!values) return Unexpected(Errorf("values of {}: {}", name, values.error()));
      auto s = jsonschema::TypeSchema("object");
      s->additional_properties = std::move(*values);
      return s;
    }
  } else if constexpr (base::json::Record<T>) {
    return GenerateRecord<T>(gen);
  } else {
    return Unexpected(Errorf("no schema for type {}", name));
  }
}

template <class T>
base::Result<jsonschema::SchemaPtr> Generate(SchemaGen& gen) {
  using Strip = StripOptional<std::remove_cv_t<T>>;
  using U = typename Strip::type;
  constexpr bool wrapped = Strip::wrapped;
  const std::type_index type(typeid(U));

  bool entered = false;
  if constexpr (base::json::Record<U>) {
    if (!gen.Enter(type)) return base::Unexpected(base::Errorf("type {} contains itself", base::TypeName<U>()));
    entered = true;
  }
  struct Leave {
    SchemaGen& gen;
    bool entered;
    ~Leave() {
      if (entered) gen.Leave();
    }
  } leave{gen, entered};

  if (const jsonschema::Schema* entry = gen.Lookup(type)) {
    auto copy = entry->Clone();
    if (wrapped) MakeNullable(*copy, false);
    return copy;
  }
  auto s = GenerateBare<U>(gen);
  if (s && wrapped) MakeNullable(**s, true);
  return s;
}

}  // namespace detail

// SchemaOf generates the schema of record type T, with at most one options
// value. The result is new on every call and belongs to the caller.
template <class T, class... Options>
  requires(std::same_as<std::remove_cvref_t<Options>, SchemaOptions> && ...)
jsonschema::SchemaPtr SchemaOf(const Options&... options) {
  if constexpr (sizeof...(Options) > 1) {
    detail::FatalMessage("SchemaOf accepts at most one options value");
  } else {
    detail::SchemaGen gen;
    if constexpr (sizeof...(Options) == 1) gen.options = &(options, ...);
    auto s = detail::Generate<T>(gen);
    if (!s) detail::FatalMessage(fmt::format("generating schema for {}: {}", base::TypeName<T>(), s.error()));
    return std::move(*s);
  }
}

}  // namespace sdk::block::api
