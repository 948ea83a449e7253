// The errors of network operations as kinds, not only as text: which
// operation failed on which network (OpError), the system's error code
// (SystemError, whose errno answers base::Is and base::ErrnoOf), and a name
// that did not resolve (DNSError). Callers that tell failures apart, such as
// a host check that says "nothing listens on the socket" for a refused Unix
// socket but "connection refused" for a refused port, look for them in the
// chain:
//
//   return base::Unexpected(base::MakeError<base::OpError>("dial", "unix", path, base::SystemErrno(errno)));
//   if (const auto* op = base::As<base::OpError>(err); op && op->Net == "unix") ...
//   if (base::ErrnoOf(err) == ECONNREFUSED) ...
#pragma once

#include <span>
#include <string>
#include <system_error>

#include "base/error.h"

namespace base {

// "op net addr: cause" ("dial tcp 127.0.0.1:7: Connection refused"); the
// address is left out when empty.
class OpError final : public ErrorNode {
 public:
  OpError(std::string op, std::string net, std::string addr, Error err)
      : Op(std::move(op)), Net(std::move(net)), Addr(std::move(addr)), Err(std::move(err)) {}
  std::string message() const override;
  std::span<const Error> causes() const override { return {&Err, 1}; }
  // The operation gave up because time ran out: ETIMEDOUT or a passed
  // deadline below it.
  bool Timeout() const;

  const std::string Op;   // "dial", "read", "write"
  const std::string Net;  // "tcp", "unix"
  const std::string Addr;
  const Error Err;
};

// A system error code with the system's own text ("Connection refused", or
// whatever its category says). For the system and generic categories the
// number is an ErrnoError cause, so ErrnoOf finds it and the portable
// sentinels (ErrNotExist, ErrUnsupported) match.
class SystemError final : public ErrorNode {
 public:
  explicit SystemError(std::error_code ec);
  std::string message() const override { return text_; }
  std::span<const Error> causes() const override;
  const std::error_code Code;

 private:
  std::string text_;
  Error errno_;
};

// A SystemError of errno e in the system category.
Error SystemErrno(int e);
// The system error of ec; nil for no error.
Error SystemErrorOf(std::error_code ec);

// A host name that did not resolve: the resolver's text for its code
// (getaddrinfo's EAI_ values; EAI_SYSTEM carries the errno as a cause).
class DNSError final : public ErrorNode {
 public:
  DNSError(int code, std::string name, int sysErrno = 0);
  std::string message() const override { return text_; }
  std::span<const Error> causes() const override;
  const int Code;
  const std::string Name;

 private:
  std::string text_;
  Error cause_;
};

}  // namespace base
