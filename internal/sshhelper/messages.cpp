// The helper's messages, the kinds of its errors and the writer that keeps
// its lines whole.
#include "internal/sshhelper/sshhelper.h"

#include "internal/sshtunnel/errors.h"

namespace internal::sshhelper {

// The order of the checks decides. The two lc types come first because they can carry an ssh
// failure: an SSHNoServerError around an authentication error gives "no_server", not "auth".
std::string errorKind(const base::Error& err) {
  if (!err) return "";
  if (base::As<lc::SSHJovNotFoundError>(err) != nullptr) return "jov_not_found";
  if (base::As<lc::SSHNoServerError>(err) != nullptr) return "no_server";
  if (const auto* e = base::As<sshtunnel::Error>(err)) {
    switch (e->Kind) {
      case sshtunnel::KindNotInstalled: return "not_installed";
      case sshtunnel::KindAuthentication: return "auth";
      case sshtunnel::KindHostKey: return "host_key";
      case sshtunnel::KindForward: return "forward";
      case sshtunnel::KindConnect: return "connect";
      case sshtunnel::KindNoServer: return "no_server";
      case sshtunnel::KindTimeout: return "timeout";
      case sshtunnel::KindInUse: return "in_use";
      default: return "other";
    }
  }
  // Reached only when no sshtunnel::Error was found, so an ssh failure of kind KindOther that also
  // carries a deadline stays "other".
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  return "other";
}

LoginWait loginWaitMessage(const lc::SSHLoginWait& notice) {
  LoginWait m;
  m.ID = std::to_string(notice.ID);
  switch (notice.Step) {
    case lc::SSHLoginWaitStep::Started:
      m.Step = "started";
      m.Lines = notice.Lines;
      break;
    case lc::SSHLoginWaitStep::More:
      m.Step = "more";
      m.Lines = notice.Lines;
      break;
    // Lines stays empty for an ended wait, even if the notice still holds some, and a result other
    // than the two named ones becomes "failed".
    default:
      m.Step = "ended";
      switch (notice.Result) {
        case lc::SSHLoginWaitResult::LoggedIn: m.Result = "logged_in"; break;
        case lc::SSHLoginWaitResult::Stopped: m.Result = "stopped"; break;
        default: m.Result = "failed"; break;
      }
  }
  return m;
}

void lineWriter::write(const std::string& line, bool last) {
  // One lock covers both the check and the write, so lines from several threads don't mix and
  // nothing follows the line written with last set.
  std::lock_guard lock(mu_);
  if (closed_) return;
  // The app reads what it can; a failed write has nobody else to tell.
  if (!line.empty()) (void)w_.Write(line);
  if (last) closed_ = true;
}

}  // namespace internal::sshhelper
