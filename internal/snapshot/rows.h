// The rows of the snapshot store: one per saved session and per saved block,
// written in transactions that land whole or not at all, read back tolerantly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "sdk/apitypes/ids.h"

namespace internal::snapshot {

// One row of sessions.
struct Session {
  sdk::apitypes::SessionID ID;
  int64_t Position = 0;
  std::string Label;
  bool LabelIsDefault = false;
  // Stored as a signed column holding the same 64 bits.
  uint64_t ViewRevision = 0;
  sdk::apitypes::WindowID ActiveWindowID;
  // The session's saved record (JSON), stored and returned byte for byte.
  std::string Layout;

  friend bool operator==(const Session&, const Session&) = default;
};

// One row of blocks.
struct Block {
  sdk::apitypes::BlockID ID;
  sdk::apitypes::SessionID SessionID;
  std::string CreatorName;
  std::string Flavor;
  std::string Label;
  std::string HostID;
  std::string Placement;
  std::optional<std::string> Options;
  std::string OptionsCipher;
  // The committed state generation; 0 when none. Only CommitGeneration sets it.
  int64_t GenerationNumber = 0;
  // When that generation was committed.
  base::Time SavedAt;

  friend bool operator==(const Block&, const Block&) = default;
};

// A row a read could not understand: reported beside the good ones.
struct RowError {
  std::string Table;
  int64_t RowID = 0;
  base::Error Err;

  // "sessions row 7: position: ..."
  std::string message() const;
  // The same as an error, whose cause is Err.
  base::Error error() const;
};

template <class Row>
struct Rows {
  std::vector<Row> Good;
  std::vector<RowError> Damaged;
};

// Row parsers over the columns as nullable texts, in query order after the
// rowid: for sessions id, position, label, label_is_default, revision,
// active_window_id, layout; for blocks id, session_id, creator_name, flavor,
// label, host_id, placement, options, options_cipher, state_gen,
// state_written_at.
using Column = std::optional<std::string>;
base::Result<Session> parseSession(const std::vector<Column>& cols);
base::Result<Block> parseBlock(const std::vector<Column>& cols);
// The same, moving the texts out of cols.
base::Result<Session> parseSession(std::vector<Column>&& cols);
base::Result<Block> parseBlock(std::vector<Column>&& cols);

}  // namespace internal::snapshot
