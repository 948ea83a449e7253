// The error kinds that only this package makes.
#pragma once

#include <span>

#include "internal/netapi/control/control.h"

namespace internal::netapi::control {

// The connection's event source failed.
class EventSourceError final : public CloseStatusError {
 public:
  explicit EventSourceError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override;
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }
  int WebSocketCloseStatus() const override;
  std::string WebSocketCloseReason() const override;

 private:
  base::Error err_[1];
};

// The keepalive declared the client silent.
class PeerLostError final : public CloseStatusError {
 public:
  explicit PeerLostError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override { return "control connection: " + err_[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }
  int WebSocketCloseStatus() const override { return 1001; }
  std::string WebSocketCloseReason() const override { return "keepalive timeout"; }

 private:
  base::Error err_[1];
};

// A client message over the read limit; the WebSocket layer sent the close.
class ReadLimitedError final : public CloseStatusError {
 public:
  explicit ReadLimitedError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override { return err_[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }
  int WebSocketCloseStatus() const override { return 1009; }
  std::string WebSocketCloseReason() const override { return err_[0].message(); }

 private:
  base::Error err_[1];
};

// The client's connection ended without a close frame while nothing was pending.
class IdleHangupError final : public base::ErrorNode {
 public:
  explicit IdleHangupError(base::Error err) : err_{std::move(err)} {}
  std::string message() const override { return err_[0].message(); }
  std::span<const base::Error> causes() const override { return std::span<const base::Error>(err_, 1); }

 private:
  base::Error err_[1];
};

}  // namespace internal::netapi::control
