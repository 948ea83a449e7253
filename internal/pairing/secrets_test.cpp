// The secrets of the pairing formats stay out of log lines: an address's
// pre-shared key (and its discovery key) and a link's token, in any of the
// encodings a leak could take.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding/base64.h"
#include "base/encoding/hash.h"
#include "base/log.h"
#include "internal/pairing/link/link.h"
#include "internal/pairing/tunnel/address/address.h"

namespace internal::pairing {
namespace {

std::string Field(uint8_t tag, const std::string& value) {
  return std::string(1, char(tag)) + char(value.size()) + value;
}

std::vector<std::string> Encodings(const std::string& raw) {
  std::vector<std::string> out = {base::HexEncode(raw), base::StdEncoding.Encode(raw), base::URLEncoding.Encode(raw)};
  std::string upper = out[0];
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  out.push_back(upper);
  return out;
}

TEST(Secrets, LogLinesShowNeitherPresharedKeyNorToken) {
  std::string server(32, '\x51'), disco, psk;
  for (int i = 0; i < 32; ++i) {
    disco += char(0x80 + i);
    psk += char(0xa0 + 2 * i);
  }
  std::string bin = "\x01" + Field(1, server) + Field(2, disco) + Field(3, psk) + Field(4, std::string("\x00\x05", 2));
  std::string text = "jv" + base::RawURLEncoding.Encode(bin);
  auto addr = tunnel::ParseAddress(text);
  ASSERT_TRUE(addr.has_value()) << addr.error().message();
  link::Link l{.Address = text, .Name = "Office PC", .Token = link::NewToken()};
  std::string token_raw = base::RawURLEncoding.Decode(l.Token).value();

  auto sink = std::make_shared<base::MemorySink>();
  for (auto format : {base::LogFormat::kText, base::LogFormat::kJSON}) {
    base::Logger log(base::LoggerOptions{.sink = sink, .format = format});
    log.Info(fmt::format("pairing: window open at {} ({:#}) with {}", *addr, *addr, l), {"address", *addr});
  }
  std::string logged = sink->Text();
  ASSERT_NE(logged.find("via relays [5]"), std::string::npos) << logged;
  ASSERT_NE(logged.find("pairing link for \\\"Office PC\\\" (with token)"), std::string::npos) << logged;

  std::vector<std::string> secrets = Encodings(psk);
  for (const std::string& e : Encodings(disco)) secrets.push_back(e);
  for (const std::string& e : Encodings(token_raw)) secrets.push_back(e);
  secrets.push_back(l.Token);
  secrets.push_back(text.substr(0, 24));
  // Base64 of the same bytes at another alignment inside a longer text.
  secrets.push_back(base::RawURLEncoding.Encode(psk.substr(1)));
  secrets.push_back(base::RawURLEncoding.Encode(psk.substr(2)));
  for (const std::string& s : secrets) {
    // A run of twelve characters is far beyond chance, far below a whole key.
    EXPECT_EQ(logged.find(s.substr(0, 12)), std::string::npos) << s << "\n" << logged;
  }
}

}  // namespace
}  // namespace internal::pairing
