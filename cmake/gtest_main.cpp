// main() of the tree's test programs: GoogleTest's, plus one rule for
// sharded runs. CTest runs a program in shards through GoogleTest's
// GTEST_TOTAL_SHARDS and GTEST_SHARD_INDEX; a test that starts its own
// program again as a child (with --gtest_filter naming one helper test) must
// not hand those on, or the child would run its shard of that one-test list,
// usually nothing. GoogleTest reads them before the program-start event, so
// they are dropped there.
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#if defined(__SANITIZE_THREAD__)
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#endif

namespace {

class dropShardVariables final : public testing::EmptyTestEventListener {
  void OnTestProgramStart(const testing::UnitTest&) override {
    ::unsetenv("GTEST_TOTAL_SHARDS");
    ::unsetenv("GTEST_SHARD_INDEX");
    ::unsetenv("GTEST_SHARD_STATUS_FILE");
  }
};

#if defined(__SANITIZE_THREAD__)
// In the ThreadSanitizer build every test process writes its reports to
// files (TSAN_OPTIONS log_path, set by the build for each test): the servers
// and helpers that tests start throw their stderr away, and a report that
// only a file holds would pass unseen. This program's own reports go to
// <log_path>.<pid>; the processes it starts, whose options it rewrites here
// before any test runs, write into the folder <log_path>.<pid>.d. Whatever
// appears in either while a test runs fails that test, with the report.
class tsanReports final : public testing::EmptyTestEventListener {
 public:
  // Returns null where no log_path is set (reports then go to stderr, and
  // the sanitizer's exit status fails the program).
  static tsanReports* FromEnvironment() {
    const char* raw = std::getenv("TSAN_OPTIONS");
    if (raw == nullptr) return nullptr;
    std::string options = raw;
    static constexpr std::string_view kKey = "log_path=";
    size_t at = options.find(kKey);
    while (at != std::string::npos && at != 0 && options[at - 1] != ':' && options[at - 1] != ' ') {
      at = options.find(kKey, at + 1);
    }
    if (at == std::string::npos) return nullptr;
    size_t start = at + kKey.size();
    size_t end = options.find_first_of(": ", start);
    if (end == std::string::npos) end = options.size();
    std::string path = options.substr(start, end - start);
    if (path.empty() || path == "stderr" || path == "stdout") return nullptr;
    auto* r = new tsanReports;
    std::string pid = std::to_string(::getpid());
    r->own_ = path + "." + pid;
    r->children_ = path + "." + pid + ".d";
    ::mkdir(r->children_.c_str(), 0755);
    options.replace(start, end - start, r->children_ + "/child");
    ::setenv("TSAN_OPTIONS", options.c_str(), 1);
    return r;
  }

  // New report text since the last call, each part headed by its file.
  std::string Collect() {
    std::string found = readNew(own_);
    collectTree(children_, found);
    return found;
  }

  void OnTestEnd(const testing::TestInfo&) override {
    std::string found = Collect();
    if (!found.empty()) ADD_FAILURE() << "ThreadSanitizer reported while this test ran:\n" << found;
  }

 private:
  // A child that is a test program again keeps its own children's reports
  // in a folder of its own, inside this one.
  void collectTree(const std::string& dir, std::string& found) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = dir + "/" + name;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        collectTree(path, found);
      } else if (S_ISREG(st.st_mode)) {
        found += readNew(path);
      }
    }
    ::closedir(d);
  }

  std::string readNew(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    size_t& seen = seen_[path];
    in.seekg(0, std::ios::end);
    auto size = static_cast<size_t>(in.tellg());
    if (size <= seen) return {};
    in.seekg(static_cast<std::streamoff>(seen));
    std::string text(size - seen, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    seen = size;
    return "== " + path + "\n" + text;
  }

  std::string own_;
  std::string children_;
  std::map<std::string, size_t> seen_;
};
#endif

}  // namespace

int main(int argc, char** argv) {
#if defined(__SANITIZE_THREAD__)
  tsanReports* reports = tsanReports::FromEnvironment();
#endif
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new dropShardVariables);
#if defined(__SANITIZE_THREAD__)
  if (reports != nullptr) testing::UnitTest::GetInstance()->listeners().Append(reports);
#endif
  int status = RUN_ALL_TESTS();
#if defined(__SANITIZE_THREAD__)
  // Reports that came after the last test (helpers still ending) fail the
  // program.
  if (reports != nullptr) {
    std::string late = reports->Collect();
    if (!late.empty()) {
      std::fprintf(stderr, "ThreadSanitizer reported after the last test:\n%s", late.c_str());
      status = 1;
    }
  }
#endif
  return status;
}
