/*
 * Records assertion declarations and their outcomes as JSON lines in a file named by the
 * environment. declare stores each assertion in a process-wide catalogue, which can happen before
 * main; Start opens the file, writes the declarations gathered so far and then publishes the
 * output through the atomic current. From then on a new ordinary declaration writes its own line,
 * and evaluate writes the first true and the first false outcome. The catalogue's mutex covers
 * declaring, starting and resetting, the output's mutex covers writes, and where both are needed
 * the catalogue's is taken first.
 */
#include "internal/antithesis/antithesis.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "base/fs/files.h"
#include "base/json/json.h"

namespace internal::antithesis {
namespace detail {

// mu keeps a write from running while ResetForTest closes fd, whose number the system could
// otherwise hand to another file.
struct output {
  std::mutex mu;
  int fd = -1;
};

namespace {

struct Catalogue {
  std::mutex mu;
  // owned holds every assertion, so the pointers given to markers stay valid; registered holds
  // just those without guidance, which are the ones written out.
  std::vector<std::unique_ptr<assertion>> owned;
  std::vector<assertion*> registered;
  bool started = false;
  // Outputs switched off by a test: evaluations racing with the reset may
  // still hold them.
  std::vector<std::unique_ptr<output>> retired;
};

// Function-local, so assertions declared while other files initialise find
// it built whatever the order of initialisation.
Catalogue& catalogue() {
  static Catalogue* c = new Catalogue;
  return *c;
}

// When set, evaluate puts outcomes here and not in the file, though output must still be on or
// evaluate returns before looking.
std::atomic<Recording*> recording{nullptr};

struct KindRow {
  const char* assert_type;
  const char* display_type;
  bool must_hit;
};

// Two kinds may share an assert_type and differ in must_hit: Always has to be hit at least once,
// while AlwaysOrUnreachable may stay unhit.
KindRow RowOf(kind k) {
  switch (k) {
    case kind::kAlways:
      return {"always", "Always", true};
    case kind::kAlwaysOrUnreachable:
      return {"always", "AlwaysOrUnreachable", false};
    case kind::kSometimes:
      return {"sometimes", "Sometimes", true};
    case kind::kReachable:
      return {"reachability", "Reachable", true};
    case kind::kUnreachable:
      return {"reachability", "Unreachable", false};
  }
  return {"always", "Always", true};
}

void WriteDetails(base::json::Writer& w, const DetailMap& details) {
  w.begin_object();
  for (const auto& [k, v] : details) {
    w.key(k);
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::nullptr_t>) {
            w.null();
          } else if constexpr (std::is_same_v<T, bool>) {
            w.boolean(x);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            w.integer(x);
          } else if constexpr (std::is_same_v<T, uint64_t>) {
            w.uinteger(x);
          } else if constexpr (std::is_same_v<T, double>) {
            w.number(x);
          } else {
            w.string(x);
          }
        },
        v);
  }
  w.end_object();
}

// One layout serves declarations (hit and condition false) and evaluations (hit true). The message
// doubles as the id, so two assertions with the same text share an id.
base::Result<std::string> Encode(const assertion& a, bool hit, bool condition, const DetailMap* details) {
  const KindRow row = RowOf(a.k);
  std::string out;
  base::json::Writer w(out);
  w.begin_object();
  w.key("antithesis_assert");
  w.begin_object();
  w.key("hit");
  w.boolean(hit);
  w.key("must_hit");
  w.boolean(row.must_hit);
  w.key("assert_type");
  w.string(row.assert_type);
  w.key("display_type");
  w.string(row.display_type);
  w.key("message");
  w.string(a.message);
  w.key("condition");
  w.boolean(condition);
  w.key("id");
  w.string(a.message);
  const location loc = a.located ? a.loc : callerLocation(a.where);
  w.key("location");
  w.begin_object();
  w.key("class");
  w.string(loc.Class);
  w.key("function");
  w.string(loc.Function);
  w.key("file");
  w.string(loc.File);
  w.key("begin_line");
  w.integer(loc.Line);
  w.key("begin_column");
  w.integer(loc.Column);
  w.end_object();
  if (details && !details->empty()) {
    w.key("details");
    WriteDetails(w, *details);
  }
  w.end_object();
  w.end_object();
  if (w.error()) return base::Unexpected(w.error());
  return out;
}

// Details that make the writer fail are replaced by a single details_error entry holding its
// message, so the outcome is still recorded. If that fails too, or there were no details, the
// result is empty and Write skips it.
std::string Line(const assertion& a, bool hit, bool condition, const DetailMap* details) {
  auto line = Encode(a, hit, condition, details);
  if (!line && details) {
    const DetailMap replaced = {{"details_error", line.error().message()}};
    line = Encode(a, hit, condition, &replaced);
  }
  if (!line) return {};
  *line += '\n';
  return *line;
}

void Write(output* o, const std::string& line) {
  if (line.empty()) return;
  std::lock_guard lock(o->mu);
  // One write per line keeps lines whole; failures are of no use to anyone.
  ssize_t n;
  // Repeats only after an interruption. Once a reset has set fd to -1, the write fails with EBADF
  // and the loop ends.
  do {
    n = ::write(o->fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
}

base::Result<output*> Open(const std::string& path) {
  // O_NOFOLLOW refuses a link at the path itself, in the same step as the
  // open; O_NONBLOCK keeps a FIFO from holding the server.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        0600);
  if (fd < 0) {
    if (errno == ELOOP) return base::Unexpected(base::Errorf("{} is a symbolic link", path));
    return base::Unexpected(base::MakePathError("open", path, errno));
  }
  struct stat st;
  // Checking the open descriptor and not the path judges the very object that will be written; a
  // FIFO that has a reader can be opened and is turned away here.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Unexpected(base::Errorf("{} is not a regular file", path));
  }
  auto* o = new output;
  o->fd = fd;
  return o;
}

}  // namespace

namespace {

// current is read under the catalogue's lock, which Start holds while it writes the list and
// publishes the output. An ordinary assertion is therefore either in the list Start writes or
// finds current set and writes its own line, not both.
assertion* catalogued(std::unique_ptr<assertion> a) {
  assertion* p = a.get();
  const guidanceType g = a->guidance;
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mu);
  c.owned.push_back(std::move(a));
  if (g == guidanceType::kNone) {
    c.registered.push_back(p);
    if (output* o = current.load(std::memory_order_acquire)) Write(o, Line(*p, false, false, nullptr));
  }
  return p;
}

std::unique_ptr<assertion> newAssertion(kind k, std::string message, guidanceType g, std::string behavior) {
  auto a = std::make_unique<assertion>();
  a->k = k;
  a->message = std::move(message);
  a->guidance = g;
  a->behavior = std::move(behavior);
  return a;
}

}  // namespace

assertion* declare(kind k, std::string message, location loc, guidanceType g, std::string behavior) {
  auto a = newAssertion(k, std::move(message), g, std::move(behavior));
  a->loc = std::move(loc);
  return catalogued(std::move(a));
}

assertion* declare(kind k, std::string message, const std::source_location& where, guidanceType g,
                   std::string behavior) {
  auto a = newAssertion(k, std::move(message), g, std::move(behavior));
  a->where = where;
  // Makes Encode derive the location from where, since loc stays unset.
  a->located = false;
  return catalogued(std::move(a));
}

void evaluate(assertion* a, bool outcome, const Details& details) {
  output* o = current.load(std::memory_order_acquire);
  if (!o) return;
  // Each outcome has its own flag: Check(true) a thousand times and Check(false) once give two
  // lines. The relaxed load is a cheap way out for repeats.
  std::atomic<bool>& flag = outcome ? a->wroteTrue : a->wroteFalse;
  if (flag.load(std::memory_order_relaxed)) return;
  bool expected = false;
  // Of several threads with the same outcome the exchange lets one through, and it does so before
  // the details function runs, so the losers never call theirs.
  if (!flag.compare_exchange_strong(expected, true)) return;
  DetailMap d;
  if (details) d = details();
  if (Recording* r = recording.load(std::memory_order_acquire)) {
    std::lock_guard lock(r->mu);
    r->list.push_back({a->message, outcome, std::move(d)});
    return;
  }
  Write(o, Line(*a, true, outcome, &d));
}

void ResetForTest() {
  Catalogue& c = catalogue();
  std::lock_guard lock(c.mu);
  // Swapping current out first turns new evaluations away; taking the output's lock then waits for
  // a write in progress.
  if (output* o = current.exchange(nullptr)) {
    {
      std::lock_guard olock(o->mu);
      ::close(o->fd);
      o->fd = -1;
    }
    c.retired.emplace_back(o);
  }
  c.started = false;
  for (assertion* a : c.registered) {
    a->wroteTrue = false;
    a->wroteFalse = false;
  }
}

void SetRecording(Recording* r) { recording.store(r, std::memory_order_release); }

}  // namespace detail

// "../../internal/x/y.cpp" loses its leading steps and gives Class "internal/x" and File
// "internal/x/y.cpp". A location without a file name gives a default result, with Function empty
// too.
location callerLocation(const std::source_location& loc) {
  location l;
  std::string file = loc.file_name() ? loc.file_name() : "";
  if (file.empty()) return l;
  // Paths may be relative to the build directory ("../internal/x/y.cpp")
  // or absolute; the package is the source folder below the project root.
  while (file.starts_with("../") || file.starts_with("./")) file.erase(0, file.find('/') + 1);
  static constexpr std::string_view kRoots[] = {"internal/", "blocks/", "sdk/", "lua/",
                                                 "base/",     "cmd/",    "bench/", "fuzz/"};
  bool rooted = false;
  for (std::string_view root : kRoots) rooted = rooted || file.starts_with(root);
  if (!rooted) {
    // The leftmost root folder: the project's own folders nest below it.
    size_t best = std::string::npos;
    // In "/home/u/internal/base/z.cpp" the match for internal at 7 beats the one for base at 16,
    // leaving "internal/base/z.cpp". A root not found gives npos, the largest value, so it cannot
    // win.
    for (std::string_view root : kRoots) {
      const size_t at = file.find("/" + std::string(root));
      if (at < best) best = at;
    }
    if (best != std::string::npos) file.erase(0, best + 1);
  }
  const size_t slash = file.rfind('/');
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  l.Class = slash == std::string::npos ? std::string() : file.substr(0, slash);
  const std::string fn = loc.function_name() ? loc.function_name() : "";
  l.Function = fn.empty() ? "init" : fn;
  l.File = l.Class.empty() ? base : l.Class + "/" + base;
  l.Line = static_cast<int>(loc.line());
  l.Column = 0;
  return l;
}

namespace {
detail::assertion* Declare(kind k, std::string message, const std::source_location& loc) {
  return detail::declare(k, std::move(message), loc);
}
}  // namespace

Marker Reachable(std::string message, std::source_location loc) {
  return Marker(Declare(kind::kReachable, std::move(message), loc));
}
Marker Unreachable(std::string message, std::source_location loc) {
  return Marker(Declare(kind::kUnreachable, std::move(message), loc));
}
Condition Always(std::string message, std::source_location loc) {
  return Condition(Declare(kind::kAlways, std::move(message), loc));
}
Condition AlwaysOrUnreachable(std::string message, std::source_location loc) {
  return Condition(Declare(kind::kAlwaysOrUnreachable, std::move(message), loc));
}
Condition Sometimes(std::string message, std::source_location loc) {
  return Condition(Declare(kind::kSometimes, std::move(message), loc));
}
Boolean SometimesAll(std::string message, std::source_location loc) {
  return Boolean(
      detail::declare(kind::kSometimes, std::move(message), loc, guidanceType::kBoolean, "all"));
}

std::string OutputPath() {
  // An empty ANTITHESIS_OUTPUT_DIR counts as unset and falls through to the second variable.
  if (const char* dir = ::getenv("ANTITHESIS_OUTPUT_DIR"); dir && *dir) return std::string(dir) + "/sdk.jsonl";
  const char* path = ::getenv("ANTITHESIS_SDK_LOCAL_OUTPUT");
  return path ? path : "";
}

base::Result<bool> Start() {
  const std::string path = OutputPath();
  // Returns before started is set, so a later call can still open an output once a variable is
  // set.
  if (path.empty()) return false;
  auto& c = detail::catalogue();
  std::lock_guard lock(c.mu);
  // After a failed open current is still null, so later calls return false and not the error.
  if (c.started) return detail::current.load() != nullptr;
  c.started = true;
  auto o = detail::Open(path);
  if (!o) return base::Unexpected(base::Errorf("opening Antithesis assertion output: {}", o.error()));
  // These declarations go out before current is published, so they come ahead of any evaluation
  // written through this output. The release store pairs with evaluate's acquire load, which makes
  // fd visible there.
  for (detail::assertion* a : c.registered) detail::Write(*o, detail::Line(*a, false, false, nullptr));
  detail::current.store(*o, std::memory_order_release);
  return true;
}

}  // namespace internal::antithesis
