// What a desktop app writes on the ssh-tunnel helper's standard input:
// JSON lines of any size and shape.
//
// Checked: reading never writes a message to the app; the run stops once,
// with "the app asked the helper to stop" exactly when some line of at
// most 65,536 bytes (its line end included) is a JSON object of type
// "stop", and with "standard input was closed" otherwise.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/sshhelper/sshhelper.h"

namespace sh = internal::sshhelper;

namespace {

class nullWriter final : public base::Writer {
 public:
  base::IOResult Write(std::string_view data) override {
    written += data.size();
    return {data.size(), {}};
  }
  size_t written = 0;
};

class textReader final : public base::Reader {
 public:
  explicit textReader(std::string_view t) : t_(t) {}
  base::IOResult Read(std::span<char> buf) override {
    if (t_.empty()) return {0, base::ErrEOF};
    const size_t n = std::min(buf.size(), t_.size());
    t_.copy(buf.data(), n);
    t_.remove_prefix(n);
    return {n, {}};
  }

 private:
  std::string_view t_;
};

bool hasStop(std::string_view text) {
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
    std::string_view line = text.substr(0, len);
    text.remove_prefix(len);
    if (line.size() > sh::kMaxLine) continue;
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    sh::incoming m;
    if (!line.empty() && !base::json::Unmarshal(line, m) && m.Type == "stop") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  nullWriter w;
  auto out = std::make_shared<sh::lineWriter>(w);
  auto r = std::make_shared<sh::runner>(out, base::Logger(), base::CancelFunc());
  auto p = std::make_shared<sh::prompter>(out, [](int64_t) { return false; });
  textReader in(text);
  sh::readMessages(in, r, p);
  auto [reason, stopping] = r->stopReason();
  FUZZ_CHECK(stopping, "reading ended without a stop");
  FUZZ_CHECK(w.written == 0, "reading wrote %zu bytes to the app", w.written);
  const std::string want = hasStop(text) ? "the app asked the helper to stop" : "standard input was closed";
  FUZZ_CHECK(reason == want, "stopped with %s", fuzz::Show(reason).c_str());
  return 0;
}
