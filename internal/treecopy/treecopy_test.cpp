/*
 * Tests planning, packing and the choice of a destination on real files in a temporary directory.
 * The usual path is NewPlan, then pack into memory, then readStream, so planner, writer and reader
 * are checked against one another. The fault tests change a file between the plan and the pack,
 * which works because a plan holds statuses and names, not content. The last two tests trade
 * archives with GNU tar and bsdtar, and are skipped when either tool is absent.
 */
#include "internal/treecopy/treecopy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "base/sync/task.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/testtree.h"

namespace internal::treecopy {
namespace {

namespace fs = std::filesystem;
using testtree::describe;
using testtree::makeTree;

// gtest builds a new fixture object for each test, so every test works in a directory of its own.
// The helpers take names relative to it.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-treecopy-XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array and dir_ is
    // set from it afterwards.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Symbolic links are removed as links, so a link that points elsewhere doesn't take its target
  // with it.
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Missing parents are created, and an existing file is replaced in full. The chmod at the end
  // makes the mode exact, whatever the umask took away at creation.
  void write(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    std::string p = path(rel);
    fs::create_directories(fs::path(p).parent_path());
    // The temporary stream is destroyed at the end of this statement, so the content is written
    // out and the file closed before the mode changes.
    std::ofstream(p, std::ios::binary) << content;
    ::chmod(p.c_str(), mode);
  }
  void mkdir(const std::string& rel) { fs::create_directories(path(rel)); }

  std::string dir_;
};

// What a tree stream holds, read back through the reader.
struct StreamMember {
  TarHeader h;
  // Stays empty for directories and links.
  std::string content;
};
// Collects the members up to the end of the archive. An error from a header or from content drops
// the members read so far and is returned instead.
base::Result<std::vector<StreamMember>> readStream(const std::string& data) {
  base::StringReader r(data);
  TarReader tr(r);
  std::vector<StreamMember> out;
  for (;;) {
    JOV_ASSIGN_OR_RETURN(auto h, tr.Next());
    // An empty header is the regular end of the archive, as opposed to an error.
    if (!h) return out;
    StreamMember m{std::move(*h), ""};
    uint8_t buf[4096];
    for (;;) {
      auto n = tr.Read(buf);
      // The end of one member's content arrives as ErrEOF in the result, not as a count of zero;
      // the outer loop then goes on to the next header.
      if (!n && n.error() == base::ErrEOF) break;
      if (!n) return base::Unexpected(n.error());
      m.content.append(reinterpret_cast<char*>(buf), *n);
    }
    out.push_back(std::move(m));
  }
}

// On failure the bytes written so far are lost, so tests that look at a partial stream call Pack
// themselves.
base::Result<std::string> pack(const Plan& plan, const Progress& progress = nullptr) {
  base::BufferWriter out;
  if (base::Error err = Pack(base::Background(), out, plan, progress)) return base::Unexpected(err);
  return out.str();
}

// The message has to match in full, path included. A failed ASSERT_TRUE leaves just this helper;
// the calling test carries on.
void expectError(const base::Error& err, Kind kind, const std::string& text) {
  ASSERT_TRUE(err) << text;
  EXPECT_EQ(KindOf(err), kind) << err.message();
  EXPECT_EQ(err.message(), text);
}

// ------------------------------------------------------------ the package's errors

TEST(ErrorTest, TextUnwrapAndOsErrorKinds) {
  base::Error cause = base::New("boom");
  base::Error withPath = base::MakeError<Error>(KindConflict, "/x/y", cause);
  EXPECT_EQ(withPath.message(), "/x/y: boom");
  EXPECT_EQ(base::As<Error>(withPath)->Unwrap(), cause);
  EXPECT_TRUE(base::Is(withPath, cause));
  // With an empty path the "path: " prefix is left out.
  EXPECT_EQ(base::MakeError<Error>(KindOther, "", cause).message(), "boom");
  EXPECT_EQ(errf(KindInvalid, "p", "is {} bad", 2).message(), "p: is 2 bad");

  struct Case {
    int errnum;
    Kind want;
  } cases[] = {{ENOSPC, KindNoSpace}, {EDQUOT, KindNoSpace}, {ENOENT, KindNotExist},
               {EACCES, KindPermission}, {EPERM, KindPermission}, {EIO, KindOther}};
  for (const auto& c : cases) {
    base::Error sys = base::MakePathError("open", "/f", c.errnum);
    base::Error e = osError(sys);
    EXPECT_EQ(KindOf(e), c.want) << c.errnum;
    // osError wraps with an empty path because the system error's text already names the file;
    // otherwise "/f" would appear twice.
    EXPECT_EQ(e.message(), sys.message());
    EXPECT_TRUE(base::Is(e, sys));
  }
  // No error in gives no error out, so a result can be passed through osError without a check
  // first.
  EXPECT_FALSE(osError({}));
  base::Error already = base::Errorf("wrapped: {}", withPath);
  // The chain already holds an Error, so nothing is wrapped again and KindConflict survives; a
  // second wrap would put KindOther in front of it.
  EXPECT_EQ(osError(already), already);
  EXPECT_EQ(KindOf(already), KindConflict);
  EXPECT_EQ(static_cast<int>(KindChanged), 9);
}

TEST(TotalsTest, JSONMembers) {
  Totals t{1, 2, 3};
  // Compares the whole text, so a renamed, reordered or added member fails here.
  EXPECT_EQ(*base::json::Marshal(t), R"({"roots":1,"entries":2,"size":3})");
}

// ------------------------------------------------------------ planning

TEST_F(TreeTest, PlanEdgeCases) {
  write("a/x", "1");
  write("b/x", "2");
  mkdir("empty");
  write("target.txt", "pointed at");
  ASSERT_EQ(::symlink(path("target.txt").c_str(), path("link.txt").c_str()), 0);
  write("tree/f", "content");
  ASSERT_EQ(::symlink("../target.txt", path("tree/inner-link").c_str()), 0);
  // The same kind of file meets two rules: inside a directory a pipe is silently left out, while
  // as a source of its own, like the one made next, it is refused.
  ASSERT_EQ(::mkfifo(path("tree/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
  write("setuid", "s", 04755);
  // write ignores what its chmod returns, so the mode is set again with a check; the set-id
  // expectation at the end of this test depends on that bit being there.
  ASSERT_EQ(::chmod(path("setuid").c_str(), 04755), 0);

  // The root by dots is caught because the path is made absolute first: "/tmp/../.." becomes "/",
  // while the message keeps the source as it was given. The /proc file has a status size of zero,
  // yet one byte can be read from it, which is what planning refuses.
  struct Case {
    std::string name;
    std::vector<std::string> sources;
    bool recursive;
    Kind kind;  // KindOther with an empty message: success
    std::string message;
  } cases[] = {
      {"same last element", {path("a/x"), path("b/x")}, false, KindInvalid,
       path("b/x") + ": has the same name as " + path("a/x") + ", so one would replace the other"},
      {"directory without recursion", {path("empty")}, false, KindInvalid,
       path("empty") + ": is a directory; copying one needs recursion"},
      {"pipe as source", {path("pipe")}, false, KindInvalid,
       path("pipe") + ": is not a file or a directory, so it cannot be copied"},
      {"root", {"/"}, true, KindInvalid, "/: cannot copy the root of a filesystem"},
      {"root by dots", {"/tmp/../.."}, true, KindInvalid, "/tmp/../..: cannot copy the root of a filesystem"},
      {"missing", {path("nope")}, false, KindNotExist, "stat " + path("nope") + ": no such file or directory"},
      {"zero size with content", {"/proc/self/status"}, false, KindUnsupported,
       "/proc/self/status: reports a size of zero but has content, so it cannot be copied"},
  };
  for (const auto& c : cases) {
    auto plan = NewPlan(c.sources, c.recursive);
    // Each row is a refusal; a plan that succeeds ends the test here.
    ASSERT_FALSE(plan.has_value()) << c.name;
    expectError(plan.error(), c.kind, c.message);
  }

  // An empty directory: one member, a directory, nothing else.
  auto empty = NewPlan({path("empty")}, true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->GetTotals(), (Totals{1, 1, 0}));
  auto members = readStream(*pack(*empty));
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].h.typeflag, kTypeDir);
  // The slash is added while packing; the plan's own Name is "empty".
  EXPECT_EQ((*members)[0].h.name, "empty/");
  EXPECT_EQ((*members)[0].h.size, 0);

  // A link as source is what it points to; inside a directory it is a link,
  // and the pipe inside is left out and not counted.
  auto plan = NewPlan({path("link.txt"), path("tree"), path("setuid")}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  const auto& e = plan->Entries();
  ASSERT_EQ(e.size(), 5u);
  EXPECT_EQ(e[0].Name, "link.txt");
  EXPECT_TRUE(S_ISREG(e[0].Mode));
  // Ten bytes is the length of "pointed at": a source's status follows the link, so the target's
  // size and type are planned under the link's name.
  EXPECT_EQ(e[0].Size, 10);
  EXPECT_EQ(e[1].Name, "tree");
  EXPECT_EQ(e[2].Name, "tree/f");
  EXPECT_EQ(e[3].Name, "tree/inner-link");
  EXPECT_TRUE(S_ISLNK(e[3].Mode));
  // The target is kept as written, neither resolved nor checked for existence.
  EXPECT_EQ(e[3].Link, "../target.txt");
  EXPECT_EQ(e[4].Name, "setuid");
  EXPECT_EQ(plan->GetTotals(), (Totals{3, 5, 10 + 7 + 1}));
  members = readStream(*pack(*plan));
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 5u);
  EXPECT_EQ((*members)[0].content, "pointed at");
  EXPECT_EQ((*members)[3].h.typeflag, kTypeSymlink);
  EXPECT_EQ((*members)[3].h.linkname, "../target.txt");
  EXPECT_EQ((*members)[4].h.mode, 0755u);  // set-id bits never travel
}

TEST_F(TreeTest, ZeroSourcesGiveOnlyTheEndMarker) {
  auto plan = NewPlan({}, true);
  ASSERT_TRUE(plan.has_value());
  EXPECT_EQ(plan->GetTotals(), (Totals{0, 0, 0}));
  // Two zero blocks of 512 bytes end a tar archive, and nothing is padded beyond them.
  EXPECT_EQ(*pack(*plan), std::string(1024, '\0'));
}

TEST_F(TreeTest, OrderIsDepthFirstInByteOrder) {
  // Names compare as unsigned bytes: "B" (0x42) sorts before "a" (0x61), and the name starting
  // with 0xc3 comes after all the ASCII ones.
  for (const char* f : {"t/b/2", "t/b/1", "t/B", "t/a", "t/c/d/e", "t/\xc3\xa9"}) write(f, "x");
  auto plan = NewPlan({path("t")}, true);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::string> names;
  for (const auto& e : plan->Entries()) names.push_back(e.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"t", "t/B", "t/a", "t/b", "t/b/1", "t/b/2", "t/c", "t/c/d", "t/c/d/e",
                                             "t/\xc3\xa9"}));
}

// Directories large enough that their children are looked at on several
// threads still plan in byte order, depth first, with every kind right.
TEST_F(TreeTest, LargeDirectoriesPlanAsAWalkInOrderWould) {
  // Filled in the order a plain walk would give. The zero-padded numbers make byte order and
  // counting order the same.
  std::vector<std::string> want{"big"};
  int64_t size = 0;
  // Both levels reach the 64 children from which planning asks for helpers: 300 children give
  // min(8, 300 / 32) = 8, and the 70 in each subdirectory give 70 / 32 = 2.
  for (int i = 0; i < 300; i++) {
    std::string n = fmt::format("big/{:03}", i);
    switch (i % 5) {
      case 0:
        mkdir(n);
        want.push_back(n);
        for (int j = 0; j < 70; j++) {
          // The size equals the number, so a result stored under the wrong child would show. File
          // 00 is empty and so also takes the check that an empty file really has no content.
          write(fmt::format("{}/{:02}", n, j), std::string(size_t(j), 'x'));
          want.push_back(fmt::format("{}/{:02}", n, j));
          size += j;
        }
        break;
      case 1:
        // These links dangle, which planning allows because it reads a link without following it.
        // Each target is unique, so mixed-up results would be noticed.
        ASSERT_EQ(::symlink(("t" + std::to_string(i)).c_str(), path(n).c_str()), 0);
        want.push_back(n);
        break;
      case 2:
        ASSERT_EQ(::mkfifo(path(n).c_str(), 0644), 0);  // left out
        break;
      default:
        write(n, std::string(size_t(i), 'y'));
        want.push_back(n);
        size += i;
    }
  }
  auto plan = NewPlan({path("big")}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  std::vector<std::string> names;
  for (const auto& e : plan->Entries()) {
    names.push_back(e.Name);
    // For "big/006" the part after "big/" is "006", which stoi reads as 6, giving the target "t6".
    if (S_ISLNK(e.Mode)) EXPECT_EQ(e.Link, "t" + std::to_string(std::stoi(e.Name.substr(4)))) << e.Name;
    if (S_ISREG(e.Mode)) EXPECT_EQ(e.Size, static_cast<int64_t>(fs::file_size(e.Path))) << e.Name;
  }
  EXPECT_EQ(names, want);
  // The entries come to 1 + 60 directories + 60 * 70 files in them + 60 links + 120 plain files =
  // 4441; the 60 pipes are not counted.
  EXPECT_EQ(plan->GetTotals(), (Totals{1, static_cast<int>(want.size()), size}));
}

TEST_F(TreeTest, ProgressCountsMembersAndPieces) {
  // With a copy buffer of 65536 bytes this is read as 65536, 65536 and 18928 bytes, hence three
  // progress calls for its content.
  write("p/big", std::string(150000, 'b'));
  write("p/small", "s");
  auto plan = NewPlan({path("p")}, true);
  ASSERT_TRUE(plan.has_value());
  std::vector<std::pair<int, int64_t>> calls;
  ASSERT_TRUE(pack(*plan, [&](int n, int64_t b) { calls.emplace_back(n, b); }).has_value());
  // p; big in three pieces at index 1, then done; small in one piece at index 2, then done.
  std::vector<std::pair<int, int64_t>> want{{1, 0},      {1, 65536},  {1, 131072}, {1, 150000},
                                            {2, 150000}, {2, 150001}, {3, 150001}};
  EXPECT_EQ(calls, want);
}

TEST_F(TreeTest, ResolveDestRows) {
  mkdir("out-dir");
  write("file", "f");
  // A row with ok false and an empty message checks the failure alone. A single source may take
  // the name of a missing path or of an existing file, and then Dir is the parent and As the last
  // element; several sources need an existing directory.
  struct Case {
    std::string path;
    bool mustBeDir;
    int roots;
    bool ok;
    Dest want;
    std::string message;
  } cases[] = {
      {path("out-dir"), false, 3, true, {path("out-dir"), ""}, ""},
      {path("out-dir") + "/./", true, 2, true, {path("out-dir"), ""}, ""},
      {path("out"), true, 1, false, {}, path("out") + ": does not exist; create the directory first"},
      {path("nodir/sub"), true, 1, false, {}, path("nodir/sub") + ": does not exist; create the directory first"},
      {path("file"), true, 1, false, {}, path("file") + ": is not a directory"},
      {path("out"), false, 1, true, {dir_, "out"}, ""},
      {path("file"), false, 1, true, {dir_, "file"}, ""},
      {path("out"), false, 2, false, {}, path("out") + ": is not a directory, and 2 sources cannot share one name"},
      {path("file/x"), false, 1, false, {}, ""},
      {path("nodir/x"), false, 1, false, {}, path("nodir") + ": does not exist; create it first"},
  };
  for (const auto& c : cases) {
    auto d = ResolveDest(c.path, c.mustBeDir, c.roots);
    ASSERT_EQ(d.has_value(), c.ok) << c.path << (d ? "" : ": " + d.error().message());
    if (d) {
      EXPECT_EQ(*d, c.want) << c.path;
    } else if (!c.message.empty()) {
      EXPECT_EQ(d.error().message(), c.message);
    }
  }
  // A file where a directory should be fails the status itself (ENOTDIR),
  // which is no "does not exist" and goes through osError as it is.
  auto d = ResolveDest(path("file/x"), false, 1);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(KindOf(d.error()), KindOther);
  EXPECT_EQ(d.error().message(), "stat " + path("file/x") + ": not a directory");
}

// ------------------------------------------------------------ faults while packing

TEST_F(TreeTest, SwappedInFifoFailsAtOnce) {
  write("f/data", "planned as a file");
  auto plan = NewPlan({path("f")}, true);
  ASSERT_TRUE(plan.has_value());
  // The plan still says regular file at this point. Packing opens without blocking and then looks
  // at the status of what it opened, so the pipe is found out although it has no writer.
  ASSERT_EQ(::unlink(path("f/data").c_str()), 0);
  ASSERT_EQ(::mkfifo(path("f/data").c_str(), 0644), 0);
  base::Signal done;
  base::Error err;
  // Runs in the background so that a blocked open becomes a failure after 20 seconds instead of a
  // hang. err is read after done has closed, which puts the write to it first.
  base::Go([&] {
    base::BufferWriter out;
    err = Pack(base::Background(), out, *plan, nullptr);
    done.Close();
  });
  ASSERT_TRUE(done.WaitFor(std::chrono::seconds(20))) << "packing a FIFO blocked";
  expectError(err, KindChanged, path("f/data") + ": is no longer a regular file");
}

TEST_F(TreeTest, GrowingShrinkingAndVanishingFiles) {
  write("g/grows", "12345");
  auto plan = NewPlan({path("g/grows")}, false);
  ASSERT_TRUE(plan.has_value());
  // The header announces the planned 5 bytes, so packing stops reading there and the 3 added ones
  // stay out.
  std::ofstream(path("g/grows"), std::ios::app) << "678";
  auto data = pack(*plan);
  ASSERT_TRUE(data.has_value());
  auto members = readStream(*data);
  ASSERT_TRUE(members.has_value());
  EXPECT_EQ((*members)[0].content, "12345");  // the planned size, not a byte more

  write("g/shrinks", std::string(1000, 's'));
  plan = NewPlan({path("g/shrinks")}, false);
  ASSERT_TRUE(plan.has_value());
  // The header has promised 1000 bytes, but reading ends after 400, which leaves the 600 named in
  // the message.
  ASSERT_EQ(::truncate(path("g/shrinks").c_str(), 400), 0);
  base::BufferWriter out;
  base::Error err = Pack(base::Background(), out, *plan, nullptr);
  expectError(err, KindChanged, path("g/shrinks") + ": shrank by 600 bytes while it was being copied");
  // No end marker: a reader sees a stream cut short.
  ASSERT_GT(out.str().size(), 400u);
  // Pack flushes its buffer even after a failure, so the 400 bytes do arrive, with no padding or
  // end marker behind them.
  EXPECT_EQ(out.str().substr(out.str().size() - 400), std::string(400, 's'));
  EXPECT_TRUE(base::Is(readStream(out.str()).error(), ErrTarTruncated));

  write("g/vanishes", "v");
  plan = NewPlan({path("g/vanishes")}, false);
  ASSERT_TRUE(plan.has_value());
  ASSERT_EQ(::unlink(path("g/vanishes").c_str()), 0);
  base::BufferWriter out2;
  err = Pack(base::Background(), out2, *plan, nullptr);
  ASSERT_TRUE(err);
  // A missing file would normally be KindNotExist; once it has been planned, its absence while
  // packing counts as a change. The cause stays in the chain, so Is still finds ErrNotExist.
  EXPECT_EQ(KindOf(err), KindChanged);
  EXPECT_EQ(base::As<Error>(err)->Path(), "");
  EXPECT_TRUE(base::Is(err, base::ErrNotExist));

  // A cancelled context stops before the next member.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  cancel();
  base::BufferWriter out3;
  EXPECT_EQ(Pack(ctx, out3, *NewPlan({path("g/grows")}, false), nullptr), base::Error(base::ErrCanceled));
  // The context is looked at before each header, and the end marker is written only after the last
  // member, so nothing at all comes out.
  EXPECT_EQ(out3.str(), "");
}

// ------------------------------------------------------------ against GNU tar and bsdtar

struct RunResult {
  // Stays -1 when the shell cannot be started, so that counts as a failure too. Otherwise it is
  // the raw wait status from pclose, of which the tests use only whether it is zero.
  int status = -1;
  std::string out;
};
RunResult runTool(const std::string& cmd) {
  RunResult r;
  FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  r.status = ::pclose(p);
  return r;
}

bool have(const char* tool) { return runTool(std::string("command -v ") + tool).status == 0; }

// A listing line's name, its escapes undone ("\\377", "\\\\", "\\n"), and
// every byte a lister might show differently turned into "?".
std::string normalName(std::string_view s) {
  std::string raw;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      // Three octal digits make one byte: "\\377" is 3 * 64 + 7 * 8 + 7 = 255. A first digit above
      // 3 would not fit in a byte. Only that digit is checked; the other two are taken to be
      // octal.
      if (i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
        raw.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
        // Together with the loop's own step this passes all four characters of the escape.
        i += 3;
        continue;
      }
      raw.push_back(s[i + 1] == 'n' ? '\n' : s[i + 1]);
      i++;
      continue;
    }
    raw.push_back(s[i]);
  }
  for (char& c : raw) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return raw;
}

// mode string, size and name of each line of `tar -tv` (skip = the columns
// before the size).
std::vector<std::string> parseListing(const std::string& text, int sizeColumn, int nameColumn) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> cols;
    size_t pos = 0;
    // Runs of spaces count as one separator because the tools pad their columns. Whatever follows
    // the first nameColumn columns is the name, so spaces inside it survive. Each line needs at
    // least that many columns, and sizeColumn has to be below nameColumn.
    for (int c = 0; c < nameColumn; c++) {
      while (pos < line.size() && line[pos] == ' ') pos++;
      size_t end = line.find(' ', pos);
      cols.push_back(line.substr(pos, end - pos));
      pos = end;
    }
    while (pos < line.size() && line[pos] == ' ') pos++;
    std::string name = line.substr(pos);
    out.push_back(cols[0] + " " + cols[sizeColumn] + " " + normalName(name));
  }
  return out;
}


TEST_F(TreeTest, StandardToolsAgreeWithTheStream) {
  if (!have("tar") || !have("bsdtar")) GTEST_SKIP() << "needs GNU tar and bsdtar (scripts/install-deps)";
  makeTree(path("src/tree"), 101);
  auto plan = NewPlan({path("src/tree")}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  auto data = pack(*plan);
  ASSERT_TRUE(data.has_value());
  std::string archivePath = path("ours.tar");
  std::ofstream(archivePath, std::ios::binary) << *data;

  // Both list it the same: modes, sizes, names.
  RunResult gnu = runTool("LC_ALL=C.UTF-8 tar --numeric-owner -tvf " + archivePath);
  RunResult bsd = runTool("LC_ALL=C.UTF-8 bsdtar --numeric-owner -tvf " + archivePath);
  ASSERT_EQ(gnu.status, 0) << gnu.out;
  ASSERT_EQ(bsd.status, 0) << bsd.out;
  // GNU tar prints mode, owner/group, size, date, time and name, so the size is column 2 and the
  // name column 5. bsdtar prints mode, links, user, group, size, three date columns and the name,
  // so they are 4 and 8.
  auto gnuList = parseListing(gnu.out, 2, 5);
  auto bsdList = parseListing(bsd.out, 4, 8);
  EXPECT_EQ(gnuList, bsdList);
  ASSERT_EQ(gnuList.size(), plan->Entries().size());
  for (size_t i = 0; i < gnuList.size(); i++) {
    const Entry& e = plan->Entries()[i];
    std::string name = normalName(e.Name) + (S_ISDIR(e.Mode) ? "/" : "");
    if (S_ISLNK(e.Mode)) name += " -> " + normalName(e.Link);
    EXPECT_NE(gnuList[i].find(" " + name), std::string::npos) << gnuList[i] << " vs " << name;
  }

  // GNU tar extracts it as it was, times to the nanosecond.
  fs::create_directories(path("gnu-out"));
  // GNU tar run by an ordinary user applies the umask. None of the tree's modes has a write bit
  // for group or others, so the common 022 takes nothing away.
  RunResult x = runTool("LC_ALL=C.UTF-8 tar --no-same-owner -xf " + archivePath + " -C " + path("gnu-out"));
  ASSERT_EQ(x.status, 0);
  auto want = describe(path("src/tree"));
  auto got = describe(path("gnu-out/tree"));
  // Has to come before the loop: got[name] adds an empty entry for a missing name, which would
  // change the size.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [name, d] : want) {
    EXPECT_EQ(got[name], d) << name;
  }
}

TEST_F(TreeTest, ReaderReadsWhatStandardToolsWrite) {
  if (!have("tar") || !have("bsdtar")) GTEST_SKIP() << "needs GNU tar and bsdtar (scripts/install-deps)";
  makeTree(path("src/tree"), 7);
  auto plan = NewPlan({path("src/tree")}, true);
  ASSERT_TRUE(plan.has_value());
  // name -> what the plan says of it
  std::map<std::string, std::string> want;
  for (const auto& e : plan->Entries()) {
    // The time goes last so that it can be cut off for a format without fractions. Size is zero
    // for anything but a regular file, on both sides of the comparison.
    want[e.Name] = fmt::format("{:o} {} {} {}", e.Mode & 0777, S_ISREG(e.Mode) ? e.Size : 0, e.Link,
                               e.ModTime.UnixNano());
  }
  struct Tool {
    std::string name;
    std::string cmd;
    bool nanoseconds;
  } tools[] = {
      {"GNU tar pax", "tar --format=pax -cf", true},
      {"bsdtar pax", "bsdtar --format=pax -cf", true},
      {"GNU tar gnu", "tar --format=gnu -cf", false},
  };
  for (const auto& t : tools) {
    std::string out = path("made.tar");
    // Changing into src first gives members named "tree/...", as in the plan. The archive lies
    // outside src, so it does not become part of itself.
    RunResult r = runTool("cd " + path("src") + " && LC_ALL=C.UTF-8 " + t.cmd + " " + out + " tree");
    ASSERT_EQ(r.status, 0) << t.name;
    auto members = readStream(*base::ReadFile(out));
    ASSERT_TRUE(members.has_value()) << t.name << ": " << members.error().message();
    std::map<std::string, std::string> got;
    for (const auto& m : *members) {
      std::string name = m.h.name;
      // Directory members end in a slash in the archive, but the plan's names do not.
      if (name.size() > 1 && name.back() == '/') name.pop_back();
      got[name] = fmt::format("{:o} {} {} {}", m.h.mode & 0777, m.h.typeflag == kTypeReg ? m.h.size : 0,
                              m.h.linkname, m.h.mtime.UnixNano());
    }
    if (!t.nanoseconds) {
      // The GNU format keeps whole seconds.
      for (auto& [name, d] : want) {
        // Keeps everything up to the last space. The time holds no space itself, so this cut is
        // right even when a link target does.
        auto mw = d.substr(0, d.rfind(' ') + 1);
        // A name the archive lacks gives an empty string here, which fails the comparison below;
        // the size check after the loop catches names that are in the archive but not in the plan.
        auto gd = got[name];
        EXPECT_EQ(gd.substr(0, gd.rfind(' ') + 1), mw) << t.name << " " << name;
      }
      EXPECT_EQ(got.size(), want.size()) << t.name;
      continue;
    }
    EXPECT_EQ(got, want) << t.name;
  }
}

}  // namespace
}  // namespace internal::treecopy
