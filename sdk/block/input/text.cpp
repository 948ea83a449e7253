#include "sdk/block/input/text.h"

#include "base/text/utf8.h"

namespace sdk::block::input::detail {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace sdk::block::input::detail
