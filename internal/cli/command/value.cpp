#include "internal/cli/command/value.h"

#include <charconv>

#include "base/text/format.h"

namespace internal::cli::command {

base::Error BoolValue::Set(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (auto t : kTrue) {
    if (text == t) {
      *p_ = true;
      return {};
    }
  }
  for (auto f : kFalse) {
    if (text == f) {
      *p_ = false;
      return {};
    }
  }
  return base::New("want true or false");
}

namespace {
base::Result<int64_t> ParseInt(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec == std::errc::result_out_of_range) {
    return base::Unexpected(base::New(text.empty() ? "want a whole number" : "number out of range"));
  }
  if (ec != std::errc() || ptr != end) return base::Unexpected(base::New("want a whole number"));
  return v;
}
}  // namespace

base::Error IntValue::Set(std::string_view text) {
  JOV_ASSIGN_OR_RETURN(*p_, ParseInt(text));
  return {};
}

base::Error DurationValue::Set(std::string_view text) {
  JOV_ASSIGN_OR_RETURN(*p_, base::ParseDuration(text));
  return {};
}

std::string DurationValue::String() const { return base::FormatDuration(*p_); }

base::Error CountValue::Set(std::string_view text) {
  if (text == "+1") {
    ++*p_;
    return {};
  }
  JOV_ASSIGN_OR_RETURN(const int64_t v, ParseInt(text));
  if (v < 0 || v > 1000000) return base::New("want a count from 0 to 1000000");
  *p_ = static_cast<int>(v);
  return {};
}

base::Error StringArrayValue::Set(std::string_view text) {
  // The default stands only until the first use.
  if (!given_) p_->clear();
  given_ = true;
  p_->emplace_back(text);
  return {};
}

std::string StringArrayValue::String() const {
  std::string out = "[";
  for (size_t i = 0; i < p_->size(); ++i) {
    if (i) out += ",";
    out += (*p_)[i];
  }
  return out + "]";
}

}  // namespace internal::cli::command
