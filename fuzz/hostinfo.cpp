// What a host printed for the install probe, as the remote setup reads it.
//
// Checked: the reading never fails; the uid is -1 or a whole number; the
// findings written back as probe lines read as the same findings; and their
// JSON form reads back, with the same uid.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/oracle.h"
#include "internal/install/remote.h"

namespace install = internal::install;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::AsText(data, size);
  install::HostInfo info = install::parseHostInfo(text);
  FUZZ_CHECK(info.UID >= -1, "{} gives uid {}", fuzz::Show(text), info.UID);
  std::string lines;
  auto line = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) lines += std::string(key) + "=" + value + "\n";
  };
  line("os", info.OS);
  if (info.UID >= 0) lines += "uid=" + std::to_string(info.UID) + "\n";
  line("user", info.User);
  line("sudo", info.Sudo);
  line("jov", info.Jov);
  line("user_jov", info.UserJov);
  line("systemctl", info.Systemctl);
  install::HostInfo again = install::parseHostInfo(lines);
  FUZZ_CHECK(again == info, "{} read back from {} differs", fuzz::Show(lines), fuzz::Show(text));
  auto json = base::json::Marshal(info);
  FUZZ_CHECK(json.has_value(), "marshalling the findings of {} failed", fuzz::Show(text));
  install::HostInfo decoded;
  FUZZ_CHECK(!base::json::Unmarshal(*json, decoded), "{} does not read back", fuzz::Show(*json));
  FUZZ_CHECK(decoded.UID == info.UID, "uid {} came back from {} as {}", info.UID, fuzz::Show(*json), decoded.UID);
  return 0;
}
