// jov cp: files and trees between this machine and one server, through an
// fs block the command creates for the copy and closes afterwards.
//
//   auto ops = parseCpOperands(args, app.Server, lookup);   // usage errors, status 2
//   // upload: NewPlan before connecting; download: ResolveDest, NewStaging
//   // and Extract here, Commit only after the stream ended normally.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/sync/clock.h"
#include "internal/cli/command/command.h"
#include "internal/treecopy/treecopy.h"
#include "sdk/apitypes/client.h"

namespace internal::cli {

class App;

struct cpOptions {
  bool recursive = false;
  bool progress = false;
  std::string session;
};

// One operand as typed: a path on a server (remote), or on this machine.
struct cpOperand {
  bool remote = false;
  std::string host;  // the label before the colon; empty for ":path" and local paths
  std::string path;
  bool operator==(const cpOperand&) const = default;
};

// Whether text is the label of a known host; an error when that cannot be
// told.
using cpHostLookup = std::function<base::Result<bool>(std::string_view text)>;

// An error only when the lookup failed for the text before the colon.
base::Result<cpOperand> parseCpOperand(std::string_view arg, const cpHostLookup& namesHost);

struct cpOperands {
  bool upload = false;
  std::string host;  // shared by the remote operands; may be empty
  std::vector<std::string> sources;
  std::string dest;
  bool operator==(const cpOperands&) const = default;
};

// The operand list, or a usage error (status 2), or the host lookup's
// error. server is the global --server value.
base::Result<cpOperands> parseCpOperands(const std::vector<std::string>& args, std::string_view server,
                                         const cpHostLookup& namesHost);

// Upload sources with their patterns replaced by the sorted matches; a
// source without pattern characters, or one that matches nothing, stays.
std::vector<std::string> expandLocalPatterns(const std::vector<std::string>& paths);

// "512 B", "1.5 KiB", "1024.0 KiB", "1.0 MiB".
std::string formatByteCount(int64_t n);

// The progress line on standard error: redrawn in place on a terminal at
// most every 100 ms, else a line of its own at most every 5 s. Used by the
// task that packs or extracts only.
class cpProgress {
 public:
  cpProgress(base::Writer& w, treecopy::Totals totals, bool live, const base::Clock& clock);
  void update(int entries, int64_t bytes);
  void done(bool ok);
  void print(int entries, int64_t bytes);

 private:
  base::Writer& w_;
  treecopy::Totals totals_;
  bool live_;
  std::chrono::nanoseconds interval_;
  const base::Clock& clock_;
  std::optional<base::Clock::MonoTime> last_;
  int width_ = 0;
};

// Kind 3 (a request that cannot be carried out as asked) is status 2,
// anything else 1; the text stays the error's own.
base::Error cpLocalError(base::Error err);
// What else is known of a stream that ended other than normally: the
// server's own account of the failure (transfer_error), and whether an
// upload had sent everything before it ended.
struct cpEnd {
  std::string why;
  bool allSent = false;
};
// A data stream's end worded by its close code; other errors unchanged.
base::Error cpCloseError(base::Error err, bool upload, const cpEnd& end = {});

// A download's staging directory: ".jov-cp-" and 26 random characters,
// inside the receiving directory, held under an exclusive flock for as long
// as lock is open. The kernel lets go of the lock when its owner dies, so a
// directory whose lock can be taken belongs to a copy that is gone, however
// it ended and whatever process now has its ID.
inline constexpr std::string_view kCpStagingPrefix = ".jov-cp-";
struct cpStaging {
  std::string path;
  base::Fd lock;
};
// Fails as a tree-copy Error, like NewStaging.
base::Result<cpStaging> newCpStaging(const std::string& dir);
// Removes the staging directories in dir whose owners are gone, and gives
// how many it removed. Directories it cannot lock, or that live copies hold,
// stay; nothing else in dir is touched, nor a link.
int cleanStaleCpStaging(const std::string& dir);

std::unique_ptr<command::Command> newCpCommand(App& app);

}  // namespace internal::cli
