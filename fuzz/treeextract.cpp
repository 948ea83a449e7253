// Tree-copy extraction and commit of any bytes.
//
// The first three bytes choose the announced roots, entries and size (the
// size in KiB); the rest is the tree stream. Each input is extracted into a
// fresh staging directory inside <root>/dest, committed when the extraction
// succeeds, and closed. Checked:
//   - the extraction stops on every input, and what it reports staged never
//     exceeds what was announced;
//   - nothing is ever made outside <root>/dest: <root> holds dest and an
//     empty outside directory, which links in the stream may name;
//   - a failed extraction leaves dest as it was, and Close always removes
//     the staging directory.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/io/io.h"
#include "base/sync/context.h"
#include "fuzz/oracle.h"
#include "internal/treecopy/treecopy.h"

namespace {

namespace tc = internal::treecopy;
namespace sfs = std::filesystem;

const std::string& fuzzRoot() {
  // Never destroyed: the exit hook removes it after static destructors ran.
  static const std::string& root = *new std::string([] {
    char tmpl[] = "/tmp/jov-fuzz-treeextract-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    std::string r = tmpl;
    sfs::create_directories(r + "/outside");
    std::atexit([] { std::error_code ec; sfs::remove_all(fuzzRoot(), ec); });
    return r;
  }());
  return root;
}

size_t countAll(const std::string& dir) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = sfs::recursive_directory_iterator(dir, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    n++;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string& root = fuzzRoot();
  std::string dest = root + "/dest";
  std::error_code ec;
  sfs::remove_all(dest, ec);
  sfs::create_directories(dest);
  tc::Totals announced{data[0] % 8, data[1] % 32, int64_t{data[2]} * 1024};
  base::StringReader r(std::string(reinterpret_cast<const char*>(data + 3), size - 3));

  auto dir = tc::NewStaging(dest);
  FUZZ_CHECK(dir.has_value(), "staging: {}", dir ? "" : dir.error().message());
  auto [staged, err] = tc::Extract(base::Background(), r, *dir, announced, nullptr);
  FUZZ_CHECK(staged != nullptr, "no staged value");
  tc::Totals got = staged->GetTotals();
  if (!err) {
    FUZZ_CHECK(got.Roots <= announced.Roots && got.Entries <= announced.Entries && got.Size <= announced.Size,
               "staged {} {} {} over announced {} {} {}", got.Roots, got.Entries, got.Size, announced.Roots,
               announced.Entries, announced.Size);
    (void)staged->Commit(tc::Dest{dest, ""});
  }
  base::Error closeErr = staged->Close();
  FUZZ_CHECK(!closeErr, "close: {}", closeErr ? closeErr.message() : "");
  FUZZ_CHECK(!sfs::exists(*dir), "the staging directory is left");
  if (err) FUZZ_CHECK(countAll(dest) == 0, "a failed extraction changed the destination: {}", err.message());

  size_t top = 0;
  for (const auto& e : sfs::directory_iterator(root)) {
    std::string name = e.path().filename().string();
    FUZZ_CHECK(name == "dest" || name == "outside", "made outside the destination: {}", fuzz::Show(name));
    top++;
  }
  FUZZ_CHECK(top == 2, "the root holds {} entries", top);
  FUZZ_CHECK(countAll(root + "/outside") == 0, "written through a link to outside");
  // Links that point outside the destination are fine as links; make sure
  // nothing below dest is anything but a file, directory or link.
  for (auto it = sfs::recursive_directory_iterator(dest, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st;
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    FUZZ_CHECK(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode), "an odd file {}",
               fuzz::Show(it->path().string()));
    FUZZ_CHECK((st.st_mode & 07000) == 0, "set-id or sticky bits on {}", fuzz::Show(it->path().string()));
  }
  // Directories the stream made 0000 would stop the next round's removal.
  for (auto it = sfs::recursive_directory_iterator(dest, ec); !ec && it != sfs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  return 0;
}
