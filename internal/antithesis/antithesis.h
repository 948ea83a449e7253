// Assertion markers for the Antithesis testing platform.
//
// A package declares its assertions once, as namespace-scope values, and
// evaluates them where the code they describe runs:
//
//   inline const antithesis::Marker kStoppedEarly =
//       antithesis::Reachable("the server is stopped before it is ready");
//   ...
//   kStoppedEarly.Hit([&] { return antithesis::DetailMap{{"phase", phase}}; });
//
// Nothing is written unless the server process calls Start with
// ANTITHESIS_OUTPUT_DIR or ANTITHESIS_SDK_LOCAL_OUTPUT set; until then an
// evaluation is one atomic load and a branch, and its details function is
// never called. With output on, each outcome of each assertion is written at
// most once per process, as one JSON line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <source_location>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace internal::antithesis {

using DetailValue = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string>;
using DetailMap = std::map<std::string, DetailValue>;
// Called only for the one evaluation per outcome that is recorded.
using Details = std::function<DetailMap()>;

enum class kind : uint8_t { kAlways, kAlwaysOrUnreachable, kSometimes, kReachable, kUnreachable };
enum class guidanceType : uint8_t { kNone, kNumeric, kBoolean };
enum class comparison : uint8_t { kGreaterThan, kGreaterOrEqual, kLessThan, kLessOrEqual };

struct location {
  std::string Class;
  std::string Function;
  std::string File;
  int Line = 0;
  int Column = 0;
  bool operator==(const location&) const = default;
};

// One recorded evaluation, for tests.
struct Evaluation {
  std::string Message;
  bool Condition = false;
  DetailMap Details;
};
struct Recording {
  std::mutex mu;
  std::vector<Evaluation> list;
};

namespace detail {

struct output;
// The open output, or null while output is off.
inline std::atomic<output*> current{nullptr};

struct assertion {
  kind k = kind::kAlways;
  std::string message;
  location loc;
  // Where the assertion was declared, made into loc only when a line is
  // written: most processes never write one, and declarations run early.
  std::source_location where;
  bool located = true;
  guidanceType guidance = guidanceType::kNone;
  std::string behavior;
  std::atomic<bool> wroteTrue{false};
  std::atomic<bool> wroteFalse{false};
};

// The record for a new assertion, kept for the life of the process.
// Ordinary assertions are catalogued (and written at once when output is
// already on); guidance is not.
assertion* declare(kind k, std::string message, location loc, guidanceType g = guidanceType::kNone,
                   std::string behavior = {});
// As above, with the location taken from where only when it is written.
assertion* declare(kind k, std::string message, const std::source_location& where,
                   guidanceType g = guidanceType::kNone, std::string behavior = {});
void evaluate(assertion* a, bool outcome, const Details& details);

inline bool on() { return current.load(std::memory_order_acquire) != nullptr; }

// Back to the state before Start, every outcome unwritten; tests only.
void ResetForTest();
// Installs (or with nullptr removes) a recording that takes evaluations in
// place of the output; tests only.
void SetRecording(Recording* r);

}  // namespace detail

// callerLocation: the package path from the source file's folder, the
// function ("init" for a namespace-scope value) and "package/file.cpp".
location callerLocation(const std::source_location& loc);

class Marker {
 public:
  explicit Marker(detail::assertion* a) : a_(a) {}
  void Hit() const {
    if (!detail::on()) return;
    detail::evaluate(a_, a_->k == kind::kReachable, nullptr);
  }
  template <class F>
  void Hit(F&& details) const {
    if (!detail::on()) return;
    detail::evaluate(a_, a_->k == kind::kReachable, Details(std::forward<F>(details)));
  }

 private:
  detail::assertion* a_;
};

class Condition {
 public:
  explicit Condition(detail::assertion* a) : a_(a) {}
  void Check(bool outcome) const {
    if (!detail::on()) return;
    detail::evaluate(a_, outcome, nullptr);
  }
  template <class F>
  void Check(bool outcome, F&& details) const {
    if (!detail::on()) return;
    detail::evaluate(a_, outcome, Details(std::forward<F>(details)));
  }

 private:
  detail::assertion* a_;
};

// Guidance: declared with its location, no output and no effect here.
class Boolean {
 public:
  explicit Boolean(detail::assertion* a) : a_(a) {}
  void Check(const std::map<std::string, bool>&) const {}

 private:
  [[maybe_unused]] detail::assertion* a_;
};

template <class T>
class Numeric {
 public:
  Numeric(detail::assertion* a, comparison cmp) : a_(a), cmp_(cmp) {}
  void Step(T value) { step_ = value < 0 ? 0.0 : static_cast<double>(value); }
  template <class F = std::nullptr_t>
  void Check(T, F&& = nullptr) const {}

 private:
  [[maybe_unused]] detail::assertion* a_;
  [[maybe_unused]] comparison cmp_;
  double step_ = 0;
};

Marker Reachable(std::string message, std::source_location loc = std::source_location::current());
Marker Unreachable(std::string message, std::source_location loc = std::source_location::current());
Condition Always(std::string message, std::source_location loc = std::source_location::current());
Condition AlwaysOrUnreachable(std::string message, std::source_location loc = std::source_location::current());
Condition Sometimes(std::string message, std::source_location loc = std::source_location::current());
Boolean SometimesAll(std::string message, std::source_location loc = std::source_location::current());

// behavior is "maximize" or "minimize".
template <class T>
Numeric<T> newNumeric(kind k, comparison cmp, std::string behavior, std::string message,
                      std::source_location loc = std::source_location::current()) {
  return Numeric<T>(detail::declare(k, std::move(message), loc, guidanceType::kNumeric, std::move(behavior)),
                    cmp);
}

// The file Start would open: "sdk.jsonl" in ANTITHESIS_OUTPUT_DIR, else
// ANTITHESIS_SDK_LOCAL_OUTPUT (possibly empty).
std::string OutputPath();

// Start opens the output once per process and writes every catalogued
// declaration; true when output is on. A failed first start is not retried.
base::Result<bool> Start();

}  // namespace internal::antithesis
