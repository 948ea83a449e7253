// Which devices have tunnel connections open: the pairing server's registry
// of the connections its HTTP server serves, so that it can close one
// device's connections (removed, swept out) or all of them (shut down) and
// learns when a device comes or goes.
//
//   auto reg = std::make_shared<deviceConns>([&] { signal(); });
//   auto ln = std::make_shared<deviceListener>(node->Listener(), reg);
//   httpserver.Serve(ln);          // ConnContext: reg->deviceOf(fd.get()), reg->sinkOf(...)
//   reg->closeDevice(key);         // that device's connections end
//
// The HTTP server owns each descriptor. Closing a connection here shuts the
// tunnel's end of its socket pair down, so the HTTP server reads the end of
// the stream and closes its own; the tunnel's end ending is what unregisters
// a connection. Descriptor numbers are reused once the HTTP server closes
// one, so every entry also has a serial: a late unregistering of an old
// connection never touches a newer one that got the same number.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fs/fd.h"
#include "base/sync/context.h"
#include "internal/httpserver/httpserver.h"
#include "internal/pairing/key/key.h"
#include "internal/pairing/relay/relay.h"
#include "internal/pairing/tunnel/node.h"

namespace internal::pairing {

class deviceConns;

// One registered tunnel connection: its device, descriptor number and the
// tunnel's end of it.
class deviceConn {
 public:
  const key::NodePublic& DeviceKey() const { return key_; }
  // Unregisters it, then ends the connection from the tunnel's side.
  // Closing twice unregisters once.
  void Close();

 private:
  friend class deviceConns;
  deviceConn(std::weak_ptr<deviceConns> reg, key::NodePublic k, int fd, uint64_t serial,
             std::shared_ptr<relay::ConnEnd> end)
      : reg_(std::move(reg)), key_(k), fd_(fd), serial_(serial), end_(std::move(end)) {}

  std::weak_ptr<deviceConns> reg_;
  key::NodePublic key_;
  int fd_;  // -1 once the number was handed out again; under the registry's lock
  uint64_t serial_;
  std::shared_ptr<relay::ConnEnd> end_;
};

class deviceConns : public std::enable_shared_from_this<deviceConns> {
 public:
  // changed runs after the lock is released, when a device gets its first
  // connection and when its last goes.
  explicit deviceConns(std::function<void()> changed) : changed_(std::move(changed)) {}

  // Registers c and hands its descriptor on. After closeAll the connection
  // is ended at once and not registered: the HTTP server reads its end.
  base::Fd add(tunnel::Conn c);
  // Removes the connection when it is still registered.
  void forget(const deviceConn& c);
  std::vector<key::NodePublic> keys() const;
  int count(const key::NodePublic& device) const;
  // Ends the device's connections; how many.
  int closeDevice(const key::NodePublic& device);
  // Ends every connection; new ones are ended at once from now on.
  void closeAll();
  // The device of the connection that now has this descriptor number.
  std::optional<key::NodePublic> deviceOf(int fd) const;
  // The tunnel's sink for its frames (relay::ConnEnd::Sink), or null.
  std::shared_ptr<wsconn::FrameSink> sinkOf(int fd) const;

 private:
  using entries = std::map<uint64_t, std::shared_ptr<deviceConn>>;  // by serial
  void runChanged() const;
  const deviceConn* newestLocked(int fd) const;

  std::function<void()> changed_;
  mutable std::mutex mu_;
  std::map<key::Bytes32, entries> byKey_;
  bool closed_ = false;
  uint64_t nextSerial_ = 0;
};

// The tunnel node's listener, registering every connection it accepts.
class deviceListener final : public httpserver::Listener {
 public:
  deviceListener(std::shared_ptr<tunnel::Listener> ln, std::shared_ptr<deviceConns> reg)
      : ln_(std::move(ln)), reg_(std::move(reg)) {}
  // The tunnel listener's errors pass unchanged (base::ErrNetClosed once
  // it is closed).
  base::Result<base::Fd> Accept(const base::Context& ctx) override;
  base::Error Close() override;
  std::string Addr() const { return ln_->Addr(); }

 private:
  std::shared_ptr<tunnel::Listener> ln_;
  std::shared_ptr<deviceConns> reg_;
};

}  // namespace internal::pairing
