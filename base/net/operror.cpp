/*
 * Builds the texts and cause chains of network errors. A system or resolver code becomes a stored
 * text in the constructor and, where there is an errno, also a cause that searches like the one in
 * Timeout can reach.
 */
#include "base/net/operror.h"

#include <netdb.h>

#include <cerrno>

#include "base/fs/files.h"
#include "base/sync/context.h"

namespace base {

std::string OpError::message() const {
  std::string out = Op + " " + Net;
  if (!Addr.empty()) out += " " + Addr;
  return out + ": " + Err.message();
}

bool OpError::Timeout() const { return ErrnoOf(Err) == ETIMEDOUT || Is(Err, ErrDeadlineExceeded); }

SystemError::SystemError(std::error_code ec) : Code(ec), text_(ec.message()) {
  if (ec && (ec.category() == std::system_category() || ec.category() == std::generic_category())) {
    errno_ = MakeError<ErrnoError>(ec.value());
  }
}

std::span<const Error> SystemError::causes() const {
  // No stored errno means no cause, so the chain ends here.
  if (!errno_) return {};
  return {&errno_, 1};
}

Error SystemErrno(int e) { return MakeError<SystemError>(std::error_code(e, std::system_category())); }

Error SystemErrorOf(std::error_code ec) {
  if (!ec) return {};
  return MakeError<SystemError>(ec);
}

DNSError::DNSError(int code, std::string name, int sysErrno) : Code(code), Name(std::move(name)) {
  // EAI_SYSTEM only points to errno, so the errno's text is used; with errno 0 the resolver's text
  // stays.
  if (code == EAI_SYSTEM && sysErrno != 0) {
    cause_ = SystemErrno(sysErrno);
    text_ = cause_.message();
  } else {
    text_ = ::gai_strerror(code);
  }
}

std::span<const Error> DNSError::causes() const {
  if (!cause_) return {};
  return {&cause_, 1};
}

}  // namespace base
