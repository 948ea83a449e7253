/*
 * Builds one resize message at the end of the caller's buffer. The zero checks come before the
 * buffer is touched; then the prefix, the decimal nonce, the JSON body and the terminator are
 * appended in turn.
 */
#include "sdk/apitypes/data/terminal/resize.h"

#include <charconv>

#include "base/json/json.h"
#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data::terminal {
namespace {

struct resizeJSON {
  std::string Type;
  uint16_t Cols = 0;
  uint16_t Rows = 0;
  uint32_t CellWidthPx = 0;
  uint32_t CellHeightPx = 0;
  ClientID Owner;
  JOV_JSON_FIELDS(field(&resizeJSON::Type, "type"), field(&resizeJSON::Cols, "cols"), field(&resizeJSON::Rows, "rows"),
                  field(&resizeJSON::CellWidthPx, "cell_width_px"),
                  field(&resizeJSON::CellHeightPx, "cell_height_px"), field(&resizeJSON::Owner, "owner"))
};

}  // namespace

base::Error Resize::Append(std::string& buf, uint64_t nonce) const {
  if (nonce == 0) return base::Errorf("{}: terminal APC nonce is zero", ErrNonCanonical);
  if (Cols == 0) return base::Errorf("{}: terminal resize columns are zero", ErrNonCanonical);
  if (Rows == 0) return base::Errorf("{}: terminal resize rows are zero", ErrNonCanonical);

  const size_t start = buf.size();
  buf.reserve(start + kMaxResizeMessageLen);
  buf.append("\x1b_jov1;");
  // The largest nonce, 18446744073709551615, has exactly 20 digits, so to_chars cannot run out of
  // room and ec needs no check.
  char digits[20];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, nonce);
  buf.append(digits, end);
  buf.push_back(';');
  // Filled by position, so the values must follow the member order of resizeJSON.
  resizeJSON body{"resize", Cols, Rows, CellWidthPx, CellHeightPx, Owner};
  base::json::Writer w(buf);
  w.write(body);
  if (base::Error err = w.error()) {
    // Cuts off the prefix, the nonce and any JSON already written, leaving the caller's earlier
    // bytes.
    buf.resize(start);
    return base::Errorf("{}: encoding terminal resize JSON: {}", ErrMalformed, err.message());
  }
  buf.append("\x1b\\");
  return {};
}

}  // namespace sdk::apitypes::data::terminal
