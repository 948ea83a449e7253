// Kitty graphics: transmissions, placements, deletions and their replies.
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <unordered_set>

#include <fmt/format.h>

#include "base/encoding/base64.h"
#include "blocks/terminal/internal/emu/impl.h"

namespace blocks::terminal::internal::emu {
namespace {

namespace kapc = kittyapc;

// Largest width or height taken for raw pixels, checked before their size is computed: at most 4 *
// 10000 * 10000 = 400,000,000 bytes. PNG data does not pass this check; it is held to the storage
// limit instead.
constexpr uint32_t kMaxSide = 10000;
// Cell size in pixels used to work out a placement's span when the terminal has been told none, so
// that the division has a real divisor.
constexpr uint32_t kFallbackCellWidth = 10, kFallbackCellHeight = 20;

// Shared by all terminals in the process, hence atomic. While it is null, PNG transmissions fail
// with EBADPNG.
std::atomic<PNGDecoder> png_decoder{nullptr};

// The keys a placement keeps as text so that a snapshot can replay them. Action, IDs, q and C are
// left out because kitty_snapshot_places writes those itself; a display key missing here would be
// lost on restore.
bool IsDisplayKey(char k) {
  switch (k) {
    case 'x': case 'y': case 'w': case 'h': case 'X': case 'Y': case 'c': case 'r': case 'z':
    case 'U': case 'P': case 'Q': case 'H': case 'V':
      return true;
    default:
      return false;
  }
}

// The same idea for frames: a, t, f, s, v and i are left out because kitty_snapshot_images writes
// them from the stored frame.
bool IsFrameKey(char k) {
  switch (k) {
    case 'x': case 'y': case 'c': case 'r': case 'z': case 'X': case 'Y':
      return true;
    default:
      return false;
  }
}

// Joins the kept pairs in their original order. For a=p,i=7,c=4,r=2 with IsDisplayKey the result
// is c=4,r=2, and it is empty when nothing is kept, which the snapshot code tests before it adds a
// comma.
std::string PairsOf(const kapc::Control& c, bool (*keep)(char)) {
  std::string out;
  for (const kapc::Pair& p : c.pairs) {
    if (!keep(p.key)) continue;
    if (!out.empty()) out += ',';
    out += c.pair_text(p);
  }
  return out;
}

// Decodes one chunk's base64 (padding optional) onto out.
bool AppendBase64(std::string& out, std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // An empty chunk is valid: a sender may finish a transmission with a last command that carries
  // no data.
  if (text.empty()) return true;
  auto bytes = base::RawStdEncoding.Decode(text);
  if (!bytes) return false;
  out += *bytes;
  return true;
}

// Inflates a zlib stream, failing once the output would pass bound.
bool Inflate(std::string_view in, uint64_t bound, std::string& out, std::string& error) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) {
    error = "EINVAL: cannot inflate";
    return false;
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  out.clear();
  char buf[65536];
  int rc = Z_OK;
  // Runs until zlib reports the end of the stream, so input that merely stops is an error rather
  // than a short image. Each way out calls inflateEnd, which frees zlib's state.
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      error = "EINVAL: the zlib data is corrupt or cut short";
      return false;
    }
    const size_t got = sizeof buf - zs.avail_out;
    // Checked before the append, so out never grows past bound and a small input that expands
    // enormously costs at most one extra 64 KiB buffer.
    if (out.size() + got > bound) {
      inflateEnd(&zs);
      error = "EINVAL: the zlib data inflates past the image size";
      return false;
    }
    out.append(buf, got);
    // zlib took the last input, gave no output and did not reach the end, so another call could
    // make no progress. This is how some truncated streams show themselves; others come back as an
    // error code above.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      error = "EINVAL: the zlib data is corrupt or cut short";
      return false;
    }
  }
  inflateEnd(&zs);
  return true;
}

// Division rounded up: 105 pixels in cells of 10 is (105 + 9) / 10 = 11. A zero divisor gives 1.
uint32_t Ceil(uint64_t a, uint64_t b) { return static_cast<uint32_t>(b == 0 ? 1 : (a + b - 1) / b); }

}  // namespace

void SetPNGDecoder(PNGDecoder decoder) { png_decoder.store(decoder); }
PNGDecoder GetPNGDecoder() { return png_decoder.load(); }

// Sends ESC _G, the members that identify the image, a semicolon, the message and ST. A success
// for i=7,p=3 reads i=7,p=3;OK between the introducer and the terminator.
void Terminal::Impl::kitty_reply(const kapc::Control& c, uint32_t image_id, std::string_view message, bool error) {
  const uint32_t q = c.value('q');
  // q=1 silences success only; q=2 and above silence errors as well.
  if (q >= 2 || (!error && q >= 1)) return;
  const uint32_t number = c.value('I');
  // A sender that gave neither an ID nor a number could not match the answer to a command, so it
  // gets none.
  if (image_id == 0 && number == 0) return;
  std::string out = "\x1b_G";
  bool first = true;
  // Zero stands for a key that was not given and is skipped. The comma depends on what has already
  // been written, not on the key's place in the list.
  auto member = [&](char key, uint32_t v) {
    if (v == 0) return;
    if (!first) out += ',';
    first = false;
    out += fmt::format("{}={}", key, v);
  };
  member('i', image_id);
  member('I', number);
  member('p', c.value('p'));
  // Only replies to frame transmissions name the frame.
  if (c.byteValue('a', 't') == 'f') member('r', c.value('r'));
  out += ';';
  out += message;
  out += "\x1b\\";
  reply(out);
}

// Takes the body of one graphics command. While a chunked transmission is open, each valid command
// is treated as its next chunk, whatever action it names; otherwise the action key picks the
// handler. A control part that does not parse is dropped without a reply and leaves an open
// transmission as it was.
void Terminal::Impl::kitty_command(std::string_view body) {
  kapc::Control c;
  const kapc::ParseResult r = kapc::parseControl(body, false, c);
  if (!r.ok || !c.valid) return;
  const std::string_view payload = r.payload_start >= 0 ? body.substr(static_cast<size_t>(r.payload_start)) : "";
  KittyLoad& load = kitty.load;
  if (load.active) {
    // A later chunk: only m (and q) count.
    if (load.error.empty()) {
      // Each chunk is decoded by itself, so a sender has to cut its base64 at multiples of four
      // characters, except in the last chunk.
      if (!AppendBase64(load.data, payload)) {
        load.error = "EINVAL: the payload is not valid base64";
      } else if (load.data.size() > load.bound) {
        load.error = "EFBIG: the image data is larger than the terminal accepts";
      }
      // The collected data is released at once, but the load stays active: the remaining chunks
      // are swallowed and the error is reported once, at the last chunk.
      if (!load.error.empty()) {
        load.data.clear();
        load.data.shrink_to_fit();
      }
    }
    // Any value of m other than 1, or no m at all, ends the transmission.
    if (c.value('m') == 1) return;
    // The load is moved out and reset before anything else happens, so the next command starts
    // afresh whether this image is stored or refused. From here on the first chunk's control
    // applies, since it holds the ID, format and size.
    KittyLoad done = std::move(load);
    load = KittyLoad{};
    if (!done.error.empty()) {
      kitty_reply(done.control, done.control.value('i'), done.error, true);
      return;
    }
    kitty_transmit(done.control, std::move(done.data));
    return;
  }

  const char action = static_cast<char>(c.byteValue('a', 't'));
  switch (action) {
    case 't':
    case 'T':
    case 'q':
    case 'f': {
      const char medium = static_cast<char>(c.byteValue('t', 'd'));
      if (medium != 'd') {
        // With m=1 nothing is said; only a command that does not announce more chunks gets the
        // error.
        if (c.value('m') != 1) kitty_reply(c, c.value('i'), "EINVAL: only direct transmissions are supported", true);
        return;
      }
      // The most bytes this transmission may carry: the raw size when known,
      // else the storage limit.
      uint64_t bound = kitty_image_limit;
      const uint32_t f = c.has('f') ? c.value('f') : 32;
      // Only uncompressed pixels have a size known in advance: f=24,s=10,v=5 may carry 3 * 10 * 5
      // = 150 bytes. PNG and compressed data are bounded by the storage limit here and checked
      // again once they are decoded.
      if (!c.has('o') && (f == 24 || f == 32 || f == 0) && c.value('s') > 0 && c.value('v') > 0) {
        bound = std::min<uint64_t>(bound, uint64_t{f == 24 ? 3u : 4u} * c.value('s') * c.value('v'));
      }
      std::string data;
      std::string error;
      if (!AppendBase64(data, payload)) {
        error = "EINVAL: the payload is not valid base64";
      } else if (data.size() > bound) {
        error = "EFBIG: the image data is larger than the terminal accepts";
      }
      // The load is opened even if this first chunk already failed, because the chunks after it
      // would otherwise be read as commands of their own. The error is kept and its data is not.
      if (c.value('m') == 1) {
        load.active = true;
        load.bound = bound;
        if (error.empty()) load.data = std::move(data);
        load.error = std::move(error);
        load.control = std::move(c);
        return;
      }
      if (!error.empty()) {
        kitty_reply(c, c.value('i'), error, true);
        return;
      }
      kitty_transmit(c, std::move(data));
      return;
    }
    case 'p': {
      uint32_t id = c.value('i');
      // Several images may share a number. The one with the highest seq, the most recently stored,
      // is meant. An explicit ID takes precedence.
      if (id == 0 && c.value('I') != 0) {
        uint64_t best = 0;
        for (const auto& [iid, img] : kitty.images) {
          if (img.number == c.value('I') && img.seq >= best) best = img.seq, id = iid;
        }
      }
      // kitty_place looks the image up with at(), so the ID has to be known to exist before the
      // call.
      if (id == 0 || !kitty.images.contains(id)) {
        kitty_reply(c, c.value('i'), "ENOENT: no image with this ID", true);
        return;
      }
      kitty_place(c, id, false);
      return;
    }
    case 'd':
      kitty_delete(c);
      return;
    default:
      kitty_reply(c, c.value('i'), "EINVAL: unsupported action", true);
      return;
  }
}

// Handles a complete transmission for the actions t, T, q and f. The data is checked, inflated,
// decoded from PNG and compared with its expected size before the action matters, so a query (q)
// gets the same errors as a real transmission and differs only in storing nothing. Each failure
// sends one reply and returns.
void Terminal::Impl::kitty_transmit(const kapc::Control& c, std::string data) {
  const char action = static_cast<char>(c.byteValue('a', 't'));
  uint32_t format = c.has('f') ? c.value('f') : 32;
  if (format == 0) format = 32;
  const uint32_t reply_id = c.value('i');
  auto fail = [&](std::string_view msg) { kitty_reply(c, reply_id, msg, true); };
  if (c.value('i') != 0 && c.value('I') != 0) return fail("EINVAL: image ID and number are mutually exclusive");
  if (format != 24 && format != 32 && format != 100) return fail("EINVAL: unknown format");
  if (c.has('o') && c.value('o') != 'z') return fail("EINVAL: unknown compression");

  uint32_t w = c.value('s'), h = c.value('v');
  std::optional<KittyImage*> target;
  // A frame belongs to an image that is already stored, so that image is found first and its
  // absence is an error.
  if (action == 'f') {
    uint32_t id = c.value('i');
    if (id == 0 && c.value('I') != 0) {
      for (auto& [iid, img] : kitty.images) {
        if (img.number == c.value('I')) id = iid;
      }
    }
    auto it = kitty.images.find(id);
    if (it == kitty.images.end()) return fail("ENOENT: no image with this ID");
    target = &it->second;
    // Raw frame data that gives neither width nor height is taken to be as large as its image.
    if (format != 100 && w == 0 && h == 0) w = it->second.width, h = it->second.height;
  }
  if (format != 100) {
    if (w == 0 || h == 0) return fail("EINVAL: dimensions required");
    if (w > kMaxSide || h > kMaxSide) return fail("EINVAL: dimensions too large");
  }
  const uint64_t raw_size = format == 100 ? 0 : uint64_t{format == 24 ? 3u : 4u} * w * h;
  // Inflating comes before PNG decoding, because o=z wraps whatever format f names. For raw pixels
  // the bound is the exact size wanted, so a stream that is too long stops early and one that is
  // too short fails the size check below.
  if (c.has('o')) {
    std::string plain, error;
    const uint64_t bound = format == 100 ? kitty_image_limit : raw_size;
    if (!Inflate(data, bound, plain, error)) return fail(error);
    data = std::move(plain);
  }
  if (format == 100) {
    PNGDecoder decode = png_decoder.load();
    if (decode == nullptr) return fail("EBADPNG: PNG decoding is not available");
    auto img = decode(data);
    if (!img) return fail("EBADPNG: " + img.error().message());
    w = img->width, h = img->height;
    data = std::move(img->rgba);
    // From here the pixels are plain RGBA. The image is stored as format 32, and a snapshot sends
    // it that way rather than as PNG.
    format = 32;
    if (data.size() != uint64_t{4} * w * h) return fail("EBADPNG: decoded size mismatch");
  } else if (data.size() != raw_size) {
    // The match has to be exact: a 2x2 image with f=24 needs 3 * 2 * 2 = 12 bytes, and 11 or 13
    // are both refused.
    return fail(fmt::format("EINVAL: {} bytes of image data for {}x{}, want {}", data.size(), w, h, raw_size));
  }
  // Needed although the chunks were bounded: inflated or decoded pixels can be far larger than the
  // bytes that arrived.
  if (data.size() > kitty_image_limit) return fail("EFBIG: the image is larger than the terminal's image storage");

  if (action == 'q') {
    kitty_reply(c, reply_id, "OK", false);
    return;
  }
  if (action == 'f') {
    KittyImage& img = **target;
    // Copied out before kitty_evict, which may erase the very image that target points to. After
    // the call the image is looked up again by ID and the old reference is not used.
    const uint32_t id = img.id;
    kitty_evict(data.size());
    auto it = kitty.images.find(id);
    if (it == kitty.images.end()) return fail("ENOSPC: no room for the frame");
    it->second.frames.push_back(KittyFrame{PairsOf(c, IsFrameKey), format, w, h, std::move(data)});
    // The size is read from the stored frame because data has been moved into it. kitty.bytes
    // counts frames as well as images, and each removal must subtract the same amount.
    kitty.bytes += it->second.frames.back().pixels.size();
    kitty_reply(c, id, "OK", false);
    return;
  }

  KittyImage img;
  img.id = c.value('i');
  img.number = c.value('I');
  // The sender gave no ID, so one is chosen. 0 means "no ID" throughout and is skipped when the
  // counter wraps, and IDs already held by an image are passed over.
  if (img.id == 0) {
    do {
      img.id = kitty.next_id++;
      if (kitty.next_id == 0) kitty.next_id = 0x7F000000;
    } while (kitty.images.contains(img.id));
  }
  img.format = format;
  img.width = w;
  img.height = h;
  img.pixels = std::move(data);
  const uint32_t id = img.id;
  std::string error;
  if (!kitty_store(std::move(img), error)) return fail(error);
  // Replies name the ID the terminal chose for an image sent by number.
  if (action == 'T') {
    // Placed without a reply of its own, so transmit-and-display answers once, through the call
    // below.
    kitty_place(c, id, true);
  }
  kitty_reply(c, c.value('I') != 0 ? id : reply_id, "OK", false);
}

// Makes room for incoming bytes. With a limit of 100, 80 in use and 30 to come, images are dropped
// until at most 70 remain. It stops when no image is left, and any image may go, so callers must
// not keep references or iterators into kitty.images across the call.
void Terminal::Impl::kitty_evict(uint64_t incoming) {
  // Placements whose rows are gone are dropped first; otherwise their images would still count as
  // shown and be spared.
  kitty_prune();
  while (!kitty.images.empty() && kitty.bytes + incoming > kitty_image_limit) {
    // The oldest image without placements goes first, then the oldest one.
    std::unordered_set<uint32_t> placed;
    for (const KittyPlace& p : kitty.places) placed.insert(p.image_id);
    auto victim = kitty.images.end();
    for (auto it = kitty.images.begin(); it != kitty.images.end(); ++it) {
      if (placed.contains(it->first)) continue;
      if (victim == kitty.images.end() || it->second.seq < victim->second.seq) victim = it;
    }
    // Every image is on display, so the oldest goes together with its placements.
    if (victim == kitty.images.end()) {
      for (auto it = kitty.images.begin(); it != kitty.images.end(); ++it) {
        if (victim == kitty.images.end() || it->second.seq < victim->second.seq) victim = it;
      }
    }
    // The ID is copied because the placements are matched against it after the map entry has been
    // erased.
    const uint32_t id = victim->first;
    kitty.bytes -= victim->second.bytes();
    kitty.images.erase(victim);
    std::erase_if(kitty.places, [&](const KittyPlace& p) { return p.image_id == id; });
  }
}

// Takes ownership of a checked image and gives it the next seq. That number serves both as its age
// for kitty_evict and as the way to find the newest image with a given number.
bool Terminal::Impl::kitty_store(KittyImage img, std::string& error) {
  // A new image under an existing ID replaces it and its placements.
  if (auto old = kitty.images.find(img.id); old != kitty.images.end()) {
    kitty.bytes -= old->second.bytes();
    const uint32_t id = old->first;
    kitty.images.erase(old);
    std::erase_if(kitty.places, [&](const KittyPlace& p) { return p.image_id == id; });
  }
  const uint64_t n = img.bytes();
  if (n > kitty_image_limit) {
    error = "EFBIG: the image is larger than the terminal's image storage";
    return false;
  }
  // Runs after the replaced image has been subtracted, so swapping an image for one of the same
  // size pushes nothing else out.
  kitty_evict(n);
  img.seq = ++kitty.seq;
  kitty.bytes += n;
  kitty.images.emplace(img.id, std::move(img));
  return true;
}

// Puts a stored image at the cursor. The placement is tied to its row by an anchor number instead
// of a row index, so it can still be found when the row has moved or gone into the history. The
// image must exist.
void Terminal::Impl::kitty_place(const kapc::Control& c, uint32_t image_id, bool quiet_reply) {
  const KittyImage& img = kitty.images.at(image_id);
  Row& r = row(cur().y);
  // Placements on the same row share its anchor. 0 marks a row without one, so the counter steps
  // over it when it wraps.
  if (r.anchor == 0) {
    r.anchor = kitty.next_anchor++;
    if (kitty.next_anchor == 0) kitty.next_anchor = 1;
  }
  KittyPlace p;
  p.image_id = image_id;
  p.placement_id = c.value('p');
  p.anchor = r.anchor;
  p.col = cur().x;
  p.z = c.signed_value('z');
  p.display = PairsOf(c, IsDisplayKey);
  const uint32_t cw = cell_w ? cell_w : kFallbackCellWidth, ch = cell_h ? cell_h : kFallbackCellHeight;
  // A source rectangle larger than the image is cut to the image's size.
  const uint32_t pw = c.value('w') ? std::min(c.value('w'), img.width) : img.width;
  const uint32_t ph = c.value('h') ? std::min(c.value('h'), img.height) : img.height;
  // An explicit c or r wins. Otherwise the span is worked out from the pixels: an image 100 wide
  // with X=5 in cells of 10 takes 105 / 10 rounded up, 11 columns. The span is never less than one
  // cell.
  p.cols = std::max(1u, c.value('c') ? c.value('c') : Ceil(pw + c.value('X'), cw));
  p.rows = std::max(1u, c.value('r') ? c.value('r') : Ceil(ph + c.value('Y'), ch));
  // A placement with an ID replaces the earlier one of the same image and ID. Without an ID each
  // command adds another placement.
  if (p.placement_id != 0) {
    std::erase_if(kitty.places,
                  [&](const KittyPlace& q) { return q.image_id == image_id && q.placement_id == p.placement_id; });
  }
  // Copied because p is moved into the list before the cursor is advanced.
  const uint32_t span_cols = p.cols, span_rows = p.rows;
  kitty.places.push_back(std::move(p));
  if (!quiet_reply) kitty_reply(c, image_id, "OK", false);
  // The cursor goes past the image unless C=1.
  if (c.value('C') == 1) return;
  // One step fewer than the rows covered, so the cursor ends on the image's last row.
  for (uint32_t k = 1; k < span_rows; ++k) index();
  CursorState& cs = cur();
  // Kept on the grid: from column 75 of 80, an image 10 columns wide leaves the cursor at 79.
  cs.x = std::min(cols - 1, cs.x + span_cols);
  cs.pending_wrap = false;
}

// Finds the row an anchor is on now, looking only at the active screen. An anchor in the history
// or on the other screen gives -1.
int Terminal::Impl::kitty_row_of(uint32_t anchor) const {
  const Screen& s = screens[active];
  for (size_t y = 0; y < s.rows.size(); ++y) {
    if (s.rows[y].anchor == anchor) return static_cast<int>(y);
  }
  return -1;
}

// Deletes in two steps: a predicate chosen by the target removes placements, then the uppercase
// form of the target also frees image data. The default target is a, all placements.
void Terminal::Impl::kitty_delete(const kapc::Control& c) {
  kitty_prune();
  const char what = static_cast<char>(c.byteValue('d', 'a'));
  const bool free_images = what >= 'A' && what <= 'Z';
  const char kind = static_cast<char>(free_images ? what - 'A' + 'a' : what);
  const uint32_t x = c.value('x'), y = c.value('y');
  // True when the placement covers the zero-based cell; a negative coordinate matches any position
  // on that axis. A placement at column 4 that is 3 wide covers 4, 5 and 6. Placements off the
  // active screen never match. The sums are done in 64 bits so that a huge span cannot wrap.
  auto hits_cell = [&](const KittyPlace& p, int64_t cx, int64_t cy) {
    const int row = kitty_row_of(p.anchor);
    if (row < 0) return false;
    const bool in_x = cx < 0 || (cx >= p.col && cx < int64_t{p.col} + p.cols);
    const bool in_y = cy < 0 || (cy >= row && cy < int64_t{row} + p.rows);
    return in_x && in_y;
  };
  std::function<bool(const KittyPlace&)> match;
  uint32_t number_id = 0;
  switch (kind) {
    case 'a':
      match = [](const KittyPlace&) { return true; };
      break;
    case 'i':
      match = [&](const KittyPlace& p) {
        return p.image_id == c.value('i') && (c.value('p') == 0 || p.placement_id == c.value('p'));
      };
      break;
    case 'n': {
      uint64_t best = 0;
      for (const auto& [iid, img] : kitty.images) {
        if (img.number != 0 && img.number == c.value('I') && img.seq >= best) best = img.seq, number_id = iid;
      }
      match = [&](const KittyPlace& p) {
        return number_id != 0 && p.image_id == number_id && (c.value('p') == 0 || p.placement_id == c.value('p'));
      };
      break;
    }
    case 'c':
      match = [&](const KittyPlace& p) { return hits_cell(p, cur().x, cur().y); };
      break;
    case 'p':
      match = [&](const KittyPlace& p) { return hits_cell(p, int64_t{x} - 1, int64_t{y} - 1); };
      break;
    case 'q':
      match = [&](const KittyPlace& p) {
        return hits_cell(p, int64_t{x} - 1, int64_t{y} - 1) && p.z == c.signed_value('z');
      };
      break;
    case 'x':
      match = [&](const KittyPlace& p) { return hits_cell(p, int64_t{x} - 1, -1); };
      break;
    case 'y':
      match = [&](const KittyPlace& p) { return hits_cell(p, -1, int64_t{y} - 1); };
      break;
    case 'z':
      match = [&](const KittyPlace& p) { return p.z == c.signed_value('z'); };
      break;
    // Here x and y are not cells but the first and last image ID of a range, both included.
    case 'r':
      match = [&](const KittyPlace& p) { return p.image_id >= x && p.image_id <= y; };
      break;
    case 'f': {
      // Frames of the image, not its placements.
      auto it = kitty.images.find(c.value('i'));
      if (it != kitty.images.end()) {
        for (const KittyFrame& f : it->second.frames) kitty.bytes -= f.pixels.size();
        it->second.frames.clear();
      }
      return;
    }
    default:
      kitty_reply(c, c.value('i'), "EINVAL: unknown delete target", true);
      return;
  }
  // Remembers which images lost a placement, as these are the candidates for freeing.
  std::unordered_set<uint32_t> touched;
  std::erase_if(kitty.places, [&](const KittyPlace& p) {
    if (!match(p)) return false;
    touched.insert(p.image_id);
    return true;
  });
  if (!free_images) return;
  // Images named by the command go with their placements; others only once
  // nothing shows them any more.
  if (kind == 'a') {
    for (auto& [id, img] : kitty.images) touched.insert(id);
  } else if (kind == 'i') {
    touched.insert(c.value('i'));
  } else if (kind == 'n' && number_id != 0) {
    touched.insert(number_id);
  } else if (kind == 'r') {
    for (auto& [id, img] : kitty.images) {
      if (id >= x && id <= y) touched.insert(id);
    }
  }
  for (uint32_t id : touched) {
    // An image that something still shows is kept: d=I,i=7,p=3 removes placement 3, but image 7
    // stays while a placement 4 exists.
    const bool shown = std::any_of(kitty.places.begin(), kitty.places.end(),
                                   [&](const KittyPlace& p) { return p.image_id == id; });
    // The ID may come straight from the command and name no image.
    auto it = kitty.images.find(id);
    if (shown || it == kitty.images.end()) continue;
    kitty.bytes -= it->second.bytes();
    kitty.images.erase(it);
  }
}

// Forgets placements whose anchor is on no row of either screen or the history. Images are not
// touched, so one can outlive its last placement. Code that reads kitty.places for its own answer
// calls this first.
void Terminal::Impl::kitty_prune() const {
  if (kitty.places.empty()) return;
  std::vector<uint32_t> live;
  for (const Screen& s : screens) {
    for (const Row& r : s.rows) {
      if (r.anchor != 0) live.push_back(r.anchor);
    }
  }
  history.collect_anchors(live);
  // binary_search below needs the anchors in order.
  std::sort(live.begin(), live.end());
  std::erase_if(kitty.places,
                [&](const KittyPlace& p) { return !std::binary_search(live.begin(), live.end(), p.anchor); });
}

// Prunes, then gathers each placement's position before calling fn, so the walk over the
// terminal's lists is over by the time fn runs.
void Terminal::visit_kitty_placements(const std::function<void(const KittyPlacement&)>& fn) const {
  const Impl& t = *impl_;
  t.kitty_prune();
  if (t.kitty.places.empty()) return;
  // Where each anchor is: screen rows, then history rows (visiting the
  // history only when some anchor lives there).
  std::unordered_map<uint32_t, KittyPlacement> where;
  for (int i = 0; i < 2; ++i) {
    const Screen& s = t.screens[i];
    for (size_t y = 0; y < s.rows.size(); ++y) {
      if (s.rows[y].anchor != 0) {
        where[s.rows[y].anchor] = KittyPlacement{0, 0, static_cast<Screens>(i), false, y, 0};
      }
    }
  }
  bool in_history = false;
  // Any anchor not found on a screen must be in the history, since pruning has just removed the
  // dead ones.
  for (const KittyPlace& p : t.kitty.places) in_history = in_history || !where.contains(p.anchor);
  if (in_history) {
    t.history.visit_anchors([&](size_t y, uint32_t anchor) {
      where[anchor] = KittyPlacement{0, 0, Screens::kPrimary, true, y, 0};
    });
  }
  std::vector<KittyPlacement> out;
  for (const KittyPlace& p : t.kitty.places) {
    auto it = where.find(p.anchor);
    if (it == where.end()) continue;
    KittyPlacement k = it->second;
    k.image_id = p.image_id;
    k.placement_id = p.placement_id;
    k.col = p.col;
    out.push_back(k);
  }
  // The sort is stable, so placements on the same screen are visited in the order they were made.
  std::stable_sort(out.begin(), out.end(), [](const KittyPlacement& a, const KittyPlacement& b) {
    return a.screen < b.screen;
  });
  for (const KittyPlacement& k : out) fn(k);
}

// Writes the commands that rebuild all images when they are fed back to a terminal. Each image
// comes before its number record and its frames, because both are refused or ignored for an ID
// that does not exist yet.
void Terminal::Impl::kitty_snapshot_images(std::string& out) const {
  for (const auto& [id, img] : kitty.images) {
    auto send = [&](const std::string& head, std::string_view data) {
      // Chunks of 3,072 bytes (4,096 base64 characters), quiet.
      size_t off = 0;
      bool first = true;
      do {
        // 3,072 is a multiple of 3, so full chunks encode without padding and can be decoded one
        // by one. 7,000 bytes go out as 3,072, 3,072 and 856, with m=1, 1 and 0.
        const std::string_view chunk = data.substr(off, kittyapc::kChunkBytes);
        off += chunk.size();
        const bool more = off < data.size();
        out += "\x1b_G";
        // Only the first chunk carries the full control; kitty_command takes everything but m from
        // it.
        out += first ? head + ",q=2,m=" : "q=2,m=";
        out += more ? '1' : '0';
        out += ';';
        base::StdEncoding.AppendEncode(out, chunk);
        out += "\x1b\\";
        first = false;
      } while (off < data.size());
    };
    // An image sent by number is found again by its ID: the number goes in
    // a record rather than beside the ID, which the protocol forbids.
    send(fmt::format("a=t,t=d,f={},s={},v={},i={}", img.format, img.width, img.height, id), img.pixels);
    if (img.number != 0) out += "\x1b_jovsnap;n;" + std::to_string(id) + ";" + std::to_string(img.number) + "\x1b\\";
    for (const KittyFrame& f : img.frames) {
      std::string fh = fmt::format("a=f,t=d,f={},s={},v={},i={}", f.format, f.width, f.height, id);
      if (!f.control.empty()) fh += "," + f.control;
      send(fh, f.pixels);
    }
  }
}

// Writes the placements of one screen. Those on screen rows become a cursor move and a normal
// place command; those in the history, which a cursor cannot reach, become private records for
// kitty_snapshot_record. Images have to be restored first.
void Terminal::Impl::kitty_snapshot_places(int screen, std::string& out) const {
  kitty_prune();
  if (kitty.places.empty()) return;
  const Screen& s = screens[screen];
  std::unordered_map<uint32_t, uint32_t> row_of;
  for (uint32_t y = 0; y < s.rows.size(); ++y) {
    if (s.rows[y].anchor != 0) row_of[s.rows[y].anchor] = y;
  }
  std::unordered_map<uint32_t, size_t> hist_of;
  // The history belongs to screen 0 only.
  if (screen == 0) {
    history.visit_anchors([&](size_t y, uint32_t anchor) { hist_of[anchor] = y; });
  }
  for (const KittyPlace& p : kitty.places) {
    std::string ctl = fmt::format("a=p,i={}", p.image_id);
    if (p.placement_id != 0) ctl += fmt::format(",p={}", p.placement_id);
    if (!p.display.empty()) ctl += "," + p.display;
    // q=2 keeps the replay from sending replies, and C=1 keeps each placement from moving the
    // cursor or scrolling the restored rows.
    ctl += ",q=2,C=1";
    if (auto it = row_of.find(p.anchor); it != row_of.end()) {
      // Cursor positions count from 1, so row 4 and column 9 are written as 5;10.
      out += fmt::format("\x1b[{};{}H\x1b_G{}\x1b\\", it->second + 1, p.col + 1, ctl);
    } else if (auto h = hist_of.find(p.anchor); h != hist_of.end()) {
      out += fmt::format("\x1b_jovsnap;g;{};{};{}\x1b\\", h->second, p.col, ctl);
    }
  }
}

// Applies one record written by the snapshot code. Records that name an unknown image or history
// row are ignored.
void Terminal::Impl::kitty_snapshot_record(std::string_view args) {
  // "g;<history row>;<col>;<control>" or "n;<id>;<number>".
  auto next = [&]() {
    // Cuts the next field off args, so the calls must follow the order of the fields. For "n;7;12"
    // they give n, 7 and 12; after the last field args is empty.
    const size_t semi = args.find(';');
    std::string_view part = args.substr(0, semi);
    args = semi == std::string_view::npos ? std::string_view() : args.substr(semi + 1);
    return part;
  };
  const std::string_view kind = next();
  // Anything but digits gives 0, as does an empty field.
  auto num = [](std::string_view s) {
    uint64_t v = 0;
    for (char ch : s) {
      if (ch < '0' || ch > '9') return uint64_t{0};
      v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    return v;
  };
  if (kind == "n") {
    const uint64_t id = num(next());
    const uint64_t number = num(next());
    if (auto it = kitty.images.find(static_cast<uint32_t>(id)); it != kitty.images.end()) {
      it->second.number = static_cast<uint32_t>(number);
    }
    return;
  }
  if (kind != "g") return;
  const uint64_t row_index = num(next());
  const uint64_t col = num(next());
  kapc::Control c;
  // Three fields have been taken off by now, and what remains of args is the placement's control
  // text.
  if (!kapc::parseControl(args, false, c).ok || !c.valid) return;
  const uint32_t id = c.value('i');
  if (!kitty.images.contains(id) || row_index >= history.size()) return;
  const uint32_t anchor = kitty.next_anchor++;
  history.set_anchor(static_cast<size_t>(row_index), anchor);
  // Place as on the screen, then move the placement to the history row.
  const Row& r = row(cur().y);
  // kitty_place works at the cursor and may give that row an anchor, so the row's anchor and the
  // cursor are saved here and put back afterwards.
  const uint32_t saved_anchor = r.anchor;
  const CursorState saved = cur();
  kitty_place(c, id, true);
  cur() = saved;
  row(cur().y).anchor = saved_anchor;
  // kitty_place appends the new placement last, after removing any it replaces, so back() is the
  // one just made. It now gets the history row's anchor and its recorded column.
  KittyPlace& p = kitty.places.back();
  p.anchor = anchor;
  p.col = static_cast<uint32_t>(col);
}

}  // namespace blocks::terminal::internal::emu
