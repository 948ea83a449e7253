// The block's side of uploads, downloads and directory listings.
#include <pwd.h>
#include <unistd.h>

#include "base/fs/files.h"
#include "base/text/format.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/dirlist/dirlist.h"
#include "blocks/terminal/internal/transfer/downloads.h"
#include "blocks/terminal/internal/transfer/uploads.h"
#include "internal/procinfo/procinfo.h"
#include "sdk/block/action/action.h"
#include "sdk/block/api/errors.h"
#include "sdk/block/event/event.h"

namespace blocks::terminal {

namespace transfer = ::blocks::terminal::internal::transfer;
namespace dirlist = ::blocks::terminal::internal::dirlist;
namespace api = sdk::block::api;
namespace data = sdk::block::data;

// The block's transfer tables. transfers() fills in both before it hands the struct out, so its
// callers never meet a null member.
struct blockTransfers {
  std::shared_ptr<transfer::Uploads> uploads;
  std::shared_ptr<transfer::Downloads> downloads;
};

namespace {

constexpr std::string_view kBytes = "jov.data.bytes.v1";
// The bytes one listing may take, as EncodedLen counts them. listDirAPI first takes off the path
// and the home directory, which travel in the same reply: with 100 for the path and 20 for home,
// the entries get 48008.
constexpr int64_t kListBudget = 48128;

// Looks the home directory up in the password database, not in $HOME. Returns an empty string when
// the lookup fails, the user has no entry, or the entry needs more than the 16384 bytes of buf.
// The strings of pw point into buf, so the result has to be a copy made before buf goes.
std::string accountHome() {
  struct passwd pw{}, *out = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &out) != 0 || !out || !pw.pw_dir) return "";
  return pw.pw_dir;
}

}  // namespace

// Makes the tables on first use, once even when calls race. Nearly every use goes through here;
// abortClientTransfers looks at transfersMade_ first so that it does not create them.
blockTransfers& Block::transfers() {
  std::call_once(transfersOnce_, [this] {
    transfers_ = std::make_shared<blockTransfers>();
    transfer::UploadConfig up;
    up.Dir = s_.uploads.Dir;
    transfers_->uploads = transfer::Uploads::newUploads(up, nullptr, *logger(), s_.clock);
    transfers_->downloads =
        transfer::Downloads::newDownloads({.MaxReservations = s_.downloads.MaxReservations}, *logger(), s_.clock);
    // Stored last, with release order, so that a thread whose acquire load sees true also sees
    // both tables in place.
    transfersMade_.store(true, std::memory_order_release);
  });
  return *transfers_;
}

std::string Block::homeDir() const { return !s_.home.empty() ? s_.home : accountHome(); }

// Tries the foreground command's directory first and the child's own second, so a shell that
// started an editor reports where the editor runs. The result is empty without a terminal, without
// a child, or when neither directory can be read.
std::string Block::processWorkingDir() {
  if (!term_) return "";
  const int child = term_->ChildPID();
  if (child == 0) return "";
  if (auto cmd = FindCommand(ForegroundOf(*term_)))
    if (auto cwd = ::internal::procinfo::Cwd(int(cmd->pid))) return *cwd;
  if (auto cwd = ::internal::procinfo::Cwd(child)) return *cwd;
  return "";
}

std::string Block::workingDir() {
  if (auto cwd = processWorkingDir(); !cwd.empty()) return cwd;
  return homeDir();
}

base::Result<ListDirResp> Block::listDirAPI(const base::Context& ctx, ListDirReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  const std::string home = homeDir();
  auto path = dirlist::Resolve(req.Path, home, workingDir());
  if (!path) return base::Unexpected(path.error());
  // Zero or a negative limit means 2000. A larger one is capped before it is narrowed to int:
  // 5000000000 becomes 2147483647 instead of wrapping.
  const int limit = req.Limit > 0 ? int(std::min<int64_t>(req.Limit, INT32_MAX)) : 2000;
  const int64_t budget = kListBudget - dirlist::EncodedLen(*path) - dirlist::EncodedLen(home);
  auto l = dirlist::List(ctx, *path, req.Files, req.Prefix, limit, budget);
  if (!l) return base::Unexpected(l.error());
  ListDirResp resp;
  resp.Path = *path;
  resp.Home = home;
  resp.Status = l->status;
  resp.Truncated = l->truncated;
  for (auto& e : l->entries) resp.Entries.push_back(Entry{std::move(e.name), e.symlink, e.file});
  return resp;
}

base::Result<sdk::apitypes::DataConnectOutput> Block::uploadBeginAPI(const base::Context& ctx, UploadBeginReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto [caller, known] = sdk::block::action::CallerFromContext(ctx);
  if (!known) return base::Unexpected(api::NewInputError(data::ErrNoTicketIssuer));
  auto name = transfer::CleanUploadName(req.Name);
  if (!name) return base::Unexpected(name.error());
  // A file without a batch is a batch of its own: the index must be 0, and a count left at 0
  // becomes 1. An index or a larger count would mean nothing without a batch to place it in.
  if (req.Batch.empty()) {
    if (req.Index != 0 || req.Count > 1) return base::Unexpected(api::inputErrorf("index and count need a batch"));
    req.Count = 1;
  }
  // Checked before the casts to int below, where an index of 4294967296 would turn into 0 and pass
  // for the first file.
  if (req.Index < INT32_MIN || req.Index > INT32_MAX || req.Count < INT32_MIN || req.Count > INT32_MAX)
    return base::Unexpected(api::inputErrorf("index {} is not within a batch of {} files", req.Index, req.Count));
  sdk::apitypes::BlockID id;
  {
    // Copies the id under eventMu_ and lets go of the lock before the table is called, so the two
    // are not held together here.
    std::lock_guard lock(eventMu_);
    id = blockID_;
  }
  auto& up = *transfers().uploads;
  // The reservation comes before the ticket, so a refused upload costs no ticket. Once it exists,
  // each way out must either Release it or Arm it; Arm gets the ticket's own lifetime.
  auto u = up.Reserve({req.Ref.String(), caller.ClientID, id, *name, req.Size, req.Batch, int(req.Index),
                       int(req.Count)});
  if (!u) return base::Unexpected(u.error());
  auto ticket = data::IssueTicket(ctx, req.Ref, kBytes);
  if (!ticket) {
    up.Release(*u);
    return base::Unexpected(base::Errorf("issuing upload ticket: {}", ticket.error()));
  }
  up.Arm(*u, std::chrono::milliseconds(ticket->ExpiresInMillis));
  return *ticket;
}

// Takes the bytes of an upload that uploadBeginAPI reserved under the same ref. The callback holds
// the block weakly, so an upload in progress does not keep a dropped terminal alive; if the block
// is gone, nothing is pasted. A stream without a known client passes a zero ClientID.
base::Error Block::receiveUpload(const base::Context& ctx, const std::string& ref, data::Stream& stream) {
  auto [client, ok] = data::ClientID(ctx);
  return transfers().uploads->Receive(
      ctx, ref, stream,
      [w = weak_from_this()](std::vector<std::string> paths) {
        if (auto self = w.lock()) self->pasteUpload(paths);
      },
      ok ? client : sdk::apitypes::ClientID{});
}

// Sends the paths in as a paste event, through the same Event entry point that outside callers
// use. The action Event returns is dropped.
void Block::pasteUpload(const std::vector<std::string>& paths) {
  sdk::block::input::PasteEvent ev;
  ev.Text = transfer::PasteText(paths);
  (void)Event(sdk::block::event::Event(std::move(ev)));
}

base::Result<DownloadBeginResp> Block::downloadBeginAPI(const base::Context& ctx, DownloadBeginReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  auto [caller, known] = sdk::block::action::CallerFromContext(ctx);
  if (!known) return base::Unexpected(api::NewInputError(data::ErrNoTicketIssuer));
  if (req.Path.empty()) return base::Unexpected(api::inputErrorf("path is empty"));
  // Uses processWorkingDir, not workingDir: when the directory is unknown, a relative path must
  // not quietly be taken from the home directory and name another file.
  auto path = dirlist::Resolve(req.Path, homeDir(), processWorkingDir());
  if (!path) return base::Unexpected(api::inputErrorf("{}, so give an absolute path", path.error()));
  auto& down = *transfers().downloads;
  auto r = down.Reserve(req.Ref.String(), *path, req.IfNoneMatch, caller.ClientID);
  if (!r) return base::Unexpected(r.error());
  DownloadBeginResp resp;
  resp.Path = *path;
  resp.Name = r->second.Name;
  resp.Size = r->second.Size;
  resp.ModifiedAt = base::FromSysTime(r->second.Modified).UTC();
  resp.Version = r->second.Version;
  resp.NotModified = r->second.NotModified;
  // The caller's copy is current, so no bytes will be streamed: the reply carries the file's
  // details and no ticket.
  if (resp.NotModified) return resp;
  auto ticket = data::IssueTicket(ctx, req.Ref, kBytes);
  if (!ticket) {
    // Without a ticket nobody can open the stream, so the reservation is given back at once.
    down.Release(r->first);
    return base::Unexpected(base::Errorf("issuing download ticket: {}", ticket.error()));
  }
  down.Arm(r->first, std::chrono::milliseconds(ticket->ExpiresInMillis));
  resp.Ticket = ticket->Ticket;
  resp.ExpiresInMs = ticket->ExpiresInMillis;
  return resp;
}

base::Error Block::sendDownload(const base::Context& ctx, const std::string& ref, data::Stream& stream) {
  auto [client, ok] = data::ClientID(ctx);
  return transfers().downloads->Send(ctx, ref, stream, ok ? client : sdk::apitypes::ClientID{});
}

void Block::abortClientTransfers(const sdk::apitypes::ClientID& client) {
  // A terminal that never made its transfers has none of the client's to
  // end; making them here gave every terminal a client had left (every one)
  // tables it never used.
  if (!transfersMade_.load(std::memory_order_acquire)) return;
  transfers().uploads->AbortClient(client);
  transfers().downloads->AbortClient(client);
}

void Block::closeTransfers(const sdk::apitypes::BlockID& id) {
  transfers().uploads->Close(id);
  transfers().downloads->Close();
}

}  // namespace blocks::terminal
