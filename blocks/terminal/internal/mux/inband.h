// The in-band messages of a terminal's data stream: "resize", "theme" and
// "child_exited", each an APC string ESC _ "jov1" ; nonce ; JSON ESC \ that
// carries the client's own channel nonce.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "blocks/terminal/internal/term/colors.h"
#include "blocks/terminal/internal/term/terminal.h"
#include "sdk/apitypes/ids.h"

namespace blocks::terminal::internal::mux {

using ClientID = ::sdk::apitypes::ClientID;

// Something a client's stream carries: encoded per client, when its writer
// writes it; its budget counts against the client's backlog.
class chunkEncodable {
 public:
  virtual ~chunkEncodable() = default;
  // Appends the encoding for this nonce to dst.
  virtual void Encode(std::string& dst, uint64_t nonce) const = 0;
  // An upper bound of the encoded length, whatever the nonce.
  virtual size_t EncodedLenBudget() const = 0;
};

// Plain bytes carried as a message (a reset's or a clear's sequences).
class outputBytes final : public chunkEncodable {
 public:
  explicit outputBytes(std::string b) : bytes_(std::move(b)) {}
  void Encode(std::string& dst, uint64_t) const override { dst.append(bytes_); }
  size_t EncodedLenBudget() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

class resizeAPC final : public chunkEncodable {
 public:
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  uint32_t CellWidthPx = 0;
  uint32_t CellHeightPx = 0;
  ClientID Owner;
  void Encode(std::string& dst, uint64_t nonce) const override;
  size_t EncodedLenBudget() const override { return 310; }
};

resizeAPC newResizeAPC(const term::Size& size, const ClientID& owner);

class themeAPC final : public chunkEncodable {
 public:
  term::DefaultColors Colors;
  explicit themeAPC(term::DefaultColors c) : Colors(std::move(c)) {}
  void Encode(std::string& dst, uint64_t nonce) const override;
  size_t EncodedLenBudget() const override;
};

class childExitedAPC final : public chunkEncodable {
 public:
  explicit childExitedAPC(int64_t code) : exitCode(code) {}
  int64_t exitCode;
  void Encode(std::string& dst, uint64_t nonce) const override;
  size_t EncodedLenBudget() const override { return 86; }
};

}  // namespace blocks::terminal::internal::mux
