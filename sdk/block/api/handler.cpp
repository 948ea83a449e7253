#include "sdk/block/api/handler.h"

namespace sdk::block::api {

base::Result<std::string> Input::MarshalJSON() const {
  if (is_raw_) return std::string(raw_);
  if (info_ == nullptr) return std::string("null");
  if (info_->write_json == nullptr) return base::Unexpected(base::Errorf("json: unsupported type: {}", info_->name));
  std::string out;
  base::json::Writer w(out);
  info_->write_json(w, ptr_);
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

Input::Input(const Any& a) : info_(a.info()), ptr_(a.data()) {
  if (const auto* raw = a.get<base::json::Raw>()) {
    raw_ = raw->text;
    is_raw_ = true;
  }
}

base::Result<std::string> Any::MarshalJSON() const { return Input(*this).MarshalJSON(); }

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

base::Error ValidateOutput(const jsonschema::Resolved& schema, const Input& output) {
  auto value = jsonValue(output);
  if (!value) return base::Errorf("preparing output for validation: {}", value.error());
  if (base::Error err = schema.Validate(*value)) return base::Errorf("validating output: {}", err);
  return {};
}

base::Error InvalidInputType(std::string_view given, std::string_view expected) {
  return base::Errorf("invalid input type {}, expected {}", given, expected);
}

}  // namespace detail

}  // namespace sdk::block::api
