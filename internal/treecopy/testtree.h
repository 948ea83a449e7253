// A fixed-seed test tree and a description of a tree, shared by the tests
// of packing and of extraction.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/fs/files.h"

namespace internal::treecopy::testtree {

namespace fs = std::filesystem;

// A fixed-seed tree: odd bytes in names, long names and link targets,
// links, varied modes and nanosecond times.
inline void makeTree(const std::string& root, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::vector<std::string> pieces{"plain", "with space", "quote'\"", "caf\xc3\xa9", "\xe6\x97\xa5\xe6\x9c\xac",
                                        "bin\xff\xfe", "dash-", std::string(120, 'l'), "x"};
  const mode_t fileModes[] = {0644, 0600, 0755, 0700, 0444, 0640};
  const mode_t dirModes[] = {0755, 0700, 0750};
  std::vector<std::string> dirs{root};
  std::vector<std::string> made;
  fs::create_directories(root);
  for (int i = 0; i < 60; i++) {
    std::string parent = dirs[rng() % dirs.size()];
    std::string name = pieces[rng() % pieces.size()] + std::to_string(i);
    std::string p = parent + "/" + name;
    if (p.size() - root.size() > 240 && rng() % 2) continue;  // keep paths within limits
    switch (rng() % 4) {
      case 0:
        ::mkdir(p.c_str(), 0755);
        dirs.push_back(p);
        break;
      case 1: {
        std::string target = rng() % 2 ? std::string(130, 't') + "/target" : "../" + name;
        ::symlink(target.c_str(), p.c_str());
        break;
      }
      default: {
        size_t size = rng() % 3 == 0 ? 0 : rng() % 5000;
        if (i == 7) size = 70000;
        std::string content(size, '\0');
        for (auto& c : content) c = static_cast<char>(rng());
        std::ofstream(p, std::ios::binary) << content;
        ::chmod(p.c_str(), fileModes[rng() % 6]);
      }
    }
    made.push_back(p);
  }
  // Times last, children before their directories.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(rng() % 2000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(rng() % 1000000000);
    ::utimensat(AT_FDCWD, it->c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    ::chmod(it->c_str(), dirModes[rng() % 3]);
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(rng() % 2000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(rng() % 1000000000) + 1;
    ::utimensat(AT_FDCWD, it->c_str(), ts, AT_SYMLINK_NOFOLLOW);
  }
}

// Everything about a tree that the stream carries, by relative name.
inline std::map<std::string, std::string> describe(const std::string& root, bool linkTimes = true) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string p = it->path().string();
    struct stat st;
    ::lstat(p.c_str(), &st);
    // A link's own time is not carried over by every extractor.
    std::string d = S_ISLNK(st.st_mode) && !linkTimes
                        ? fmt::format("{:o}", st.st_mode)
                        : fmt::format("{:o} {}.{:09d}", st.st_mode, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) d += " " + *base::ReadFile(p);
    if (S_ISLNK(st.st_mode)) d += " -> " + fs::read_symlink(p).string();
    out[p.substr(root.size())] = d;
  }
  return out;
}

}  // namespace internal::treecopy::testtree
