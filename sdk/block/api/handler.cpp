#include "sdk/block/api/handler.h"

#include <utility>

namespace sdk::block::api {

namespace jsonschema = ::internal::jsonschema;

base::Result<std::string> Input::MarshalJSON() const {
  if (is_raw_) return std::string(raw_);
  if (written_ != nullptr) return *written_;
  if (info_ == nullptr) return std::string("null");
  if (info_->desc().write == nullptr) return base::Unexpected(base::Errorf("json: unsupported type: {}", info_->name));
  std::string out;
  base::json::Writer w(out);
  if (info_->pointer && ptr_ == nullptr)
    w.null();
  else
    info_->desc().write(w, ptr_);
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

Input Input::Of(const TypeInfo* info, const void* value) {
  Input in;
  in.info_ = info;
  in.ptr_ = value;
  if (!info->pointer && *info->type == typeid(base::json::Raw)) {
    in.raw_ = static_cast<const base::json::Raw*>(value)->text;
    in.is_raw_ = true;
  }
  return in;
}

Input::Input(const Any& a) : info_(a.info()), ptr_(a.data()), written_(a.json()) {
  if (const auto* raw = a.get<base::json::Raw>()) {
    raw_ = raw->text;
    is_raw_ = true;
  }
}

base::Result<std::string> Any::MarshalJSON() const { return Input(*this).MarshalJSON(); }

namespace {
struct textResult {};
inline constexpr base::ContextKey<textResult> kTextResultKey{"text result"};
}  // namespace

base::Context WithTextResult(const base::Context& ctx) { return base::WithValue(ctx, kTextResultKey, textResult{}); }

bool TextResultOnly(const base::Context& ctx) { return ctx.Value(kTextResultKey) != nullptr; }

base::Result<std::string> Any::TakeJSON() && {
  if (!json_ || std::as_const(*this).get<base::json::Raw>() != nullptr) return MarshalJSON();
  // The last holder moves the text out; one that shares it copies it and
  // lets its share go, so that the last copy can move it.
  std::string text = json_.use_count() == 1 ? std::move(*json_) : *json_;
  json_.reset();
  return text;
}

base::Result<base::json::Value> jsonValue(const Input& v) {
  if (auto raw = v.raw_json()) return base::json::Parse(*raw);
  auto text = v.MarshalJSON();
  if (!text) return base::Unexpected(text.error());
  return base::json::Parse(*text);
}

namespace detail {

base::Error ValidateInput(const jsonschema::Resolved& schema, const Input& input) {
  auto value = jsonValue(input);
  if (!value) return inputErrorf("preparing input for validation: {}", value.error());
  if (base::Error err = schema.Validate(*value)) return inputErrorf("validating input: {}", err);
  return {};
}

base::Error ValidateOutput(const jsonschema::Resolved& schema, const Input& output, std::string* written) {
  // Every result is checked, so a valid one is checked over its text alone;
  // the generic value is read only to report a failure (or to decide where
  // the text check cannot), which gives the same answers and messages.
  std::string text;
  std::string_view checked;
  if (auto raw = output.raw_json()) {
    checked = *raw;
  } else if (const std::string* given = output.written_json()) {
    // The text an Any came with is checked where it lies: a copy of a
    // capture's reply only to check it cost a megabyte of fresh pages.
    checked = *given;
  } else {
    auto out = output.MarshalJSON();
    if (!out) return base::Errorf("preparing output for validation: {}", out.error());
    text = std::move(*out);
    checked = text;
  }
  if (!schema.Accepts(checked)) {
    auto value = base::json::Parse(checked);
    if (!value) return base::Errorf("preparing output for validation: {}", value.error());
    if (base::Error err = schema.Validate(*value)) return base::Errorf("validating output: {}", err);
  }
  if (written != nullptr) *written = std::move(text);
  return {};
}

base::Error InvalidInputType(std::string_view given, std::string_view expected) {
  return base::Errorf("invalid input type {}, expected {}", given, expected);
}

namespace {

bool IsType(const TypeInfo* info, const TypeInfo* want) {
  return info != nullptr && (info == want || *info->type == *want->type);
}
bool IsType(const TypeInfo* info, const std::type_info& want) { return info != nullptr && *info->type == want; }

}  // namespace

base::Error TakeInput(const jsonschema::Resolved& schema, const ArgType& type, const Input& input, void* arg) {
  // The schema checks what the caller wrote: the raw text itself, or the
  // copied record written as JSON.
  Input checked;
  if (auto text = input.raw_json()) {
    std::string_view raw = text->empty() ? std::string_view("{}") : *text;
    if (base::Error err = base::json::Unmarshal(raw, type.value->desc(), arg))
      return inputErrorf("decoding input: {}", err);
    checked = Input::RawJSON(raw);
  } else {
    if (IsType(input.info(), type.value) && input.data() != nullptr) {
      type.assign(arg, input.data());
    } else if (IsType(input.info(), *type.pointer) || IsType(input.info(), *type.const_pointer)) {
      // A null pointer stands for a default record.
      if (input.data() != nullptr) type.assign(arg, input.data());
    } else {
      return InvalidInputType(input.type_name(), type.value->name);
    }
    checked = Input::Of(type.value, arg);
  }
  if (schema) {
    if (base::Error err = ValidateInput(schema, checked)) return err;
  }
  if (type.validate != nullptr) {
    if (base::Error err = type.validate(arg)) return inputErrorf("input: {}", base::Errorf("validating: {}", err));
  }
  return {};
}

base::Error CheckOutput(const jsonschema::Resolved& schema, const Input& output, ValidateFunc validate,
                        std::string* written) {
  if (schema) {
    if (base::Error err = ValidateOutput(schema, output, written)) return err;
  }
  if (validate != nullptr) {
    if (base::Error err = validate(output.data()))
      return base::Errorf("output: {}", base::Errorf("validating: {}", err));
  }
  return {};
}

}  // namespace detail

}  // namespace sdk::block::api
