// SecretText holds a secret a request carries, such as an auth key: it reads
// and writes as a JSON string, but the logger refuses it, and its bytes are
// wiped when it goes away.
#pragma once

#include <algorithm>
#include <string>
#include <utility>

#include "base/json/json.h"
#include "base/log.h"

namespace sdk::apitypes {

class SecretText {
 public:
  SecretText() = default;
  explicit SecretText(std::string value) : value_(std::move(value)) {}
  SecretText(const SecretText&) = default;
  SecretText& operator=(const SecretText& o) {
    if (this != &o) {
      wipe();
      value_ = o.value_;
    }
    return *this;
  }
  SecretText(SecretText&& o) noexcept : value_(std::move(o.value_)) { o.wipe(); }
  SecretText& operator=(SecretText&& o) noexcept {
    if (this != &o) {
      wipe();
      value_ = std::move(o.value_);
      o.wipe();
    }
    return *this;
  }
  ~SecretText() { wipe(); }

  bool empty() const { return value_.empty(); }
  // For the one place that hands the secret on.
  const std::string& Reveal() const { return value_; }

  void write_json(base::json::Writer& w) const { w.string(value_); }
  base::Error read_json(base::json::Reader& r) {
    wipe();
    return base::json::DescOf<std::string>().read(r, &value_);
  }

  friend bool operator==(const SecretText&, const SecretText&) = default;

 private:
  void wipe() {
    std::fill(value_.begin(), value_.end(), '\0');
    value_.clear();
  }
  std::string value_;
};

}  // namespace sdk::apitypes

template <>
struct base::NeverLog<sdk::apitypes::SecretText> : std::true_type {};
