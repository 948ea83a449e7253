// The format method: the screen and history rendered under the terminal
// lock, the first part cut outside it.
#include "base/text/format.h"
#include "blocks/terminal/block.h"
#include "blocks/terminal/internal/emu/formatter.h"
#include "sdk/block/api/errors.h"

namespace blocks::terminal {

namespace emu = internal::emu;

// An empty Format means text, and any other unknown name is refused before the lock is taken. With
// MaxBytes 0 the whole rendering is returned and just Content is set; otherwise firstPart cuts it
// and the part's id, total and end mark are filled in.
base::Result<FormatResp> Block::formatAPI(const base::Context& ctx, FormatReq req) {
  if (ctx.IsDone()) return base::Unexpected(ctx.Err());
  emu::FormatterOptions o;
  std::string_view media;
  if (req.Format.empty() || req.Format == "text") {
    o.kind = emu::FormatKind::kText;
    media = "text/plain";
  } else if (req.Format == "vt") {
    o.kind = emu::FormatKind::kVt;
    media = "text/vt";
  } else if (req.Format == "html") {
    o.kind = emu::FormatKind::kHtml;
    media = "text/html";
  } else {
    return base::Unexpected(base::Errorf("unknown format {}, want {}, {}, or {}", base::Quote(req.Format),
                                         base::Quote("text"), base::Quote("html"), base::Quote("vt")));
  }
  o.trim = req.Trim;
  o.unwrap = req.Unwrap;
  // One bit for each extra, in the layout the formatter reads: palette and cursor together give
  // 0x1 | 0x40 = 0x41.
  o.extras = (req.ExtraPalette ? 0x1 : 0) | (req.ExtraModes ? 0x2 : 0) | (req.ExtraScrollingRegion ? 0x4 : 0) |
             (req.ExtraTabstops ? 0x8 : 0) | (req.ExtraPwd ? 0x10 : 0) | (req.ExtraKeyboard ? 0x20 : 0) |
             (req.ExtraCursor ? 0x40 : 0) | (req.ExtraStyle ? 0x80 : 0) | (req.ExtraHyperlink ? 0x100 : 0) |
             (req.ExtraProtection ? 0x200 : 0) | (req.ExtraKittyKeyboard ? 0x400 : 0) |
             (req.ExtraCharsets ? 0x800 : 0);
  o.limit = uint64_t(resultsLimit_);
  // Filled in through the pointer in the options, so it has to live until Format returns; the
  // refusal below reports it as the result's size.
  uint64_t counted = 0;
  o.counted = &counted;
  std::string output;
  base::Error err = term_->Lock([&](term::Terminal& t) -> base::Error {
    emu::Terminal* e = t.Emulator();
    if (e == nullptr) return base::Errorf("creating formatter: {}", base::New("terminal has no emulator"));
    auto r = emu::Format(*e, o);
    // Tested before the general failure, so that the caller learns both the size and the limit.
    if (!r && base::Is(r.error(), emu::ErrOutputTooLarge)) {
      // The same refusal as a result too large for the results spool.
      return base::Errorf("formatting terminal: {}: the result is {} bytes, more than the {} bytes the server keeps "
                          "for blob_read",
                          sdk::block::api::ErrTooLarge, counted, resultsLimit_);
    }
    if (!r) return base::Errorf("formatting terminal: {}", r.error());
    output = std::move(*r);
    return {};
  });
  if (err) return base::Unexpected(err);
  if (req.MaxBytes == 0) return FormatResp{.Content = std::move(output)};
  // Taken before the move on the next line, after which the string's size is no longer specified.
  const auto total = int64_t(output.size());
  auto part = firstPart(std::move(output), media, req.MaxBytes);
  if (!part) return base::Unexpected(part.error());
  FormatResp resp;
  resp.Content = std::move(part->text);
  resp.Id = part->id;
  resp.Total = total;
  // Id 0 means nothing was kept for later reading, so Content is already everything.
  resp.Eof = part->id == 0;
  return resp;
}

}  // namespace blocks::terminal
