/*
 * Copies files and directories between this machine and one server, through a temporary fs block
 * on that server. cpRun sorts the operands, plans an upload before it connects, attaches to a
 * session, creates the block and hands over to cpTransfer. A transfer starts with a begin request
 * whose answer holds a ticket; DataHello trades the ticket for a byte stream, into which the tree
 * is packed or from which it is extracted. The way the stream ends decides whether the copy
 * succeeded, and cpCloseError puts a bad ending into words. Cleanup rests on destructors: the
 * stream is aborted first, then the block is closed, then the connection.
 */
#include "internal/cli/cp.h"

#include <unistd.h>

#include <climits>
#include <filesystem>
#include <thread>

#include "base/fs/glob.h"
#include "base/fs/files.h"
#include "base/fs/removetree.h"
#include "base/io/bufio.h"
#include "base/json/json.h"
#include "base/sync/select.h"
#include "base/text/bytes.h"
#include "base/text/format.h"
#include "blocks/filesystem/records.h"
#include "internal/cli/app.h"
#include "internal/cli/connect.h"
#include "internal/cli/errors.h"
#include "internal/cli/forward_parts.h"
#include "internal/cli/requests.h"
#include "internal/cli/targets.h"
#include "internal/home/home.h"
#include "internal/home/lookup.h"
#include "sdk/apiclient/api.h"
#include "sdk/apiclient/calls.h"
#include "sdk/apiclient/client.h"
#include "sdk/apiclient/control.h"
#include "sdk/apiclient/data.h"
#include "sdk/apiclient/errors.h"
#include "sdk/apiclient/keepalive.h"
#include "sdk/apitypes/control.h"
#include "sdk/apitypes/ids.h"

namespace internal::cli {

namespace command_ns = ::internal::cli::command;
namespace api = ::sdk::apitypes;
namespace apiclient = ::sdk::apiclient;
namespace tc = ::internal::treecopy;
namespace fsb = ::blocks::filesystem;
namespace lc = ::internal::server::lifecycle;
using command_ns::Command;

namespace {

constexpr std::string_view kCpSubprotocol = "jov.data.bytes.v1";
constexpr std::string_view kCpFlavor = "com.brindlewharf.fs.fs";
// Gathers the small writes of tc::Pack so that they reach the stream in pieces of up to 64 KiB.
constexpr size_t kCpBuffer = 64 * 1024;
// Bounds the block.close request on the way out, so a server that has stopped answering holds up
// the exit for five seconds at most.
constexpr auto kCpCloseLimit = std::chrono::seconds(5);

// Status 2 marks a command line that cannot be carried out as written.
base::Error cpUsage(std::string message) { return withExitStatus(2, base::New(std::move(message))); }

// Replaces the words shown while the cause stays reachable, so later checks with Is and As still
// work on the result.
base::Error cpReword(std::string message, base::Error err) {
  return base::MakeError<rewordedError>(std::move(message), std::move(err));
}

// Status 1 even over a status the cause carries (a 404 answer's 3).
base::Error cpFailed(base::Error err) { return base::MakeError<statusError>(1, std::move(err)); }

// Tells whether a path is worth a glob at all. A plain name that happens to hold a bracket counts
// too, which is why expandLocalPatterns falls back to the path itself.
bool cpHasPattern(std::string_view s) { return s.find_first_of("*?[") != std::string_view::npos; }

}  // namespace

// --- Operands ---

base::Result<cpOperand> parseCpOperand(std::string_view arg, const cpHostLookup& namesHost) {
  // A leading colon means a server's path with no host named. For ":" alone the path is empty,
  // which parseCpOperands accepts as an upload's destination but refuses as a source.
  if (arg.starts_with(':')) return cpOperand{true, "", std::string(arg.substr(1))};
  // The first colon splits the operand, so web:/a:b is the path /a:b on web. A slash or backslash
  // before the colon makes it local without a lookup, as in ./a:b. A label that namesHost does not
  // know leaves the whole text, colon included, as a local path.
  if (const size_t colon = arg.find(':'); colon != std::string_view::npos) {
    const std::string_view host = arg.substr(0, colon);
    // One letter before the colon is a drive name, never a host.
    if (host.size() >= 2 && host.find_first_of("/\\") == std::string_view::npos && namesHost) {
      // Taken for a local path when the lookup fails, a host's path would
      // be copied to or from the wrong place.
      JOV_ASSIGN_OR_RETURN(const bool named, namesHost(host));
      if (named) return cpOperand{true, std::string(host), std::string(arg.substr(colon + 1))};
    }
  }
  return cpOperand{false, "", std::string(arg)};
}

// Works out the direction, the one host and the paths. On success there is at least one source,
// the sources are all on the side opposite the destination, and for a download they share one host
// and none of them is empty.
base::Result<cpOperands> parseCpOperands(const std::vector<std::string>& args, std::string_view server,
                                         const cpHostLookup& namesHost) {
  if (args.size() < 2) return base::Unexpected(cpUsage("give at least one source and a destination"));
  std::vector<cpOperand> ops;
  ops.reserve(args.size());
  for (const std::string& a : args) {
    JOV_ASSIGN_OR_RETURN(cpOperand op, parseCpOperand(a, namesHost));
    ops.push_back(std::move(op));
  }
  // The last operand alone sets the direction, and each source is then compared with it.
  const cpOperand dest = ops.back();
  ops.pop_back();
  cpOperands out;
  out.upload = dest.remote;
  out.dest = dest.path;
  for (const cpOperand& src : ops) {
    // A source on the same side as the destination is an error in either direction. For "a :b :c"
    // the destination is remote, a passes, and :b is refused as server to server.
    if (src.remote == dest.remote) {
      if (dest.remote) {
        return base::Unexpected(cpUsage(
            "the sources and the destination are all on a server; jov cp copies between this machine and one server"));
      }
      return base::Unexpected(
          cpUsage("nothing here is on a server; write a server's path as :path, or as label:path for a known host"));
    }
    out.sources.push_back(src.path);
  }
  if (out.upload) {
    out.host = dest.host;
  } else {
    // front() is valid here: at least two operands were given and one was removed. Every source
    // must then name the same host, and a bare :path counts as a different one from label:path.
    out.host = ops.front().host;
    for (const cpOperand& src : ops) {
      if (src.host != out.host) {
        return base::Unexpected(cpUsage("the sources are on different servers; jov cp copies from one at a time"));
      }
    }
  }
  // --server and a label may appear together if they are the same text. Otherwise it would be
  // unclear which server is meant, so neither is preferred.
  if (!out.host.empty() && !server.empty() && server != out.host) {
    return base::Unexpected(cpUsage(fmt::format(
        "--server names {} but the path names {}; give one, and write the path as :path", server, out.host)));
  }
  if (!out.upload) {
    for (const std::string& s : out.sources) {
      if (s.empty()) return base::Unexpected(cpUsage("a source on the server needs a path after the colon"));
    }
  }
  return out;
}

std::vector<std::string> expandLocalPatterns(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& p : paths) {
    if (!cpHasPattern(p)) {
      out.push_back(p);
      continue;
    }
    // A pattern that fails or matches nothing is kept as typed, as a POSIX shell does. A file
    // whose real name holds such characters can still be found, and otherwise the planning step
    // has a name to work with.
    auto matches = base::Glob(p);
    if (!matches || matches->empty()) {
      out.push_back(p);
      continue;
    }
    out.insert(out.end(), matches->begin(), matches->end());
  }
  return out;
}

// --- Progress ---

std::string formatByteCount(int64_t n) { return base::FormatByteCount(n); }

// A live display redraws one line, up to ten times a second. Other output gets a new line at most
// every five seconds, which keeps a log short.
cpProgress::cpProgress(base::Writer& w, tc::Totals totals, bool live, const base::Clock& clock)
    : w_(w),
      totals_(totals),
      live_(live),
      interval_(live ? std::chrono::nanoseconds(std::chrono::milliseconds(100))
                     : std::chrono::nanoseconds(std::chrono::seconds(5))),
      clock_(clock) {}

void cpProgress::update(int entries, int64_t bytes) {
  const auto now = clock_.Monotonic();
  // The first call prints because last_ is unset. Later ones are dropped until the interval has
  // passed: for live updates at 0, 40 and 120 ms, those at 0 and 120 are shown. Dropped values do
  // no harm, since done prints the totals.
  if (last_ && now - *last_ < interval_) return;
  last_ = now;
  print(entries, bytes);
}

void cpProgress::print(int entries, int64_t bytes) {
  const std::string line = fmt::format("{} / {}, {} / {} entries", formatByteCount(bytes), formatByteCount(totals_.Size),
                                       entries, totals_.Entries);
  // The carriage return goes back to the start of the line, and padding to the widest line so far
  // covers what was there. If 30 columns were used and the new line has 26, four spaces erase the
  // rest.
  if (live_) {
    (void)base::WriteString(w_, fmt::format("\r{:<{}}", line, width_));
    width_ = std::max(width_, int(line.size()));
  } else {
    (void)base::WriteString(w_, line + "\n");
  }
}

void cpProgress::done(bool ok) {
  // Bypasses the interval, so a successful copy always ends on its full totals even when the last
  // update was dropped.
  if (ok) {
    print(totals_.Entries, totals_.Size);
    if (live_) (void)base::WriteString(w_, "\n");
    return;
  }
  // Overwrites the live line with spaces and returns to its start, so that an error message begins
  // on a clean line. With width_ still 0 nothing was drawn and there is nothing to erase. Lines
  // already written in the other mode stay.
  if (live_ && width_ > 0) (void)base::WriteString(w_, fmt::format("\r{:{}}\r", "", width_));
}

// --- Wording ---

base::Error cpLocalError(base::Error err) {
  // An absent error stays absent. An invalid request, as tc::KindOf reports it, counts as wrong
  // usage with status 2, and other local failures get 1.
  if (!err) return {};
  if (tc::KindOf(err) == tc::KindInvalid) return withExitStatus(2, err);
  return withExitStatus(1, err);
}

base::Error cpCloseError(base::Error err, bool upload, const cpEnd& end) {
  // Only a close of the data stream is reworded; other errors pass through unchanged.
  const auto* closed = base::As<apiclient::DataCloseError>(err);
  if (closed == nullptr) return err;
  // With the server's own reason, when it could give one; "the server's
  // log" is out of reach for a server on another host.
  auto said = [&](std::string_view what, std::string_view without, std::string_view after) {
    // Chooses between the server's reason and a fixed text. With why set to "x is a directory", a
    // refused upload reads "the server refused the upload: x is a directory; nothing was changed".
    if (end.why.empty()) return std::string(without);
    return fmt::format("{}: {}{}", what, end.why, after);
  };
  std::string text;
  // What can be promised depends on allSent. Before the last byte the server cannot hold a
  // complete copy, so the destination is unchanged. After it the server may already have put the
  // files in place, so the text leaves that open. A download is committed here after a normal end,
  // so a lost link leaves its destination as it was.
  if (closed->Status == -1) {
    // No close status at all: the link itself went (an ssh route that
    // dropped, a server that died), not a server that ended the copy.
    text = upload && end.allSent
               ? "the connection to the server was lost after all of the files were sent, before the server "
                 "confirmed them; they may or may not be in place there, so look at the destination, or copy "
                 "again once the server can be reached"
               : "the connection to the server was lost before the copy finished; the destination is unchanged, "
                 "so copy again once the server can be reached";
    return cpReword(std::move(text), std::move(err));
  }
  switch (closed->Code.value) {
    case api::data::CloseAborted.value:
      text = "the copy was cut off before it finished; nothing was changed";
      break;
    case api::data::CloseBlockClosed.value:
      text = "the copy's block was closed on the server before it finished; nothing was changed";
      break;
    case api::data::ClosePolicy.value:
      text = upload ? said("the server refused the upload",
                           "the server refused the upload: a file would have replaced a directory or a directory a "
                           "file, or the server could not create one of the entries (the server's log says which); "
                           "nothing was changed",
                           "; nothing was changed")
                    : said("the server ended the download as refused",
                           "the server ended the download as refused (the server's log says which)", "");
      break;
    // An upload may fail while its files are being renamed, so this text must not promise that
    // nothing changed. A download that ends this way has not been committed.
    case api::data::CloseInternal.value:
      text = upload ? said("the server could not write the files",
                           "the server could not write the files (the server's log says which); if it failed while "
                           "renaming, some of them may be in place",
                           "; if it failed while renaming, some of them may be in place")
                    : said("the server could not read a file, or one changed while it was being sent",
                           "the server could not read a file, or one changed while it was being sent (the server's "
                           "log says which)",
                           "");
      break;
    case api::data::CloseResourceExhausted.value:
      text = said("the server's disk is full", "the server's disk is full; nothing was changed", "; nothing was changed");
      break;
    // A code with no words of its own keeps the original error text, so its details are not lost.
    default:
      return base::Errorf("the copy did not finish: {}", err);
  }
  return cpReword(std::move(text), std::move(err));
}

// --- The command ---

namespace {

// Ends the data connection on every way out and joins the upload's drain
// task, which the abort wakes.
struct cpStream {
  std::unique_ptr<apiclient::DataConn> dc;
  std::thread drain;
  ~cpStream() {
    // The abort must come before the join: the drain task returns only when Read reports an error,
    // so joining first could wait without end. The join must happen too, because destroying a
    // joinable std::thread terminates the process, and it has to finish while dc still exists.
    if (dc) (void)dc->Abort();
    if (drain.joinable()) drain.join();
  }
};

// The stream's end, once it has ended: none for a normal end.
base::Error cpEnding(const apiclient::DataConn& dc) {
  // EOF is how a stream that ended normally reports itself, so it counts as success; whatever else
  // Err holds is a failure.
  base::Error err = dc.Err();
  if (base::Is(err, base::ErrEOF)) return {};
  return err;
}

class cpTransfer {
 public:
  App& app;
  const Command& cmd;
  lc::Connection& conn;
  // The two transfer-starting calls go straight to the connection: a large
  // tree may take the server long to plan, and no per-request limit fits.
  apiclient::Invoker& begin;
  api::SessionID session;
  api::BlockID block;
  bool recursive = false;
  bool progressOn = false;

  template <class A, class R>
  base::Error call(std::string_view method, const A& args, R* result) {
    return callWith(cmd.context(), method, args, result);
  }
  template <class A, class R>
  base::Error callWith(const base::Context& ctx, std::string_view method, const A& args, R* result) {
    // The arguments are encoded twice over: first on their own, then as a raw member of the
    // block.method request, which names the session, the block and the method.
    auto encoded = base::json::Marshal(args);
    if (!encoded) return withExitStatus(1, encoded.error());
    api::BlockMethodInput in;
    in.SessionID = session;
    in.BlockID = block;
    in.Method = std::string(method);
    in.Args = base::json::Raw{std::move(*encoded)};
    auto payload = base::json::Marshal(in);
    if (!payload) return withExitStatus(1, payload.error());
    auto out = begin.InvokeRaw(ctx, "block.method", *payload);
    if (!out) {
      base::Error err = std::move(out).error();
      // An answer from the server is shown in the server's own words with status 1, whatever
      // status the cause would give. Other errors, such as a cancelled context, return untouched
      // so that cpRun can tell an interrupt from a failure.
      if (const auto* r = base::As<api::StreamResponseError>(err)) {
        return withExitStatus(1, cpReword(r->Message, err));
      }
      return err;
    }
    if (base::Error err = base::json::Unmarshal(*out, *result)) return withExitStatus(1, err);
    return {};
  }

  std::unique_ptr<cpProgress> progress(const tc::Totals& totals) {
    const bool live = app.world().IsTerminal(&cmd.Err());
    // Without --progress there is no reporter; end and reporter both accept the null pointer.
    if (!progressOn) return nullptr;
    return std::make_unique<cpProgress>(cmd.Err(), totals, live, base::SystemClock());
  }

  base::Error upload(const tc::Plan& plan, const std::string& dest);
  base::Error download(const std::vector<std::string>& sources, const std::string& dest);

 private:
  // The stream's end as the command's error; for an ending the server chose,
  // with the server's own account of it when it has one.
  base::Error ended(base::Error why, bool upload, bool allSent, const api::data::Ref& ref) {
    cpEnd e{.allSent = allSent};
    const auto* closed = base::As<apiclient::DataCloseError>(why);
    // The server is asked for its reason just for the three codes whose wording can use one. A
    // link that broke, with status -1, is not asked, as the connection is probably gone too.
    if (closed != nullptr && closed->Status != -1 &&
        (closed->Code == api::data::ClosePolicy || closed->Code == api::data::CloseInternal ||
         closed->Code == api::data::CloseResourceExhausted)) {
      // A server without the method answers with an error, and the
      // wording falls back to its log.
      auto [rctx, cancel] = base::WithTimeout(cmd.context(), app.RequestTimeout);
      fsb::TransferErrorResp resp;
      // An empty error means success. If the request fails, e.why stays empty, which is how
      // cpCloseError knows to use its fixed text. The ref is the one sent with the begin request,
      // so it names this very transfer.
      if (!callWith(rctx, "transfer_error", fsb::TransferErrorReq{ref}, &resp)) e.why = resp.Message;
      cancel();
    }
    return withExitStatus(1, cpCloseError(std::move(why), upload, e));
  }
  // After a failed write or read: the stream's own end, once it comes (the
  // server's close arrives just after the failure it causes), else none.
  static base::Error endingSoon(const apiclient::DataConn& dc, const base::Context& ctx) {
    // Two seconds bound the wait, so a failure for which no close arrives is still reported. An
    // interrupt ends the wait at once.
    auto [wctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(2));
    (void)base::WaitAny({dc.Done(), wctx});
    cancel();
    return dc.Done().IsClosed() ? cpEnding(dc) : base::Error{};
  }
  static void end(const std::unique_ptr<cpProgress>& p, bool ok) {
    if (p) p->done(ok);
  }
  static tc::Progress reporter(const std::unique_ptr<cpProgress>& p) {
    if (!p) return nullptr;
    // The callback holds a plain pointer, so p must outlive the Pack or Extract call that uses it.
    cpProgress* raw = p.get();
    return [raw](int entries, int64_t bytes) { raw->update(entries, bytes); };
  }
  // The end of the stream, or the command's cancellation, whichever comes first.
  base::Error waitEnd(const apiclient::DataConn& dc, bool* cancelled) {
    const base::Context& ctx = cmd.context();
    *cancelled = false;
    // If the end and the cancellation are both there, the end wins: a copy that has finished is
    // not reported as interrupted. Hence the second look at Done after WaitAny names the context.
    if (base::WaitAny({dc.Done(), ctx}) == 1 && !dc.Done().IsClosed()) {
      *cancelled = true;
      return base::Cause(ctx);
    }
    return cpEnding(dc);
  }
};

// Makes a name that no other transfer uses, since the UUID is new on each call. The text array has
// no terminator, so the string is built from its explicit size.
std::string cpRef(std::string_view prefix) {
  std::array<char, api::kUUIDTextLen> text{};
  api::encodeUUIDString(api::NewUUIDv7(), text);
  return std::string(prefix) + std::string(text.data(), text.size());
}

base::Error cpTransfer::upload(const tc::Plan& plan, const std::string& dest) {
  const base::Context& ctx = cmd.context();
  // The totals go out with the begin request, before any content, so the plan must be complete by
  // now.
  const tc::Totals totals = plan.GetTotals();
  fsb::UploadBeginReq req;
  req.Ref = api::data::Ref(cpRef("upload:"));
  req.Path = dest;
  req.Roots = totals.Roots;
  req.Entries = totals.Entries;
  req.Size = totals.Size;
  fsb::UploadBeginResp resp;
  if (base::Error err = call("upload_begin", req, &resp)) return err;

  // Declared before the writer and the progress display, so the stream outlives both and is
  // aborted on every return below.
  cpStream s;
  auto dc = apiclient::DataHello(ctx, conn.Control->Client(), kCpSubprotocol, resp.Ticket);
  if (!dc) return withExitStatus(1, base::Errorf("opening the upload's stream: {}", dc.error()));
  s.dc = std::move(*dc);
  // The block sends nothing, but its end of the stream carries the close
  // code, which arrives only once the sending side has been read to its end.
  apiclient::DataConn* raw = s.dc.get();
  s.drain = std::thread([raw] {
    std::array<char, 4096> buf;
    for (;;) {
      // What arrives is thrown away. EOF is an error here too, so the task also ends with a normal
      // close.
      if (raw->Read(buf).err) return;
    }
  });

  auto p = progress(totals);
  base::Error err;
  {
    base::BufWriter bw(*s.dc, kCpBuffer);
    err = tc::Pack(ctx, bw, plan, reporter(p));
    // The flush is explicit because its error matters: the last piece, up to 64 KiB, may still be
    // in the buffer, and a failure there is a failed copy. After a failed Pack nothing more is
    // pushed out.
    if (!err) err = bw.Flush();
  }
  // Ends the sending side, which tells the server that the data is complete. The receiving side
  // stays open for its verdict.
  if (!err) err = s.dc->CloseWrite();
  // The order picks the most telling cause. An interrupt comes first, then a local fault such as a
  // file that cannot be read, then the server's own ending, and last the bare write error.
  if (err) {
    end(p, false);
    if (base::Error stop = interrupted(ctx)) return stop;
    if (base::As<tc::Error>(err) != nullptr) return cpLocalError(err);
    base::Error why = endingSoon(*s.dc, ctx);
    // No ending came within the wait, but the write error may itself hold the close.
    if (!why && base::As<apiclient::DataCloseError>(err) != nullptr) why = err;
    if (why) return ended(std::move(why), true, false, req.Ref);
    return withExitStatus(1, base::Errorf("sending the files: {}", err));
  }
  bool cancelled = false;
  // Sending everything is not yet success. The server's normal end of the stream confirms the
  // files, so the progress display is finished after it.
  base::Error why = waitEnd(*s.dc, &cancelled);
  end(p, !why);
  if (cancelled) return why;
  if (why) return ended(std::move(why), true, true, req.Ref);
  return {};
}

base::Error cpTransfer::download(const std::vector<std::string>& sources, const std::string& dest) {
  const base::Context& ctx = cmd.context();
  fsb::DownloadBeginReq req;
  req.Ref = api::data::Ref(cpRef("download:"));
  req.Paths = sources;
  req.Recursive = recursive;
  fsb::DownloadBeginResp resp;
  // The server plans first, because the number of roots it reports is needed below to decide what
  // the destination may be.
  if (base::Error err = call("download_begin", req, &resp)) return err;
  const tc::Totals totals{resp.Roots, resp.Entries, resp.Size};

  auto abs = base::AbsPath(dest);
  if (!abs) return cpLocalError(tc::osError(abs.error()));
  // Only "/" separates here: a backslash is an ordinary character of a name.
  const bool mustBeDir = dest.ends_with('/');
  // One root may take the destination's name. Several need a directory to go into, and so does a
  // path typed with a trailing slash.
  auto where = tc::ResolveDest(*abs, mustBeDir, totals.Roots);
  if (!where) return cpLocalError(where.error());
  // What copies that were killed left here goes first; a live copy's stays.
  cleanStaleCpStaging(where->Dir);
  // Created inside the receiving directory, so the content gathers next to its final place and
  // nothing appears under a final name before Commit.
  auto staging = newCpStaging(where->Dir);
  if (!staging) return cpLocalError(staging.error());

  cpStream s;
  auto dc = apiclient::DataHello(ctx, conn.Control->Client(), kCpSubprotocol, resp.Ticket);
  // No Staged object exists yet to take care of the directory, so it is removed by hand.
  if (!dc) {
    (void)base::RemoveTree(staging->path);
    return withExitStatus(1, base::Errorf("opening the download's stream: {}", dc.error()));
  }
  s.dc = std::move(*dc);
  (void)s.dc->CloseWrite();
  auto p = progress(totals);

  auto [staged, err] = tc::Extract(ctx, *s.dc, staging->path, totals, reporter(p));
  // Closes the staged tree on every return below, after a commit as well as after a failure. The
  // pointer is tested because a failed Extract may not supply one.
  struct closer {
    tc::Staged* st;
    ~closer() {
      if (st) (void)st->Close();
    }
  } closeStaged{staged.get()};
  if (err) {
    end(p, false);
    if (base::Error stop = interrupted(ctx)) return stop;
    // A stream cut short can look like bad data to Extract. If the stream has already ended
    // abnormally, that is the real cause and is reported; otherwise the fault is a local one.
    if (base::As<tc::Error>(err) != nullptr) {
      if (s.dc->Done().IsClosed()) {
        if (base::Error why = cpEnding(*s.dc)) return ended(std::move(why), false, false, req.Ref);
      }
      return cpLocalError(err);
    }
    return ended(std::move(err), false, false, req.Ref);
  }
  bool cancelled = false;
  // Having all the bytes is not enough. The server may still end the stream with an error, for
  // example because a file changed while it was being sent, and then nothing may be committed.
  base::Error why = waitEnd(*s.dc, &cancelled);
  if (cancelled) {
    end(p, false);
    return why;
  }
  if (why) {
    end(p, false);
    return ended(std::move(why), false, false, req.Ref);
  }
  // The first step that changes the destination, reached after a complete extraction and a normal
  // end.
  if (base::Error cerr = staged->Commit(*where)) {
    end(p, false);
    return cpLocalError(cerr);
  }
  end(p, true);
  return {};
}

// The session that will hold the copy's block.
base::Result<api::SessionID> cpSession(App& app, const base::Context& ctx, lc::Connection& conn,
                                       const cpOptions& o) {
  // Uses the normal choice of a session when it gives one. A session named with -s must resolve,
  // and its error is returned as it is.
  auto target = app.resolveTarget(ctx, *conn.Control, "session", o.session, "", "");
  if (target) return target->SessionID;
  if (o.session.empty()) {
    if (const auto* te = base::As<targetError>(target.error())) {
      // With no session named, any will do to hold the block, so an undecided choice is settled by
      // the first candidate that has an ID.
      for (const api::TargetCandidate& c : te->result.Candidates) {
        if (!c.SessionID.IsZero()) return c.SessionID;
      }
      return base::Unexpected(withExitStatus(
          3, base::New("the server has no session to hold the copy's block; create one with jov new")));
    }
  }
  return base::Unexpected(target.error());
}

base::Result<lc::Connection> cpConnect(App& app, const base::Context& ctx, const std::string& host) {
  home::HostsConfig cfg = app.hostsConfig();
  // A long copy runs with no limit per request, so keepalive uses the client library's default
  // interval and timeout to watch the link.
  cfg.Connect.ControlOptions = {
      apiclient::WithClientInfo(forwardClientInfo()),
      apiclient::WithKeepalive({apiclient::kDefaultKeepaliveInterval, apiclient::kDefaultKeepaliveTimeout})};
  // A label in an operand takes precedence over app.Server. parseCpOperands has already refused
  // the two when they differ.
  const std::string server = host.empty() ? app.Server : host;
  auto [cctx, cancel] = base::WithTimeout(ctx, app.RequestTimeout);
  base::Result<lc::Connection> conn =
      app.connectServerFunc ? app.connectServerFunc(cctx, cfg, server) : home::ConnectServer(cctx, cfg, server);
  if (!conn) {
    // Must run before cancel(), which would end cctx and hide whether the limit had passed. ctx is
    // given as well so that an interrupt can be told from a timeout.
    base::Error err = app.serverError(ctx, cctx, conn.error());
    cancel();
    return base::Unexpected(std::move(err));
  }
  cancel();
  if (conn->Control) {
    // Typed calls made through Api() now pass through requestInvoker. cpTransfer is given the bare
    // connection instead and so goes around it.
    conn->Control->SetAPI(apiclient::API(std::make_shared<requestInvoker>(conn->Control.get(), &app)));
  }
  warnOfStart(app, *conn);
  return conn;
}

base::Error cpRun(App& app, Command& cmd, const cpOptions& o, const command_ns::Args& args) {
  const base::Context& ctx = cmd.context();
  // The test for given separates a missing -s from an empty one, so an empty value typed by the
  // user is checked as well.
  if (const command_ns::Option* opt = cmd.FindOption("session"); opt != nullptr && opt->given) {
    if (base::Error err = checkTarget(o.session)) return withExitStatus(2, base::Errorf("invalid session: {}", err));
  }
  app.initialize();
  // This machine's hosts live in its server, which the lookup starts when
  // it is not running, as -S LABEL does.
  home::HostLookup hosts(app.hostsConfig());
  // Turns a failed lookup into an error that stops the command. An interrupt is reported as such,
  // an unreachable home gives 4 and the rest 1. The advice to begin with ./ works because
  // parseCpOperand asks for no lookup when a slash precedes the colon.
  const cpHostLookup lookup = [&](std::string_view text) -> base::Result<bool> {
    auto named = hosts.Names(ctx, text);
    if (named) return named;
    if (base::Error stop = interrupted(ctx)) return base::Unexpected(stop);
    base::Error err = std::move(named).error();
    const int status = base::As<home::UnreachableError>(err) != nullptr ? 4 : 1;
    return base::Unexpected(
        withExitStatus(status, base::Errorf("{}; for a path on this machine, begin it with ./", err)));
  };
  JOV_ASSIGN_OR_RETURN(cpOperands ops, parseCpOperands(args, app.Server, lookup));

  std::optional<tc::Plan> plan;
  if (ops.upload) {
    // Local sources are examined before the copy's connection is made, so a mistake in them leaves
    // no block behind on the server.
    auto planned = tc::NewPlan(expandLocalPatterns(ops.sources), o.recursive);
    if (!planned) return cpLocalError(planned.error());
    if (planned->GetTotals().Roots == 0) {
      return withExitStatus(1, base::New("nothing to copy: no source is a file or a directory"));
    }
    plan = std::move(*planned);
  }

  JOV_ASSIGN_OR_RETURN(lc::Connection conn, cpConnect(app, ctx, ops.host));
  // After a second interrupt nobody waits for the server's half of the
  // closing handshake either.
  struct connCloser {
    lc::Connection& c;
    // A reference, so a second interrupt that comes after this line is still seen when the
    // destructor runs.
    const std::optional<base::Context>& again;
    ~connCloser() {
      if (again && again->IsDone() && c.Control) {
        c.Control->CloseNow();
        return;
      }
      (void)c.Close();
    }
  } closeConn{conn, app.stopAgain};

  JOV_ASSIGN_OR_RETURN(api::SessionID session, cpSession(app, ctx, conn, o));
  auto attached = requestWithTimeout(app, ctx, "session.attach", [&](const base::Context& c) {
    return apiclient::SessionAttach(c, *conn.Control, session);
  });
  // cpFailed forces status 1, so that a session that vanished in the meantime does not exit with
  // the cause's 3.
  if (!attached) return cpFailed(base::Errorf("attaching to the session: {}", attached.error()));

  api::SessionNewBlockInput in;
  in.SessionID = session;
  in.Flavor = std::string(kCpFlavor);
  // Closed by the server too when this command dies or loses the server
  // before it could close the block itself.
  in.Options = base::json::Raw{R"({"working_dir":"~","close_when_abandoned":true})"};
  in.Label = api::Label("jov cp");
  auto created = apiclient::SessionNewBlock(ctx, conn.Control->Api(), in);
  if (!created) {
    return cpFailed(base::Errorf("creating the fs block (an older server, or one started with --no-fs, has "
                                          "none): {}",
                                          created.error()));
  }
  const api::BlockID block = created->BlockID;
  // Closed whatever happened, also after an interrupt, under a limit of its
  // own that only a second interrupt cuts short.
  struct blockCloser {
    lc::Connection& c;
    base::Context parent;
    api::SessionID session;
    api::BlockID block;
    // Declared after closeConn, so it is destroyed before it and the request still has a
    // connection to use. Its limit is built on parent and not on the command's context, since that
    // one is already cancelled after an interrupt and the request would fail at once. The outcome
    // is ignored: the server closes an abandoned block by itself.
    ~blockCloser() {
      auto [cctx, cancel] = base::WithTimeout(parent, kCpCloseLimit);
      api::BlockCloseInput in;
      in.SessionID = session;
      in.BlockID = block;
      (void)c.Control->InvokeRaw(cctx, "block.close", base::json::Marshal(in).value_or(std::string("{}")));
      cancel();
    }
  } closeBlock{conn, app.stopAgain.value_or(base::Background()), session, block};

  cpTransfer t{app, cmd, conn, *conn.Control, session, block, o.recursive, o.progress};
  base::Error err = ops.upload ? t.upload(*plan, ops.dest) : t.download(ops.sources, ops.dest);
  if (!err) return {};
  // A cancellation usually shows up as some transfer error, so it is checked first and reported as
  // the interrupt it was.
  if (base::Error stop = interrupted(ctx)) return stop;
  return withExitStatus(1, err);
}

}  // namespace

std::unique_ptr<Command> newCpCommand(App& app) {
  auto cmd = std::make_unique<Command>("cp [-r] SOURCE... DEST", "Copy files to or from a server");
  cmd->group = "common";
  cmd->long_text =
      "Copy files and directories between this machine and a server.\n\n"
      "A path on the server starts with a colon; the server is the one --server names, or the default one:\n"
      "  jov cp report.pdf :docs/\n"
      "  jov -S build cp ':out/*.tar.gz' .\n\n"
      "A known host's label can stand before the colon instead, as in scp:\n"
      "  jov cp -r ./site web:/var/www/\n\n"
      "Exactly one side is on the server. A path on the server is relative to the home directory there unless it "
      "is absolute, and a leading ~ is the home directory too. On a Windows server, :/C:/data is C:\\data (as in "
      "the URL file:///C:/data) and :\\data is data at the top of the drive that holds the home directory.\n\n"
      "Quote a pattern meant for the server. Patterns use *, ? and [...], and a directory needs -r.\n\n"
      "The destination follows the rules of cp: a directory receives the sources inside it; otherwise there must "
      "be one source, which takes that name. A file replaces a file; an existing directory is merged into, and "
      "files not sent are left alone. A file where a directory is, or the reverse, stops the copy before anything "
      "changes.\n\n"
      "Nothing is placed at the destination until the whole copy has arrived, so a failed or interrupted copy "
      "leaves the destination as it was. Permissions and modification times are carried over; ownership is not. "
      "A symbolic link named as a source is followed; links inside a directory are copied as links. Devices, "
      "FIFOs and sockets inside a directory are skipped, and one named as a source is an error.\n\n"
      "A download is gathered in a hidden directory named .jov-cp-... inside the receiving directory; one that "
      "a killed jov cp left behind is removed by the next download into that directory, while one that a "
      "running copy uses is left alone.\n\n"
      "The copy runs through an fs block that jov cp creates on the server and closes when it is done; should "
      "jov cp die or lose the server first, the server closes the block once the connection has not come back "
      "in time. A server started with --no-fs does not offer one.";
  // The number of operands is not limited here; parseCpOperands counts them and gives the usage
  // error.
  cmd->args = command_ns::ArbitraryArgs();
  // Keeps the options in the help in the order in which they are added below.
  cmd->Options().sorted = false;
  // Shared by the two callbacks: parsing writes into it and run reads it, and it lives as long as
  // either callback. app is held by reference and must outlive the command.
  auto o = std::make_shared<cpOptions>();
  cmd->add_options = [o](Command& self) {
    auto& f = self.Options();
    f.Bool(&o->recursive, "recursive", 'r', false, "copy directories and everything in them");
    f.Bool(&o->progress, "progress", 0, false, "show how far the copy has got, on standard error");
    f.String(&o->session, "session", 's', "", "keep the copy's block in session `SESSION`");
  };
  cmd->run = [&app, o](Command& self, const command_ns::Args& args) { return cpRun(app, self, *o, args); };
  return cmd;
}

}  // namespace internal::cli
