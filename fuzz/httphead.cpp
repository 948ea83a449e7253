// The HTTP server's request head reader, fed as a connection delivers bytes.
//
// The first input byte picks the size of the pieces the rest arrives in,
// the second a small or the default header limit. Checked:
//   - while the head is unfinished the reader holds at most the limit plus
//     one piece, and it never invents or loses bytes;
//   - a head read in pieces is the head read in one go: the same request,
//     the same bytes left over.
#include <cstdint>
#include <string>

#include "fuzz/oracle.h"
#include "internal/httpserver/httpserver.h"

namespace {

using internal::httpserver::HeadParser;
using internal::httpserver::Request;

struct outcome {
  HeadParser::State state = HeadParser::State::kNeedMore;
  std::string left;
  Request req;
  bool keep = false;
};

outcome run(std::string_view input, size_t piece, size_t limit) {
  HeadParser p(limit);
  outcome out;
  std::string buf;
  size_t fed = 0;
  while (fed < input.size()) {
    size_t n = std::min(piece, input.size() - fed);
    buf.append(input.substr(fed, n));
    fed += n;
    size_t before = buf.size();
    out.state = p.Feed(buf);
    FUZZ_CHECK(buf.size() <= before, "the reader grew its buffer from {} to {}", before, buf.size());
    if (out.state == HeadParser::State::kNeedMore) {
      FUZZ_CHECK(buf.size() <= limit + piece, "holding {} bytes with a limit of {}", buf.size(), limit);
    } else {
      break;
    }
  }
  if (out.state == HeadParser::State::kDone) {
    out.req = p.Take();
    out.keep = p.KeepAlive();
    out.left = buf + std::string(input.substr(fed));
    // What is left is the input's own tail.
    FUZZ_CHECK(input.ends_with(out.left), "left {} is not the input's tail", fuzz::Show(out.left));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = size_t(data[0]) + 1;
  size_t limit = data[1] & 1 ? 256 : internal::httpserver::kDefaultMaxHeaderBytes;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);
  outcome pieces = run(input, piece, limit);
  outcome whole = run(input, input.size() + 1, limit);
  if (pieces.state == HeadParser::State::kDone && whole.state == HeadParser::State::kDone) {
    FUZZ_CHECK(pieces.req.Method == whole.req.Method && pieces.req.Target == whole.req.Target &&
                   pieces.req.Header.Fields == whole.req.Header.Fields && pieces.req.HasBody == whole.req.HasBody &&
                   pieces.keep == whole.keep,
               "pieces of {} read another head than the whole", piece);
    FUZZ_CHECK(pieces.left == whole.left, "pieces left {}, the whole {}", fuzz::Show(pieces.left),
               fuzz::Show(whole.left));
  }
  return 0;
}
