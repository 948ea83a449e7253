// What a damaged store still holds: its rows read back from a copy of its
// files, page by page as far as they read, so that the sessions on pages
// that survived come back while the file itself stays as it was found.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "base/fs/fd.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "internal/snapshot/sqlite.h"
#include "internal/snapshot/store.h"

namespace internal::snapshot {

namespace {

// copyFile copies src to dst, a new owner-only file; a src that is not there
// is no error when it may be missing (a log that was folded in).
base::Error copyFile(const std::string& src, const std::string& dst, bool mayBeMissing) {
  auto in = base::Open(src, O_RDONLY | O_NOFOLLOW);
  if (!in) {
    if (mayBeMissing && base::Is(in.error(), base::ErrNotExist)) return {};
    return in.error();
  }
  base::Fd from(*in);
  JOV_ASSIGN_OR_RETURN(int out, base::Open(dst, O_WRONLY | O_CREAT | O_EXCL, 0600));
  base::Fd to(out);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(from.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::MakePathError("read", src, errno);
    if (n == 0) return {};
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(to.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::MakePathError("write", dst, errno);
      off += w;
    }
  }
}

// A scan of one table in rowid order: whether it reached the end, and the
// rowid it would go on from.
struct scanEnd {
  bool complete = false;
  int64_t next = 0;
};

// readFrom reads the rows of the query (its one parameter: the first rowid)
// until the end or the first row that fails to read; each is handed to take
// with its rowid.
template <class Take>
scanEnd readFrom(Conn& c, const std::string& sql, int64_t from, Take&& take) {
  scanEnd out{.complete = false, .next = from};
  auto q = c.Prepare(sql);
  if (!q) return out;
  q->BindInt(1, from);
  for (;;) {
    auto row = q->Step();
    if (!row) return out;
    if (!*row) {
      out.complete = true;
      return out;
    }
    const int64_t rowid = q->Int(0);
    take(*q, rowid);
    if (rowid == std::numeric_limits<int64_t>::max()) {
      out.complete = true;
      return out;
    }
    out.next = rowid + 1;
  }
}

// readable: a scan from this rowid gets its first row, or the end, without
// a failure; the table's upper pages still lead there.
bool readable(Conn& c, const std::string& sql, int64_t from) {
  auto q = c.Prepare(sql);
  if (!q) return false;
  q->BindInt(1, from);
  return q->Step().has_value();
}

// resumeFrom finds, past a rowid a scan failed at, the first one a scan can
// go on from: further and further on until one reads, then back towards the
// failure, so that as few rows as can be are passed over. None when no
// start past it reads.
std::optional<int64_t> resumeFrom(Conn& c, const std::string& sql, int64_t failed) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t bad = failed;
  std::optional<int64_t> good;
  int64_t step = 1;
  while (bad < kMax) {
    const int64_t at = bad > kMax - step ? kMax : bad + step;
    if (readable(c, sql, at)) {
      good = at;
      break;
    }
    bad = at;
    step = step > kMax / 2 ? kMax : step * 2;
  }
  if (!good) return std::nullopt;
  while (*good - bad > 1) {
    int64_t mid = bad + (*good - bad) / 2;
    if (readable(c, sql, mid)) {
      good = mid;
    } else {
      bad = mid;
    }
  }
  return good;
}

// scanTable reads every row of a table that still reads, in rowid order,
// going on past the pages that do not. parse turns a row's columns (after
// its rowid) into a row or an error.
template <class Row, class Parse>
void scanTable(Conn& c, const std::string& table, const std::string& columns, int count, Parse&& parse,
               Rows<Row>* out) {
  // By rowid alone: an index or a sort would make one bad page fail it all.
  const std::string sql =
      "SELECT rowid, " + columns + " FROM " + table + " NOT INDEXED WHERE rowid >= ? ORDER BY rowid";
  std::vector<Column> cols(static_cast<size_t>(count));
  auto take = [&](Stmt& q, int64_t rowid) {
    for (int i = 0; i < count; ++i) cols[i] = q.Text(i + 1);
    auto r = parse(std::move(cols), q);
    cols.assign(static_cast<size_t>(count), std::nullopt);
    if (r) {
      out->Good.push_back(std::move(*r));
    } else {
      out->Damaged.push_back({table, rowid, r.error()});
    }
  };
  // The store's rows have the rowids SQLite picks, from 1 up.
  int64_t from = 1;
  for (;;) {
    scanEnd end = readFrom(c, sql, from, take);
    if (end.complete) return;
    auto next = resumeFrom(c, sql, end.next);
    if (!next) return;
    from = *next;
  }
}

uint64_t nextRun(const std::map<std::string, std::string>& meta) {
  auto it = meta.find("run_count");
  if (it == meta.end()) return 1;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(it->second.data(), it->second.data() + it->second.size(), v);
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<uint64_t>::max();
  if (ec != std::errc() || p != it->second.data() + it->second.size()) return 1;
  return v == std::numeric_limits<uint64_t>::max() ? v : v + 1;
}

std::string tempRoot() {
  const char* t = ::getenv("TMPDIR");
  return t && *t == '/' ? std::string(t) : std::string("/tmp");
}

}  // namespace

base::Result<std::shared_ptr<Store>> Salvage(const base::Context& ctx, const std::string& dir, const Options& opts,
                                             base::Error damage) {
  std::string abs = dir;
  if (auto a = base::AbsPath(dir)) abs = *a;
  const std::string host = hostname(opts.Hostname);
  // Held while the files are copied, so that no server writes them meanwhile.
  JOV_ASSIGN_OR_RETURN(auto lock, acquireLock(ctx, abs, opts.LockTimeout, host));
  std::string tmpl = tempRoot() + "/jov-salvage.XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    base::Error err = base::MakePathError("mkdtemp", tmpl, errno);
    (void)releaseLock(lock);
    return base::Unexpected(base::Errorf("reading damaged snapshot: {}", err));
  }
  const std::string copy = tmpl + "/" + std::string(kDatabaseName);
  const std::string db = abs + "/" + std::string(kDatabaseName);
  base::Error err = copyFile(db, copy, false);
  if (!err) err = copyFile(db + "-wal", copy + "-wal", true);
  (void)releaseLock(lock);

  std::shared_ptr<Store> s(new Store(abs, opts.Now ? opts.Now : [] { return base::Now(); }));
  s->logger_ = opts.Logger;
  s->damaged_ = std::move(damage);
  auto got = std::make_shared<Store::salvaged>();
  if (!err) {
    // A copy SQLite cannot open at all holds nothing that reads.
    if (auto conn = Conn::OpenSalvage(copy)) {
      Conn& c = **conn;
      Conn::Scope scope(c, ctx);
      std::map<std::string, std::string> meta;
      if (!readMeta(c, &meta)) {
        if (auto it = meta.find("written_at"); it != meta.end()) {
          s->had_ = true;
          s->last_.Build = meta.contains("server_build") ? meta["server_build"] : "";
          s->last_.CleanShutdown = meta.contains("clean_shutdown") && meta["clean_shutdown"] == "1";
          auto t = base::ParseRFC3339(it->second);
          s->last_.WrittenAt = t ? *t : base::Time();
        }
      }
      s->runNumber_ = nextRun(meta);
      scanTable<Session>(
          c, "sessions", "id, position, label, label_is_default, revision, active_window_id, layout", 7,
          [](std::vector<Column>&& cols, Stmt&) { return parseSession(std::move(cols)); }, &got->sessions);
      scanTable<Block>(
          c, "blocks",
          "id, session_id, creator_name, flavor, label, host_id, placement, options, options_cipher, state_gen, "
          "state_written_at",
          11,
          [](std::vector<Column>&& cols, Stmt& q) {
            cols[7] = q.Blob(8);
            return parseBlock(std::move(cols));
          },
          &got->blocks);
      (void)c.Close();
    }
  }
  (void)base::RemoveTree(tmpl);
  if (err) return base::Unexpected(base::Errorf("reading damaged snapshot: {}", err));
  // The order the store's own reads give.
  std::stable_sort(got->sessions.Good.begin(), got->sessions.Good.end(), [](const Session& a, const Session& b) {
    if (a.Position != b.Position) return a.Position < b.Position;
    return a.ID.String() < b.ID.String();
  });
  std::stable_sort(got->blocks.Good.begin(), got->blocks.Good.end(),
                   [](const Block& a, const Block& b) { return a.ID.String() < b.ID.String(); });
  for (const Block& b : got->blocks.Good) got->gens[b.ID.String()] = b.GenerationNumber;
  s->salvaged_ = std::move(got);
  return s;
}

}  // namespace internal::snapshot
