// Option values: what an option stores and how its text is read and shown.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace internal::cli::command {

// Any option value. Set reads one given text; String shows the current value
// (help prints it as the default); Type names the kind for help's value name.
class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view text) = 0;
  virtual std::string String() const = 0;
  virtual std::string Type() const = 0;
};

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* target) : p_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string Type() const override { return "bool"; }

 private:
  bool* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* target) : p_(target) {}
  base::Error Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string Type() const override { return "string"; }

 private:
  std::string* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(int64_t* target) : p_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "int"; }

 private:
  int64_t* p_;
};

// A duration in base's text form ("1.5s", "2m").
class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* target) : p_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "duration"; }

 private:
  std::chrono::nanoseconds* p_;
};

// Each use without a value adds one (`-vv`); `--verbose=3` sets it.
class CountValue : public Value {
 public:
  explicit CountValue(int* target) : p_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override { return std::to_string(*p_); }
  std::string Type() const override { return "count"; }

 private:
  int* p_;
};

// Every use appends its whole text, commas and all.
class StringArrayValue : public Value {
 public:
  explicit StringArrayValue(std::vector<std::string>* target) : p_(target) {}
  base::Error Set(std::string_view text) override;
  std::string String() const override;
  std::string Type() const override { return "stringArray"; }

 private:
  std::vector<std::string>* p_;
  bool given_ = false;
};

}  // namespace internal::cli::command

namespace internal::cli::command {

// An option over any type with Set, String and Type of its own.
template <class T>
class Ref : public Value {
 public:
  explicit Ref(T* target) : p_(target) {}
  base::Error Set(std::string_view text) override { return p_->Set(text); }
  std::string String() const override { return p_->String(); }
  std::string Type() const override { return p_->Type(); }

 private:
  T* p_;
};

}  // namespace internal::cli::command
