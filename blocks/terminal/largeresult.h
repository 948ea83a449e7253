// Results too large for one reply: kept whole in a spool and handed back in
// parts, each cut to a budget counted in bytes of its JSON string encoding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/json.h"
#include "base/sync/context.h"
#include "blocks/terminal/internal/dataspool/dataspool.h"
#include "blocks/terminal/records.h"

namespace blocks::terminal {

namespace dataspool = internal::dataspool;

inline constexpr int64_t kDefaultPartBytes = 49152;
inline constexpr int64_t kMaxPartBytes = 983040;
inline constexpr int64_t kResultLimitBytes = 268435456;
inline constexpr int64_t kMaxEventTextBytes = 49152;

// The bytes the first character of s takes inside a JSON string, as
// base/json writes it; a byte that starts no valid character counts 1 (the
// writer puts \ufffd there: spooled text is valid, so the two never meet).
int JsonRuneLen(std::string_view s);
// The longest prefix of s whose JSON encoding fits budget, never inside a
// character, never empty while s is not (the first character always goes),
// leaving a character cut by the end of s for the next read.
std::string_view JsonPrefix(std::string_view s, int64_t budget);

// The checks of BlobReadReq and ClipboardReadReq.
base::Error ValidateBlobRead(int64_t offset, int64_t max_bytes);

// One part of blob id (0: the newest) from offset, for a reply. what names
// the blob in errors ("result", "clipboard write").
base::Result<BlobReadResp> ReadBlob(dataspool::Spool& spool, uint64_t id, int64_t offset, int64_t max_bytes,
                                    std::string_view what);

struct FirstPart {
  std::string text;
  uint64_t id = 0;  // 0: text is the whole output, nothing stored
};
// Cuts output (repaired to valid UTF-8) to max_bytes and stores the whole
// in the results spool when it does not fit; the first part is output
// itself, moved and cut where it lies, not copied.
base::Result<FirstPart> CutFirstPart(dataspool::Spool& results, std::string output, std::string_view kind,
                                     int64_t max_bytes);

// Words a failed blob_read call for a person: a result the server no longer
// has is told apart from other failures. max_bytes is part of the call's
// description and not of the text.
base::Error BlobReadError(std::string_view method, uint64_t id, int64_t offset, int64_t max_bytes, base::Error err);

// Whether text can ride inside payload: payload's whole JSON, text included,
// is at most 49,152 bytes.
template <class Payload>
bool FitsInEvent(std::string_view text, const Payload& payload) {
  if (int64_t(text.size()) > kMaxEventTextBytes) return false;
  auto out = base::json::Marshal(payload);
  return out && int64_t(out->size()) <= kMaxEventTextBytes;
}


// How a client calls one terminal block's method: the method's short name
// ("ports", "blob_read") and the argument as JSON text, giving the result's
// raw JSON.
using BlockCall =
    std::function<base::Result<std::string>(const base::Context& ctx, std::string_view method, std::string_view args)>;
// Receives each piece a reader yields, text or failure; false stops the
// reader. A piece's text lies in the reader's storage and is valid only
// during the call.
using PieceFunc = std::function<bool(base::Result<std::string_view> piece)>;

// The rest of stored result id from offset, read with blob_read in parts of
// max_bytes. A failure is yielded, worded by BlobReadError, and ends it.
void ReadBlob(const base::Context& ctx, const BlockCall& call, uint64_t id, int64_t offset, int64_t max_bytes,
              const PieceFunc& yield);
// The whole formatted output: format's content, in pieces of about 64 KiB,
// then the stored rest. checked: call's replies are JSON a Reader accepted
// whole already (a control connection's are, read when their frames were),
// so the format reply's content is found rather than checked once more
// before its first piece. called_last, when given, runs once when call will
// not be made again (a format reply that holds all of the output), before
// that reply's content is handed out, with the size of the content as the
// reply carries it (escaped, so at least its size once unescaped): a caller
// can let its connection go meanwhile.
void ReadFormat(const base::Context& ctx, const BlockCall& call, FormatReq req, const PieceFunc& yield,
                bool checked = false, const std::function<void(size_t content_bytes)>& called_last = nullptr);
// The arguments of ReadFormat's first call, the format method's.
base::Result<std::string> FormatArgs(FormatReq req);
// The ports reply, read in full from its stored copy when it was truncated.
// On failure out is left empty.
base::Error ReadPorts(const base::Context& ctx, const BlockCall& call, PortsResp& out);

}  // namespace blocks::terminal
