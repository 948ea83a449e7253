// The HTTP server's reader of chunked request bodies, fed as a connection
// delivers bytes.
//
// The first input byte picks the size of the pieces the rest arrives in,
// the second the body limit. Checked:
//   - the body never holds more than the limit, and the reader never grows
//     its buffer;
//   - a body read in pieces is the body read in one go: the same outcome,
//     the same data, the same bytes left over;
//   - a body that is read whole re-encodes as one chunk that reads back the same.
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "fuzz/oracle.h"
#include "internal/httpserver/httpserver.h"

namespace {

using internal::httpserver::ChunkedReader;

struct outcome {
  ChunkedReader::State state = ChunkedReader::State::kNeedMore;
  std::string body;
  std::string left;
};

outcome run(std::string_view input, size_t piece, size_t limit) {
  ChunkedReader r(limit);
  outcome out;
  std::string buf;
  size_t fed = 0;
  while (fed < input.size()) {
    size_t n = std::min(piece, input.size() - fed);
    buf.append(input.substr(fed, n));
    fed += n;
    size_t before = buf.size();
    out.state = r.Feed(buf);
    FUZZ_CHECK(buf.size() <= before, "the reader grew its buffer from {} to {}", before, buf.size());
    FUZZ_CHECK(r.Body().size() <= limit, "a body of {} bytes with a limit of {}", r.Body().size(), limit);
    if (out.state != ChunkedReader::State::kNeedMore) break;
  }
  out.body = r.Body();
  if (out.state == ChunkedReader::State::kDone) out.left = buf + std::string(input.substr(fed));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = size_t(data[0]) + 1;
  size_t limit = size_t(data[1]) * 64;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  outcome pieces = run(input, piece, limit);
  outcome whole = run(input, input.size() + 1, limit);
  if (whole.state != ChunkedReader::State::kNeedMore && pieces.state != ChunkedReader::State::kNeedMore) {
    FUZZ_CHECK(pieces.state == whole.state, "pieces of {} ended otherwise than the whole", piece);
  }
  if (pieces.state == ChunkedReader::State::kDone && whole.state == ChunkedReader::State::kDone) {
    FUZZ_CHECK(pieces.body == whole.body, "pieces read {}, the whole {}", fuzz::Show(pieces.body),
               fuzz::Show(whole.body));
    FUZZ_CHECK(pieces.left == whole.left, "pieces left {}, the whole {}", fuzz::Show(pieces.left),
               fuzz::Show(whole.left));
    FUZZ_CHECK(input.ends_with(whole.left), "left {} is not the input's tail", fuzz::Show(whole.left));
    std::string again = whole.body.empty() ? "0\r\n\r\n" : fmt::format("{:x}\r\n", whole.body.size()) + whole.body + "\r\n0\r\n\r\n";
    outcome back = run(again, again.size() + 1, limit);
    FUZZ_CHECK(back.state == ChunkedReader::State::kDone && back.body == whole.body && back.left.empty(),
               "the body {} re-encoded does not read back", fuzz::Show(whole.body));
  }
  return 0;
}
