// The server log of a local endpoint: opened for the servers that write it,
// printed whole or by its last lines, followed while the server runs, and
// its end put into the error of a failed background start.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "base/sync/signal.h"
#include "internal/server/lifecycle/config.h"
#include "internal/server/lifecycle/endpoint.h"

namespace internal::server::lifecycle {

inline constexpr int64_t kLogBlockBytes = 32768;

// A background start that failed, with the end of the server log.
class StartupError final : public base::ErrorNode {
 public:
  StartupError(base::Error err, std::string diagnostics) : Err(std::move(err)), Diagnostics(std::move(diagnostics)) {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return {&Err, 1}; }
  base::Error Err;
  std::string Diagnostics;
};

base::Result<base::Fd> OpenLog(std::string_view stateDir, const Endpoint& endpoint, const DirEnv& env = {});
// Creates the directory (0700) and opens path for appending (0600).
base::Result<base::Fd> openLogFile(const std::string& path);
base::Error Logs(base::Writer& w, const Config& config);
// Logs, then follows the file while the server runs.
base::Error Tail(const base::Context& ctx, base::Writer& w, const Config& config);
// At most the last max bytes of a log below its state root, from offset
// from on (where this start's lines begin; all of it when the file has
// since become shorter); empty on any doubt.
std::string logTail(const std::string& path, int64_t max, int64_t from = 0);
// The size of the file at path; 0 when there is none.
int64_t logSize(const std::string& path);
// The offset where the last n lines of the file begin.
base::Result<int64_t> lastLinesOffset(int fd, int64_t n);

// The wait for another process to exit. done closes at its exit; err, when
// set once done closes without an exit, says why the watch ended.
struct processWatchResult {
  base::SignalView exited;
  std::function<void()> stop;
  std::function<base::Error()> err;
};
processWatchResult processWatch(const base::Context& ctx, int pid);

namespace detail {
// lastLinesOffset over a read function, for counting the reads it makes.
base::Result<int64_t> lastLinesOffsetWith(const std::function<base::Result<size_t>(char*, size_t, int64_t)>& read_at,
                                          int64_t size, int64_t n);
}  // namespace detail

namespace testing {
// Replaces pidfd_open (null: the system call) for processWatch.
void SetPidfdOpen(std::function<int(int pid)> fn);
}  // namespace testing

}  // namespace internal::server::lifecycle
