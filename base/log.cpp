/*
 * Turns log calls into finished text or JSON lines and passes each to a sink, or passes whole
 * records to a handler. A Logger is a shared, constant Core plus a string of carried fields; With
 * renders new fields onto that string, so later records just copy it. Log checks the level first,
 * then either calls handOver or builds the line from time, level, message, carried fields and the
 * call's own fields, and writes it once. The sinks that keep state or do output guard it with
 * their own mutex, so loggers on several threads can share one.
 */
#include "base/log.h"

#include <errno.h>
#include <unistd.h>

#include <cmath>
#include <mutex>

#include "base/loghandler.h"
#include "base/text/format.h"
#include "base/text/strings.h"
#include "base/text/utf8.h"

namespace base {

// Copies of a logger and those made by With share one Core through a pointer to const, so Log
// reads it without a lock. The constructors fill it before publishing it and leave sink non-null.
struct Logger::Core {
  std::shared_ptr<LogSink> sink;
  std::shared_ptr<LogHandler> handler;
  LogFormat format = LogFormat::kText;
  Level level = Level::kInfo;
  bool timestamps = true;
  bool text_time_short = true;
  std::function<Time()> now;
};

namespace {

class FdSinkImpl : public LogSink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  void Write(std::string_view line) override {
    // The lock covers the whole loop: a line that needs several writes is not mixed with another
    // thread's line through this sink.
    std::lock_guard lock(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failing log; drop the line
      // write may take part of the data: if it takes 60 bytes of 100, the next round sends the
      // other 40.
      line.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

class DiscardSinkImpl : public LogSink {
 public:
  void Write(std::string_view) override {}
};

class FuncSinkImpl : public LogSink {
 public:
  explicit FuncSinkImpl(std::function<void(std::string_view)> fn) : fn_(std::move(fn)) {}
  void Write(std::string_view line) override {
    // The function runs with the lock held, so it must not log through this same sink, which would
    // lock the mutex twice on one thread.
    std::lock_guard lock(mu_);
    fn_(line);
  }

 private:
  std::mutex mu_;
  std::function<void(std::string_view)> fn_;
};

// Text values are written bare unless a reader could misparse them.
bool NeedsQuoting(std::string_view s) {
  // Written bare, an empty value would leave nothing after the "=".
  if (s.empty()) return true;
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < kRuneSelf) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x21 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // A malformed byte decodes as kRuneError with size 1, whereas a real U+FFFD takes three bytes,
    // so the size tells them apart.
    if ((d.rune == kRuneError && d.size == 1) || !IsPrint(d.rune)) return true;
    s.remove_prefix(d.size);
  }
  return false;
}

// Used for keys as well as values, so a key with a space in it is quoted too.
void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out.append(s);
  }
}

// Numbers, bools and times are appended bare; text that could hold spaces or quotes goes through
// AppendText. A null and the string "<nil>" look the same in this format.
void AppendTextValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::kNull: out += "<nil>"; break;
    case LogValue::Kind::kString: AppendText(out, v.str()); break;
    case LogValue::Kind::kInt: out += fmt::format("{}", v.int_value()); break;
    case LogValue::Kind::kUint: out += fmt::format("{}", v.uint_value()); break;
    case LogValue::Kind::kDouble: out += fmt::format("{}", v.double_value()); break;
    case LogValue::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case LogValue::Kind::kDuration: AppendText(out, FormatDuration(v.duration())); break;
    case LogValue::Kind::kTime: out += v.time().FormatRFC3339Nano(); break;
    case LogValue::Kind::kError: AppendText(out, v.error().message()); break;
  }
}

// Shares the number and bool forms with the text format but quotes times and strings. A duration
// of 1.5 s becomes the number 1500000000 here, where text lines use FormatDuration.
void AppendJSONValue(std::string& out, const LogValue& v) {
  switch (v.kind()) {
    case LogValue::Kind::kNull: out += "null"; break;
    case LogValue::Kind::kString: detail::AppendJSONString(out, v.str()); break;
    case LogValue::Kind::kInt: out += fmt::format("{}", v.int_value()); break;
    case LogValue::Kind::kUint: out += fmt::format("{}", v.uint_value()); break;
    case LogValue::Kind::kDouble: {
      const double d = v.double_value();
      // JSON has no NaN or infinities; their names keep the line valid.
      if (std::isnan(d)) {
        out += "\"NaN\"";
      } else if (std::isinf(d)) {
        out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
      } else {
        out += fmt::format("{}", d);
      }
      break;
    }
    case LogValue::Kind::kBool: out += v.bool_value() ? "true" : "false"; break;
    case LogValue::Kind::kDuration: out += fmt::format("{}", v.duration().count()); break;  // nanoseconds
    case LogValue::Kind::kTime: detail::AppendJSONString(out, v.time().FormatRFC3339Nano()); break;
    case LogValue::Kind::kError: detail::AppendJSONString(out, v.error().message()); break;
  }
}

// Each field starts with its own separator, so rendered fields can be joined by plain appending.
// In a JSON line this relies on the level and message coming before them.
void AppendField(std::string& out, LogFormat format, const Field& f) {
  if (format == LogFormat::kJSON) {
    out.push_back(',');
    detail::AppendJSONString(out, f.key);
    out.push_back(':');
    AppendJSONValue(out, f.value);
  } else {
    out.push_back(' ');
    AppendText(out, f.key);
    out.push_back('=');
    AppendTextValue(out, f.value);
  }
}

// Both conditions count: {"key", nullptr} is still written, as a null. The level functions pass
// twelve fields, and the unused default ones are dropped by this test.
bool IsEmpty(const Field& f) { return f.key.empty() && f.value.kind() == LogValue::Kind::kNull; }

std::string TextTime(const Time& t, bool short_form) {
  const Civil c = t.Date();
  if (short_form) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  }
  // RFC 3339 with milliseconds, the precision people read.
  std::string s = t.FormatRFC3339();
  // The date and time take 19 characters, as in 2024-05-01T10:20:30, so starting there skips the
  // hyphens of the date and finds the zone. With 500000000 ns and zone +02:00 the result ends in
  // 10:20:30.500+02:00. The division cuts rather than rounds, so 999999999 ns gives .999 and not a
  // fourth digit.
  const size_t zone = s.find_first_of("Z+-", 19);
  s.insert(zone, fmt::format(".{:03}", c.nanosecond / 1'000'000));
  return s;
}

}  // namespace

// Picks the nearest name at or below the level, and DEBUG for everything lower: 2 gives INFO+2, -2
// gives DEBUG+2, -6 gives DEBUG-2 and 10 gives ERROR+2.
std::string LevelName(Level level) {
  const int n = static_cast<int>(level);
  auto named = [](std::string_view name, int delta) {
    return delta == 0 ? std::string(name) : fmt::format("{}{:+}", name, delta);
  };
  if (n < static_cast<int>(Level::kInfo)) return named("DEBUG", n - static_cast<int>(Level::kDebug));
  if (n < static_cast<int>(Level::kWarn)) return named("INFO", n - static_cast<int>(Level::kInfo));
  if (n < static_cast<int>(Level::kError)) return named("WARN", n - static_cast<int>(Level::kWarn));
  return named("ERROR", n - static_cast<int>(Level::kError));
}

// Accepts the four names alone; a form with a distance, such as INFO+2 from LevelName, is an
// error.
Result<Level> ParseLevel(std::string_view text) {
  if (EqualFoldASCII(text, "debug")) return Level::kDebug;
  if (EqualFoldASCII(text, "info")) return Level::kInfo;
  if (EqualFoldASCII(text, "warn")) return Level::kWarn;
  if (EqualFoldASCII(text, "error")) return Level::kError;
  return Unexpected(New(fmt::format("invalid log level {} (want debug, info, warn, or error)", QuoteExcerpt(text))));
}

// The numbers are the positions of the alternatives in v_, so adding or moving one there means
// changing them here. Positions 1 and 2 are both strings: a view of the caller's text and a string
// the value owns.
LogValue::Kind LogValue::kind() const {
  switch (v_.index()) {
    case 0: return Kind::kNull;
    case 1:
    case 2: return Kind::kString;
    case 3: return Kind::kInt;
    case 4: return Kind::kUint;
    case 5: return Kind::kDouble;
    case 6: return Kind::kBool;
    case 7: return Kind::kDuration;
    case 8: return Kind::kTime;
    default: return Kind::kError;
  }
}

// The view points either into the caller's text or into this object, so it must not outlive them.
// For a kind other than kString, std::get throws.
std::string_view LogValue::str() const {
  if (const auto* s = std::get_if<std::string_view>(&v_)) return *s;
  return std::get<std::string>(v_);
}

std::shared_ptr<LogSink> FdSink(int fd) { return std::make_shared<FdSinkImpl>(fd); }
std::shared_ptr<LogSink> DiscardSink() { return std::make_shared<DiscardSinkImpl>(); }
std::shared_ptr<LogSink> FuncSink(std::function<void(std::string_view)> fn) {
  return std::make_shared<FuncSinkImpl>(std::move(fn));
}

// Lives behind a pointer so that the header needs no mutex.
struct MemorySink::State {
  std::mutex mu;
  std::string text;
};

MemorySink::MemorySink() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr can delete a State only where that type is complete.
MemorySink::~MemorySink() = default;

void MemorySink::Write(std::string_view line) {
  std::lock_guard lock(state_->mu);
  state_->text.append(line);
}

// Copies the lines out under the lock, so the result stays valid while others write. Empty text
// gives no lines, "a\n" gives one, and a blank line in between stays as an empty string.
std::vector<std::string> MemorySink::Lines() const {
  std::lock_guard lock(state_->mu);
  std::vector<std::string> lines;
  std::string_view s = state_->text;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    lines.emplace_back(s.substr(0, nl));
    // The last piece has no newline: it has been added already and nothing follows it.
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

std::string MemorySink::Text() const {
  std::lock_guard lock(state_->mu);
  // The returned copy is made before the lock is released.
  return state_->text;
}

// Even a logger that discards has a Core, so the other methods use core_ without a null check. The
// highest possible threshold makes Log return before any text is built.
Logger::Logger() {
  auto core = std::make_shared<Core>();
  core->sink = DiscardSink();
  core->level = static_cast<Level>(INT32_MAX);  // nothing is enabled
  core_ = std::move(core);
}

// Defaults are settled once here: a missing sink becomes standard error and a missing clock
// becomes Now, so Log calls both without checking.
Logger::Logger(LoggerOptions options) {
  auto core = std::make_shared<Core>();
  core->sink = options.sink ? std::move(options.sink) : FdSink(STDERR_FILENO);
  core->handler = std::move(options.handler);
  core->format = options.format;
  core->level = options.level;
  core->timestamps = options.timestamps;
  core->text_time_short = options.text_time_short;
  core->now = options.now ? std::move(options.now) : std::function<Time()>(&Now);
  core_ = std::move(core);
}

// Fields are rendered at once, because their keys and string values may be views that end with the
// call. The original logger is unchanged. Keys are not compared, so a key given twice appears
// twice.
Logger Logger::With(std::initializer_list<Field> fields) const {
  Logger l = *this;
  for (const Field& f : fields) {
    if (!IsEmpty(f)) AppendField(l.carried_, core_->format, f);
  }
  return l;
}

bool Logger::Enabled(Level level) const { return static_cast<int>(level) >= static_cast<int>(core_->level); }

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  if (!Enabled(level)) return;
  const Core& c = *core_;
  // The handler replaces the sink: returning here means that no line is built or written.
  if (c.handler) {
    handOver(level, msg, fields);
    return;
  }
  std::string line;
  line.reserve(128 + carried_.size());
  if (c.format == LogFormat::kJSON) {
    line.push_back('{');
    if (c.timestamps) {
      line += "\"time\":";
      detail::AppendJSONString(line, c.now().FormatRFC3339Nano());
      line.push_back(',');
    }
    line += "\"level\":";
    detail::AppendJSONString(line, LevelName(level));
    line += ",\"msg\":";
    detail::AppendJSONString(line, msg);
    // The carried text already begins with a comma, which fits because the message comes right
    // before it.
    line += carried_;
    for (const Field& f : fields) {
      if (!IsEmpty(f)) AppendField(line, c.format, f);
    }
    line += "}\n";
  } else {
    if (c.timestamps) {
      line += TextTime(c.now(), c.text_time_short);
      line.push_back(' ');
    }
    line += LevelName(level);
    line.push_back(' ');
    // A message is a fixed text; quote it only if it could break the line.
    bool plain = !msg.empty();
    // Unlike a field value, a message may hold spaces, quotes and "=" and still be written bare. A
    // malformed or unprintable character anywhere, or an empty message, makes the whole of it
    // quoted.
    for (std::string_view s = msg; plain && !s.empty();) {
      const DecodedRune d = DecodeRune(s);
      plain = !(d.rune == kRuneError && d.size == 1) && IsPrint(d.rune);
      s.remove_prefix(d.size);
    }
    if (plain) {
      line.append(msg);
    } else {
      line += Quote(msg);
    }
    line += carried_;
    for (const Field& f : fields) {
      if (!IsEmpty(f)) AppendField(line, c.format, f);
    }
    line.push_back('\n');
  }
  // The sink gets the complete line, newline included, in one call, which lets it keep lines
  // apart.
  c.sink->Write(line);
}

void Logger::handOver(Level level, std::string_view msg, std::initializer_list<Field> fields) const {
  LogHandler& h = *core_->handler;
  // The record has passed the logger's own level by now; the handler can still refuse it before
  // any work is done on the message or fields.
  if (!h.Enabled(level)) return;
  LogRecord rec;
  rec.level = level;
  // The message as a JSON line would carry it: each byte that is not UTF-8
  // a U+FFFD of its own.
  rec.message.reserve(msg.size());
  for (std::string_view s = msg; !s.empty();) {
    const DecodedRune d = DecodeRune(s);
    // A bad byte adds U+FFFD and moves on by one, so e2 82 at the end of a message becomes two of
    // them; valid characters are copied unchanged.
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(rec.message, kRuneError);
    } else {
      rec.message.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  // The fields as the members of a JSON line, without its leading comma.
  rec.fields = carried_;
  for (const Field& f : fields) {
    if (!IsEmpty(f)) AppendField(rec.fields, LogFormat::kJSON, f);
  }
  if (!rec.fields.empty()) rec.fields.erase(0, 1);
  (void)h.Handle(rec);
}

namespace detail {

// Appends to out without clearing it. Unlike the JSON writer's AppendString, this leaves <, > and
// & as they are and uses the short forms \b and \f.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  while (!s.empty()) {
    const auto b = static_cast<unsigned char>(s[0]);
    if (b < kRuneSelf) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      s.remove_prefix(1);
      continue;
    }
    const DecodedRune d = DecodeRune(s);
    // Writes the escape as six ASCII characters for one bad byte; a real U+FFFD in the input has
    // size 3 and is copied as it is.
    if (d.rune == kRuneError && d.size == 1) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      // Valid JSON, but they end lines in JavaScript and some viewers.
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

}  // namespace detail

}  // namespace base
