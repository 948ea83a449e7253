// The os library.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/fs/files.h"
#include "lua/lib/lib.h"
#include "lua/lib/sys.h"

namespace lua::lib {

namespace {

// Set during static initialisation, this is the zero point of osClock.
const auto kStart = std::chrono::steady_clock::now();

const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

struct Zoned {
  std::tm tm{};
  long offset = 0;  // seconds east of UTC
  std::string zone;
};

// For UTC the offset keeps its initial 0 and the name is fixed; local time takes both from the tm
// that localtime_r fills. The _r forms write into z and not into a shared buffer.
Zoned at(int64_t t, bool utc) {
  Zoned z;
  time_t tt = static_cast<time_t>(t);
  if (utc) {
    gmtime_r(&tt, &z.tm);
    z.zone = "UTC";
  } else {
    localtime_r(&tt, &z.tm);
    z.offset = z.tm.tm_gmtoff;
    z.zone = z.tm.tm_zone ? z.tm.tm_zone : "";
  }
  return z;
}

std::string two(int v) { return fmt::format("{:02d}", v); }

// Appends the text of one directive, or returns false with out untouched for a letter it doesn't
// know, which strftime then copies as written. Day and month names come from the English tables
// above, whatever the locale.
bool directive(const Zoned& z, char c, std::string& out) {
  const std::tm& t = z.tm;
  switch (c) {
    case 'a': out += std::string(kDays[t.tm_wday]).substr(0, 3); return true;
    case 'A': out += kDays[t.tm_wday]; return true;
    case 'b': out += std::string(kMonths[t.tm_mon]).substr(0, 3); return true;
    case 'B': out += kMonths[t.tm_mon]; return true;
    case 'c':
      out += fmt::format("{} {} {} {}:{} {}", two(t.tm_mday), std::string(kMonths[t.tm_mon]).substr(0, 3),
                         two((t.tm_year + 1900) % 100), two(t.tm_hour), two(t.tm_min), z.zone);
      return true;
    case 'd': out += two(t.tm_mday); return true;
    case 'F': out += fmt::format("{:04d}-{}-{}", t.tm_year + 1900, two(t.tm_mon + 1), two(t.tm_mday)); return true;
    case 'H': out += two(t.tm_hour); return true;
    // Hours 0 and 12 both show as 12; 13 shows as 01.
    case 'I': out += two(t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12); return true;
    case 'm': out += two(t.tm_mon + 1); return true;
    case 'M': out += two(t.tm_min); return true;
    case 'p': out += t.tm_hour < 12 ? "AM" : "PM"; return true;
    case 'P': out += t.tm_hour < 12 ? "am" : "pm"; return true;
    case 'S': out += two(t.tm_sec); return true;
    case 'w': out += std::to_string(t.tm_wday); return true;
    case 'x': out += two(t.tm_hour) + "/" + two(t.tm_min) + "/" + two(t.tm_sec); return true;
    case 'X': out += two(t.tm_hour) + ":" + two(t.tm_min) + ":" + two(t.tm_sec); return true;
    case 'y': out += two((t.tm_year + 1900) % 100); return true;
    case 'Y': out += fmt::format("{:04d}", t.tm_year + 1900); return true;
    case 'z': {
      long o = z.offset;
      char sign = o < 0 ? '-' : '+';
      // The sign is split off first so that the divisions work on a positive number: -12600
      // becomes 12600, then 3 hours and 30 minutes, printed as -0330.
      if (o < 0) o = -o;
      out += fmt::format("{}{:02d}{:02d}", sign, o / 3600, (o / 60) % 60);
      return true;
    }
    case 'Z': out += z.zone; return true;
    default: return false;
  }
}

// Makes one pass over the format: ordinary bytes are copied, '%%' gives one percent sign, and an
// unknown directive keeps both its characters, so '%Q' stays '%Q'.
std::string strftime(const Zoned& z, std::string_view f) {
  std::string out;
  out.reserve(f.size());
  for (size_t i = 0; i < f.size(); i++) {
    char c = f[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= f.size()) {  // a '%' at the very end is text
      out += '%';
      break;
    }
    char d = f[++i];
    if (d == '%') {
      out += '%';
      continue;
    }
    if (!directive(z, d, out)) {
      out += '%';
      out += d;
    }
  }
  return out;
}

int osClock(LState* L) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - kStart).count();
  L->Push(LValue(static_cast<double>(ns) / 1e9));
  return 1;
}

int osDiffTime(LState* L) {
  int64_t a = L->CheckInt64(1), b = L->CheckInt64(2);
  // Each side is converted before subtracting, so distant times cannot overflow int64_t.
  L->Push(LValue(static_cast<double>(a) - static_cast<double>(b)));
  return 1;
}

int osExecute(LState* L) {
  std::string cmd(L->CheckString(1));
  pid_t pid = sys::Spawn(cmd, -2, -2, true);
  int code = 1;
  // Only a child that exits normally with status 0 gives 0. A failed spawn, a failed wait, a
  // signal or another status leaves code at 1; an interrupted wait is repeated.
  if (pid > 0) {
    int st = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &st, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0) code = 0;
  }
  L->Push(LValue(static_cast<double>(code)));
  return 1;
}

int osExit(LState* L) {
  int64_t status = L->OptInt(1, 0);
  // Buffered output is written out first: _exit skips every flush.
  sys::FlushAll();
  std::fflush(nullptr);
  ::_exit(static_cast<int>(status));
}

int osDate(LState* L) {
  std::string f = L->GetTop() == 0 ? "%c" : std::string(L->CheckString(1));
  bool utc = false;
  // Every leading '!' is removed, one or several, and selects UTC.
  while (!f.empty() && f[0] == '!') {
    utc = true;
    f.erase(0, 1);
  }
  int64_t t = L->GetTop() >= 2 ? L->CheckInt64(2) : static_cast<int64_t>(std::time(nullptr));
  Zoned z = at(t, utc);
  // This is a prefix test: '*t' followed by more text also returns the table. Months, weekdays and
  // days of the year count from 1 there, while std::tm counts from 0, so Sunday is 1.
  if (f.rfind("*t", 0) == 0) {
    LTable* tb = L->CreateTable(0, 9);
    L->Push(LValue(tb));
    auto set = [&](const char* k, const LValue& v) { L->RawSetField(tb, k, v); };
    set("year", LValue(static_cast<double>(z.tm.tm_year + 1900)));
    set("month", LValue(static_cast<double>(z.tm.tm_mon + 1)));
    set("day", LValue(static_cast<double>(z.tm.tm_mday)));
    set("hour", LValue(static_cast<double>(z.tm.tm_hour)));
    set("min", LValue(static_cast<double>(z.tm.tm_min)));
    set("sec", LValue(static_cast<double>(z.tm.tm_sec)));
    set("wday", LValue(static_cast<double>(z.tm.tm_wday + 1)));
    set("yday", LValue(static_cast<double>(z.tm.tm_yday + 1)));
    set("isdst", LFalse);
    return 1;
  }
  L->Push(LValue(L->NewString(strftime(z, f))));
  return 1;
}

int osGetEnv(LState* L) {
  std::string name(L->CheckString(1));
  auto v = sys::GetEnv(name);
  // A variable set to the empty string reads as nil, like one that isn't set.
  if (!v || v->empty()) {
    L->Push(LNil);
  } else {
    L->Push(LValue(L->NewString(*v)));
  }
  return 1;
}

// Common ending for calls that can fail: true alone, or nil followed by the message. Its return
// value is the count of Lua results, which the caller must pass on.
int result(LState* L, bool ok, const std::string& err) {
  if (ok) {
    L->Push(LTrue);
    return 1;
  }
  L->Push(LNil);
  L->Push(LValue(L->NewString(err)));
  return 2;
}

int osRemove(LState* L) {
  std::string p(L->CheckString(1));
  bool ok = ::remove(p.c_str()) == 0;
  return result(L, ok, ok ? "" : base::MakePathError("remove", p, errno).message());
}

int osRename(LState* L) {
  std::string a(L->CheckString(1)), b(L->CheckString(2));
  bool ok = ::rename(a.c_str(), b.c_str()) == 0;
  return result(L, ok, ok ? "" : fmt::format("rename {} {}: {}", a, b, base::Errno(errno).message()));
}

int osSetEnv(LState* L) {
  std::string k(L->CheckString(1)), v(L->CheckString(2));
  // These names can't be stored as NAME=value, so they are refused before the environment is
  // touched.
  if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos) {
    return result(L, false, "setenv: invalid argument");
  }
  sys::SetEnv(k, v);
  return result(L, true, "");
}

int osSetLocale(LState* L) {
  L->Push(LFalse);
  return 1;
}

// Accepts a number or a string that parses as one; a missing field or another type gives def. NaN
// raises an error, since it has no integer to convert to.
int64_t getIntField(LState* L, LTable* t, const char* key, int64_t def) {
  LValue v = t->RawGetString(L->NewString(key));
  double d;
  if (v.IsNumber()) {
    d = v.AsNumberRaw();
  } else if (!(v.IsString() && toNumber(v.AsString()->view(), &d))) {
    return def;
  }
  if (std::isnan(d)) L->RaiseError("field '{}' is not an integer", key);
  return clampToInt64(d);
}

int osTime(LState* L) {
  if (L->Get(1).IsNil()) {
    L->Push(LValue(static_cast<double>(std::time(nullptr))));
    return 1;
  }
  LTable* t = L->CheckTable(1);
  std::tm tm{};
  // The bounds are half the int range, so a field such as 1e12 becomes 1073741823 and the
  // narrowing can't overflow.
  auto clampInt = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT32_MIN / 2, INT32_MAX / 2)); };
  tm.tm_sec = clampInt(getIntField(L, t, "sec", 0));
  tm.tm_min = clampInt(getIntField(L, t, "min", 0));
  tm.tm_hour = clampInt(getIntField(L, t, "hour", 12));
  tm.tm_mday = clampInt(getIntField(L, t, "day", -1));
  tm.tm_mon = clampInt(getIntField(L, t, "month", -1) - 1);
  tm.tm_year = clampInt(getIntField(L, t, "year", -1) - 1900);
  // A negative value asks mktime to work out daylight saving from the local time zone.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time and carries out-of-range ones over: minute 90 becomes an
  // hour and 30 minutes.
  time_t r = ::mktime(&tm);
  L->Push(LValue(static_cast<double>(r)));
  return 1;
}

int osTmpname(LState* L) {
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/lua_XXXXXX";
  // The trailing X characters are overwritten in place, so tmpl holds the real name afterwards.
  // The descriptor is closed at once, since only the name is returned.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) L->raiseError(1, "unable to generate a unique filename");
  ::close(fd);
  // The name stays taken by the empty 0600 file until the script uses it,
  // so no one else can slip a file of their own in under it.
  L->Push(LValue(L->NewString(tmpl)));
  return 1;
}

const LibFunc kOsFuncs[] = {
    {"clock", osClock},   {"difftime", osDiffTime}, {"execute", osExecute}, {"exit", osExit},
    {"date", osDate},     {"getenv", osGetEnv},     {"remove", osRemove},   {"rename", osRename},
    {"setenv", osSetEnv}, {"setlocale", osSetLocale}, {"time", osTime},     {"tmpname", osTmpname},
};

}  // namespace

int OpenOs(LState* L) {
  L->Push(L->RegisterModule("os", kOsFuncs));
  return 1;
}

}  // namespace lua::lib
