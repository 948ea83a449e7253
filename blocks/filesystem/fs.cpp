/*
 * Copies file trees in two steps: a begin method checks the request and builds a transfer, which
 * reserve enters in transfers_ and gives a ticket; Data then claims that entry by client and ref
 * and runs the copy over the stream. mu_ guards the map, the kept failures and the closing flags,
 * and is let go before staging trees are removed. An entry leaves the map through release when its
 * stream is done, or through releaseWaiting when the timer, a disconnect or Close comes first; the
 * started flag decides which. Both lead to cleanUp, which removes an upload's staging directory
 * and then its journal entry.
 */
#include "blocks/filesystem/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "base/fs/files.h"
#include "base/fs/home.h"
#include "base/fs/removetree.h"
#include "base/text/bytes.h"
#include "base/text/format.h"
#include "blocks/filesystem/paths.h"
#include "internal/diskfree/diskfree.h"
#include "internal/netapi/netapi.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/api/method.h"
#include "sdk/block/api/schema.h"
#include "sdk/block/event/event.h"

namespace blocks::filesystem {

namespace blk = ::sdk::block;
namespace api = ::sdk::block::api;
namespace data = ::sdk::block::data;
namespace jsonschema = ::internal::jsonschema;
namespace tc = ::internal::treecopy;

namespace {

// Refs and tickets are plain JSON strings in the served schemas.
api::SchemaOptions recordRules() {
  api::SchemaOptions o;
  o.Set<sdk::apitypes::data::Ref>(jsonschema::TypeSchema("string"));
  o.Set<sdk::apitypes::data::Secret>(jsonschema::TypeSchema("string"));
  return o;
}

// The handlers take the block as an argument, so one table serves all blocks; Block::API binds it
// to a particular one.
api::Compiled<Block*> buildTable() {
  api::Spec<Block*> spec;
  spec.Methods = {
      api::Method<Block*, UploadBeginReq, UploadBeginResp>(
          "upload_begin",
          "Prepare to receive files and directories from the client as a tar, and return the ticket for the "
          "jov.data.bytes.v1 stream that carries it. The client writes the tar and ends its input; the stream ends "
          "with ok once every file is in place.",
          api::SchemaOf<UploadBeginReq>(recordRules()), api::SchemaOf<UploadBeginResp>(recordRules()),
          [](Block* b, const base::Context& ctx, UploadBeginReq req) { return b->uploadBeginAPI(ctx, std::move(req)); }),
      api::Method<Block*, DownloadBeginReq, DownloadBeginResp>(
          "download_begin",
          "Find files and directories to send to the client as a tar, and return the ticket for the "
          "jov.data.bytes.v1 stream that carries it. The block writes the tar and ends its output; the stream ends "
          "with ok once all of it is sent.",
          api::SchemaOf<DownloadBeginReq>(recordRules()), api::SchemaOf<DownloadBeginResp>(recordRules()),
          [](Block* b, const base::Context& ctx, DownloadBeginReq req) {
            return b->downloadBeginAPI(ctx, std::move(req));
          }),
      api::Method<Block*, TransferErrorReq, TransferErrorResp>(
          "transfer_error",
          "Say why a transfer that this client began failed, once its jov.data.bytes.v1 stream has ended with a "
          "code other than ok: the close code names the kind of failure, this names the entry and the cause. "
          "The block keeps the latest failures until it closes.",
          api::SchemaOf<TransferErrorReq>(recordRules()), api::SchemaOf<TransferErrorResp>(recordRules()),
          [](Block* b, const base::Context& ctx, TransferErrorReq req) {
            return b->transferErrorAPI(ctx, std::move(req));
          }),
  };
  return api::MustCompile(spec);
}

// The system calls would stop at a NUL and act on a shorter path than the
// one that was checked and reported, so such a path names no file at all.
base::Error nulError(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return {};
  return base::Errorf("{} is not a valid path: it holds a NUL byte", base::Quote(path));
}

// Marks an error as caused by the caller's own options. Create leaves it off where the machine is
// at fault, as when no home directory is found.
base::Error invalid(base::Error cause) { return ::internal::netapi::NewInvalidRequestError(std::move(cause)); }

// The stream as the tree-copy reader and writer see it.
class streamReader final : public base::Reader {
 public:
  explicit streamReader(data::Stream& s) : s_(s) {}
  base::IOResult Read(std::span<char> buf) override {
    auto n = s_.Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf.data()), buf.size()));
    // The stream's error is passed on unchanged with a count of 0.
    if (!n) return {0, n.error()};
    return {*n, {}};
  }

 private:
  data::Stream& s_;
};

class streamWriter final : public base::Writer {
 public:
  explicit streamWriter(data::Stream& s) : s_(s) {}
  base::IOResult Write(std::string_view d) override {
    size_t done = 0;
    // The stream may take only part of what it is offered, so the rest is offered again: if it
    // takes 4 of 10 bytes, the next call starts at offset 4 with 6 left.
    while (done < d.size()) {
      auto n = s_.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()) + done, d.size() - done));
      if (!n) return {done, n.error()};
      // Without this, a stream that takes nothing and reports no error would keep the loop running
      // forever.
      if (*n == 0) return {done, base::New("the data stream took no bytes")};
      done += *n;
    }
    return {done, {}};
  }

 private:
  data::Stream& s_;
};

}  // namespace

const api::Compiled<Block*>& MethodTable() {
  // The table is made on the first call and never deleted, so references to it stay valid even
  // while static objects are destroyed at exit.
  static const api::Compiled<Block*>* table = new api::Compiled<Block*>(buildTable());
  return *table;
}

jsonschema::SchemaPtr OptionsSchema() { return api::SchemaOf<Options>(); }

// ---------------------------------------------------------------- creator

blk::CreatorInfo Creator::Describe() {
  return {"Files", "Copies files and directories between this machine and a client.", ""};
}

namespace {

// Every new session asks for the flavors; the schema is read-only once
// inferred, so the process makes it once.
const blk::Flavors& flavors() {
  static const blk::Flavors made = [] {
    blk::Flavors out;
    out["fs"] = blk::Flavor{"Filesystem", "Acts as an interface to the filesystem where the block is running",
                            OptionsSchema()};
    return out;
  }();
  return made;
}

}  // namespace

blk::Flavors Creator::Flavors() { return flavors(); }

// Only the side effect is wanted: the call runs the one-time initialisation inside flavors.
void PrepareFlavors() { (void)flavors(); }

api::Descriptor Creator::DescribeAPI() { return MethodTable().Describe(); }

base::Result<std::shared_ptr<blk::Block>> Creator::Create(const base::Context& ctx, std::string_view flavor,
                                                          const blk::Options& options) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  if (flavor != "fs") return base::Unexpected(invalid(base::Errorf("unknown flavor {}", base::Quote(flavor))));
  auto opts = blk::DecodeOptions<Options>(options);
  if (!opts) return base::Unexpected(opts.error());
  auto home = base::UserHomeDir();
  if (!home) return base::Unexpected(base::Errorf("finding the home directory: {}", home.error()));
  const std::string wanted = opts->WorkingDir.empty() ? std::string("~") : opts->WorkingDir;
  // Checked before stat, which reads the path through c_str and would stop at the first NUL.
  if (base::Error err = nulError(wanted)) return base::Unexpected(invalid(base::Errorf("working_dir: {}", err)));
  // The last argument is empty because there is no working directory yet to resolve a relative
  // path against.
  auto wd = resolvePath(wanted, *home, "");
  if (!wd) return base::Unexpected(invalid(base::Errorf("working_dir: {}", wd.error())));
  struct stat st {};
  // stat follows symbolic links, so a link to a directory passes the check below.
  if (::stat(wd->c_str(), &st) != 0) {
    return base::Unexpected(invalid(base::Errorf("working_dir: {}", base::MakePathError("stat", *wd, errno))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Unexpected(invalid(base::Errorf("working_dir: {} is not a directory", *wd)));
  }
  // The constructor is private and open to Creator as a friend, which make_shared is not. The
  // block must be owned by a shared_ptr, or weak_from_this in reserve would give an empty pointer
  // and its timers would do nothing.
  std::shared_ptr<Block> b(new Block());
  b->home_ = *home;
  b->workingDir_ = *wd;
  // Only 0 is replaced by the default; a negative value is kept, and checkRoom takes it as no
  // check.
  b->minFreeBytes_ = MinFreeBytes == 0 ? kDefaultMinFreeBytes : MinFreeBytes;
  b->journal_ = openJournal(JournalDir, Logger);
  b->logger_ = Logger;
  b->clock_ = Clock != nullptr ? Clock : &base::SystemClock();
  b->freeBytes_ = FreeBytes ? FreeBytes : FreeBytesFunc(::internal::diskfree::Bytes);
  // Whether a caller was known is not looked at here; Event tests creator_ for the zero ID before
  // comparing it with a client.
  b->creator_ = blk::action::CallerFromContext(ctx).first.ClientID;
  b->closeWhenAbandoned_ = opts->CloseWhenAbandoned;
  return std::shared_ptr<blk::Block>(std::move(b));
}

base::Result<std::shared_ptr<blk::Block>> Creator::Restore(const base::Context&, std::string_view,
                                                           const blk::Options&, sdk::fsx::ReadFS*) {
  return base::Unexpected(base::New("fs blocks are not restored"));
}

// ---------------------------------------------------------------- block

api::API Block::API() { return MethodTable().Bind(this); }

int Block::waiting() const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& [key, t] : transfers_) n += t->started ? 0 : 1;
  return n;
}

// Handles only a client's disconnect; other events return no action. The close is returned as the
// event's action here, while closeSelf, which runs outside an event, emits it through the queue.
std::optional<blk::action::Action> Block::Event(const blk::event::Event& ev) {
  if (const auto* d = std::get_if<blk::event::ClientDisconnected>(&ev)) {
    const auto client = d->ClientID;
    // releaseWaiting locks mu_ itself, so it has to run before the lock is taken below.
    releaseWaiting([&](const transfer& t) { return t.key.client == client; });
    // The client that made the block for its copy is gone for good (its
    // stream outlived the reconnect grace): nobody else will close it.
    if (closeWhenAbandoned_ && !creator_.IsZero() && client == creator_) {
      std::lock_guard lock(mu_);
      // closeAsked_ is shared with closeSelf, so a lost stream and a lost client together ask for
      // one close, not two.
      if (!closed_ && !closeAsked_) {
        closeAsked_ = true;
        return blk::action::Action(blk::action::CloseAction{});
      }
    }
  }
  return std::nullopt;
}

// The flag is set before the sweep. reserve tests it under the same lock, so a transfer is either
// in the map in time to be swept or refused; in the other order one could slip in after the sweep
// and stay. The inner block ends the lock because releaseWaiting takes it again.
base::Error Block::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  releaseWaiting([](const transfer&) { return true; });
  actions_.Close();
  return {};
}

void Block::closeSelf() {
  {
    std::lock_guard lock(mu_);
    if (closed_ || closeAsked_) return;
    closeAsked_ = true;
  }
  // Emitted after the lock has ended, so mu_ is not held while the queue passes the action on.
  actions_.Emit(blk::actionqueue::Static(blk::action::CloseAction{}));
}

void Block::noteFailure(const transferKey& key, const base::Error& err) {
  std::lock_guard lock(mu_);
  // A ref can be used again after its transfer ended, so an older failure under the same key goes
  // first. That keeps one message per key and puts the newest last. With 16 kept and a repeated
  // key, 15 remain here and the next line drops nothing.
  std::erase_if(failures_, [&](const auto& f) { return f.first == key; });
  if (failures_.size() >= kKeptFailures) failures_.erase(failures_.begin());
  failures_.emplace_back(key, err.message());
}

base::Result<TransferErrorResp> Block::transferErrorAPI(const base::Context& ctx, TransferErrorReq req) {
  auto [caller, known] = blk::action::CallerFromContext(ctx);
  // The caller's own ID is part of the key, so a client finds only its own failures, even when
  // another used the same ref. A message is not removed by reading it and can be asked for again.
  const transferKey key{known ? caller.ClientID : sdk::apitypes::ClientID{}, req.Ref.String()};
  std::lock_guard lock(mu_);
  for (const auto& [k, message] : failures_) {
    if (k == key) return TransferErrorResp{message};
  }
  return base::Unexpected(base::Errorf("{}: no failed transfer of this client under ref {}",
                                       base::Error(api::ErrNotFound), base::Quote(key.ref)));
}

// Both begin methods call this first, before anything is made on disk. The ID it returns becomes
// half of the transfer's key, which claim looks up again when the stream arrives.
base::Result<sdk::apitypes::ClientID> Block::checkBegin(const base::Context& ctx, const data::Ref& ref,
                                                        std::string_view prefix) const {
  auto [caller, known] = blk::action::CallerFromContext(ctx);
  if (!known) return base::Unexpected(api::NewInputError(data::ErrNoTicketIssuer));
  if (base::Error err = checkRef(ref.String(), prefix)) return base::Unexpected(err);
  return caller.ClientID;
}

base::Result<UploadBeginResp> Block::uploadBeginAPI(const base::Context& ctx, UploadBeginReq req) {
  auto client = checkBegin(ctx, req.Ref, "upload:");
  if (!client) return base::Unexpected(client.error());
  // Roots count as entries too, so 2 roots with 1 entry is refused, while 1 root, 1 entry and size
  // 0 passes, as for a single empty file.
  if (req.Roots < 1 || req.Entries < req.Roots || req.Size < 0) {
    return base::Unexpected(api::inputErrorf(
        "roots {}, entries {} and size {} do not describe a tar with something in it", req.Roots, req.Entries,
        req.Size));
  }
  if (base::Error err = nulError(req.Path)) return base::Unexpected(api::NewInputError(err));
  auto path = resolvePath(req.Path, home_, workingDir_);
  if (!path) return base::Unexpected(api::NewInputError(path.error()));
  // Only "/" separates on this system; a backslash is part of a name.
  const bool mustBeDir = req.Path.ends_with('/');
  auto dest = tc::ResolveDest(*path, mustBeDir, req.Roots);
  if (!dest) return base::Unexpected(beginError(dest.error()));
  // The staging directory first: a directory that takes no new entries
  // (read-only, or /proc) is refused as such, not for its lack of room.
  auto staging = tc::NewStaging(dest->Dir);
  if (!staging) return base::Unexpected(beginError(staging.error()));
  if (base::Error err = checkRoom(dest->Dir, req.Size)) {
    // No transfer owns the directory yet and the journal does not list it, so it is removed
    // directly instead of through cleanUp.
    if (base::Error rmErr = base::RemoveTree(*staging)) {
      logger_.Warn("removing an fs staging directory", base::Field("staging", *staging), base::Err(rmErr));
    }
    return base::Unexpected(err);
  }
  // From here on a failure is reserve's to tidy: whether it refuses the transfer or gets no
  // ticket, it runs cleanUp, so the early return after it removes nothing.
  journal_.add(*staging);

  auto t = std::make_shared<transfer>();
  t->key = {*client, req.Ref.String()};
  t->upload = true;
  t->dest = *dest;
  t->staging = *staging;
  // The announced totals serve twice: receive hands them to Extract as limits, and checkRoom
  // counts the size as space already promised.
  t->limits = {req.Roots, req.Entries, req.Size};
  auto ticket = reserve(ctx, t, kSubprotocol);
  if (!ticket) return base::Unexpected(ticket.error());
  UploadBeginResp resp;
  resp.Ticket = ticket->Ticket;
  resp.ExpiresInMillis = ticket->ExpiresInMillis;
  resp.Path = *path;
  return resp;
}

// Nothing is made on disk here, so the early returns have nothing to undo. One bad path refuses
// the whole request.
base::Result<DownloadBeginResp> Block::downloadBeginAPI(const base::Context& ctx, DownloadBeginReq req) {
  auto client = checkBegin(ctx, req.Ref, "download:");
  if (!client) return base::Unexpected(client.error());
  if (req.Paths.empty()) return base::Unexpected(api::inputErrorf("paths is empty"));
  std::vector<std::string> matches;
  for (const auto& p : req.Paths) {
    if (p.empty()) return base::Unexpected(api::inputErrorf("a path is empty"));
    if (base::Error err = nulError(p)) return base::Unexpected(api::NewInputError(err));
    auto resolved = resolvePath(p, home_, workingDir_);
    if (!resolved) return base::Unexpected(api::NewInputError(resolved.error()));
    auto found = expand(*resolved);
    if (!found) return base::Unexpected(found.error());
    // Matches are gathered in the order of the request and go into a single plan.
    matches.insert(matches.end(), found->begin(), found->end());
  }
  auto plan = tc::NewPlan(matches, req.Recursive);
  if (!plan) return base::Unexpected(beginError(plan.error()));

  auto t = std::make_shared<transfer>();
  t->key = {*client, req.Ref.String()};
  t->plan = std::move(*plan);
  auto ticket = reserve(ctx, t, kSubprotocol);
  if (!ticket) return base::Unexpected(ticket.error());
  // Read from the transfer because the local plan was moved into it. t keeps it alive even if the
  // entry has been given up in the meantime.
  const tc::Totals totals = t->plan.GetTotals();
  DownloadBeginResp resp;
  resp.Ticket = ticket->Ticket;
  resp.ExpiresInMillis = ticket->ExpiresInMillis;
  resp.Roots = totals.Roots;
  resp.Entries = totals.Entries;
  resp.Size = totals.Size;
  return resp;
}

base::Error Block::checkRoom(const std::string& dir, int64_t size) const {
  if (minFreeBytes_ < 0) return {};
  auto free = freeBytes_(dir);
  // When the free space cannot be found out, the upload is let through.
  if (!free) return {};
  // Announced sizes are at most INT64_MAX each; a wide sum cannot wrap.
  __int128 sum = size;
  {
    std::lock_guard lock(mu_);
    // Uploads in the map count with their full announced size, running ones too, whatever they
    // have written so far. With 10 GiB free, 2 GiB to leave and 5 GiB promised, a new upload of 3
    // GiB just passes, since 10 - 8 = 2, and one of 4 GiB is refused.
    for (const auto& [key, t] : transfers_) sum += t->upload ? t->limits.Size : 0;
  }
  if (__int128(*free) - sum >= minFreeBytes_) return {};
  // The cap is for the message only; the comparison above used the full sum.
  const auto shown = sum > INT64_MAX ? INT64_MAX : int64_t(sum);
  return base::Errorf("{}: the upload needs {} and must leave {} free, but {} has {} free",
                      base::Error(api::ErrTooLarge), base::FormatByteCount(shown),
                      base::FormatByteCount(minFreeBytes_), dir,
                      base::FormatByteCount(*free > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(*free)));
}

base::Result<sdk::apitypes::DataConnectOutput> Block::reserve(const base::Context& ctx, const transferPtr& t,
                                                              std::string_view subprotocol) {
  base::Error refused;
  {
    std::lock_guard lock(mu_);
    int waiting = 0;
    // Counted here and not with waiting(), which would lock mu_ a second time and deadlock. The
    // count and the insertion share one lock, so two begins cannot both take the last place.
    for (const auto& [key, other] : transfers_) waiting += other->started ? 0 : 1;
    if (closed_) {
      refused = base::Errorf("{}: the block is closing", base::Error(api::ErrConflict));
    } else if (transfers_.contains(t->key)) {
      // A key stays taken while its transfer waits and while it runs; release frees it.
      refused = api::inputErrorf("ref {} is already in use", base::Quote(t->key.ref));
    } else if (waiting >= kMaxWaiting) {
      refused = base::Errorf("{}: {} transfers are already waiting for their streams",
                             base::Error(api::ErrConflict), waiting);
    } else {
      transfers_.emplace(t->key, t);
    }
  }
  // Handled after the lock has ended, since cleanUp may have a whole tree to remove. The refused
  // transfer never entered the map.
  if (refused) {
    cleanUp(*t);
    return base::Unexpected(refused);
  }

  // The entry is in the map before the ticket exists, so a client that opens its stream at once is
  // found by claim. mu_ is not held during the call.
  auto ticket = data::IssueTicket(ctx, data::Ref(t->key.ref), subprotocol);
  if (!ticket) {
    release(t);
    if (base::Is(ticket.error(), data::ErrNoTicketIssuer)) return base::Unexpected(api::NewInputError(ticket.error()));
    return base::Unexpected(base::Errorf("issuing the transfer's ticket: {}", ticket.error()));
  }

  std::lock_guard lock(mu_);
  auto it = transfers_.find(t->key);
  // While the lock was open the transfer may have been claimed, or given up by Close or a
  // disconnect, and then needs no timer. The pointer is compared as well because another transfer
  // may by now hold the same key.
  if (it != transfers_.end() && it->second == t && !t->started) {
    // The timer belongs to the transfer, so a strong pointer in its callback would make the
    // transfer keep itself alive, and one to the block would hold a block nobody uses.
    std::weak_ptr<Block> self = weak_from_this();
    std::weak_ptr<transfer> which = t;
    t->expiry = clock_->AfterFunc(std::chrono::milliseconds(ticket->ExpiresInMillis), [self, which] {
      auto b = self.lock();
      auto gone = which.lock();
      if (!b || !gone) return;
      // Matching by address gives up exactly this transfer and not a later one under the same key;
      // gone keeps the object alive, so its address cannot be reused meanwhile.
      b->releaseWaiting([raw = gone.get()](const transfer& x) { return &x == raw; });
    });
  }
  return *ticket;
}

// Hands a waiting transfer to the stream that asks for it, at most once. The lookup uses the
// client and ref of the stream, so the ref of another client finds nothing.
base::Result<transferPtr> Block::claim(const base::Context& ctx, const data::Ref& ref) {
  const std::string sub = data::Subprotocol(ctx);
  if (sub != kSubprotocol) {
    return base::Unexpected(base::Errorf("{}: {}", data::ErrSubprotocolNotSupported, base::Quote(sub)));
  }
  auto [client, known] = data::ClientID(ctx);
  (void)known;  // a missing client is the zero ID, under which nothing was begun
  std::lock_guard lock(mu_);
  auto it = transfers_.find(transferKey{client, ref.String()});
  // A closed block, an unknown ref and a transfer already claimed get the same answer.
  if (closed_ || it == transfers_.end() || it->second->started) {
    return base::Unexpected(base::Errorf("{}: {}", data::ErrRefNotFound, base::Quote(ref.String())));
  }
  // Set under mu_, this passes the transfer to Data: releaseWaiting skips started entries, so a
  // timer that has already fired, a disconnect or Close no longer removes the staging directory
  // under a running copy.
  it->second->started = true;
  it->second->expiry.Stop();
  return it->second;
}

base::Error Block::Data(const base::Context& ctx, const data::Ref& ref, data::Stream& stream) {
  auto t = claim(ctx, ref);
  if (!t) return t.error();
  base::Error err = (*t)->upload ? receive(ctx, **t, stream) : send(ctx, **t, stream);
  if (err) {
    logger_.Warn("fs transfer failed", base::Field("ref", ref.String()),
                 base::Field("client", (*t)->key.client.String()), base::Field("upload", (*t)->upload),
                 base::Err(err));
    // Kept before Data returns its close code, so the message is there when the client sees the
    // stream end and asks for it.
    noteFailure((*t)->key, err);
  }
  release(*t);
  // Taken now because the next line moves err away.
  const bool failed = bool(err);
  base::Error ending = closeError(std::move(err));
  // A stream whose input broke off, or that the data plane gave up (not
  // resumed within its grace, or more output held for an absent client
  // than it keeps), leaves a copy nobody can finish.
  if (closeWhenAbandoned_ && failed && (data::CloseCodeOf(ending) == data::CloseAborted || ctx.IsDone())) {
    closeSelf();
  }
  return ending;
}

base::Error Block::receive(const base::Context& ctx, transfer& t, data::Stream& stream) {
  // The block sends nothing on an upload's stream.
  if (base::Error err = stream.CloseWrite()) return err;
  streamReader in(stream);
  auto [staged, err] = tc::Extract(ctx, in, t.staging, t.limits, nullptr);
  // Commit runs only after the whole tar was extracted without error; this is the step that
  // touches the destination.
  if (!err) err = staged->Commit(t.dest);
  if (staged) {
    // Runs after success and failure alike. An error here is logged and does not change the
    // result, since by then the files are in place or the upload has already failed.
    if (base::Error closeErr = staged->Close()) {
      logger_.Warn("removing an fs staging directory", base::Field("staging", t.staging), base::Err(closeErr));
    }
  }
  return err;
}

base::Error Block::send(const base::Context& ctx, transfer& t, data::Stream& stream) {
  // The block reads nothing on a download's stream.
  if (base::Error err = stream.CloseRead()) return err;
  streamWriter out(stream);
  // On an error this returns before the output is ended, so a tar that was cut short is not
  // finished like a complete one.
  if (base::Error err = tc::Pack(ctx, out, t.plan, nullptr)) return err;
  return stream.CloseWrite();
}

void Block::release(const transferPtr& t) {
  {
    std::lock_guard lock(mu_);
    auto it = transfers_.find(t->key);
    // The entry is erased only if it is still this transfer. Had it been given up earlier and its
    // ref begun again, erasing by key alone would drop the newcomer.
    if (it != transfers_.end() && it->second == t) transfers_.erase(it);
    t->expiry.Stop();
  }
  cleanUp(*t);
}

// The test runs with mu_ held, so it must not call anything that locks mu_. Matches are taken out
// under the lock and cleaned up after it, which keeps tree removal from blocking other calls.
void Block::releaseWaiting(const std::function<bool(const transfer&)>& test) {
  std::vector<transferPtr> gone;
  {
    std::lock_guard lock(mu_);
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (!it->second->started && test(*it->second)) {
        it->second->expiry.Stop();
        // Copied before the erase, which destroys the map's own pointer to the transfer.
        gone.push_back(it->second);
        it = transfers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& t : gone) cleanUp(*t);
}

void Block::cleanUp(const transfer& t) {
  // Downloads have no staging directory and no journal entry.
  if (!t.upload) return;
  if (base::Error err = base::RemoveTree(t.staging)) {
    logger_.Warn("removing an fs staging directory", base::Field("staging", t.staging), base::Err(err));
    // The journal entry stays when the removal failed, so the directory left on disk remains on
    // record.
    return;
  }
  journal_.remove(t.staging);
}

}  // namespace blocks::filesystem
