// Creation options of a block, in whatever form the caller has them.
//
// A client's request carries raw JSON; code inside the server may pass the
// creator's own options record, or a pointer to one. A creator reads any of
// them into its record with DecodeOptions (members it does not know are
// ignored) or DecodeOptionsStrict (they are refused):
//
//   JOV_ASSIGN_OR_RETURN(auto opts, block::DecodeOptionsStrict<DialOptions>(options));
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json/json.h"
#include "sdk/block/api/any.h"

namespace sdk::block {

// Options holds nothing, raw JSON (a base::json::Raw, or bytes, taken as
// they are and not checked), or a value of any copyable type, such as an
// options record or a pointer to one. A std::string is a value like any
// other and stands for a JSON string; raw JSON text goes in as Raw.
class Options {
 public:
  Options() = default;
  Options(base::json::Raw raw) : value_(std::move(raw)) {}  // NOLINT: raw JSON is options
  Options(const std::vector<uint8_t>& bytes)                 // NOLINT
      : value_(base::json::Raw{std::string(bytes.begin(), bytes.end())}) {}
  template <class T>
    requires(!std::same_as<std::remove_cvref_t<T>, Options> && !std::same_as<std::remove_cvref_t<T>, base::json::Raw> &&
             !std::same_as<std::remove_cvref_t<T>, std::vector<uint8_t>> &&
             !std::same_as<std::remove_cvref_t<T>, api::Any>)
  Options(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: any value is options

  // Raw JSON text.
  static Options JSON(std::string text) { return Options(base::json::Raw{std::move(text)}); }

  bool has_value() const { return value_.has_value(); }
  // The text when the options are raw JSON.
  std::optional<std::string_view> raw() const {
    if (const auto* r = value_.get<base::json::Raw>()) return std::string_view(r->text);
    return std::nullopt;
  }
  // The value when it is exactly a T.
  template <class T>
  const T* get() const {
    return value_.get<T>();
  }
  // When the value is a pointer to T (const or not): that pointer, maybe null.
  template <class T>
  std::optional<const T*> pointer_to() const {
    if (const auto* p = value_.get<T*>()) return *p;
    if (const auto* p = value_.get<const T*>()) return *p;
    return std::nullopt;
  }
  std::string_view type_name() const { return value_.type_name(); }
  // The value encoded with the system's JSON rules.
  base::Result<std::string> MarshalJSON() const { return value_.MarshalJSON(); }

 private:
  api::Any value_;
};

// RawOptions gives the options as raw JSON: nothing for no value, raw JSON
// unchanged and unchecked, anything else encoded ("encoding block options: %w").
base::Result<std::string> RawOptions(const Options& options);

namespace detail {
// Reads text into *out of the described type: one JSON value, then nothing
// but white space ("unexpected trailing JSON input" for a second value).
base::Error DecodeOptionsText(std::string_view text, const base::json::TypeDesc& type, void* out, bool strict);

template <class T>
base::Result<T> DecodeOptions(const Options& options, bool strict) {
  if (!options.has_value()) return T{};
  if (const T* v = options.get<T>()) return *v;
  if (auto p = options.pointer_to<T>()) return *p ? T(**p) : T{};
  auto raw = RawOptions(options);
  if (!raw) return base::Unexpected(base::Errorf("encoding flavor options: {}", raw.error()));
  T out{};
  if (base::Error err = DecodeOptionsText(raw->empty() ? std::string_view("{}") : std::string_view(*raw),
                                          base::json::DescOf<T>(), &out, strict)) {
    return base::Unexpected(std::move(err));
  }
  return out;
}
}  // namespace detail

// DecodeOptions reads the options into a T, ignoring members T does not
// declare; no value, empty raw JSON and {} all give the zero T. Failures:
// "encoding flavor options: %w", "decoding flavor options: %w" and
// "unexpected trailing JSON input".
template <class T>
base::Result<T> DecodeOptions(const Options& options) {
  return detail::DecodeOptions<T>(options, false);
}

// DecodeOptionsStrict is DecodeOptions refusing members that T does not
// declare.
template <class T>
base::Result<T> DecodeOptionsStrict(const Options& options) {
  return detail::DecodeOptions<T>(options, true);
}

}  // namespace sdk::block
