// Type-erased values of the call path.
//
// A handler takes its input as an Input: a view of raw JSON text or of any
// value the calling code holds (an argument record, a pointer to one, or
// something the handler will refuse). It returns its result as an Any, which
// owns the result record. Both remember the value's type and, when the type
// has a JSON form, how to write it, so the framework can validate and encode
// values it cannot name.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "base/typename.h"

namespace sdk::block::api {

// TypeInfo is what the framework knows of an erased type. For a pointer
// type the erased value is the address it points to (possibly null), so a
// view of a pointer never depends on where the pointer itself was stored.
struct TypeInfo {
  std::string_view name;
  const std::type_info* type;
  bool pointer;
  // The erased value's type (for a pointer, the pointee's): how to write it
  // with the system's JSON writing rules (desc().write is null when the
  // type has no JSON form; a null pointer writes null). A function, as the
  // description is made on first use.
  const base::json::TypeDesc& (*desc)();
  // The erased value inside a std::any holding this type.
  const void* (*in_any)(const std::any&);
};

namespace detail {

template <class T>
const void* InAny(const std::any& a) {
  if constexpr (!std::is_copy_constructible_v<T>) {
    return nullptr;
  } else if constexpr (std::is_pointer_v<T>) {
    const T* p = std::any_cast<T>(&a);
    return p ? static_cast<const void*>(*p) : nullptr;
  } else {
    return std::any_cast<T>(&a);
  }
}

template <class T>
inline constexpr TypeInfo kTypeInfo{base::TypeName<T>(), &typeid(T), std::is_pointer_v<T>,
                                    &base::json::DescOf<std::remove_pointer_t<T>>, &InAny<T>};

}  // namespace detail

template <class T>
const TypeInfo* TypeInfoOf() {
  return &detail::kTypeInfo<std::remove_cvref_t<T>>;
}

// Any owns one value of any copyable type, or nothing.
class Any {
 public:
  Any() = default;
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Any>)
  Any(T&& v)  // NOLINT: implicit, so handlers return records as they are
      : value_(std::forward<T>(v)), info_(TypeInfoOf<std::decay_t<T>>()) {}

  bool has_value() const { return info_ != nullptr; }
  const TypeInfo* info() const { return info_; }
  // The held type's name; "<nil>" when empty.
  std::string_view type_name() const { return info_ ? info_->name : std::string_view("<nil>"); }

  template <class T>
  const T* get() const {
    return std::any_cast<T>(&value_);
  }
  // A value reached for change has no written text any more.
  template <class T>
  T* get() {
    json_.reset();
    return std::any_cast<T>(&value_);
  }
  // The erased value: the object, or for a pointer what it points to.
  const void* data() const { return info_ ? info_->in_any(value_) : nullptr; }

  // The value as JSON text with the system's writing rules.
  base::Result<std::string> MarshalJSON() const;
  // MarshalJSON, with the text a value came with (WithJSON) moved out of
  // this Any rather than copied when no copy shares it: a result of a
  // megabyte is then never copied on its way to the caller.
  base::Result<std::string> TakeJSON() &&;

  // v together with the JSON text that writing v gives, which MarshalJSON
  // then hands out instead of writing v again: the framework writes a
  // result once to check it, and the caller sends that same text.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Any> && !std::is_pointer_v<std::decay_t<T>>)
  static Any WithJSON(T&& v, std::string json) {
    Any a(std::forward<T>(v));
    a.json_ = std::make_shared<std::string>(std::move(json));
    return a;
  }
  // The text the value came with (WithJSON), or null.
  const std::string* json() const { return json_.get(); }

 private:
  std::any value_;
  const TypeInfo* info_ = nullptr;
  std::shared_ptr<std::string> json_;  // shared by copies, which hold equal values; changed only by TakeJSON
};

// A caller that only sends a result on as JSON text, and reads nothing else
// of it, says so in the context it calls with. A handler may then answer
// with an Any whose JSON text (WithJSON) took the storage of the value's
// long strings, which the value then lacks: a capture's content is its
// reply's text without being copied into it.
base::Context WithTextResult(const base::Context& ctx);
bool TextResultOnly(const base::Context& ctx);

// Input is a non-owning view of a handler's input: raw JSON text, any value,
// or nothing. It refers to storage the caller keeps alive for the call.
class Input {
 public:
  // No value at all.
  Input() = default;
  // Raw JSON text, as a request carries it.
  static Input RawJSON(std::string_view text) {
    Input in;
    in.info_ = TypeInfoOf<base::json::Raw>();
    in.raw_ = text;
    in.is_raw_ = true;
    return in;
  }
  // A view of v. A base::json::Raw counts as raw JSON text.
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Input> && !std::same_as<std::remove_cvref_t<T>, Any>)
  Input(const T& v)  // NOLINT: implicit, so Call takes records as they are
      : info_(TypeInfoOf<T>()) {
    if constexpr (std::is_pointer_v<T>) {
      ptr_ = static_cast<const void*>(v);
    } else {
      ptr_ = &v;
    }
    if constexpr (std::same_as<T, base::json::Raw>) {
      raw_ = v.text;
      is_raw_ = true;
    }
  }
  // A view of the value an Any holds (nothing when it is empty).
  Input(const Any& a);  // NOLINT
  // A view of value, whose type info describes (the erased form of Input(v)).
  static Input Of(const TypeInfo* info, const void* value);

  bool has_value() const { return info_ != nullptr; }
  const TypeInfo* info() const { return info_; }
  std::string_view type_name() const { return info_ ? info_->name : std::string_view("<nil>"); }
  // The text when the input is raw JSON.
  std::optional<std::string_view> raw_json() const {
    if (is_raw_) return raw_;
    return std::nullopt;
  }
  // The text an Any came with (Any::WithJSON), or null.
  const std::string* written_json() const { return written_; }
  // The value when it is exactly of type T, not a pointer (raw JSON text
  // given as a view has no object behind it).
  template <class T>
    requires(!std::is_pointer_v<T>)
  const T* get() const {
    if (!is<T>() || ptr_ == nullptr) return nullptr;
    return static_cast<const T*>(ptr_);
  }
  // When the input is a pointer to T, const or not: that pointer, which may
  // be null.
  template <class T>
  std::optional<const T*> pointer_to() const {
    if (!is<T*>() && !is<const T*>()) return std::nullopt;
    return static_cast<const T*>(ptr_);
  }
  // The erased value: the object, or for a pointer what it points to.
  const void* data() const { return ptr_; }

  // The value as JSON text with the system's writing rules; raw JSON text,
  // and the text an Any came with, are returned as they are.
  base::Result<std::string> MarshalJSON() const;

 private:
  template <class T>
  bool is() const {
    return info_ != nullptr && (info_ == TypeInfoOf<T>() || *info_->type == typeid(T));
  }

  const TypeInfo* info_ = nullptr;
  const void* ptr_ = nullptr;
  std::string_view raw_;
  bool is_raw_ = false;
  const std::string* written_ = nullptr;  // an Any's text, which the Any keeps alive
};

}  // namespace sdk::block::api
