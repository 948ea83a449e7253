/*
 * Tests reading, rewriting and removal on real files, each test in its own temporary directory.
 * Most put a text in place with Write, call the functions under test and compare the file's exact
 * bytes afterwards, so both layout and carried-through members are checked. The last test also
 * injects faults into the atomic writer through a process-wide hook, which has to be cleared again
 * before other writes.
 */
#include "internal/pairing/devices.h"

#include <dirent.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/fs/atomicfile.h"
#include "base/fs/files.h"
#include "base/text/format.h"

namespace internal::pairing {
namespace {

// Begins with letters, so the same key can also be spelled in upper case; the tests rely on that
// to show that keys are compared by value and not as text.
const std::string kHexA = "aa00000000000000000000000000000000000000000000000000000000000001";
const std::string kHexB = "bb00000000000000000000000000000000000000000000000000000000000002";
const std::string kKeyA = "nodekey:" + kHexA;
const std::string kKeyB = "nodekey:" + kHexB;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, so it must be in Device's own namespace;
// that is why the unnamed namespace is closed around it. Nanoseconds are printed so that two times
// differing only in the fraction do not look equal in a failure.
void PrintTo(const Device& d, std::ostream* os) {
  *os << "{" << d.Key.String() << " " << base::Quote(d.Name) << " " << d.PairedAt.FormatRFC3339Nano() << "}";
}

namespace {

// Unwraps the result without a check, so it is only for texts that are valid keys.
key::NodePublic Key(const std::string& text) { return key::ParseNodePublic(text).value(); }

// The pairing subdirectory is not made in SetUp: tests that need it get it from Write, and the
// others can see what happens without it.
class DevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and is copied
    // to dir_ only after the call.
    char tmpl[] = "/tmp/jov-devices-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/pairing/devices.json";
  }
  void TearDown() override {
    // The hook outlives the fixture, so it is cleared here too, whatever way the test ended.
    base::detail::SetAtomicWriteFault(nullptr);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  void Write(std::string_view text) {
    ASSERT_FALSE(base::MkdirAll(dir_ + "/pairing", 0700));
    ASSERT_FALSE(base::WriteFileAtomic(path_, text));
  }
  // Gives the marker for any read failure, not just a missing file.
  std::string Read() { return base::ReadFile(path_).value_or("<missing>"); }
  // Lists dot files as well, so a temporary file left behind would show up. The result is sorted
  // because readdir promises no order; a missing directory gives an empty list.
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    DIR* d = opendir((dir_ + "/pairing").c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Reads the file and writes it back unchanged.
  std::string Rewrite() {
    auto list = readDeviceList(path_);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    EXPECT_FALSE(writeDeviceList(path_, list->extra, list->entries));
    return Read();
  }

  std::string dir_, path_;
};

// Each case checks the devices read and the exact text written back, then does both again on the
// rewritten file, which must no longer change.
TEST_F(DevicesTest, ReadsAndRewritesKeepingWhatTheyDoNotKnow) {
  struct Case {
    const char* name;
    std::string file;
    std::vector<Device> devices;
    std::string rewritten;
  };
  // The zone case has to arrive at this same time: 00:14:16.75 on the 14th at +02:00 is
  // 22:14:16.75 on the 13th in UTC, and the fraction is cut off.
  const base::Time at = base::DateOf(2026, 12, 13, 22, 14, 16, 0);
  // In the long name, 60 one-byte letters and three two-byte ones make 66 bytes; the limit of 64
  // leaves room for two of the three, and no character is split. The name that is an object
  // belongs to a usable device, so it is dropped on rewriting, whereas unusable elements keep all
  // their members.
  const Case cases[] = {
      {"unknown members at both levels",
       R"({"zeta":{"b":[1, 2],"a":null},"devices":[{"key":")" + kKeyA +
           R"(","name":"Anna's phone","paired_at":"2026-12-13T22:14:16Z","os":"x"}],"alpha":1})",
       {{Key(kKeyA), "Anna's phone", at}},
       "{\n  \"alpha\": 1,\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA +
           "\",\n      \"name\": \"Anna's phone\",\n      \"os\": \"x\",\n      \"paired_at\": "
           "\"2026-12-13T22:14:16Z\"\n    }\n  ],\n  \"zeta\": {\n    \"b\": [\n      1,\n      2\n    ],\n    "
           "\"a\": null\n  }\n}\n"},
      {"a bare string element keeps its place",
       R"({"devices":["phone",{"key":")" + kKeyA + R"("},7,null,[]]})",
       {{Key(kKeyA), "", {}}},
       "{\n  \"devices\": [\n    \"phone\",\n    {\n      \"key\": \"" + kKeyA +
           "\"\n    },\n    7,\n    null,\n    []\n  ]\n}\n"},
      {"a repeated key is not a device",
       R"({"devices":[{"key":")" + kKeyA + R"(","name":"first"},{"key":")" + kKeyA + R"(","name":"second"}]})",
       {{Key(kKeyA), "first", {}}},
       "{\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA + "\",\n      \"name\": \"first\"\n    },\n    {\n" +
           "      \"key\": \"" + kKeyA + "\",\n      \"name\": \"second\"\n    }\n  ]\n}\n"},
      {"upper-case hex written in lower case",
       R"({"devices":[{"key":"nodekey:AA00000000000000000000000000000000000000000000000000000000000001"}]})",
       {{Key(kKeyA), "", {}}},
       "{\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA + "\"\n    }\n  ]\n}\n"},
      {"a long name cut, a name that is not text taken out",
       R"({"devices":[{"key":")" + kKeyA + R"(","name":")" + std::string(60, 'x') + R"(\u00e9\u00e9\u00e9"},{"key":")" +
           kKeyB + R"(","name":{"first":"B"}}]})",
       {{Key(kKeyA), std::string(60, 'x') + "\u00e9\u00e9", {}}, {Key(kKeyB), "", {}}},
       "{\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA + "\",\n      \"name\": \"" + std::string(60, 'x') +
           "\u00e9\u00e9\"\n    },\n    {\n      \"key\": \"" + kKeyB + "\"\n    }\n  ]\n}\n"},
      {"the zero key and bad keys are not devices",
       R"({"devices":[{"key":"nodekey:)" + std::string(64, '0') + R"("},{"key":"NODEKEY:)" + kHexA +
           R"("},{"key":7},{"name":"no key"},{}]})",
       {},
       "{\n  \"devices\": [\n    {\n      \"key\": \"nodekey:" + std::string(64, '0') +
           "\"\n    },\n    {\n      \"key\": \"NODEKEY:" + kHexA +
           "\"\n    },\n    {\n      \"key\": 7\n    },\n    {\n      \"name\": \"no key\"\n    },\n    {}\n  ]\n}\n"},
      {"paired_at in another zone and with a fraction is written in UTC whole seconds",
       R"({"devices":[{"key":")" + kKeyA + R"(","paired_at":"2026-12-14T00:14:16.75+02:00"},{"key":")" + kKeyB +
           R"(","paired_at":"yesterday"}]})",
       {{Key(kKeyA), "", at}, {Key(kKeyB), "", {}}},
       "{\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA +
           "\",\n      \"paired_at\": \"2026-12-13T22:14:16Z\"\n    },\n    {\n      \"key\": \"" + kKeyB +
           "\"\n    }\n  ]\n}\n"},
      {"no devices member", R"({"v":true})", {}, "{\n  \"devices\": [],\n  \"v\": true\n}\n"},
      {"devices null", R"({"devices":null})", {}, "{\n  \"devices\": []\n}\n"},
      {"escapes kept safe", R"({"x":"<a&b>","devices":[]})", {},
       "{\n  \"devices\": [],\n  \"x\": \"\\u003ca\\u0026b\\u003e\"\n}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    auto devices = ReadDevices(path_);
    ASSERT_TRUE(devices.has_value()) << devices.error().message();
    EXPECT_EQ(*devices, c.devices);
    EXPECT_EQ(Rewrite(), c.rewritten);
    // The rewritten file reads the same and rewrites to itself.
    EXPECT_EQ(ReadDevices(path_).value(), c.devices);
    EXPECT_EQ(Rewrite(), c.rewritten);
  }
}

// A damaged file must give an error, never an empty list, and no call may write over it.
TEST_F(DevicesTest, InvalidFilesAreRefusedAndLeftAlone) {
  const std::string good = R"({"devices":[{"key":")" + kKeyA + R"(","name":"phone"}],"other":[1,2,3]})";
  // The offsets refer to the good text: half of it ends inside the key string, and position 20 is
  // the first letter of the key's text, where JSON allows no raw control character. The bare null
  // is refused although a null device list is accepted.
  const std::string files[] = {
      "null",
      "[]",
      "7",
      "\"devices\"",
      "",
      "   \n",
      R"({"devices":5})",
      R"({"devices":{"key":"x"}})",
      R"({"devices":"phone"})",
      R"({"devices":[]} {})",
      good.substr(0, good.size() / 2),  // cut short mid-write by an older writer
      good.substr(0, good.size() - 1),
      good.substr(0, 1),
      std::string(good).replace(20, 1, "\x01"),  // a damaged byte inside a string
      std::string(good).replace(1, 1, "]"),
  };
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    Write(f);
    auto list = readDeviceList(path_);
    ASSERT_FALSE(list.has_value());
    EXPECT_EQ(list.error().message(), "the paired device list " + path_ +
                                          " is not valid (it may have been written by a different version of Jov)");
    EXPECT_FALSE(ReadDevices(path_).has_value());
    // The key is readable in some of these texts, yet removal must fail instead of saving what
    // could be made out.
    EXPECT_FALSE(RemoveDevice(path_, Key(kKeyA)).has_value());
    EXPECT_EQ(Read(), f);
  }
}

// The missing file comes first, because the second half puts a directory at the same path.
TEST_F(DevicesTest, MissingFileAndReadFailure) {
  auto devices = ReadDevices(path_);
  ASSERT_TRUE(devices.has_value());
  EXPECT_TRUE(devices->empty());
  auto removed = RemoveDevice(path_, Key(kKeyA));
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Read(), "<missing>");  // nothing written

  // The path now exists but cannot be read as a file, so the error is not the one that stands for
  // an empty list.
  ASSERT_FALSE(base::MkdirAll(path_, 0700));  // a directory where the file should be
  auto failed = readDeviceList(path_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().message().starts_with("reading the paired device list: ")) << failed.error().message();
}

TEST_F(DevicesTest, RemoveDeviceTakesOutRepeatsToo) {
  // The elements are B, a note, A, A again in upper-case hex, and B again. Removing B takes the
  // first and the last.
  Write(R"({"devices":[{"key":")" + kKeyB + R"("},"note",{"key":")" + kKeyA +
        R"(","name":"lost phone"},{"key":"nodekey:)" + "AA" + kHexA.substr(2) + R"(","name":"again"},{"key":")" +
        kKeyB + R"("}],"keep":"me"})");
  auto removed = RemoveDevice(path_, Key(kKeyB));
  ASSERT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_TRUE(*removed);
  // Both elements with B's key are gone, so B stays removed at the next read.
  EXPECT_EQ(ReadDevices(path_).value(), (std::vector<Device>{{Key(kKeyA), "lost phone", {}}}));
  // The repeat of A was carried through the first rewrite in its upper-case spelling, so it goes
  // only because the parsed keys are compared.
  removed = RemoveDevice(path_, Key(kKeyA));
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(Read(), "{\n  \"devices\": [\n    \"note\"\n  ],\n  \"keep\": \"me\"\n}\n");

  // With the key gone, a further removal reports false and leaves the file as it is.
  std::string before = Read();
  removed = RemoveDevice(path_, Key(kKeyA));
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(*removed);
  EXPECT_EQ(Read(), before);
}

TEST_F(DevicesTest, WriteMakesPrivateFileAndDirectory) {
  // Built by hand with no raw members, so marshal has to supply all three itself.
  deviceEntry e;
  e.usable = true;
  e.device = {Key(kKeyA), "phone", base::DateOf(2026, 1, 2, 3, 4, 5, 999999999, 3600)};
  ASSERT_FALSE(writeDeviceList(path_, {}, {e}));
  // The time was given as 03:04:05.999999999 at an offset of 3600 seconds. Writing converts it to
  // 02:04:05 UTC and drops the fraction without rounding up.
  EXPECT_EQ(Read(), "{\n  \"devices\": [\n    {\n      \"key\": \"" + kKeyA +
                        "\",\n      \"name\": \"phone\",\n      \"paired_at\": \"2026-01-02T02:04:05Z\"\n    }\n  ]\n}\n");
  struct stat st{};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir_ + "/pairing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The temporary file was renamed, not copied, so nothing else remains in the directory.
  EXPECT_EQ(Names(), std::vector<std::string>{"devices.json"});
}

// The hook's lambda captures nothing, so the chosen step and the name it sees pass through these
// globals.
std::string g_fault_temp;
base::detail::AtomicWriteStep g_fault_step;

TEST_F(DevicesTest, FaultsLeaveTheFileWholeAndNoTemporaryFile) {
  // Written compactly, a form marshal never produces, so finding these bytes afterwards shows that
  // the file was not replaced.
  const std::string original = R"({"devices":[{"key":")" + kKeyA + R"("}]})";
  for (auto step : {base::detail::AtomicWriteStep::kWrite, base::detail::AtomicWriteStep::kSync,
                    base::detail::AtomicWriteStep::kRename}) {
    SCOPED_TRACE(int(step));
    Write(original);
    g_fault_step = step;
    g_fault_temp.clear();
    base::detail::SetAtomicWriteFault([](base::detail::AtomicWriteStep s, const std::string& temp) -> base::Error {
      // Recorded before the fault is returned, since the file itself should be gone by the time
      // its name is checked.
      g_fault_temp = temp;
      if (s == g_fault_step) return base::New("injected fault");
      // Steps before the chosen one succeed, so the write really gets as far as the step being
      // tested.
      return {};
    });
    auto removed = RemoveDevice(path_, Key(kKeyA));
    // Cleared before the assertions, which may leave the test, and before the next round's Write.
    base::detail::SetAtomicWriteFault(nullptr);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().message().starts_with("saving the paired device list: ")) << removed.error().message();
    EXPECT_NE(removed.error().message().find("injected fault"), std::string::npos);
    EXPECT_EQ(Read(), original);
    EXPECT_EQ(Names(), std::vector<std::string>{"devices.json"});
    std::string temp = base::Base(g_fault_temp);
    EXPECT_TRUE(temp.starts_with(".devices.json-") && temp.ends_with(".tmp")) << temp;
    // A removal that failed to save has not taken effect: the device is still listed.
    EXPECT_EQ(ReadDevices(path_).value().size(), 1u);
  }
}

}  // namespace
}  // namespace internal::pairing
