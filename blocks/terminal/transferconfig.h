// The limits of a terminal's uploads and downloads, as the creator passes
// them to every block.
#pragma once

#include <string>

namespace blocks::terminal {

struct UploadConfig {
  std::string Dir;  // empty: uploads are refused
};

struct DownloadConfig {
  int MaxReservations = 0;  // 0: 16
};

}  // namespace blocks::terminal
