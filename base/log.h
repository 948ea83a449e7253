// Structured logging.
//
// A log record is a fixed message plus typed key/value fields, at one of the
// levels debug, info, warn and error. A Logger writes records as text lines
// or as JSON lines to a thread-safe sink; loggers made by With carry fields
// that every record of theirs repeats.
//
//   base::Logger log(base::LoggerOptions{.format = base::LogFormat::kJSON});
//   base::Logger server = log.With({"component", "server"});
//   server.Info("session created", {"session_id", id}, {"windows", 3});
//   server.Warn("reading config", base::Err(err));
//
// Text lines: `2024/05/01 10:20:30 INFO session created component=server windows=3`
// (values with spaces, quotes, "=" or unprintable characters are quoted).
// JSON lines: `{"time":"2024-05-01T10:20:30.5+02:00","level":"INFO","msg":"session created",...}`.
//
// Secrets cannot be logged by accident: specialise NeverLog<T> as true for a
// type, and passing a value of it as a field fails to compile.
//
//   template <> struct base::NeverLog<Token> : std::true_type {};
//   log.Info("login", {"token", token});   // error: use of deleted function
//
// Values of other types can be fields when they are strings, integers,
// floating point numbers, bools, durations, base::Time, base::Error, or have
// a String() member giving their text.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace base {

// NeverLog<T>::value is true for types whose values must never reach a log.
template <class T>
struct NeverLog : std::false_type {};

template <class T>
inline constexpr bool kNeverLog = NeverLog<std::remove_cvref_t<T>>::value;

// Levels are numbers, so levels between the named ones order too.
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR"; a level between two names is written as
// the lower name plus the distance ("INFO+2").
std::string LevelName(Level level);
// ParseLevel reads "debug", "info", "warn" or "error" in any case.
// Error: "invalid log level %q (want debug, info, warn, or error)".
Result<Level> ParseLevel(std::string_view text);

namespace detail {
template <class T>
concept HasStringMember = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
}  // namespace detail

// Loggable: the types a field value may have.
template <class T>
concept Loggable = !kNeverLog<T> &&
                   (std::convertible_to<const T&, std::string_view> || std::integral<std::remove_cvref_t<T>> ||
                    std::floating_point<std::remove_cvref_t<T>> || detail::IsDuration<std::remove_cvref_t<T>>::value ||
                    std::same_as<std::remove_cvref_t<T>, Time> || std::same_as<std::remove_cvref_t<T>, Error> ||
                    std::same_as<std::remove_cvref_t<T>, std::nullptr_t> || detail::HasStringMember<T>);

// LogValue is one field's value for the length of one logging call.
class LogValue {
 public:
  enum class Kind { kNull, kString, kInt, kUint, kDouble, kBool, kDuration, kTime, kError };

  LogValue() = default;
  template <class T>
    requires Loggable<T>
  LogValue(const T& v) {  // NOLINT: implicit by design, fields are written as {"key", value}
    using U = std::remove_cvref_t<T>;
    if constexpr (std::same_as<U, bool>) {
      v_ = v;
    } else if constexpr (std::same_as<U, std::nullptr_t>) {
      // kNull
    } else if constexpr (std::same_as<U, char>) {
      v_ = std::string(1, v);
    } else if constexpr (std::integral<U> && std::is_signed_v<U>) {
      v_ = static_cast<int64_t>(v);
    } else if constexpr (std::integral<U>) {
      v_ = static_cast<uint64_t>(v);
    } else if constexpr (std::floating_point<U>) {
      v_ = static_cast<double>(v);
    } else if constexpr (detail::IsDuration<U>::value) {
      v_ = std::chrono::duration_cast<std::chrono::nanoseconds>(v);
    } else if constexpr (std::same_as<U, Time>) {
      v_ = v;
    } else if constexpr (std::same_as<U, Error>) {
      v_ = v;
    } else if constexpr (std::convertible_to<const T&, std::string_view>) {
      v_ = std::string_view(v);
    } else {
      v_ = std::string(v.String());
    }
  }

  Kind kind() const;
  std::string_view str() const;  // kString
  int64_t int_value() const { return std::get<int64_t>(v_); }
  uint64_t uint_value() const { return std::get<uint64_t>(v_); }
  double double_value() const { return std::get<double>(v_); }
  bool bool_value() const { return std::get<bool>(v_); }
  std::chrono::nanoseconds duration() const { return std::get<std::chrono::nanoseconds>(v_); }
  const Time& time() const { return std::get<Time>(v_); }
  const Error& error() const { return std::get<Error>(v_); }

 private:
  std::variant<std::monostate, std::string_view, std::string, int64_t, uint64_t, double, bool,
               std::chrono::nanoseconds, Time, Error>
      v_;
};

// Field is a key and its value; written {"key", value}. A default Field is
// empty and is skipped.
struct Field {
  Field() = default;
  template <class T>
    requires Loggable<T>
  Field(std::string_view k, const T& v) : key(k), value(v) {}
  // Values of NeverLog types are refused at compile time.
  template <class T>
    requires kNeverLog<T>
  Field(std::string_view k, const T& v) = delete;

  std::string_view key;
  LogValue value;
};

// Err is the field {"err", err}.
inline Field Err(const Error& err) { return Field("err", err); }

// LogSink receives finished lines (with their newline). Write must be safe
// to call from several threads; each call writes one whole line.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// FdSink writes each line with one write(2) to a descriptor it does not own,
// so lines of several processes appending to one file do not interleave.
std::shared_ptr<LogSink> FdSink(int fd);
// DiscardSink drops everything.
std::shared_ptr<LogSink> DiscardSink();
// FuncSink hands each line to a function, one call at a time.
std::shared_ptr<LogSink> FuncSink(std::function<void(std::string_view)> fn);

// MemorySink keeps lines in memory; for tests and for showing recent output.
class MemorySink : public LogSink {
 public:
  MemorySink();
  ~MemorySink() override;
  void Write(std::string_view line) override;
  std::vector<std::string> Lines() const;  // without their newlines
  std::string Text() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class LogFormat { kText, kJSON };

// Takes whole records instead of a sink's finished lines (base/loghandler.h).
class LogHandler;

struct LoggerOptions {
  std::shared_ptr<LogSink> sink;  // nullptr: standard error
  // When set, each record goes to it, and no line is made for the sink.
  std::shared_ptr<LogHandler> handler;
  LogFormat format = LogFormat::kText;
  Level level = Level::kInfo;  // records below it are dropped
  bool timestamps = true;
  // The layout of text time stamps, in local time: "2006/01/02 15:04:05"
  // (false: RFC 3339 with milliseconds).
  bool text_time_short = true;
  std::function<Time()> now;  // nullptr: base::Now
};

class Logger {
 public:
  // A logger that discards everything; what "no logger" means.
  Logger();
  explicit Logger(LoggerOptions options);

  // A logger whose records carry these fields after the ones it already has.
  Logger With(std::initializer_list<Field> fields) const;
  Logger With(const Field& field) const { return With({field}); }

  bool Enabled(Level level) const;

  void Log(Level level, std::string_view msg, std::initializer_list<Field> fields = {}) const;

  // Up to twelve fields, each written {"key", value}.
#define JOV_LOG_LEVEL_FN(Name, Lvl)                                                                                  \
  void Name(std::string_view msg, Field f0 = {}, Field f1 = {}, Field f2 = {}, Field f3 = {}, Field f4 = {},        \
            Field f5 = {}, Field f6 = {}, Field f7 = {}, Field f8 = {}, Field f9 = {}, Field f10 = {},              \
            Field f11 = {}) const {                                                                                 \
    if (!Enabled(Lvl)) return;                                                                                      \
    Log(Lvl, msg, {f0, f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11});                                              \
  }
  JOV_LOG_LEVEL_FN(Debug, Level::kDebug)
  JOV_LOG_LEVEL_FN(Info, Level::kInfo)
  JOV_LOG_LEVEL_FN(Warn, Level::kWarn)
  JOV_LOG_LEVEL_FN(Error, Level::kError)
#undef JOV_LOG_LEVEL_FN

 private:
  struct Core;
  // A record for the options' handler.
  void handOver(Level level, std::string_view msg, std::initializer_list<Field> fields) const;

  std::shared_ptr<const Core> core_;
  // The carried fields, already rendered for the logger's format.
  std::string carried_;
};

namespace detail {
// Appends s as a JSON string (quotes included): control characters,
// U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD.
void AppendJSONString(std::string& out, std::string_view s);
}  // namespace detail

}  // namespace base
