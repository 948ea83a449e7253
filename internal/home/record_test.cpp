/*
 * Checks the life of a home record: resolved from JOV_HOME or home.json, decoded and encoded,
 * written, removed, and mapped to a data directory. Tests that touch the disk work on a fresh
 * temporary Account and pass its env(), which copies vars at the call, so a change to vars counts
 * only for later calls. An Error is true when it holds a failure, so ASSERT_FALSE around Set,
 * Unset or writeFileAtomic asserts success. The write-fault hook and g_failStep are shared by the
 * whole process, so a test that sets them must put them back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "internal/home/home.h"
#include "internal/home/testenv_test.h"
#include "internal/hostid/hostid.h"

namespace internal::home {
namespace {

namespace lc = ::internal::server::lifecycle;
using testing::Account;
using testing::ReadAll;
using testing::WriteRaw;

// Takes the expected text from the parser itself, so the tables pin only the prefix put before it.
// The text must be one the parser refuses, since the error is read without asking whether there is
// one.
std::string ParseError(std::string_view text) { return lc::ParseEndpoint(text).error().message(); }

TEST(HomeRecord, Resolve) {
  struct Case {
    std::string name;
    // Without a value the variable is not set at all.
    std::optional<std::string> jovHome;
    // Without a value no file is written, while an empty string writes a file of zero bytes; the
    // first gives the default record, the second an error.
    std::optional<std::string> file;  // home.json's bytes
    // Either the error text ({path} stands for home.json's path) or the record.
    std::string err;
    // Path stays empty in the table, because it is known only once the case's Account exists.
    Record want;
    std::string wantName;
  };
  // The padding alone is kMaxFileSize bytes, so the whole text is over the limit. It is otherwise
  // well-formed JSON with a good endpoint, so only its size can make the case fail.
  const std::string big = "{\"version\":1,\"endpoint\":\"https://a\",\"x\":\"" + std::string(kMaxFileSize, 'x') + "\"}";
  const std::vector<Case> cases = {
      {"default", {}, {}, "", {"", "", "", Source::kDefault, ""}, "this machine"},
      {"file with every member", {},
       R"({"version":1,"endpoint":"ssh://ann@far.example:2222","host_id":"h-1","label":"Far","extra":[1]})", "",
       {"ssh://ann@far.example:2222", "h-1", "Far", Source::kFile, ""}, "Far"},
      {"file without label: the ssh host without user and port", {},
       R"({"version":1,"endpoint":"ssh://ann@far.example:2222"})", "",
       {"ssh://ann@far.example:2222", "", "far.example", Source::kFile, ""}, "far.example"},
      {"https endpoint's host", {}, R"({"version":1,"endpoint":"https://studio.example:8443/"})", "",
       {"https://studio.example:8443/", "", "studio.example", Source::kFile, ""}, "studio.example"},
      {"socket path's own name", {}, R"({"version":1,"endpoint":"/run/user/7/jov/server.sock"})", "",
       {"/run/user/7/jov/server.sock", "", "server.sock", Source::kFile, ""}, "server.sock"},
      {"a Windows pipe's own name", {}, R"({"version":1,"endpoint":"\\\\.\\pipe\\jov-ann"})", "",
       {"\\\\.\\pipe\\jov-ann", "", "jov-ann", Source::kFile, ""}, "jov-ann"},
      {"no version reads as 0", {}, R"({"endpoint":"https://studio"})", "",
       {"https://studio", "", "studio", Source::kFile, ""}, "studio"},
      {"version 2", {}, R"({"version":2,"endpoint":"https://studio"})",
       "{path}: home.json was written by a newer Jov (version 2), upgrade Jov or remove the file", {}, ""},
      {"empty endpoint", {}, R"({"version":1,"endpoint":""})", "{path}: " + ParseError(""), {}, ""},
      {"bad endpoint", {}, R"({"version":1,"endpoint":"bogus://x"})", "{path}: " + ParseError("bogus://x"), {}, ""},
      {"not JSON", {}, "{\"version\":1,", "reading {path}: unexpected end of JSON input", {}, ""},
      {"empty file", {}, "", "reading {path}: unexpected end of JSON input", {}, ""},
      {"over 1 MiB", {}, big, "reading {path}: input exceeds 1 MiB", {}, ""},
      {"env beside a file", "https://dev@studio.example", R"({"version":1,"endpoint":"ssh://far","host_id":"h"})", "",
       {"https://dev@studio.example", "", "studio.example", Source::kEnv, ""}, "studio.example"},
      {"env is read unchanged", "ssh://ann@Far:22", {}, "", {"ssh://ann@Far:22", "", "Far", Source::kEnv, ""}, "Far"},
      {"bad env even beside a valid file", "bogus://x", R"({"version":1,"endpoint":"https://studio"})",
       "JOV_HOME: " + ParseError("bogus://x"), {}, ""},
      {"env beside a newer file", "https://studio", R"({"version":9})", "",
       {"https://studio", "", "studio", Source::kEnv, ""}, "studio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Account acct;
    if (c.jovHome) acct.vars["JOV_HOME"] = *c.jovHome;
    // WriteRaw also makes the state directory. In the cases without a file that directory does not
    // exist either, and Resolve must still answer.
    if (c.file) WriteRaw(acct.homeFile(), *c.file);
    auto got = Resolve(acct.env());
    if (!c.err.empty()) {
      ASSERT_FALSE(got.has_value());
      std::string want = c.err;
      // The 6 is the length of "{path}". The search starts from the front after each replacement,
      // so the loop ends only because the path put in does not hold the mark itself.
      for (size_t at; (at = want.find("{path}")) != std::string::npos;) want.replace(at, 6, acct.homeFile());
      EXPECT_EQ(got.error().message(), want);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      Record want = c.want;
      want.Path = acct.homeFile();
      EXPECT_EQ(got->Endpoint, want.Endpoint);
      EXPECT_EQ(got->HostID, want.HostID);
      EXPECT_EQ(got->Label, want.Label);
      // Compared as words, so that a mismatch prints "file" or "env" and not a bare number.
      EXPECT_EQ(String(got->Source), String(want.Source));
      EXPECT_EQ(got->Path, want.Path);
      EXPECT_EQ(got->Name(), c.wantName);
      // An empty endpoint is what makes a record mean this machine, whatever the source.
      EXPECT_EQ(got->IsThisMachine(), want.Endpoint.empty());
    }
    // Reading never rewrites a file, damaged, newer or fine.
    EXPECT_EQ(ReadAll(acct.homeFile()), c.file);
  }
}

TEST(HomeRecord, SourceWords) {
  EXPECT_EQ(String(Source::kDefault), "default");
  EXPECT_EQ(String(Source::kFile), "file");
  EXPECT_EQ(String(Source::kEnv), "env");
  // A number outside the enumeration must still give a word, and that word is the default's.
  EXPECT_EQ(String(static_cast<Source>(3)), "default");
  EXPECT_EQ(String(static_cast<Source>(-1)), "default");
}

// A record reads back from the bytes it writes as it was, whatever bytes its
// endpoint gives the label: a percent escape in the host may stand for a
// byte that is not UTF-8, which the file can only hold as U+FFFD.
TEST(HomeRecord, ReadsBackFromItsOwnBytes) {
  // U+FFFD, the replacement character, as its three UTF-8 bytes.
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string name;
    std::string file;
    std::string label;  // as read, and as read back
  };
  const std::vector<Case> cases = {
      {"plain host", R"({"version":1,"endpoint":"https://studio.example"})", "studio.example"},
      {"escaped UTF-8 host", R"({"version":1,"endpoint":"https://caf%C3%A9.example"})", "caf\xC3\xA9.example"},
      {"escaped byte that is no UTF-8", R"({"version":1,"endpoint":"https://a%d4b"})", "a" + fffd + "b"},
      {"two such bytes, one U+FFFD each", R"({"version":1,"endpoint":"https://a%ff%feb"})", "a" + fffd + fffd + "b"},
      {"raw bytes in the endpoint and an escaped one",
       "{\"version\":0,\"endpoint\":\"https://\x8c\x8csU%d4-7e\"}",
       fffd + fffd + "sU" + fffd + "-7e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = decodeRecord("home.json", c.file);
    ASSERT_TRUE(rec.has_value()) << rec.error().message();
    // The replacement must already be in the label at the first reading. If the raw byte were kept
    // until the record is written, the label read back would differ from this one.
    EXPECT_EQ(rec->Label, c.label);
    auto bytes = encodeRecord(*rec);
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    auto again = decodeRecord("home.json", *bytes);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->Endpoint, rec->Endpoint);
    EXPECT_EQ(again->HostID, rec->HostID);
    EXPECT_EQ(again->Label, rec->Label);
    // A failed encoding becomes an empty string here and so shows up as a mismatch.
    EXPECT_EQ(encodeRecord(*again).value_or(""), *bytes) << "written again, the same bytes";
  }

  // Set writes the label the endpoint gives, and Resolve reads it back.
  Account acct;
  // The label is derived from the endpoint before Set is called, as a caller choosing a home
  // without a label of its own would do.
  ASSERT_FALSE(Set({"https://x%d4y", "", DefaultLabel(*lc::ParseEndpoint("https://x%d4y")), Source::kFile, ""},
                   acct.env()));
  auto back = Resolve(acct.env());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Label, "x" + fffd + "y");
}

// Follows one home.json through being created, replaced, protected by JOV_HOME and removed. The
// steps build on each other, so their order matters.
TEST(HomeRecord, SetAndUnset) {
  Account acct;
  // The argument's Source and Path are not the file's business.
  ASSERT_FALSE(Set({"ssh://far", "", "", Source::kEnv, "/elsewhere/home.json"}, acct.env()));
  // The empty host ID and label are left out of the file, not written as empty strings, and
  // neither Source nor Path appears in it.
  EXPECT_EQ(ReadAll(acct.homeFile()), "{\n  \"version\": 1,\n  \"endpoint\": \"ssh://far\"\n}\n");
  EXPECT_FALSE(std::filesystem::exists("/elsewhere/home.json"));
  struct stat st {};
  ASSERT_EQ(::stat(acct.homeFile().c_str(), &st), 0);
  // The file is for its owner alone, and so is the state directory, which did not exist before
  // this Set had to make it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(acct.stateRoot().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_FALSE(Set({"https://a&b.example", "host-1", "Studio <A>", Source::kDefault, ""}, acct.env()));
  EXPECT_EQ(ReadAll(acct.homeFile()),
            "{\n  \"version\": 1,\n  \"endpoint\": \"https://a\\u0026b.example\",\n  \"host_id\": \"host-1\",\n"
            "  \"label\": \"Studio \\u003cA\\u003e\"\n}\n");
  auto back = Resolve(acct.env());
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->Endpoint, "https://a&b.example");
  EXPECT_EQ(back->Label, "Studio <A>");
  // The second write replaced the first file and left no temporary file beside it.
  EXPECT_EQ(testing::Names(acct.stateRoot()), std::vector<std::string>{"home.json"});

  // JOV_HOME names the home: neither changes the file.
  const std::string before = *ReadAll(acct.homeFile());
  acct.vars["JOV_HOME"] = "https://other";
  base::Error err = Set({"https://third", "", "", Source::kFile, ""}, acct.env());
  EXPECT_EQ(err.message(), "the home is set by JOV_HOME, unset it to change home.json");
  // Callers can recognize this refusal by its sentinel and need not compare the text.
  EXPECT_TRUE(base::Is(err, ErrSetByEnv));
  err = Unset(acct.env());
  EXPECT_EQ(err.message(), "the home is set by JOV_HOME, unset it to change home.json");
  EXPECT_EQ(ReadAll(acct.homeFile()), before);
  // An empty JOV_HOME is no JOV_HOME.
  acct.vars["JOV_HOME"] = "";
  ASSERT_FALSE(Unset(acct.env()));
  EXPECT_FALSE(std::filesystem::exists(acct.homeFile()));
  // With the file gone and the variable empty, nothing names a home any more.
  EXPECT_EQ(String(Resolve(acct.env())->Source), "default");
  // Without a file there is nothing to remove, and that is fine.
  EXPECT_FALSE(Unset(acct.env()));

  // No state directory at all: the lifecycle's error, unchanged.
  lc::DirEnv none;
  // Answers every lookup with nothing, so the state root cannot come from a variable.
  none.getenv = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  none.machine_key = [] { return std::string(); };
  auto noRoot = lc::ResolveStateRoot("", none);
  // The checks run only where the lifecycle finds no root without variables. Where it does find
  // one, Set would write into that real directory, so it must not be called.
  if (!noRoot) {
    EXPECT_EQ(Path(none).error().message(), noRoot.error().message());
    EXPECT_EQ(Set({"https://x", "", "", Source::kFile, ""}, none).message(), noRoot.error().message());
  }
}

TEST(HomeRecord, UnsetReportsWhatItCannotRemove) {
  Account acct;
  // Something that is not a file where home.json belongs: unlink refuses it,
  // whoever runs the test.
  std::filesystem::create_directories(acct.homeFile() + "/inside");
  base::Error err = Unset(acct.env());
  // The path appears twice because Unset puts its own prefix before the remove error, which names
  // the path itself.
  EXPECT_EQ(err.message(), "removing " + acct.homeFile() + ": remove " + acct.homeFile() + ": is a directory");
  EXPECT_TRUE(std::filesystem::exists(acct.homeFile() + "/inside"));
}

// The step at which FailAt fails, as a number; -1 is the resting value between cases.
std::atomic<int> g_failStep{-1};

// Fails the chosen step and lets the others through. The step comes from g_failStep, so one hook
// serves every case.
base::Error FailAt(base::detail::AtomicWriteStep step, const std::string&) {
  if (static_cast<int>(step) == g_failStep.load()) return base::New("injected");
  return {};
}

// Whichever step of the replacement fails, the old bytes must stay in place and the temporary file
// must be gone.
TEST(HomeRecord, AFailedWriteKeepsTheOldFileWhole) {
  struct Case {
    base::detail::AtomicWriteStep step;
    std::string text;
  };
  const Case cases[] = {
      {base::detail::AtomicWriteStep::kWrite, "writing temporary file"},
      {base::detail::AtomicWriteStep::kSync, "syncing temporary file"},
      {base::detail::AtomicWriteStep::kRename, "renaming temporary file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Account acct;
    ASSERT_FALSE(Set({"https://old", "h-old", "Old", Source::kFile, ""}, acct.env()));
    // Kept as bytes, so that a file rewritten with the same meaning but another layout would be
    // noticed too.
    const std::string old = *ReadAll(acct.homeFile());
    g_failStep = static_cast<int>(c.step);
    base::detail::SetAtomicWriteFault(FailAt);
    base::Error err = Set({"https://new", "h-new", "New", Source::kFile, ""}, acct.env());
    // The hook comes off before the first check, and nothing between setting and clearing it can
    // leave the test early, so later writes never meet it.
    base::detail::SetAtomicWriteFault(nullptr);
    g_failStep = -1;
    // For the kSync case this reads "writing <path>: syncing temporary file: injected", from the
    // outermost layer to the cause.
    EXPECT_EQ(err.message(), "writing " + acct.homeFile() + ": " + c.text + ": injected");
    EXPECT_EQ(ReadAll(acct.homeFile()), old);
    EXPECT_EQ(testing::Names(acct.stateRoot()), std::vector<std::string>{"home.json"});
    EXPECT_EQ(Resolve(acct.env())->Endpoint, "https://old");
  }
}

TEST(HomeRecord, WriteFileAtomic) {
  Account acct;
  const std::string dir = acct.dir() + "/a/b";
  // Neither "a" nor "b" exists yet, so the write has to make both.
  ASSERT_FALSE(writeFileAtomic(dir + "/f.json", "one", false));
  EXPECT_EQ(ReadAll(dir + "/f.json"), "one");
  struct stat st {};
  ASSERT_EQ(::stat((acct.dir() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The temporary file is "<base>-<random>.tmp" beside the target.
  static std::string seen;
  base::detail::SetAtomicWriteFault([](base::detail::AtomicWriteStep step, const std::string& temp) -> base::Error {
    // At the rename step the temporary file's name is final and the file is about to lose it, so
    // this is the moment to note it.
    if (step == base::detail::AtomicWriteStep::kRename) seen = temp;
    return {};
  });
  ASSERT_FALSE(writeFileAtomic(dir + "/f.json", "two", false));
  base::detail::SetAtomicWriteFault(nullptr);
  const std::string name = std::filesystem::path(seen).filename().string();
  EXPECT_EQ(std::filesystem::path(seen).parent_path().string(), dir);
  // "f.json-" has 7 characters and ".tmp" has 4, so a size over 11 proves that at least one random
  // character stands between them.
  EXPECT_TRUE(name.starts_with("f.json-") && name.ends_with(".tmp") && name.size() > 11) << name;
  EXPECT_EQ(testing::Names(dir), std::vector<std::string>{"f.json"});

  // A parent that cannot be made names the directory.
  WriteRaw(acct.dir() + "/file", "x");
  // "file" is a regular file, so no directory can be made below it. The message names the target's
  // own parent, "file/sub", and not the ancestor in the way.
  base::Error err = writeFileAtomic(acct.dir() + "/file/sub/g.json", "x", false);
  EXPECT_TRUE(err.message().starts_with("creating " + acct.dir() + "/file/sub: ")) << err.message();
}

// A host ID that is fit to be a directory name is used as it stands, another one is hashed, and a
// record without one falls back to a hash of its endpoint.
TEST(HomeRecord, DataDir) {
  Account acct;
  const std::string homes = acct.stateRoot() + "/homes/";
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  struct Case {
    std::string hostID, endpoint, want;
  };
  // 64 characters are the longest ID kept as it is; 65 are hashed. An ID such as "../x" would lead
  // out of the homes directory if it were used as a name. The "endpoint-" prefix keeps names made
  // from endpoints apart from hashed IDs.
  const Case cases[] = {
      {id64, "https://a", id64},
      {"Ab-9_z", "https://a", "Ab-9_z"},
      {id65, "https://a", hashName(id65)},
      {"host:1", "https://a", hashName("host:1")},
      {"../x", "https://a", hashName("../x")},
      {"a/b", "https://a", hashName("a/b")},
      {".", "https://a", hashName(".")},
      {"", "https://a", "endpoint-" + hashName("https://a")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostID);
    auto got = DataDir({c.endpoint, c.hostID, "", Source::kFile, ""}, acct.env());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, homes + c.want);
  }
  // The table computes its expected names with hashName itself and would accept any hash, so this
  // literal pins the result. Directories that already exist are found by these names.
  EXPECT_EQ(hashName("abc"), "ba7816bf8f01cfea414140de5dae2223");
  // The length does not grow with the input: 65 characters give 32.
  EXPECT_EQ(hashName(id65).size(), 32u);
  // DataDir only works out the path; making the directory is left to others.
  EXPECT_FALSE(std::filesystem::exists(homes));

  // One server: given by JOV_HOME it has no host ID; chosen into home.json
  // with one, it gets the directory of that ID.
  acct.vars["JOV_HOME"] = "ssh://studio";
  auto fromEnv = Resolve(acct.env());
  ASSERT_TRUE(fromEnv.has_value());
  EXPECT_EQ(*DataDir(*fromEnv, acct.env()), homes + "endpoint-" + hashName("ssh://studio"));
  // Set refuses to write while JOV_HOME is set, so the variable must go first.
  acct.vars.erase("JOV_HOME");
  ASSERT_FALSE(Set({"ssh://studio", "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b", "", Source::kFile, ""}, acct.env()));
  auto chosen = Resolve(acct.env());
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(*DataDir(*chosen, acct.env()), homes + "0190a1b2-c3d4-7e5f-8a6b-7c8d9e0f1a2b");

  // This machine is named by its own host ID.
  auto own = hostid::ID(acct.stateRoot());
  // No identity exists in this state root yet, so this call creates it. DataDir must then arrive
  // at the same one.
  ASSERT_TRUE(own.has_value());
  // An empty Record has neither endpoint nor host ID, and the empty endpoint decides: no
  // "endpoint-" name is made for it.
  EXPECT_EQ(*DataDir(Record{}, acct.env()), homes + *own);
}

}  // namespace
}  // namespace internal::home
