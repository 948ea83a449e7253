// Keys pressed with `jov send-key` as a person types them, into a real bash
// and a program that shows the bytes it reads; and `jov block call format`
// on more scrollback than one reply holds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/jov/spawn_test_util.h"

namespace {

using namespace std::chrono_literals;

class KeysProcess : public jovproc::ProcessTest {
 protected:
  // The trimmed text of session's terminal once it holds needle, or what it
  // held last.
  std::string captureHolding(const std::string& session, const std::string& needle) {
    std::string text;
    jovproc::eventually([&] {
      run got = jov({"capture", "-s", session, "--trim"});
      text = got.out;
      return got.status == 0 && text.find(needle) != std::string::npos;
    });
    return text;
  }
};

// Readline's Meta commands read ESC and the key's character: each line is
// edited with them and run, and its output shows the edit took effect.
TEST_F(KeysProcess, MetaKeysEditABashCommandLine) {
  startServer();
  ASSERT_EQ(jov({"new", "sh", "--shell=none", "--", "/usr/bin/env", "INPUTRC=/dev/null", "PS1=$ ", "/bin/bash",
                 "--norc", "--noprofile", "-i"})
                .status,
            0);
  ASSERT_NE(captureHolding("sh", "$"), "");
  struct Step {
    bool key;  // send-key, else send
    std::string text;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string output;  // the line the command prints
  };
  const Case cases[] = {
      {"alt+b goes back a word", {{false, "echo one two"}, {true, "alt+b"}, {false, "X"}}, "one Xtwo"},
      {"alt+f goes forward a word",
       {{false, "echo one two"}, {true, "ctrl+a"}, {true, "alt+f"}, {true, "alt+f"}, {false, "Y"}},
       "oneY two"},
      {"alt+d deletes a word",
       {{false, "echo uno dos tres"}, {true, "alt+b"}, {true, "alt+b"}, {true, "alt+d"}},
       "uno tres"},
      {"alt+. yanks the last argument", {{false, "echo Z"}, {true, "alt+."}}, "Ztres"},
  };
  for (const auto& c : cases) {
    for (const Step& s : c.steps) {
      run r = s.key ? jov({"send-key", "-s", "sh", s.text}) : jov({"send", "-s", "sh", s.text});
      ASSERT_EQ(r.status, 0) << c.name << ": " << s.text << ": " << r.err;
    }
    ASSERT_EQ(jov({"send-key", "-s", "sh", "enter"}).status, 0);
    const std::string want = "\n" + c.output + "\n";
    std::string text = captureHolding("sh", want);
    EXPECT_NE(text.find(want), std::string::npos) << c.name << ":\n" << text;
  }
}

// A capital is typed as a capital, and chords with alt arrive whole; a key
// no terminal sends anything for fails, and sends none of the keys before
// it.
TEST_F(KeysProcess, CapitalsAndAltChordsArriveAsTyped) {
  startServer();
  ASSERT_EQ(jov({"new", "raw", "--shell=none", "--", "/bin/sh", "-c",
                 "stty raw -echo; printf 'ready\\r\\n'; head -c 10 | od -An -c; exec sleep 600"})
                .status,
            0);
  ASSERT_NE(captureHolding("raw", "ready").find("ready"), std::string::npos);
  run refused = jov({"send-key", "-s", "raw", "a", "[IntlRo]"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("invalid key \"[IntlRo]\": a terminal sends nothing for [IntlRo]"), std::string::npos)
      << refused.err;
  run sent = jov({"send-key", "-s", "raw", "G", "shift+g", "o", "shift+o", "alt+shift+b", "alt+.", "alt+1"});
  ASSERT_EQ(sent.status, 0) << sent.err;
  const std::string want = "G   G   o   O 033   B 033   . 033   1";
  std::string text = captureHolding("raw", want);
  EXPECT_NE(text.find("ready\n   " + want), std::string::npos) << text;
}

// Scrollback larger than one reply: the whole of it in one call fails with
// the way out named, and the way out works.
TEST_F(KeysProcess, BlockCallFormatOfLongScrollbackNamesTheWayOut) {
  startServer();
  ASSERT_EQ(jov({"new", "big", "--shell=none", "--", "/bin/sh", "-c",
                 "awk 'BEGIN { for (i = 0; i < 12000; i++) printf \"%05d %090d\\n\", i, 0 }'; exec sleep 600"})
                .status,
            0);
  ASSERT_NE(captureHolding("big", "11999 0").find("11999 0"), std::string::npos);
  run whole = jov({"block", "call", "-s", "big", "format", R"({"format":"text"})"});
  EXPECT_EQ(whole.status, 1);
  EXPECT_NE(whole.err.find("control response exceeds 1048576 bytes: pass max_bytes and read the rest with "
                           "blob_read, or use jov capture, which pages"),
            std::string::npos)
      << whole.err;
  run part = jov({"block", "call", "-s", "big", "format", R"({"format":"text","max_bytes":4096})"});
  EXPECT_EQ(part.status, 0) << part.err;
  EXPECT_NE(part.out.find("\"id\""), std::string::npos) << part.out.substr(0, 200);
}

}  // namespace
