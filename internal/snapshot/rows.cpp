/*
 * Turns sessions and blocks into SQLite rows inside one write transaction, and reads them back
 * with the unreadable rows set apart. Store::Write opens the transaction, hands a Tx to the
 * caller's body and then commits or rolls back; Tx::finish then brings the generation directories
 * in line with the outcome. The Tx methods run their SQL at once but note replaced and deleted
 * directories in committed_ and removed_, so older state stays on disk until the rows naming it
 * are gone. On the way back, parseSession and parseBlock take columns as nullable texts, and a
 * failure there costs one row, not the whole read.
 */
#include <charconv>
#include <thread>

#include "internal/snapshot/generation.h"
#include "internal/snapshot/sqlite.h"
#include "internal/snapshot/store.h"

namespace internal::snapshot {

namespace api = sdk::apitypes;

namespace {

// The stores whose write transaction runs on this thread: a Write, Close or
// Sweep of one of them from inside its own body would wait on itself.
thread_local std::vector<const Store*> tlsWriting;

bool writingOnThisThread(const Store* s) {
  for (const Store* w : tlsWriting) {
    if (w == s) return true;
  }
  return false;
}

// Marks are dropped in stack order, so pop_back removes the right entry even when a body writes to
// a second store. The destructor also runs when the body throws.
struct WritingMark {
  explicit WritingMark(const Store* s) { tlsWriting.push_back(s); }
  ~WritingMark() { tlsWriting.pop_back(); }
};

// A zero ID is stored as NULL, which the foreign key on blocks.session_id lets through. The
// parsers skip a NULL there, so it reads back as the zero ID.
template <class ID>
Stmt& bindID(Stmt& st, int i, const ID& id) {
  if (id.IsZero()) return st.BindNull(i);
  return st.Bind(i, id.String());
}

base::Result<int64_t> parseInt(const Column& c) {
  if (!c) return base::Unexpected(base::New("value is null"));
  std::string_view s = *c;
  std::string_view digits = s;
  // The digits are checked apart from one leading sign: "+7" passes, while "1.5", "0x10" and "+-5"
  // are invalid syntax.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char ch : digits) ok = ok && ch >= '0' && ch <= '9';
  if (ok) {
    int64_t v = 0;
    // from_chars takes a minus but not a plus, so the plus is cut off. What can still fail is the
    // range: "9223372036854775808" is one above the largest int64_t.
    std::string_view num = s.front() == '+' ? s.substr(1) : s;
    auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    if (ec == std::errc() && p == num.data() + num.size()) return v;
    if (ec == std::errc::result_out_of_range) {
      return base::Unexpected(base::Errorf("parsing {}: value out of range", base::Quote(s)));
    }
  }
  return base::Unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(s)));
}

base::Result<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"}) {
    if (s == f) return false;
  }
  return base::Unexpected(base::Errorf("parsing {}: invalid syntax", base::Quote(s)));
}

// The column's text moved out: a row's texts are read once.
std::string textOf(Column& c) { return c ? std::move(*c) : std::string(); }

}  // namespace

std::string RowError::message() const { return fmt::format("{} row {}: {}", Table, RowID, Err); }

base::Error RowError::error() const { return base::Errorf("{} row {}: {}", Table, RowID, Err); }

base::Result<Session> parseSession(const std::vector<Column>& cols) {
  std::vector<Column> copy = cols;
  return parseSession(std::move(copy));
}

base::Result<Session> parseSession(std::vector<Column>&& cols) {
  if (cols.size() != 7) return base::Unexpected(base::Errorf("{} columns, want 7", cols.size()));
  Session s;
  JOV_ASSIGN_OR_RETURN(s.ID, api::ParseSessionID(textOf(cols[0])));
  auto pos = parseInt(cols[1]);
  if (!pos) return base::Unexpected(base::Errorf("position: {}", pos.error()));
  s.Position = *pos;
  s.Label = textOf(cols[2]);
  // NULL here, as in revision and active_window_id, keeps the field's default, but a value that is
  // present and malformed fails the row.
  if (cols[3]) {
    auto b = parseBool(*cols[3]);
    if (!b) return base::Unexpected(base::Errorf("label_is_default: {}", b.error()));
    s.LabelIsDefault = *b;
  }
  if (cols[4]) {
    auto r = parseInt(cols[4]);
    if (!r) return base::Unexpected(base::Errorf("revision: {}", r.error()));
    // The cast keeps the 64 bits and undoes the one in PutSession: a stored -1 becomes
    // 18446744073709551615.
    s.ViewRevision = static_cast<uint64_t>(*r);
  }
  if (cols[5]) {
    JOV_ASSIGN_OR_RETURN(s.ActiveWindowID, api::ParseWindowID(*cols[5]));
  }
  s.Layout = textOf(cols[6]);
  return s;
}

base::Result<Block> parseBlock(const std::vector<Column>& cols) {
  std::vector<Column> copy = cols;
  return parseBlock(std::move(copy));
}

base::Result<Block> parseBlock(std::vector<Column>&& cols) {
  if (cols.size() != 11) return base::Unexpected(base::Errorf("{} columns, want 11", cols.size()));
  Block b;
  JOV_ASSIGN_OR_RETURN(b.ID, api::ParseBlockID(textOf(cols[0])));
  if (cols[1]) {
    JOV_ASSIGN_OR_RETURN(b.SessionID, api::ParseSessionID(*cols[1]));
  }
  // Unlike session_id, state_gen may not be NULL. Zero is accepted as no committed generation,
  // while -1 fails the row.
  auto gen = parseInt(cols[9]);
  if (!gen) return base::Unexpected(base::Errorf("state_gen: {}", gen.error()));
  if (*gen < 0) return base::Unexpected(base::Errorf("state_gen {} is negative", *gen));
  b.GenerationNumber = *gen;
  b.CreatorName = textOf(cols[2]);
  b.Flavor = textOf(cols[3]);
  b.Label = textOf(cols[4]);
  b.HostID = textOf(cols[5]);
  b.Placement = textOf(cols[6]);
  b.Options = std::move(cols[7]);
  b.OptionsCipher = textOf(cols[8]);
  if (cols[10]) {
    // A time that does not parse leaves SavedAt zero and the row still good, since the state is
    // found by its number and block ID.
    auto t = base::ParseRFC3339(*cols[10]);
    if (t) b.SavedAt = *t;
  }
  return b;
}

// ---------------------------------------------------------------- Write

base::Error Store::reentered(std::string_view op) const {
  if (!writingOnThisThread(this)) return {};
  base::Error err = base::Errorf("snapshot: {} called inside a write transaction of the same store", op);
  logger_.Error("internal error", {"component", "persist"}, {"dir", dir_}, base::Err(err));
  return err;
}

// Runs fn in one transaction: an error or exception from it undoes its rows and removes the
// generations it committed. writeMu_ is held throughout, so writes to one store run one after
// another.
base::Error Store::Write(const base::Context& ctx, const std::function<base::Error(Tx&)>& fn) {
  // Comes before the lock: in the nested case this thread already holds writeMu_ and would wait
  // for itself.
  if (auto err = reentered("Write")) return err;
  if (auto err = Placed()) return err;
  std::lock_guard guard(writeMu_);
  if (closed_ || !writer_) return base::New("snapshot: the store is closed");
  if (auto err = fileChanged()) return err;
  WritingMark mark(this);
  Conn& c = *writer_;
  Conn::Scope scope(c, ctx);
  // IMMEDIATE takes the database's write lock now, so a competing writer makes the start fail
  // rather than a statement halfway through the body.
  if (auto err = c.Exec("BEGIN IMMEDIATE")) return base::Errorf("starting snapshot transaction: {}", err);
  Tx tx(this, &c);
  auto rollback = [&] {
    // ctx may be what ended the transaction, so the rollback runs under the background context.
    Conn::Scope quiet(c, base::Background());
    // SQLite rolls back by itself on some errors, such as a full disk. Autocommit is then on again
    // and a ROLLBACK would fail.
    if (!sqlite3_get_autocommit(c.raw())) (void)c.Exec("ROLLBACK");
    tx.finish(false);
  };
  base::Error err;
  try {
    err = fn(tx);
  } catch (...) {
    rollback();
    throw;
  }
  // The stamp belongs to the same transaction: it moves with a commit, even of an empty body, and
  // stays put on a rollback.
  if (!err) err = setMeta(c, "written_at", timestamp());
  if (err) {
    rollback();
    return err;
  }
  detail::crashPoint("in-transaction");
  if (auto d = detail::commitDelay(); d > std::chrono::nanoseconds::zero()) ctx.Done().WaitFor(d);
  // The caller's context bounds the whole transaction.
  if (ctx.IsDone()) {
    rollback();
    return base::Errorf("committing snapshot transaction: {}", ctx.Err());
  }
  // A refused COMMIT can leave the transaction open, and the next Write uses the same connection,
  // so it is ended here.
  if (auto e = c.Exec("COMMIT")) {
    rollback();
    return base::Errorf("committing snapshot transaction: {}", e);
  }
  detail::observe(detail::DiskEvent::kCommit, DatabasePath());
  detail::crashPoint("after-commit");
  noteFile();
  // Old directories go after the commit. A crash in between leaves directories that no row names,
  // rather than rows whose state is gone.
  tx.finish(true);
  return {};
}

// Write calls this once the rows are settled. A rollback deletes the new generations; a commit of
// generation 3 over 2 deletes directory 2, and a previous of 0 means there was nothing to replace.
// Removal failures are ignored, as the rows are already decided.
void Tx::finish(bool committed) {
  if (!committed) {
    for (auto& cg : committed_) (void)cg.g->remove();
    return;
  }
  for (auto& cg : committed_) {
    s_->forget(cg.g.get());
    if (cg.previous != 0) {
      std::string dir = s_->genDir(cg.previous, cg.g->BlockID());
      (void)removeTree(dir);
      detail::observe(detail::DiskEvent::kRemoveDir, dir);
    }
  }
  for (const auto& id : removed_) {
    std::string dir = s_->blockDir(id);
    (void)removeTree(dir);
    detail::observe(detail::DiskEvent::kRemoveDir, dir);
  }
}

base::Error Tx::PutSession(const base::Context& ctx, const Session& s) {
  if (s.ID.IsZero()) return base::New("snapshot: session has no ID");
  Conn::Scope scope(*c_, ctx);
  // The upsert changes an existing row in place. Replacing it would delete the row first, and the
  // blocks that go with a session would be lost.
  auto q = c_->Prepare(
      "INSERT INTO sessions (id, position, label, label_is_default, revision, active_window_id, layout) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET position = excluded.position, "
      "label = excluded.label, label_is_default = excluded.label_is_default, revision = excluded.revision, "
      "active_window_id = excluded.active_window_id, layout = excluded.layout");
  base::Error err;
  if (!q) {
    err = q.error();
  } else {
    q->Bind(1, s.ID.String()).BindInt(2, s.Position).Bind(3, s.Label).BindInt(4, s.LabelIsDefault ? 1 : 0);
    q->BindInt(5, static_cast<int64_t>(s.ViewRevision));
    bindID(*q, 6, s.ActiveWindowID);
    q->Bind(7, s.Layout);
    err = q->Run();
  }
  if (err) return base::Errorf("writing session {}: {}", s.ID.String(), err);
  return {};
}

base::Error Tx::DeleteSession(const base::Context& ctx, const api::SessionID& id) {
  Conn::Scope scope(*c_, ctx);
  // The IDs are gathered before the DELETE, since the blocks' rows go with the session row and
  // could not be listed afterwards. A block detached earlier in the transaction is not found here
  // and survives.
  std::vector<api::BlockID> blocks;
  {
    auto q = c_->Prepare("SELECT id FROM blocks WHERE session_id = ?");
    if (!q) return base::Errorf("deleting session {}: {}", id.String(), q.error());
    q->Bind(1, id.String());
    for (;;) {
      auto row = q->Step();
      if (!row) return base::Errorf("deleting session {}: {}", id.String(), row.error());
      if (!*row) break;
      auto b = api::ParseBlockID(q->Text(0).value_or(""));
      if (!b) return base::Errorf("deleting session {}: {}", id.String(), b.error());
      blocks.push_back(*b);
    }
  }
  auto q = c_->Prepare("DELETE FROM sessions WHERE id = ?");
  base::Error err = q ? q->Bind(1, id.String()).Run() : q.error();
  if (err) return base::Errorf("deleting session {}: {}", id.String(), err);
  removed_.insert(removed_.end(), blocks.begin(), blocks.end());
  return {};
}

base::Error Tx::PutBlock(const base::Context& ctx, const Block& b) {
  if (b.ID.IsZero()) return base::New("snapshot: block has no ID");
  Conn::Scope scope(*c_, ctx);
  // state_gen and state_written_at are CommitGeneration's alone.
  auto q = c_->Prepare(
      "INSERT INTO blocks (id, session_id, creator_name, flavor, label, host_id, placement, options, "
      "options_cipher) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
      "session_id = excluded.session_id, creator_name = excluded.creator_name, flavor = excluded.flavor, "
      "label = excluded.label, host_id = excluded.host_id, placement = excluded.placement, "
      "options = excluded.options, options_cipher = excluded.options_cipher");
  base::Error err;
  if (!q) {
    err = q.error();
  } else {
    q->Bind(1, b.ID.String());
    bindID(*q, 2, b.SessionID);
    q->Bind(3, b.CreatorName).Bind(4, b.Flavor).Bind(5, b.Label).Bind(6, b.HostID).Bind(7, b.Placement);
    if (b.Options) {
      q->BindBlob(8, *b.Options);
    } else {
      q->BindNull(8);
    }
    q->Bind(9, b.OptionsCipher);
    err = q->Run();
  }
  if (err) return base::Errorf("writing block {}: {}", b.ID.String(), err);
  return {};
}

// An ID without a row is no error, and its directory is still noted for removal after the commit.
base::Error Tx::DeleteBlock(const base::Context& ctx, const api::BlockID& id) {
  Conn::Scope scope(*c_, ctx);
  auto q = c_->Prepare("DELETE FROM blocks WHERE id = ?");
  base::Error err = q ? q->Bind(1, id.String()).Run() : q.error();
  if (err) return base::Errorf("deleting block {}: {}", id.String(), err);
  removed_.push_back(id);
  return {};
}

// The state columns are left alone, so the block keeps its generation. To keep a block when its
// session is deleted, call this before DeleteSession.
base::Error Tx::DetachBlock(const base::Context& ctx, const api::BlockID& id) {
  Conn::Scope scope(*c_, ctx);
  auto q = c_->Prepare("UPDATE blocks SET session_id = NULL WHERE id = ?");
  base::Error err = q ? q->Bind(1, id.String()).Run() : q.error();
  if (err) return base::Errorf("detaching block {}: {}", id.String(), err);
  return {};
}

base::Error Tx::CommitGeneration(const base::Context& ctx, const std::shared_ptr<Generation>& g) {
  // A refused generation loses its directory, except with errGenerationFinished, where a row may
  // already name it.
  if (auto err = g->claim()) {
    if (!base::Is(err, errGenerationFinished)) (void)g->remove();
    return err;
  }
  Conn::Scope scope(*c_, ctx);
  base::Error cause;
  int64_t previous = 0;
  {
    // The SELECT yields the number being replaced and proves that the row exists: an UPDATE that
    // matches no row succeeds without storing anything.
    auto q = c_->Prepare("SELECT state_gen FROM blocks WHERE id = ?");
    if (!q) {
      cause = q.error();
    } else {
      q->Bind(1, g->BlockID().String());
      auto row = q->Step();
      if (!row) {
        cause = row.error();
      } else if (!*row) {
        cause = base::New("block has no row");
      } else {
        previous = q->Int(0);
      }
    }
  }
  if (!cause) {
    auto u = c_->Prepare("UPDATE blocks SET state_gen = ?, state_written_at = ? WHERE id = ?");
    cause = u ? u->BindInt(1, g->Number()).Bind(2, s_->timestamp()).Bind(3, g->BlockID().String()).Run() : u.error();
  }
  if (cause) {
    (void)g->remove();
    return base::Errorf("committing generation {} of block {}: {}", g->Number(), g->BlockID().String(), cause);
  }
  committed_.push_back({g, previous});
  return {};
}

base::Error Tx::SetCleanShutdown(const base::Context& ctx, bool clean) {
  Conn::Scope scope(*c_, ctx);
  return setMeta(*c_, "clean_shutdown", clean ? "1" : "0");
}

base::Error Tx::DeleteRow(const base::Context& ctx, const RowError& row) {
  // The one statement built from text: the table name is one of two fixed words.
  if (row.Table != "sessions" && row.Table != "blocks") {
    return base::Errorf("deleting {}: unknown table", row.message());
  }
  Conn::Scope scope(*c_, ctx);
  std::string sql = "DELETE FROM " + row.Table + " WHERE rowid = ?";
  auto q = c_->Prepare(sql);
  base::Error err = q ? q->BindInt(1, row.RowID).Run() : q.error();
  if (err) return base::Errorf("deleting {}: {}", row.message(), err);
  return {};
}

// ---------------------------------------------------------------- reads

base::Result<Rows<Session>> Store::Sessions(const base::Context& ctx) const {
  Rows<Session> out;
  // Salvaged rows are answered from memory without a query. While placing() holds, the result is
  // empty and not an error.
  if (salvaged_) return salvaged_->sessions;
  if (placing()) return out;
  base::Error err = withReader(ctx, [&](Conn& c) -> base::Error {
    auto q = c.Prepare(
        "SELECT rowid, id, position, label, label_is_default, revision, active_window_id, layout FROM sessions "
        "ORDER BY position, id");
    if (!q) return base::Errorf("reading sessions: {}", q.error());
    std::vector<Column> cols(7);
    for (;;) {
      auto row = q->Step();
      if (!row) return base::Errorf("reading sessions: {}", row.error());
      if (!*row) return {};
      int64_t rowid = q->Int(0);
      for (int i = 0; i < 7; ++i) cols[i] = q->Text(i + 1);
      // The parser takes the texts but not the vector itself, so cols keeps its 7 slots, which are
      // filled again for the next row.
      auto s = parseSession(std::move(cols));
      if (s) {
        out.Good.push_back(std::move(*s));
      } else {
        out.Damaged.push_back({"sessions", rowid, s.error()});
      }
    }
  });
  if (err) return base::Unexpected(err);
  return out;
}

base::Result<Rows<Block>> Store::blocksOn(Conn& c) const {
  Rows<Block> out;
  auto q = c.Prepare(
      "SELECT rowid, id, session_id, creator_name, flavor, label, host_id, placement, options, options_cipher, "
      "state_gen, state_written_at FROM blocks ORDER BY id");
  if (!q) return base::Unexpected(base::Errorf("reading blocks: {}", q.error()));
  std::vector<Column> cols(11);
  for (;;) {
    auto row = q->Step();
    if (!row) return base::Unexpected(base::Errorf("reading blocks: {}", row.error()));
    if (!*row) return out;
    int64_t rowid = q->Int(0);
    // Index 7 is options, query column 8 because the rowid comes first. Reading it as a blob keeps
    // bytes such as NUL.
    for (int i = 0; i < 11; ++i) cols[i] = i == 7 ? q->Blob(i + 1) : q->Text(i + 1);
    auto b = parseBlock(std::move(cols));
    if (b) {
      out.Good.push_back(std::move(*b));
    } else {
      out.Damaged.push_back({"blocks", rowid, b.error()});
    }
  }
}

base::Result<Rows<Block>> Store::Blocks(const base::Context& ctx) const {
  base::Result<Rows<Block>> out = Rows<Block>{};
  if (salvaged_) return salvaged_->blocks;
  if (placing()) return out;
  base::Error err = withReader(ctx, [&](Conn& c) -> base::Error {
    out = blocksOn(c);
    return out ? base::Error() : out.error();
  });
  if (err) return base::Unexpected(err);
  return out;
}

// Gives -1 for a block without a row, as distinct from 0, a row without a committed generation.
base::Result<int64_t> Store::stateGen(Conn& c, const api::BlockID& block) const {
  auto q = c.Prepare("SELECT state_gen FROM blocks WHERE id = ?");
  if (!q) return base::Unexpected(q.error());
  q->Bind(1, block.String());
  auto row = q->Step();
  if (!row) return base::Unexpected(row.error());
  if (!*row) return -1;
  return q->Int(0);
}

}  // namespace internal::snapshot
