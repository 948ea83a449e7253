// One listener over several: it accepts from all of them, hands each
// accepted connection to whichever Accept takes it first, and closes them
// all together. An endpoint that listens on several addresses at once is
// served as one listener this way.
//
//   JOV_ASSIGN_OR_RETURN(auto l, multilistener::New(std::move(listeners)));
//   auto fd = l->Accept(ctx);
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/closed.h"
#include "internal/server/lifecycle/config.h"

namespace internal::multilistener {

using ::internal::server::lifecycle::NetListener;

// An accept failure that may pass: the listener goes on accepting after it.
// Besides errors of this kind, EINTR, EAGAIN, ECONNABORTED, ECONNRESET,
// EMFILE, ENFILE, ENOBUFS and ENOMEM count as temporary.
class TemporaryError : public base::ErrorNode {
 public:
  virtual bool Temporary() const { return true; }
};
bool IsTemporary(const base::Error& err);

// What Accept gives once the fan-in is closed.
inline constexpr const base::Sentinel& ErrClosed = base::ErrNetClosed;

// The fan-in of listeners (at least one); it starts one accepting task per
// listener. Addr is the first listener's address.
base::Result<std::unique_ptr<NetListener>> New(std::vector<std::unique_ptr<NetListener>> listeners);

// The addresses of all the fan-in's listeners, in the order given to New.
std::vector<std::string> Addrs(const NetListener& fanIn);

}  // namespace internal::multilistener
