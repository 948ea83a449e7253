/*
 * Exercises the staged extraction of tar streams from end to end, by building or packing a stream
 * and checking what reaches the disk. The usual path is buildTar, a reader over its bytes,
 * NewStaging, Extract, then Commit and Close, with the directory trees compared along the way. Two
 * process-wide switches, the file operations and the openat2 setting, let tests inject failures;
 * the fixture puts both back after each test. Faults that would harm the test process itself, such
 * as resource limits, mounts and kills, are produced in forked children, which report through exit
 * codes, pipes or the files they leave.
 */
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/fs/beneath.h"
#include "base/fs/files.h"
#include "base/io/io.h"
#include "base/sync/context.h"
#include "internal/treecopy/tarstream.h"
#include "internal/treecopy/testtree.h"
#include "internal/treecopy/treecopy.h"

namespace internal::treecopy {
namespace {

namespace sfs = std::filesystem;

// One member of a hand-made stream.
struct TarItem {
  char type = kTypeReg;
  std::string name;
  std::string content;
  std::string link;
  uint32_t mode = 0644;
  // The fraction of a second does not fit a plain ustar header, so a member with this time also
  // gets a pax header in front of it.
  base::Time mtime = base::Unix(1700000000, 123456789);
};

// The default content is four bytes, which is why a table row with one such file can announce a
// total of exactly 4 bytes.
TarItem fileItem(std::string name, std::string content = "data") {
  return TarItem{kTypeReg, std::move(name), std::move(content), "", 0644, base::Unix(1700000000, 123456789)};
}
// The default time differs from that of files, so a directory that wrongly took the stream's time
// can be recognised by its seconds, 1600000000.
TarItem dirItem(std::string name, uint32_t mode = 0755, base::Time t = base::Unix(1600000000, 5)) {
  return TarItem{kTypeDir, std::move(name), "", "", mode, t};
}
TarItem linkItem(std::string name, std::string target) {
  return TarItem{kTypeSymlink, std::move(name), "", std::move(target), 0777, base::Unix(1700000000, 0)};
}

// The members as a tar stream; without the end, the last member is padded
// and the stream simply stops.
std::string buildTar(const std::vector<TarItem>& items, bool end = true) {
  base::BufferWriter out;
  TarWriter tw(out);
  // Size of the most recent member, needed after the loop to work out the padding when the stream
  // is left without its end.
  int64_t last = 0;
  for (const auto& it : items) {
    TarHeader h;
    h.typeflag = it.type;
    h.name = it.name;
    h.linkname = it.link;
    h.mode = it.mode;
    // Only regular files carry content; a directory, link or device with a non-zero size would
    // make a reader expect data that is not there.
    h.size = it.type == kTypeReg ? static_cast<int64_t>(it.content.size()) : 0;
    h.mtime = it.mtime;
    EXPECT_FALSE(tw.WriteHeader(h));
    EXPECT_FALSE(tw.Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(it.content.data()),
                                                   it.content.size())));
    last = h.size;
  }
  if (end) {
    // Close adds the end marker. Without it the stream stays a valid run of members that no reader
    // can tell from a cut one.
    EXPECT_FALSE(tw.Close());
    return out.str();
  }
  std::string s = out.str();
  // Fills the last content up to a whole 512-byte block: 700 bytes leave a remainder of 188, so
  // 324 zeros are added. A remainder of zero adds nothing, since a further block would look like
  // half an end marker.
  if (last % 512) s.append(static_cast<size_t>(512 - last % 512), '\0');
  return s;
}

// A stream that gives its bytes, then fails as a dropped connection does.
class DroppingReader final : public base::Reader {
 public:
  // Takes an errno value, which each read past the end of the data returns.
  DroppingReader(std::string data, int err) : data_(std::move(data)), err_(err) {}
  base::IOResult Read(std::span<char> buf) override {
    // The failure comes alone, with no bytes, and only once all the data has been handed out. It
    // repeats on later reads, so a caller that tries again cannot mistake it for a clean end.
    if (pos_ == data_.size()) return {0, base::Errno(err_)};
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  int err_;
};

// Gives each test a fresh directory with two siblings in it: dest_, where copies land, and
// outside_, which has to stay untouched. Being siblings, they let a link in a staging directory
// reach the second one as ../../outside.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jov-extract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top_ = tmpl;
    dest_ = top_ + "/dest";
    outside_ = top_ + "/outside";
    sfs::create_directories(dest_);
    sfs::create_directories(outside_);
  }
  // Runs even when an ASSERT has left the test early. The replacement file operations are locals
  // of the test bodies, so the global pointer to them must be cleared before another test starts.
  void TearDown() override {
    detail::SetFileOps(nullptr);
    base::detail::SetOpenat2Disabled(false);
    std::error_code ec;
    sfs::remove_all(top_, ec);
  }

  // Names directly in dir.
  static std::set<std::string> namesIn(const std::string& dir) {
    // Looks one level deep and includes names that start with a dot, so a leftover staging
    // directory shows up here.
    std::set<std::string> out;
    for (const auto& e : sfs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // Everything below dir, relative, with its type and content.
  static std::map<std::string, std::string> treeOf(const std::string& dir) {
    std::map<std::string, std::string> out;
    // The iterator does not descend through symbolic links, so a link to a directory gives one
    // entry and nothing of what it points to.
    for (auto it = sfs::recursive_directory_iterator(dir); it != sfs::recursive_directory_iterator(); ++it) {
      std::string p = it->path().string();
      struct stat st;
      ::lstat(p.c_str(), &st);
      // The type comes from lstat, so a link is described by its target text even when it dangles.
      // Whatever is neither a directory nor a link is read as a file.
      std::string d = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "-> " + sfs::read_symlink(p).string()
                                                                         : "= " + *base::ReadFile(p);
      out[p.substr(dir.size() + 1)] = d;
    }
    return out;
  }

  // What one extraction gave. The staged part is present after a failure too, and tests still call
  // Close on it to remove the staging directory.
  struct Outcome {
    std::unique_ptr<Staged> staged;
    base::Error err;
  };
  // Stages below dest_ unless another directory is named. The caller decides whether to commit and
  // is the one to call Close.
  Outcome extract(base::Reader& r, const Totals& totals, std::string into = "") {
    auto dir = NewStaging(into.empty() ? dest_ : into);
    EXPECT_TRUE(dir.has_value());
    auto [staged, err] = Extract(base::Background(), r, *dir, totals, nullptr);
    return {std::move(staged), std::move(err)};
  }
  Outcome extract(const std::string& data, const Totals& totals, std::string into = "") {
    // The reader only has to live for this call, because Extract has consumed the stream by the
    // time it returns.
    base::StringReader r(data);
    return extract(r, totals, std::move(into));
  }

  std::string top_, dest_, outside_;
};

TEST_F(StagingTest, StagingNames) {
  auto a = NewStaging(dest_), b = NewStaging(dest_);
  ASSERT_TRUE(a && b);
  // Two stagings in one destination must not collide, since several copies may be under way there
  // at once.
  EXPECT_NE(*a, *b);
  std::string name = base::Base(*a);
  // Eight characters of fixed prefix and 26 that vary, drawn from the base32 alphabet checked
  // below.
  ASSERT_EQ(name.size(), 8u + 26u);
  EXPECT_TRUE(name.starts_with(".jov-fs-"));
  for (char c : name.substr(8)) EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')) << c;
  struct stat st;
  ASSERT_EQ(::stat(a->c_str(), &st), 0);
  // Only the owner may enter, so nobody else sees a half-made copy.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::Dir(*a), dest_);

  auto missing = NewStaging(dest_ + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(KindOf(missing.error()), KindNotExist);
  EXPECT_EQ(missing.error().message(), dest_ + "/nope: does not exist");
  EXPECT_FALSE(sfs::exists(dest_ + "/nope"));  // no parents are made

  // A directory that exists but takes no new entries says so, whatever the
  // system call's own reason (procfs answers "no such file").
  for (const std::string& dir : {std::string("/proc/1"), std::string("/proc/self/fd")}) {
    auto refused = NewStaging(dir);
    ASSERT_FALSE(refused) << dir;
    EXPECT_EQ(KindOf(refused.error()), KindPermission) << dir;
    EXPECT_TRUE(refused.error().message().starts_with(dir + ": is not writable: ")) << refused.error().message();
  }

  // The test is on the path text alone: the second path does not exist and still counts. The last
  // part must have the prefix and at least one more character, and a directory must come before
  // it, so a bare name and a path inside a staging directory are both refused.
  EXPECT_TRUE(IsStaging(*a));
  EXPECT_TRUE(IsStaging("/x/.jov-fs-A"));
  EXPECT_FALSE(IsStaging("/x/.jov-fs-"));
  EXPECT_FALSE(IsStaging(".jov-fs-ABC"));
  EXPECT_FALSE(IsStaging("/x/jov-fs-ABC"));
  EXPECT_FALSE(IsStaging("/x/.jov-fs-ABC/y"));
}

// Each row is a stream, the announced totals, and either an error or the exact tree expected after
// the commit. The totals are top-level entries, entries and bytes, in that order, and they act as
// upper limits.
TEST_F(StagingTest, ExtractionTable) {
  // Differs from the default times of both files and directories, so finding it on disk proves it
  // came from the later record.
  const base::Time later = base::Unix(1500000000, 999);
  // No members at all, so this is the end marker by itself.
  std::string marker = buildTar({});
  std::string withTrailer = buildTar({fileItem("f")});
  struct Row {
    std::string name;
    std::string stream;
    Totals totals;
    int kind;          // -1: success
    std::string text;  // the whole error text, DEST standing for the destination
    // Stays empty for the failing rows, which thereby also demand that nothing was left behind.
    std::map<std::string, std::string> committed;  // what the destination holds afterwards
    // Runs after Close for checks that names and contents cannot express, such as modes and times.
    std::function<void(const std::string& dest)> after = nullptr;
  };
  // Limits far above what the small streams need, so that a row using them fails for its own
  // reason and not for its size.
  const Totals big{10, 100, 1 << 20};
  // Directories that a name merely implies are counted: in the first row a/b brings a with it,
  // making two entries where one was announced. The next two rows announce two and pass.
  std::vector<Row> rows = {
      {"a/b with no a, 1 entry announced", buildTar({fileItem("a/b")}), {1, 1, 100}, KindOverLimit,
       "a: the tar has more than the 1 entries announced"},
      {"a/b makes a 0755, a later a/ sets its mode and time",
       buildTar({fileItem("a/b"), dirItem("a/", 0750, later)}), {1, 2, 100}, -1, "",
       {{"a", "dir"}, {"a/b", "= data"}},
       [later](const std::string& d) {
         struct stat st;
         // The directory already exists with the implied 0755 when its own record arrives, so
         // seeing 0750 here shows that a late record still takes effect.
         ASSERT_EQ(::stat((d + "/a").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0750u);
         EXPECT_EQ(st.st_mtim.tv_sec, later.Unix());
         EXPECT_EQ(st.st_mtim.tv_nsec, later.Nanosecond());
       }},
      {"a/b alone gives a 0755", buildTar({fileItem("a/b")}), {1, 2, 100}, -1, "", {{"a", "dir"}, {"a/b", "= data"}},
       [](const std::string& d) {
         struct stat st;
         ASSERT_EQ(::stat((d + "/a").c_str(), &st), 0);
         EXPECT_EQ(st.st_mode & 0777, 0755u);
       }},
      {"x twice", buildTar({fileItem("x"), fileItem("x")}), big, KindMalformed, "x: appears twice in the tar"},
      {"x then x/", buildTar({fileItem("x"), dirItem("x/")}), big, KindMalformed, "x/: appears twice in the tar"},
      {"x/ twice, the second record last", buildTar({dirItem("x/", 0700), dirItem("x/", 0711)}), {1, 1, 0}, -1, "",
       {{"x", "dir"}},
       [](const std::string& d) {
         struct stat st;
         ASSERT_EQ(::stat((d + "/x").c_str(), &st), 0);
         // The later record wins. The row announces a single entry, so the repeated directory is
         // not counted a second time, unlike a repeated file, which is an error.
         EXPECT_EQ(st.st_mode & 0777, 0711u);
       }},
      {"/x", buildTar({fileItem("/x")}), big, KindMalformed, "/x: is not a relative path"},
      {"../x", buildTar({fileItem("../x")}), big, KindMalformed, "../x: has a part that is empty, \".\" or \"..\""},
      {"a//b", buildTar({fileItem("a//b")}), big, KindMalformed, "a//b: has a part that is empty, \".\" or \"..\""},
      {"a/./b", buildTar({fileItem("a/./b")}), big, KindMalformed, "a/./b: has a part that is empty, \".\" or \"..\""},
      {"only /", buildTar({dirItem("/")}), big, KindMalformed, "/: is not a relative path"},
      {"backslash and colon are ordinary", buildTar({fileItem("a\\b:c")}), big, -1, "", {{"a\\b:c", "= data"}}},
      {"hard link", buildTar({TarItem{'1', "h", "", "f", 0644, base::Unix(1, 0)}}), big, KindMalformed,
       "h: hard links are not accepted"},
      {"link l then l/x", buildTar({linkItem("l", outside_), fileItem("l/x")}), big, KindMalformed,
       "l/x: is inside l, which is not a directory"},
      {"file f then f/x/y", buildTar({fileItem("f"), fileItem("f/x/y")}), big, KindMalformed,
       "f/x/y: is inside f, which is not a directory"},
      {"a link may point anywhere", buildTar({linkItem("l", "../../etc/passwd")}), big, -1, "",
       {{"l", "-> ../../etc/passwd"}}},
      {"other kinds are skipped, uncounted", buildTar({TarItem{'6', "fifo", "", "", 0644, base::Unix(1, 0)},
                                                      TarItem{'3', "chr", "", "", 0644, base::Unix(1, 0)},
                                                      fileItem("a")}),
       {1, 1, 4}, -1, "", {{"a", "= data"}}},
      {"only the end marker", marker, {0, 0, 0}, -1, "", {}},
      {"no stream at all", "", big, KindMalformed, "the stream ended before the end of the tar"},
      {"a clean stop without the marker", buildTar({fileItem("a", std::string(700, 'z'))}, false), big,
       KindMalformed, "the stream ended before the end of the tar"},
      {"one zero block, then the end", buildTar({fileItem("a")}, false) + std::string(512, '\0'), big, KindMalformed,
       "the stream ended before the end of the tar"},
      {"65536 bytes after the marker", withTrailer + std::string(65536, 'j'), big, -1, "", {{"f", "= data"}}},
      {"65537 bytes after the marker", withTrailer + std::string(65537, '\0'), big, KindMalformed,
       "more than 65536 bytes follow the end of the tar"},
      {"more roots than announced", buildTar({fileItem("a"), fileItem("b")}), {1, 5, 100}, KindOverLimit,
       "b: the tar has more than the 1 top-level entries announced"},
      {"more entries than announced", buildTar({dirItem("a/"), fileItem("a/b"), fileItem("a/c")}), {1, 2, 100},
       KindOverLimit, "a/c: the tar has more than the 2 entries announced"},
      {"more bytes than announced", buildTar({fileItem("a", "12345"), fileItem("b", "12345")}), {2, 2, 9},
       KindOverLimit, "b: the tar has more than the 9 bytes announced"},
      {"exactly the announced totals", buildTar({fileItem("a", "12345"), fileItem("b", "1234")}), {2, 2, 9}, -1, "",
       {{"a", "= 12345"}, {"b", "= 1234"}}},
  };
  // A header that claims more content than the stream holds.
  {
    TarItem lying = fileItem("a", std::string(1000, 'q'));
    lying.mtime = base::Unix(1700000000, 0);  // no pax header: the ustar header alone
    std::string s = buildTar({lying});
    // Keeps the 512-byte header, which claims 1000 bytes, and only the first 100 bytes of the
    // content.
    rows.push_back({"a header lying about its size", s.substr(0, 512 + 100), big, KindMalformed,
                    "a: unexpected end of the tar stream"});
  }

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The row's index, taken from its address in the vector, gives each row a destination of its
    // own.
    std::string d = dest_ + "/" + std::to_string(&row - rows.data());
    sfs::create_directories(d);
    base::StringReader r(row.stream);
    Outcome o = extract(r, row.totals, d);
    // Checked for failing rows as well, because Close is called below in either case.
    ASSERT_TRUE(o.staged);
    if (row.kind < 0) {
      ASSERT_FALSE(o.err) << o.err.message();
      // An empty second field keeps the names from the stream.
      ASSERT_FALSE(o.staged->Commit(Dest{d, ""}));
    } else {
      ASSERT_TRUE(o.err);
      EXPECT_EQ(KindOf(o.err), row.kind) << o.err.message();
      EXPECT_EQ(o.err.message(), row.text);
    }
    // Before Close only the staging directory is new; nothing else moved.
    std::set<std::string> names = namesIn(d);
    // One name for the staging directory plus one for each committed path without a slash. With a
    // and a/b committed that is 2, since a/b lies inside a.
    EXPECT_EQ(names.size(), row.committed.empty() ? 1u : 1u + std::count_if(row.committed.begin(),
                                                                          row.committed.end(),
                                                                          [](const auto& kv) {
                                                                            return kv.first.find('/') ==
                                                                                   std::string::npos;
                                                                          }));
    EXPECT_FALSE(o.staged->Close());
    // An exact comparison, so a leftover staging directory or a stray file fails it just as a
    // missing entry does.
    EXPECT_EQ(treeOf(d), row.committed);
    if (row.after) row.after(d);
    // Matters most for the rows with links, where l points here and a later member tries to write
    // through it.
    EXPECT_TRUE(namesIn(outside_).empty());
  }
}

TEST_F(StagingTest, ProgressAndTotals) {
  // One top-level entry, three entries, and 100000 + 2 bytes of content, which are the totals
  // announced and expected below.
  std::string s = buildTar({dirItem("d/"), fileItem("d/a", std::string(100000, 'a')), fileItem("d/b", "bb")});
  base::StringReader r(s);
  auto dir = NewStaging(dest_);
  std::vector<std::pair<int, int64_t>> seen;
  auto [staged, err] = Extract(base::Background(), r, *dir, {1, 3, 100002},
                               [&](int e, int64_t b) { seen.emplace_back(e, b); });
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(staged->GetTotals(), (Totals{1, 3, 100002}));
  ASSERT_GE(seen.size(), 5u);
  // The directory is reported first: one entry done and no bytes.
  EXPECT_EQ(seen.front(), (std::pair<int, int64_t>{1, 0}));
  EXPECT_EQ(seen[1].first, 1);  // during d/a: the entries before it
  EXPECT_GT(seen[1].second, 0);
  // A count strictly between 0 and 100000 shows that progress is given while a large file is being
  // written, not just at its end.
  EXPECT_LT(seen[1].second, 100000);
  EXPECT_EQ(seen.back(), (std::pair<int, int64_t>{3, 100002}));
  EXPECT_FALSE(staged->Close());
  // Close without a commit discards everything that was extracted.
  EXPECT_FALSE(sfs::exists(*dir));

  // A cancelled context stops before the first member.
  auto [ctx, cancel] = base::WithCancel(base::Background());
  // Cancelled before the call, so the result does not depend on timing.
  cancel();
  base::StringReader r2(s);
  auto dir2 = NewStaging(dest_);
  auto [staged2, err2] = Extract(ctx, r2, *dir2, {1, 3, 100002}, nullptr);
  EXPECT_TRUE(base::Is(err2, base::ErrCanceled));
  // The staging directory itself was made beforehand by NewStaging and is still there; it is just
  // empty.
  EXPECT_TRUE(namesIn(*dir2).empty());
  EXPECT_FALSE(staged2->Close());
}

TEST_F(StagingTest, ADroppedConnectionReportsItsOwnFailure) {
  std::string s = buildTar({fileItem("a", std::string(5000, 'a')), fileItem("b")});
  // The cuts fall before the first byte, inside the first block, right after it, and further in.
  // With an end marker of two 512-byte blocks, the last two fall just before the marker and inside
  // it.
  for (size_t cut : {size_t(0), size_t(300), size_t(512), size_t(1500), s.size() - 1024, s.size() - 100}) {
    SCOPED_TRACE(cut);
    DroppingReader r(s.substr(0, cut), ECONNRESET);
    Outcome o = extract(r, {5, 5, 10000});
    ASSERT_TRUE(o.err);
    // The errno must survive the tar reader. A short stream would otherwise be reported as
    // malformed, hiding that the connection was the cause.
    EXPECT_EQ(base::ErrnoOf(o.err), ECONNRESET) << o.err.message();
    EXPECT_EQ(o.err.message(), "connection reset by peer");
    EXPECT_FALSE(o.staged->Close());
    EXPECT_TRUE(namesIn(dest_).empty());
  }
}

TEST_F(StagingTest, CommitMergesIntoAnExistingDirectory) {
  sfs::create_directories(dest_ + "/x/keep");
  std::ofstream(dest_ + "/x/old") << "old";
  std::ofstream(dest_ + "/x/same") << "before";
  sfs::create_directories(outside_ + "/pointed");
  ::symlink((outside_ + "/pointed").c_str(), (dest_ + "/x/link").c_str());
  ::chmod((dest_ + "/x").c_str(), 0711);
  // Set last, because creating entries in the directory would move its time again.
  timespec ts[2] = {{1234567, 89}, {1234567, 89}};
  ::utimensat(AT_FDCWD, (dest_ + "/x").c_str(), ts, 0);

  // The stream gives x the mode 0700 while the one on disk has 0711, so the check below can tell
  // which was kept. Counting x itself, there are seven entries.
  Outcome o = extract(buildTar({dirItem("x/", 0700), fileItem("x/same", "after"), fileItem("x/new", "new"),
                                dirItem("x/keep/", 0750), fileItem("x/keep/in", "in"), dirItem("x/sub/", 0705),
                                fileItem("x/link", "file over a link to a directory")}),
                      {1, 7, 100});
  ASSERT_FALSE(o.err) << o.err.message();
  ASSERT_FALSE(o.staged->Commit(Dest{dest_, ""}));
  EXPECT_FALSE(o.staged->Close());
  // Merging adds and replaces but never removes: old survives, same is overwritten, and the link
  // gives way to a file.
  EXPECT_EQ(treeOf(dest_), (std::map<std::string, std::string>{
                               {"x", "dir"},
                               {"x/keep", "dir"},
                               {"x/keep/in", "= in"},
                               {"x/link", "= file over a link to a directory"},
                               {"x/new", "= new"},
                               {"x/old", "= old"},
                               {"x/same", "= after"},
                               {"x/sub", "dir"},
                           }));
  struct stat st;
  ASSERT_EQ(::stat((dest_ + "/x").c_str(), &st), 0);
  // A merged directory keeps its own permissions and is not given the
  // stream's time (the renames into it move its time to now).
  EXPECT_EQ(st.st_mode & 0777, 0711u);
  EXPECT_NE(st.st_mtim.tv_sec, 1600000000);
  ASSERT_EQ(::stat((dest_ + "/x/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0705u);  // new ones get the stream's
  // The link itself was replaced. Had the file been written through it, something would have
  // appeared in the directory it pointed to.
  EXPECT_TRUE(namesIn(outside_ + "/pointed").empty());
}

TEST_F(StagingTest, CommitConflictsMoveNothing) {
  std::ofstream(dest_ + "/file") << "a file";
  sfs::create_directories(dest_ + "/dir");
  sfs::create_directories(outside_ + "/pointed");
  ::symlink((outside_ + "/pointed").c_str(), (dest_ + "/dirlink").c_str());
  // Each stream starts with the harmless file aaa, which could be moved first. Its absence
  // afterwards shows that conflicts are looked for before the first rename.
  struct Case {
    std::vector<TarItem> items;
    std::string text;
  } cases[] = {
      {{fileItem("aaa"), dirItem("file/"), fileItem("file/x")},
       dest_ + "/file: is not a directory, and the copy has a directory of that name"},
      {{fileItem("aaa"), fileItem("dir")}, dest_ + "/dir: is a directory, and the copy has a file of that name"},
      {{fileItem("aaa"), dirItem("dirlink/"), fileItem("dirlink/x")},
       dest_ + "/dirlink: is not a directory, and the copy has a directory of that name"},
  };
  // Nothing may change in any case, so one snapshot serves all of them.
  auto before = treeOf(dest_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Outcome o = extract(buildTar(c.items), {5, 5, 100});
    ASSERT_FALSE(o.err) << o.err.message();
    base::Error err = o.staged->Commit(Dest{dest_, ""});
    EXPECT_EQ(KindOf(err), KindConflict);
    EXPECT_EQ(err.message(), c.text);
    EXPECT_FALSE(o.staged->Close());
    // Taken after Close, so it covers both the refused commit and the removal of the staging
    // directory.
    EXPECT_EQ(treeOf(dest_), before);
    EXPECT_TRUE(namesIn(outside_ + "/pointed").empty());
  }

  // As names the single top-level entry; two cannot share it.
  Outcome one = extract(buildTar({fileItem("a", "A")}), {1, 1, 10});
  ASSERT_FALSE(one.staged->Commit(Dest{dest_, "renamed"}));
  EXPECT_FALSE(one.staged->Close());
  EXPECT_EQ(*base::ReadFile(dest_ + "/renamed"), "A");
  // The extraction succeeds; it is the commit that refuses, since two top-level entries would need
  // the same target path.
  Outcome two = extract(buildTar({fileItem("a"), fileItem("b")}), {2, 2, 10});
  base::Error err = two.staged->Commit(Dest{dest_, "both"});
  EXPECT_EQ(KindOf(err), KindInvalid);
  EXPECT_EQ(err.message(), "both: 2 entries cannot share one name");
  EXPECT_FALSE(two.staged->Close());
}

// Fails the renames whose target ends in a chosen name, and writes past a
// chosen byte count as a full disk does.
class FaultyOps final : public detail::FileOps {
 public:
  // Returns 0 or an errno value. With a limit of 100 and 70 bytes written, a write of 50 puts 30
  // on disk and returns ENOSPC, the way a real disk can take part of a write before it is full.
  int Write(int fd, const uint8_t* data, size_t n) override {
    std::lock_guard lock(mu_);  // small files are written on several threads
    if (written_ + static_cast<int64_t>(n) <= writeLimit) {
      written_ += static_cast<int64_t>(n);
      return FileOps::Write(fd, data, n);
    }
    size_t part = static_cast<size_t>(std::max<int64_t>(0, writeLimit - written_));
    if (part) FileOps::Write(fd, data, part);
    // Brings the count up to the limit exactly, so each later write of at least one byte fails too
    // and the disk stays full.
    written_ += static_cast<int64_t>(part);
    return ENOSPC;
  }
  int Rename(const std::string& from, const std::string& to) override {
    // The slash makes the whole last part match: with b chosen, a target ending in /ab still goes
    // through.
    if (!failRename.empty() && to.ends_with("/" + failRename)) return renameErr;
    return FileOps::Rename(from, to);
  }
  // These settings are read by the operations, partly without the lock, so tests change them only
  // while no extraction or commit is running.
  int64_t writeLimit = INT64_MAX;
  std::string failRename;
  int renameErr = EIO;

 private:
  std::mutex mu_;
  // Bytes written through this object over its whole life, across all files; guarded by mu_.
  int64_t written_ = 0;
};

TEST_F(StagingTest, AFullDiskThroughTheSeamLeavesTheDestinationAlone) {
  FaultyOps ops;
  // The first file takes 70000 bytes, which leaves 30000 for the second, so the failure has to
  // name b.
  ops.writeLimit = 100000;
  detail::SetFileOps(&ops);
  std::ofstream(dest_ + "/existing") << "kept";
  Outcome o = extract(buildTar({fileItem("a", std::string(70000, 'a')), fileItem("b", std::string(70000, 'b'))}),
                      {2, 2, 140000});
  ASSERT_TRUE(o.err);
  EXPECT_EQ(KindOf(o.err), KindNoSpace);
  EXPECT_EQ(o.err.message(), "write " + o.staged->Dir() + "/b: no space left on device");
  // A failed extraction keeps its staging directory until Close, and the file that was there
  // before is not touched.
  EXPECT_EQ(namesIn(dest_), (std::set<std::string>{"existing", base::Base(o.staged->Dir())}));
  EXPECT_FALSE(o.staged->Close());
  EXPECT_EQ(namesIn(dest_), std::set<std::string>{"existing"});
}

// Small files are made a batch at a time on several threads: a disk that
// fills among them still fails the extraction as a full disk, naming one of
// the files that did not fit, and the destination is left alone.
TEST_F(StagingTest, AFullDiskAmongSmallFilesLeavesTheDestinationAlone) {
  FaultyOps ops;
  // Room for 300 of the 600 files and half of another. Which file meets the limit depends on how
  // the threads run, so the checks below fix only the start and the end of the message.
  ops.writeLimit = 300 * 100 + 50;
  detail::SetFileOps(&ops);
  std::vector<TarItem> items{dirItem("t/")};
  for (int i = 0; i < 600; i++) items.push_back(fileItem(fmt::format("t/f{:03}", i), std::string(100, 'x')));
  Outcome o = extract(buildTar(items), {1, 601, 60000});
  ASSERT_TRUE(o.err);
  EXPECT_EQ(KindOf(o.err), KindNoSpace);
  EXPECT_TRUE(o.err.message().starts_with("write " + o.staged->Dir() + "/t/f")) << o.err.message();
  EXPECT_TRUE(o.err.message().ends_with(": no space left on device")) << o.err.message();
  EXPECT_FALSE(o.staged->Close());
  EXPECT_TRUE(namesIn(dest_).empty());
}

TEST_F(StagingTest, ASecondRenameFailingReportsAPartialCommit) {
  FaultyOps ops;
  detail::SetFileOps(&ops);
  Outcome o = extract(buildTar({dirItem("a/"), fileItem("a/1"), fileItem("a/2"), fileItem("b"), fileItem("c")}),
                      {3, 5, 100});
  ASSERT_FALSE(o.err) << o.err.message();
  // Set after the extraction, so only the renames of the commit are affected.
  ops.failRename = "b";
  ops.renameErr = ENOSPC;
  base::Error err = o.staged->Commit(Dest{dest_, ""});
  ASSERT_TRUE(err);
  EXPECT_EQ(KindOf(err), KindNoSpace);
  const auto* e = base::As<Error>(err);
  ASSERT_TRUE(e);
  // The typed error carries the destination path separately, so a caller need not cut it out of
  // the message.
  EXPECT_EQ(e->Path(), dest_ + "/b");
  std::string src = o.staged->Dir() + "/b";
  EXPECT_EQ(err.message(), dest_ + "/b: rename " + src + " " + dest_ +
                               "/b: no space left on device; 1 entry was already in place, so the destination is "
                               "partly updated");
  // The directory a moved with a single rename, so it counts as one entry in the message although
  // it holds two files.
  EXPECT_EQ(treeOf(dest_).count("a/1"), 1u);
  EXPECT_FALSE(sfs::exists(dest_ + "/b"));
  // The commit stops at the first failure; c comes after b and is never tried.
  EXPECT_FALSE(sfs::exists(dest_ + "/c"));
  EXPECT_FALSE(o.staged->Close());
  // What was already moved stays in place. Close removes only what is left in the staging
  // directory.
  EXPECT_EQ(namesIn(dest_), std::set<std::string>{"a"});

  // Inside a merge the count is of entries, not of top-level names.
  sfs::create_directories(top_ + "/d2/m");
  Outcome m = extract(buildTar({dirItem("m/"), fileItem("m/1"), fileItem("m/2"), fileItem("m/3")}), {1, 4, 100},
                      top_ + "/d2");
  ASSERT_FALSE(m.err);
  ops.failRename = "3";
  ops.renameErr = EIO;
  err = m.staged->Commit(Dest{top_ + "/d2", ""});
  EXPECT_EQ(KindOf(err), KindOther);
  EXPECT_TRUE(err.message().ends_with("input/output error; 2 entries were already in place, so the destination is "
                                      "partly updated"))
      << err.message();
  EXPECT_FALSE(m.staged->Close());

  // The first failing leaves nothing to report.
  sfs::create_directories(top_ + "/d3");
  Outcome f = extract(buildTar({fileItem("3")}), {1, 1, 100}, top_ + "/d3");
  err = f.staged->Commit(Dest{top_ + "/d3", ""});
  // The name chosen to fail is still 3, now at the top level. No rename came before it, so the
  // message has no remark about a partial update.
  EXPECT_EQ(err.message(), top_ + "/d3/3: rename " + f.staged->Dir() + "/3 " + top_ + "/d3/3: input/output error");
  EXPECT_FALSE(f.staged->Close());
}

// Records every flush and rename in the order they happen, by the path of
// the flushed descriptor, and fails the flush of one chosen staged name.
class FlushLog final : public detail::FileOps {
 public:
  // Called from several threads. The descriptor is turned back into a path through procfs, so the
  // log tells which file was flushed.
  int Sync(int fd) override {
    std::string path = sfs::read_symlink("/proc/self/fd/" + std::to_string(fd)).string();
    {
      // The lock covers only the log entry and is released before the real flush, so flushes on
      // other threads can run alongside.
      std::lock_guard lock(mu_);
      events.push_back("sync " + path);
    }
    // The attempt is logged before it fails, so the log holds flushes that were begun, not just
    // those that succeeded.
    if (!failSync.empty() && path.ends_with("/" + failSync)) return syncErr;
    return FileOps::Sync(fd);
  }
  int Rename(const std::string& from, const std::string& to) override {
    {
      std::lock_guard lock(mu_);
      events.push_back("rename " + from);
    }
    return FileOps::Rename(from, to);
  }
  // Returns a copy made under the lock, which stays as it is while later events are added.
  std::vector<std::string> taken() {
    std::lock_guard lock(mu_);
    return events;
  }
  std::vector<std::string> events;
  std::string failSync;
  int syncErr = EIO;

 private:
  std::mutex mu_;
};

// More files than one round flushes, in a few directories, one of them
// read-only to its owner once written.
std::vector<TarItem> manyFiles(int n) {
  // Makes n + 5 entries: the top directory, four below it, and n files. File i lies in directory i
  // % 4 and holds its own number as text, so its path and content can be worked out from i.
  std::vector<TarItem> items{dirItem("t/")};
  for (int d = 0; d < 4; d++) items.push_back(dirItem(fmt::format("t/d{}/", d)));
  for (int i = 0; i < n; i++) items.push_back(fileItem(fmt::format("t/d{}/f{}", i % 4, i), std::to_string(i)));
  // The last item is the last file as long as n is above zero; with no files it would be the
  // directory t/d3.
  items.back().mode = 0400;
  return items;
}

TEST_F(StagingTest, EveryFileAndDirectoryIsFlushedOnceBeforeSuccessAndBeforeAnyRename) {
  FlushLog log;
  detail::SetFileOps(&log);
  // Enough files that they cannot all be flushed in a single round.
  const int n = 1300;
  Outcome o = extract(buildTar(manyFiles(n)), {1, n + 5, 100000});
  ASSERT_FALSE(o.err) << o.err.message();
  const std::string st = o.staged->Dir();
  // A multiset, so a file flushed twice is noticed as well as one left out. The order is not
  // compared because flushes run on several threads. The staging directory, t, its four children
  // and the files make 1306 events.
  std::multiset<std::string> want{"sync " + st, "sync " + st + "/t"};
  for (int d = 0; d < 4; d++) want.insert(fmt::format("sync {}/t/d{}", st, d));
  for (int i = 0; i < n; i++) want.insert(fmt::format("sync {}/t/d{}/f{}", st, i % 4, i));
  std::vector<std::string> before = log.taken();
  EXPECT_EQ(std::multiset<std::string>(before.begin(), before.end()), want);

  ASSERT_FALSE(o.staged->Commit(Dest{dest_, ""}));
  std::vector<std::string> after = log.taken();
  // The commit adds one rename and no further flush through these operations, so all flushing was
  // finished when Extract returned.
  ASSERT_EQ(after.size(), before.size() + 1);
  EXPECT_EQ(after.back(), "rename " + st + "/t");
  EXPECT_FALSE(o.staged->Close());
  // The last file is number 1299, and 1299 % 4 is 3, so it lies in t/d3. It is also the one with
  // mode 0400.
  EXPECT_EQ(*base::ReadFile(dest_ + "/t/d3/f" + std::to_string(n - 1)), std::to_string(n - 1));
  struct stat ro;
  ASSERT_EQ(::stat((dest_ + "/t/d3/f" + std::to_string(n - 1)).c_str(), &ro), 0);
  EXPECT_EQ(ro.st_mode & 0777, 0400u);
}

TEST_F(StagingTest, AFailedFlushFailsTheExtractionAndLeavesTheDestinationAlone) {
  struct Case {
    int err;
    Kind kind;
    std::string text;
  };
  // A used-up quota is reported as the same kind as a full disk, while the message keeps the
  // system's own words.
  for (const Case& c : {Case{EIO, KindOther, "input/output error"}, Case{ENOSPC, KindNoSpace, "no space left on device"},
                        Case{EDQUOT, KindNoSpace, "disk quota exceeded"}}) {
    SCOPED_TRACE(c.text);
    FlushLog log;
    // 613 % 4 is 1, which is why the message expected below has the file in t/d1.
    log.failSync = "f613";
    log.syncErr = c.err;
    detail::SetFileOps(&log);
    std::ofstream(dest_ + "/existing") << "kept";
    Outcome o = extract(buildTar(manyFiles(1300)), {1, 1305, 100000});
    ASSERT_TRUE(o.err);
    EXPECT_EQ(KindOf(o.err), c.kind);
    EXPECT_EQ(o.err.message(), "sync " + o.staged->Dir() + "/t/d1/f613: " + c.text);
    EXPECT_EQ(namesIn(dest_), (std::set<std::string>{"existing", base::Base(o.staged->Dir())}));
    EXPECT_FALSE(o.staged->Close());
    EXPECT_EQ(namesIn(dest_), std::set<std::string>{"existing"});
    // The log ends with this pass of the loop, so the pointer to it must be withdrawn first.
    detail::SetFileOps(nullptr);
  }
}

// Runs each case with openat2 in use and with it disabled, so both ways of opening paths are held
// to the same confinement.
class ConfinementTest : public StagingTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ConfinementTest, PlantedLinksAreNeverFollowed) {
  base::detail::SetOpenat2Disabled(GetParam());
  struct Case {
    // Empty when the stream brings its own link instead of finding one already there.
    std::string plant;  // a link in the staging directory, to outside
    std::vector<TarItem> items;
  } cases[] = {
      {"x", {fileItem("x", "escaped")}},
      {"d", {fileItem("d/y", "escaped")}},
      {"d", {dirItem("d/"), fileItem("d/y", "escaped")}},
      {"", {linkItem("l", outside_), fileItem("l/x", "escaped")}},
      {"", {linkItem("l", "../../outside"), dirItem("l/"), fileItem("l/x", "escaped")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items.back().name);
    auto dir = NewStaging(dest_);
    if (!c.plant.empty()) {
      // For x the link points to a file that does not exist yet, so opening it for creation
      // through the link would make that file outside. For d it points to the directory itself.
      std::string target = c.plant == "x" ? outside_ + "/x" : outside_;
      ASSERT_EQ(::symlink(target.c_str(), (*dir + "/" + c.plant).c_str()), 0);
    }
    base::StringReader r(buildTar(c.items));
    auto [staged, err] = Extract(base::Background(), r, *dir, {5, 5, 100}, nullptr);
    // Any error will do, since the cases fail at different steps; what counts is that nothing was
    // written outside.
    EXPECT_TRUE(err);
    EXPECT_FALSE(staged->Close());
    EXPECT_TRUE(namesIn(outside_).empty());
    // Close has to remove a planted link as a link, without going through it.
    EXPECT_TRUE(namesIn(dest_).empty());
  }
}
INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, ConfinementTest, ::testing::Bool());

// ------------------------------------------------------------ real faults

// Runs fn in a child process and gives its exit status (or -signal) and what
// it wrote to the pipe.
std::pair<int, std::string> inChild(const std::function<std::string()>& fn) {
  // The pipe carries the child's text, because assertions that fail in a forked child would not be
  // seen by the parent.
  int p[2];
  // A value that neither an exit status nor a negated signal number can take.
  if (::pipe(p) != 0) return {-1000, ""};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    // Limits and mounts set up by fn end with the child. It leaves through _exit, so the fixture's
    // cleanup does not run a second time on the same directory.
    std::string out = fn();
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  // The parent has closed its own writing end, otherwise the loop below would never see the end of
  // the pipe. It reads everything before waiting, so a child with much to say cannot block on a
  // full pipe.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit with status 3 gives 3, and a death by SIGKILL gives -9.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), out};
}

// Runs a whole extraction and puts its result into one line, the kind's number, a bar and the
// message, which can cross the pipe from a child. A failing Close adds a third part.
std::string describeOutcome(const std::string& dest, const std::string& stream, const Totals& totals) {
  auto dir = NewStaging(dest);
  if (!dir) return "staging: " + dir.error().message();
  base::StringReader r(stream);
  auto [staged, err] = Extract(base::Background(), r, *dir, totals, nullptr);
  std::string out = fmt::format("{}|{}", static_cast<int>(KindOf(err)), err ? err.message() : "ok");
  base::Error closeErr = staged->Close();
  return out + (closeErr ? "|close: " + closeErr.message() : "");
}

TEST_F(StagingTest, AFileSizeLimitFailsTheExtraction) {
  std::string stream = buildTar({fileItem("small"), fileItem("big", std::string(1 << 20, 'b'))});
  std::string dest = dest_;
  auto [status, out] = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // Caps each file at 256 KiB, which small fits and the 1 MiB file does not. With SIGXFSZ
    // ignored, the write returns an error instead of the signal ending the child.
    rlimit lim{256 * 1024, 256 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return std::string("setrlimit failed");
    // Announces more bytes than the stream has, so that the system's limit is the one that is hit.
    return describeOutcome(dest, stream, {2, 2, 2 << 20});
  });
  ASSERT_EQ(status, 0);
  // The staging name varies from run to run, so only the parts around it can be compared.
  EXPECT_TRUE(out.starts_with("0|write " + dest_ + "/.jov-fs-")) << out;
  EXPECT_TRUE(out.ends_with("/big: file too large")) << out;
  EXPECT_TRUE(namesIn(dest_).empty());
}

TEST_F(StagingTest, AFullTmpfsIsNoSpace) {
  std::string dest = dest_;
  std::string stream = buildTar({dirItem("d/"), fileItem("d/big", std::string(3 << 20, 'b'))});
  auto [status, out] = inChild([&]() -> std::string {
    // A mount namespace of its own needs privileges that a test run may not have; the text after
    // skip: then reaches the parent, which skips the test.
    if (::unshare(CLONE_NEWNS) != 0) return "skip: unshare: " + std::string(strerror(errno));
    // Makes the mounts private first, so that the tmpfs does not spread to the rest of the system.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return "skip: private mounts";
    // A file system of 1 MiB, against a file of 3 MiB.
    if (::mount("jovtest", dest.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) {
      return "skip: mount tmpfs: " + std::string(strerror(errno));
    }
    std::string res = describeOutcome(dest, stream, {1, 2, 4 << 20});
    // The names are listed inside the child, because the tmpfs exists only in its namespace and
    // the parent would see the directory underneath.
    std::string left;
    for (const auto& e : sfs::directory_iterator(dest)) left += " " + e.path().filename().string();
    return res + "|left:" + left;
  });
  ASSERT_EQ(status, 0);
  if (out.starts_with("skip: ")) GTEST_SKIP() << out;
  EXPECT_TRUE(out.starts_with(fmt::format("{}|write ", static_cast<int>(KindNoSpace)))) << out;
  EXPECT_NE(out.find("no space left on device"), std::string::npos) << out;
  // Nothing after left: means that Close emptied the destination even on the full file system.
  EXPECT_TRUE(out.ends_with("|left:")) << out;
}

TEST_F(StagingTest, AKilledExtractorLeavesOnlyItsStagingDirectory) {
  std::string stream = buildTar({dirItem("d/"), fileItem("d/a", "first"), fileItem("d/big", std::string(4 << 20, 'b')),
                                 fileItem("d/z", "last")});
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::string dest = dest_;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[1]);
    auto dir = NewStaging(dest);
    if (!dir) ::_exit(3);
    base::FdReader r(p[0]);
    auto [staged, err] = Extract(base::Background(), r, *dir, {1, 4, 5 << 20}, nullptr);
    ::_exit(err ? 1 : 0);
  }
  ::close(p[0]);
  // Half of the big file, then wait until the child has written into it.
  size_t half = 512 * 4 + (2 << 20);
  // The stream is far larger than a pipe holds, so this call can return only after the child has
  // read most of this half.
  ASSERT_EQ(::write(p[1], stream.data(), half), static_cast<ssize_t>(half));
  std::string staging;
  // Waits at most 3000 times 10 ms, about half a minute, before going on to the kill and the
  // checks.
  for (int i = 0; i < 3000; i++) {
    for (const auto& e : sfs::directory_iterator(dest_)) staging = e.path().string();
    std::error_code ec;
    // On failure file_size returns the largest possible value, which would pass the comparison;
    // testing ec keeps a file that does not exist yet from ending the wait.
    if (!staging.empty() && sfs::file_size(staging + "/d/big", ec) > (1 << 20) && !ec) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The writing end is still open, so the child is waiting for the rest of the stream and cannot
  // have finished or met an early end.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(p[1]);
  // Shows that the child died by the signal and did not exit on its own with an error.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_FALSE(staging.empty());
  EXPECT_EQ(namesIn(dest_), std::set<std::string>{base::Base(staging)});
  EXPECT_TRUE(IsStaging(staging));
  // A member that came before the interrupted one is complete in the staging directory, although
  // nothing was committed.
  EXPECT_EQ(*base::ReadFile(staging + "/d/a"), "first");
  EXPECT_FALSE(sfs::exists(staging + "/d/z"));
  EXPECT_TRUE(namesIn(outside_).empty());
}

// Extractions running at once share one budget of held descriptors: six of
// them in a process that may open 96 all succeed, where each holding a
// batch of its own would run out.
TEST_F(StagingTest, ExtractionsAtOnceStayWithinTheDescriptorLimit) {
  const std::string stream = buildTar(manyFiles(300));
  std::string top = top_;
  // Forked so that the low descriptor limit applies to the child alone.
  pid_t pid = ::fork();
  if (pid == 0) {
    rlimit lim{96, 96};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
    // One slot for each thread, so they can write without a lock; the slots are read only after
    // the joins.
    std::vector<std::string> failures(6);
    std::vector<std::thread> runs;
    for (int i = 0; i < 6; i++) {
      // The index is captured by value because the loop moves on while the thread runs.
      runs.emplace_back([&, i] {
        std::string into = top + "/at-once" + std::to_string(i);
        sfs::create_directories(into);
        auto dir = NewStaging(into);
        if (!dir) {
          failures[i] = dir.error().message();
          return;
        }
        base::StringReader r(stream);
        // 300 files and five directories make the 305 entries.
        auto [staged, err] = Extract(base::Background(), r, *dir, {1, 305, 100000}, nullptr);
        if (err) failures[i] = err.message();
        if (!err) {
          if (base::Error cerr = staged->Commit(Dest{into, ""})) failures[i] = cerr.message();
        }
        (void)staged->Close();
      });
    }
    for (auto& t : runs) t.join();
    for (const auto& f : failures) {
      if (!f.empty()) {
        // The parent sees only the exit status, so the reason goes to standard error.
        std::fprintf(stderr, "%s\n", f.c_str());
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  for (int i = 0; i < 6; i++) {
    // 299 % 4 is 3, so the last file of each tree lies in t/d3. Reading it shows that each run
    // also committed.
    EXPECT_EQ(*base::ReadFile(top_ + "/at-once" + std::to_string(i) + "/t/d3/f299"), "299");
  }
}

// A flush that tells the test it has begun and then never ends, so the
// extractor can be killed in the middle of a round.
class StuckFlush final : public detail::FileOps {
 public:
  explicit StuckFlush(int fd) : fd_(fd) {}
  // Writes one byte for each flush begun and then sleeps until the process is killed, so Extract
  // can never get past its first round.
  int Sync(int) override {
    char b = 1;
    (void)::write(fd_, &b, 1);
    for (;;) ::pause();
  }

 private:
  // The writing end of the test's pipe, used here but not closed.
  int fd_;
};

TEST_F(StagingTest, AnExtractorKilledInTheMiddleOfAFlushRoundLeavesOnlyItsStagingDirectory) {
  std::ofstream(dest_ + "/existing") << "kept";
  std::string stream = buildTar(manyFiles(1300));
  int flushing[2];
  ASSERT_EQ(::pipe(flushing), 0);
  std::string dest = dest_;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(flushing[0]);
    // Installed after the fork, so only the child's copy of the global setting is changed and the
    // parent keeps the real operations.
    StuckFlush stuck(flushing[1]);
    detail::SetFileOps(&stuck);
    auto dir = NewStaging(dest);
    if (!dir) ::_exit(3);
    base::StringReader r(stream);
    auto [staged, err] = Extract(base::Background(), r, *dir, {1, 1305, 100000}, nullptr);
    ::_exit(err ? 1 : 0);
  }
  ::close(flushing[1]);
  char b = 0;
  // Blocks until the first flush has begun. If the child exits before that, the pipe ends and read
  // gives 0 instead of hanging, since the parent has closed its own writing end.
  ASSERT_EQ(::read(flushing[0], &b, 1), 1) << "the child never began a flush";
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(flushing[0]);
  ASSERT_TRUE(WIFSIGNALED(status));
  std::set<std::string> names = namesIn(dest_);
  // The earlier file and the staging directory; once the first is taken out, the remaining name
  // must be the second.
  ASSERT_EQ(names.size(), 2u);
  names.erase("existing");
  const std::string staging = dest_ + "/" + *names.begin();
  EXPECT_TRUE(IsStaging(staging));
  EXPECT_EQ(*base::ReadFile(dest_ + "/existing"), "kept");
  EXPECT_FALSE(sfs::exists(dest_ + "/t"));
  // The files of a round are written before they are flushed, so the first one is already there.
  EXPECT_TRUE(sfs::exists(staging + "/t/d0/f0"));
}

// ------------------------------------------------------------ round trips

TEST_F(StagingTest, PackThroughASocketExtractAndCommitReproduceTheTree) {
  testtree::makeTree(top_ + "/src/tree", 4242);
  testtree::makeTree(top_ + "/src/other", 7);
  auto plan = NewPlan({top_ + "/src/tree", top_ + "/src/other"}, true);
  ASSERT_TRUE(plan.has_value()) << plan.error().message();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::Error packErr;
  // Packs on a thread of its own because a socket buffers only so much: with nobody reading, Pack
  // would block. The shutdown afterwards gives the extractor the end of the stream it looks for
  // behind the tar's marker.
  std::thread sender([&] {
    base::FdWriter w(sv[0]);
    packErr = Pack(base::Background(), w, *plan, nullptr);
    ::shutdown(sv[0], SHUT_WR);
  });
  base::FdReader r(sv[1]);
  Outcome o = extract(r, plan->GetTotals());
  // Joined before packErr is read, since the thread writes it.
  sender.join();
  ::close(sv[0]);
  ::close(sv[1]);
  ASSERT_FALSE(packErr) << packErr.message();
  ASSERT_FALSE(o.err) << o.err.message();
  // The totals counted while extracting must equal those planned from the source, the same numbers
  // that served as limits.
  EXPECT_EQ(o.staged->GetTotals(), plan->GetTotals());
  ASSERT_FALSE(o.staged->Commit(Dest{dest_, ""}));
  EXPECT_FALSE(o.staged->Close());
  for (std::string name : {"tree", "other"}) {
    auto want = testtree::describe(top_ + "/src/" + name, false);
    auto got = testtree::describe(dest_ + "/" + name, false);
    EXPECT_EQ(got, want) << name;
    // The top directories are compared once more by stat, as their times are easily lost when
    // entries are renamed into or out of them.
    struct stat a, b;
    ASSERT_EQ(::stat((top_ + "/src/" + name).c_str(), &a), 0);
    ASSERT_EQ(::stat((dest_ + "/" + name).c_str(), &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode);
    EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec);
    EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec);
  }
  EXPECT_EQ(namesIn(dest_), (std::set<std::string>{"tree", "other"}));
}

// Links keep their own times through the stream and the commit, whether
// the tree lands under its own name, under a new one, or merges into a
// directory that is there already; their targets' times play no part.
TEST_F(StagingTest, SymlinkTimesRoundTrip) {
  struct Link {
    std::string name;
    std::string target;
    base::Time mtime;
  };
  // The fractions include none, a single nanosecond and 999999999, so a time that is rounded or
  // cut anywhere on the way would show.
  const Link links[] = {
      {"rel", "file", base::Unix(1000000000, 0)},
      {"dangling", "nowhere/at/all", base::Unix(1600000000, 250000000)},
      {"sub/up", "../file", base::Unix(1234567890, 123456789)},
      {"sub/dir", "..", base::Unix(1700000000, 1)},
      {"abs", "/etc", base::Unix(1400000000, 999999999)},
  };
  struct Case {
    std::string name;
    // A plain function pointer, which works because the lambdas below capture nothing.
    Dest (*dest)(const std::string& dest);
    bool premade;  // the tree's directory is there before the commit
  } cases[] = {
      {"own name", [](const std::string& d) { return Dest{d, ""}; }, false},
      {"new name", [](const std::string& d) { return Dest{d, "renamed"}; }, false},
      {"merged", [](const std::string& d) { return Dest{d, ""}; }, true},
  };
  // Uses lstat, since stat would give the time of the target, or fail for the dangling link.
  auto lmtime = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return base::Unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  };
  const std::string src = top_ + "/src/tree";
  sfs::create_directories(src + "/sub");
  std::ofstream(src + "/file") << "target";
  for (const auto& l : links) {
    ASSERT_EQ(::symlink(l.target.c_str(), (src + "/" + l.name).c_str()), 0) << l.name;
    timespec ts[2] = {{static_cast<time_t>(l.mtime.Unix()), l.mtime.Nanosecond()},
                      {static_cast<time_t>(l.mtime.Unix()), l.mtime.Nanosecond()}};
    // Without the no-follow flag the target's time would be set instead, and the dangling link
    // would fail.
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/" + l.name).c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << l.name;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string into = top_ + "/into-" + std::to_string(&c - cases);
    sfs::create_directories(into);
    // Both levels exist beforehand, so the links are moved one at a time into directories that
    // stay where they are.
    if (c.premade) sfs::create_directories(into + "/tree/sub");
    auto plan = NewPlan({src}, true);
    ASSERT_TRUE(plan.has_value()) << plan.error().message();
    base::BufferWriter w;
    ASSERT_FALSE(Pack(base::Background(), w, *plan, nullptr));
    Outcome o = extract(w.str(), plan->GetTotals(), into);
    ASSERT_FALSE(o.err) << o.err.message();
    // Already in the staging directory, before anything moves.
    for (const auto& l : links) EXPECT_EQ(lmtime(o.staged->Dir() + "/tree/" + l.name), l.mtime) << l.name;
    const Dest d = c.dest(into);
    ASSERT_FALSE(o.staged->Commit(d));
    EXPECT_FALSE(o.staged->Close());
    // Where the tree ended up: the new name if one was asked for, otherwise its own.
    const std::string landed = into + "/" + (d.As.empty() ? "tree" : d.As);
    for (const auto& l : links) {
      EXPECT_EQ(sfs::read_symlink(landed + "/" + l.name).string(), l.target) << l.name;
      EXPECT_EQ(lmtime(landed + "/" + l.name), l.mtime) << l.name;
    }
  }
}

// Gives the status from std::system, which is 0 only when the command succeeded; all output is
// thrown away.
int runShell(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

TEST_F(StagingTest, ArchivesOfStandardToolsExtractAsGNUTarExtractsThem) {
  if (runShell("command -v tar") != 0 || runShell("command -v bsdtar") != 0) {
    GTEST_SKIP() << "needs GNU tar and bsdtar (scripts/install-deps)";
  }
  testtree::makeTree(top_ + "/src/tree", 99);
  auto plan = NewPlan({top_ + "/src/tree"}, true);
  ASSERT_TRUE(plan.has_value());
  // GNU tar leaves unset the times of the directories with non-UTF-8
  // names in bsdtar's archives; there the source is what we must match,
  // to the second for bsdtar's default format, which keeps no fraction.
  struct Tool {
    std::string name, cmd;
    // The first flag compares with what GNU tar unpacked rather than with the source; the second
    // drops fractions of a second on both sides before comparing.
    bool againstGNU, seconds;
  } tools[] = {{"gnu-pax", "tar --format=pax -cf", true, false},
               {"bsdtar", "bsdtar -cf", false, true},
               {"bsdtar-pax", "bsdtar --format=pax -cf", false, false}};
  for (const auto& t : tools) {
    SCOPED_TRACE(t.name);
    std::string archive = top_ + "/" + t.name + ".tar";
    // Changes into the source directory first, so that the archive's names begin with tree and not
    // with a longer path.
    ASSERT_EQ(runShell("cd " + top_ + "/src && LC_ALL=C.UTF-8 " + t.cmd + " " + archive + " tree"), 0);
    std::string gnuOut = top_ + "/gnu-" + t.name, ours = top_ + "/ours-" + t.name;
    sfs::create_directories(gnuOut);
    sfs::create_directories(ours);
    ASSERT_EQ(runShell("LC_ALL=C.UTF-8 tar --no-same-owner -xf " + archive + " -C " + gnuOut), 0);
    auto data = base::ReadFile(archive);
    ASSERT_TRUE(data.has_value());
    base::StringReader r(*data);
    // The limits come from a plan over the source, so an archive from another tool must not hold
    // more entries or bytes than our own count.
    Outcome o = extract(r, plan->GetTotals(), ours);
    ASSERT_FALSE(o.err) << o.err.message();
    ASSERT_FALSE(o.staged->Commit(Dest{ours, ""}));
    EXPECT_FALSE(o.staged->Close());
    auto got = testtree::describe(ours, false);
    auto want = testtree::describe(t.againstGNU ? gnuOut : top_ + "/src", false);
    if (t.seconds) {
      for (auto* m : {&got, &want}) {
        for (auto& [name, d] : *m) {
          size_t dot = d.find('.');
          // Zeroes the nine digits after the first dot, so 1700000000.123456789 becomes
          // 1700000000.000000000. A dot with no space before it is left alone.
          if (dot != std::string::npos && d.find(' ') < dot) d.replace(dot + 1, 9, "000000000");
        }
      }
    }
    // Compared first because got[name] below adds an empty text for a name that is absent, and
    // because an extra name in got would not be met by the loop.
    EXPECT_EQ(got.size(), want.size());
    for (const auto& [name, d] : want) EXPECT_EQ(got[name], d) << name;
  }
}

}  // namespace
}  // namespace internal::treecopy
