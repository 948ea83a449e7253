// The readiness record a starting server writes once on an inherited pipe:
// success (its pid, endpoint and instance) or why it failed.
#pragma once

#include <string>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/io/io.h"
#include "base/json/json.h"

namespace base {
struct Cmd;
}

namespace internal::server::lifecycle {

inline constexpr std::string_view kReadyFdEnv = "JOV_SERVER_READY_FD";
inline constexpr std::string_view kReadyPathEnv = "JOV_SERVER_READY_PATH";
inline constexpr size_t kMaxReadinessBytes = 65536;
inline constexpr size_t kMaxReadinessErrorBytes = 32768;

struct ReadinessMessage {
  int64_t PID = 0;
  std::string Endpoint;
  std::string InstanceID;
  std::string Error;
  JOV_JSON_FIELDS(field(&ReadinessMessage::PID, "pid", omitempty),
                  field(&ReadinessMessage::Endpoint, "endpoint", omitempty),
                  field(&ReadinessMessage::InstanceID, "instance_id", omitempty),
                  field(&ReadinessMessage::Error, "error", omitempty))
};

struct readinessResult {
  ReadinessMessage message;
  base::Error err;
};

// Reads one record up to end of file. A server that closed the pipe without
// writing gives an error that is base::ErrEOF.
base::Result<ReadinessMessage> ReadReadiness(base::Reader& r);

// The child inherits the pipe's write end and finds its number in
// JOV_SERVER_READY_FD. The command keeps fd open until it starts.
void PassReadiness(base::Cmd& cmd, int fd);

// In the server: the pipe named by JOV_SERVER_READY_FD (removed at once), or
// an empty Fd when there is none. Only a pipe is taken: a leaked variable
// must not make the server write into an unrelated file.
base::Result<base::Fd> InheritedReadinessFile();

class readinessReporter {
 public:
  explicit readinessReporter(base::Fd file) : file_(std::move(file)) {}
  // Writes a success record once and closes; a reader that is gone is no error.
  base::Error success(const ReadinessMessage& message);
  // Writes a failure record once, best effort; Close closes.
  void failure(const base::Error& err);
  base::Error Close();

 private:
  base::Fd file_;
  bool reported_ = false;
};

// A reporter on the inherited pipe, or null when the server was given none.
base::Result<std::unique_ptr<readinessReporter>> inheritedReadinessReporter();

}  // namespace internal::server::lifecycle
