#include "base/loghandler.h"

#include <charconv>
#include <climits>
#include <string_view>
#include <utility>

#include "base/text/utf8.h"

namespace base {

namespace {

// Reads the JSON string at the front of s (as the logger writes one) and
// steps past it; false when s holds no string there.
bool takeJSONString(std::string_view& s, std::string& out) {
  if (s.empty() || s.front() != '"') return false;
  s.remove_prefix(1);
  auto hex4 = [&](char32_t& r) {
    if (s.size() < 4) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + 4, v, 16);
    if (ec != std::errc() || p != s.data() + 4) return false;
    s.remove_prefix(4);
    r = v;
    return true;
  };
  while (!s.empty()) {
    const char c = s.front();
    s.remove_prefix(1);
    if (c == '"') return true;
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (s.empty()) return false;
    const char e = s.front();
    s.remove_prefix(1);
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'u': {
        char32_t r = 0;
        if (!hex4(r)) return false;
        if (r >= 0xD800 && r < 0xDC00 && s.starts_with("\\u")) {
          std::string_view keep = s;
          s.remove_prefix(2);
          char32_t lo = 0;
          if (hex4(lo) && lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            s = keep;
          }
        }
        AppendRune(out, r);
        break;
      }
      default:
        return false;
    }
  }
  return false;
}

// The level LevelName wrote: a name and an optional signed distance.
bool parseLevelName(std::string_view name, Level& out) {
  const size_t sign = name.find_first_of("+-");
  const std::string_view base = name.substr(0, sign);
  int n = 0;
  if (base == "DEBUG") {
    n = static_cast<int>(Level::kDebug);
  } else if (base == "INFO") {
    n = static_cast<int>(Level::kInfo);
  } else if (base == "WARN") {
    n = static_cast<int>(Level::kWarn);
  } else if (base == "ERROR") {
    n = static_cast<int>(Level::kError);
  } else {
    return false;
  }
  if (sign != std::string_view::npos) {
    std::string_view d = name.substr(sign + (name[sign] == '+' ? 1 : 0));
    int delta = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), delta);
    if (ec != std::errc() || p != d.data() + d.size()) return false;
    n += delta;
  }
  out = static_cast<Level>(n);
  return true;
}

// Turns the logger's JSON lines back into records. The lines are the
// logger's own, without time stamps: {"level":"INFO","msg":"...",fields}.
class handlerSink final : public LogSink {
 public:
  explicit handlerSink(std::shared_ptr<LogHandler> handler) : handler_(std::move(handler)) {}

  void Write(std::string_view line) override {
    LogRecord rec;
    std::string level;
    std::string_view s = line;
    if (!s.starts_with("{\"level\":")) return;
    s.remove_prefix(9);
    if (!takeJSONString(s, level) || !parseLevelName(level, rec.level)) return;
    if (!s.starts_with(",\"msg\":")) return;
    s.remove_prefix(7);
    if (!takeJSONString(s, rec.message)) return;
    while (!s.empty() && (s.back() == '\n' || s.back() == '}')) {
      const bool brace = s.back() == '}';
      s.remove_suffix(1);
      if (brace) break;
    }
    if (s.starts_with(",")) s.remove_prefix(1);
    rec.fields = std::string(s);
    if (!handler_->Enabled(rec.level)) return;
    (void)handler_->Handle(rec);
  }

 private:
  std::shared_ptr<LogHandler> handler_;
};

}  // namespace

Logger HandlerLogger(std::shared_ptr<LogHandler> handler) {
  LoggerOptions opts;
  opts.sink = std::make_shared<handlerSink>(std::move(handler));
  opts.format = LogFormat::kJSON;
  opts.timestamps = false;
  // The handler decides; the logger lets every level through to it.
  opts.level = static_cast<Level>(INT_MIN);
  return Logger(std::move(opts));
}

}  // namespace base
