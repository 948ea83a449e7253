/*
 * Feeds JSON text to DecodeRule and pins the exact rule or the exact error message that comes
 * back, then checks the spelling helpers suggest and editDistance on their own. The failure side
 * is one table of inputs and messages, run through a single loop that also checks the error's type
 * and the rule name it carries. The success side compares decoded fields one by one, with
 * attention to the difference between a field that is absent and one that is present but empty.
 * Further cases feed very large, deeply nested and badly encoded input. The tests share no state,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include "internal/programresume/trust/trust.h"

namespace internal::programresume::trust {
namespace {

// Every message of the rule language, with its wrapping: the JSON value of
// resume.trust.r and what follows "resume.trust.r: ".
TEST(DecodeRule, Messages) {
  // Takes the place of a spelling hint: a row ends with "did you mean" or with this text, never
  // with both. The row for values true ends with neither.
  const std::string newer = "(the rule may be written for a newer Jov)";
  // The 1 has no quotes because it is a JSON number; the string "1" is refused with a hint of its
  // own. Refused values are echoed from the input text: 1e400, which is beyond the range of a
  // double, appears as written, while true loses the spaces around it.
  const std::string wantValues = "want \"none\", 1, \"optional\" or \"many\"";
  struct Row {
    // One message is expected even where the input breaks two rules, so the table also fixes which
    // fault is reported. {"cmd":["x"]} has no command either, but the message names the unknown
    // member cmd. Changing the order of the checks in DecodeRule would change such rows.
    std::string in, want;
  };
  // Element positions count from 1: in ["npm",5] the 5 has index 1 and is reported as element 2.
  // The punctuation tells two kinds of fault apart: a wrong JSON shape reads "command: element
  // 2:", while a well-shaped element that breaks a rule reads "command element 2:". Rows for
  // except carry flags, and rows for run carry detect, unless that need is what they test, so that
  // the missing companion can't be the fault reported.
  const std::vector<Row> rows = {
      // The rule's object.
      {"false", "a rule must be a table: not a table"},
      {"[1]", "a rule must be a table: not a table"},
      {R"({"command":["a"],"command":["b"]})", "a rule must be a table: member \"command\" appears twice"},
      {R"({"command":["a"]} {})", "a rule must be a table: unexpected data after the table"},
      {R"({"command":["a"]} x)", "a rule must be a table: unexpected data after the table"},
      {R"({"command":)", "a rule must be a table: unexpected end of JSON input"},
      {R"({"command":"npm"})", "command: must be a list with at least one element"},
      {R"({"command":[]})", "command: must be a list with at least one element"},
      {R"({"dir":"/tmp"})", "command is missing"},
      {"{}", "command is missing"},
      // Unknown members: aliases, lower-casing, distance, none.
      {R"({"cmd":["x"]})", "unknown member \"cmd\" (did you mean \"command\"?)"},
      {R"({"command":["x"],"Flags":{}})", "unknown member \"Flags\" (did you mean \"flags\"?)"},
      {R"({"comand":["x"]})", "unknown member \"comand\" (did you mean \"command\"?)"},
      {R"({"command":["x"],"ENVIRONMENT":{}})", "unknown member \"ENVIRONMENT\" (did you mean \"env\"?)"},
      {R"({"command":["x"],"xyz":1})", "unknown member \"xyz\" " + newer},
      {R"({"command":["x"],"dri":"/"})", "unknown member \"dri\" (did you mean \"dir\"?)"},
      {R"({"command":["x"],"dirt":"/"})", "unknown member \"dirt\" (did you mean \"dir\"?)"},
      // Short candidates never take two edits, longer ones do.
      {R"({"command":["x"],"rnx":[]})", "unknown member \"rnx\" " + newer},
      {R"({"command":["x"],"dtect":true})", "unknown member \"dtect\" (did you mean \"detect\"?)"},
      {R"({"command":["x"],"dtcet":true})", "unknown member \"dtcet\" (did you mean \"detect\"?)"},
      // Elements.
      {R"({"command":["npm",5]})", "command: element 2: must be a string, a list of strings or a jov.match matcher"},
      {R"({"command":["npm",["a",1]]})", "command: element 2: a list of alternatives may hold only strings"},
      {R"({"command":["npm",{}]})", "command: element 2: a table here must be a jov.match matcher"},
      {R"({"command":["npm",{"match":""}]})", "command: element 2: a table here must be a jov.match matcher"},
      {R"({"command":["npm",{"match":1}]})", "command: element 2: a table here must be a jov.match matcher"},
      {R"({"command":["npm",{"match":"uid"}]})", "command: element 2: unknown matcher \"uid\" " + newer},
      {R"({"command":["npm",{"match":"under"}]})", "command: element 2: jov.match.under needs a directory"},
      {R"({"command":["npm",{"match":"under","dir":""}]})", "command: element 2: jov.match.under needs a directory"},
      {R"({"command":["npm",{"match":"id","args":[1]}]})",
       "command: element 2: jov.match.id takes one table of options, such as { prefix = \"T-\" }"},
      {R"({"command":["npm",{"match":"any","prefix":"x"}],"detect":true})",
       "command: element 2: jov.match.any has unknown member \"prefix\" " + newer},
      {R"({"command":["npm",{"match":"any","args":[1]}],"detect":true})",
       "command: element 2: jov.match.any has unknown member \"args\" " + newer},
      {R"({"command":["npm",{"match":"uuid","dir":"/x"}]})",
       "command: element 2: jov.match.uuid has unknown member \"dir\" " + newer},
      {R"({"command":["npm",{"match":"name","prefix":""}]})",
       "command: element 2: jov.match.name: prefix must be a non-empty string"},
      {R"({"command":["npm",{"match":"name","prefix":3}]})",
       "command: element 2: jov.match.name: prefix must be a non-empty string"},
      {R"({"command":["npm",{"match":"id","match":"id"}]})", "command: element 2: member \"match\" appears twice"},
      // Flags and their entries.
      {R"({"command":["x"],"flags":false})", "flags: must be a table keyed by flag name"},
      {R"({"command":["x"],"flags":["--a"]})", "flags: must be a table keyed by flag name"},
      {R"({"command":["x"],"flags":"--a"})", "flags: must be a table keyed by flag name"},
      {R"({"command":["x"],"flags":{"--a":true}})", "flags: \"--a\": must be \"keep\", \"drop\", \"refuse\" or a table"},
      {R"({"command":["x"],"flags":{"--a":null}})", "flags: \"--a\": must be \"keep\", \"drop\", \"refuse\" or a table"},
      {R"({"command":["x"],"flags":{"--a":["keep","drop"]}})",
       "flags: \"--a\": a table must hold one \"keep\", \"drop\" or \"refuse\""},
      {R"({"command":["x"],"flags":{"--a":[]}})", "flags: \"--a\": a table must hold one \"keep\", \"drop\" or \"refuse\""},
      {R"({"command":["x"],"flags":{"--a":"Keep"}})", "flags: \"--a\": unknown action \"Keep\" (did you mean \"keep\"?)"},
      {R"({"command":["x"],"flags":{"--a":"refuze"}})",
       "flags: \"--a\": unknown action \"refuze\" (did you mean \"refuse\"?)"},
      {R"({"command":["x"],"flags":{"--a":"allow"}})",
       "flags: \"--a\": unknown action \"allow\", want \"keep\", \"drop\" or \"refuse\" " + newer},
      {R"({"command":["x"],"flags":{"--a":{"1":"keep","action":"drop"}}})",
       "flags: \"--a\": the table starts with \"keep\" but its action is \"drop\""},
      {R"({"command":["x"],"flags":{"--a":{"action":"keep","nargs":1}}})",
       "flags: \"--a\": unknown member \"nargs\" (did you mean \"values\"?)"},
      {R"({"command":["x"],"flags":{"--a":{"1":"keep","acton":"keep"}}})",
       "flags: \"--a\": unknown member \"acton\" (did you mean \"action\"?)"},
      {R"({"command":["x"],"flags":{"--a":{"1":"keep","2":"x"}}})", "flags: \"--a\": unknown member \"2\" " + newer},
      {R"({"command":["x"],"flags":{"--a":{"values":1}}})",
       "flags: \"--a\": a table must start with \"keep\", \"drop\" or \"refuse\", or give one as action"},
      {R"({"command":["x"],"flags":{"--a":{"1":true}}})",
       "flags: \"--a\": a table must start with \"keep\", \"drop\" or \"refuse\", or give one as action"},
      {R"({"command":["x"],"flags":{"--a":{"action":1}}})",
       "flags: \"--a\": action must be \"keep\", \"drop\" or \"refuse\""},
      {R"({"command":["x"],"flags":{"--a":{"1":"keep","1":"keep"}}})", "flags: \"--a\": member \"1\" appears twice"},
      {R"({"command":["x"],"flags":{"--a":"keep","--a":"drop"}})", "flags: must be a table keyed by flag name"},
      // Values.
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":"1"}}})",
       "flags: \"--port\": unknown values \"1\" (did you mean the number 1, without quotes?)"},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":2}}})",
       "flags: \"--port\": unknown values 2, " + wantValues + " " + newer},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":1e400}}})",
       "flags: \"--port\": unknown values 1e400, " + wantValues + " " + newer},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":0}}})",
       "flags: \"--port\": unknown values 0 (did you mean \"none\"?)"},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values": true }}})",
       "flags: \"--port\": unknown values true, " + wantValues},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":"One"}}})",
       "flags: \"--port\": unknown values \"One\" (did you mean \"none\"?)"},
      {R"({"command":["x"],"flags":{"--port":{"1":"keep","values":"several"}}})",
       "flags: \"--port\": unknown values \"several\", " + wantValues + " " + newer},
      // Directories.
      {R"({"command":["x"],"dir":""})", "dir: a path is empty"},
      {R"({"command":["x"],"dir":[]})", "dir: the list of paths is empty"},
      {R"({"command":["x"],"dir":["/a",""]})", "dir: a path is empty"},
      {R"({"command":["x"],"dir":["/a",1]})", "dir: must be a path, a list of paths, or false for any directory"},
      {R"({"command":["x"],"dir":true})", "dir: must be a path, a list of paths, or false for any directory"},
      {R"({"command":["x"],"dir":{}})", "dir: must be a path, a list of paths, or false for any directory"},
      {R"({"command":["x"],"detect":1})", "detect: must be true or false"},
      {R"({"command":["x"],"detect":"true"})", "detect: must be true or false"},
      // Except.
      {R"({"command":["x"],"flags":{},"except":[]})",
       "except: the list of words is empty. Leave except out, or set it to false, for none"},
      {R"({"command":["x"],"flags":{},"except":{}})",
       "except: the list of words is empty. Leave except out, or set it to false, for none"},
      {R"({"command":["x"],"flags":{},"except":["a",1]})", "except: must be a list of words, or false for none"},
      {R"({"command":["x"],"flags":{},"except":true})", "except: must be a list of words, or false for none"},
      {R"({"command":["x"],"flags":{},"except":{"1":"a"}})", "except: must be a list of words, or false for none"},
      // Run.
      {R"({"command":["x"],"detect":true,"run":"npm"})",
       "run: must be a list of words, the program first, such as { \"npm\", \"run\", \"dev\" }. Write each word as "
       "its own string"},
      {R"({"command":["x"],"detect":true,"run":[]})", "run: the list of words is empty"},
      {R"({"command":["x"],"detect":true,"run":{}})", "run: the list of words is empty"},
      {R"({"command":["x"],"detect":true,"run":true})",
       "run: must be a list of words, the program first, such as { \"npm\", \"run\", \"dev\" }"},
      {R"({"command":["x"],"detect":true,"run":["a",{"match":"id"}]})",
       "run: element 2: run can't hold a jov.match matcher, because Jov starts run exactly as written. Write each "
       "element as a string"},
      {R"({"command":["x"],"detect":true,"run":["a",1]})", "run: element 2: must be a string"},
      // Validation.
      {R"({"command":[{"match":"id"}]})", "command must start with the program's name or path, or a list of them"},
      {R"({"command":[""]})", "command must start with the program's name or path, or a list of them"},
      {R"({"command":[["a",""]]})", "command must start with the program's name or path, or a list of them"},
      {R"({"command":[[]]})", "command must start with the program's name or path, or a list of them"},
      {R"({"command":["x",[]]})", "command element 2: the list of alternatives is empty"},
      {R"({"command":["x",{"match":"under","dir":"code"}]})",
       "command element 2: jov.match.under: \"code\" must be absolute or start with ~"},
      {R"({"command":["x",{"match":"any"}]})",
       "command element 2: jov.match.any needs detect = true, because a program that reports could put anything in "
       "its place"},
      {R"({"command":["x"],"flags":{"-":"keep"}})", "flags: \"-\": a flag must start with \"-\""},
      {R"({"command":["x"],"flags":{"--":"keep"}})", "flags: \"--\": a flag must start with \"-\""},
      {R"({"command":["x"],"flags":{"port":"keep"}})", "flags: \"port\": a flag must start with \"-\""},
      {R"({"command":["x"],"flags":{"--a=b":"keep"}})", "flags: \"--a=b\": a flag name can't contain \"=\" or spaces"},
      {R"({"command":["x"],"flags":{"--a b":"keep"}})", "flags: \"--a b\": a flag name can't contain \"=\" or spaces"},
      {R"({"command":["x"],"dir":"~bob/code"})", "dir: \"~bob/code\": only ~ for your own home is supported"},
      {R"({"command":["x"],"dir":"~\\code"})", "dir: \"~\\\\code\": only ~ for your own home is supported"},
      {R"({"command":["x"],"dir":["/a","code"]})", "dir: \"code\" must be absolute or start with ~"},
      {R"({"command":["x"],"except":["mcp"]})",
       "except needs flags, because Jov finds the first plain argument by skipping the flags that the rule lists "
       "and their values. Give the rule flags, or leave except out"},
      {R"({"command":["x"],"flags":[],"except":""})", "except: \"\": a word is empty"},
      {R"({"command":["x"],"flags":[],"except":["-v"]})",
       "except: \"-v\": a flag is never a plain argument, so it never matches. To refuse a launch line with this "
       "flag, leave the flag out of flags, or set it to \"refuse\""},
      {R"({"command":["x"],"flags":[],"except":["mcp serve"]})",
       "except: \"mcp serve\": a word can't contain spaces, because it matches one whole argument. List only the "
       "first word of a subcommand, such as \"mcp\" for \"mcp serve\""},
      {R"({"command":["x"],"run":["a"]})",
       "run needs detect = true, because Jov starts run only in place of a program it detected. Set detect = true, "
       "or remove run"},
      {R"({"command":["x"],"detect":true,"run":["","a"]})", "run: the first element, the program, is empty"},
  };
  // The input is streamed into the checks because all rows share one test, and a failure would
  // otherwise not say which row it came from.
  for (const auto& r : rows) {
    // The rule is named "r" in each row, which keeps the message prefix constant.
    auto got = DecodeRule("r", r.in);
    // Fatal on purpose: the next lines read got.error(), which exists only when decoding failed.
    // The cost is that one input that decodes by mistake ends the test, and the rows after it
    // don't run.
    ASSERT_FALSE(got) << r.in;
    EXPECT_EQ(got.error().message(), "resume.trust.r: " + r.want) << r.in;
    // The name must also be available as a field of the typed error, so that code handling it
    // doesn't have to parse the message.
    auto* re = base::As<RuleError>(got.error());
    ASSERT_NE(re, nullptr) << r.in;
    // Reached only with a non-null pointer, because the assertion before it returns from the test
    // otherwise.
    EXPECT_EQ(re->Name, "r");
  }
}

// Accepted input, from a minimal rule to one that uses each kind of element, followed by the
// shapes that stand for "empty" and for "none".
TEST(DecodeRule, ShapesThatDecode) {
  auto plain = DecodeRule("npm-dev", R"({"command":["npm","run","dev"],"detect":true})");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(plain->Name, "npm-dev");
  // Comparing whole vectors fixes the order and the kind of the elements: a bare JSON string
  // becomes a Literal, not a list with one alternative.
  EXPECT_EQ(plain->Command, (std::vector<Element>{Literal("npm"), Literal("run"), Literal("dev")}));
  // Flags is an optional, and unset differs from an empty map. With flags absent, a rule with
  // except is refused; with an empty map it is accepted, as the cases further down show.
  EXPECT_FALSE(plain->Flags.has_value());
  // Dirs has no unset state: an absent dir and dir set to false both give an empty vector.
  EXPECT_TRUE(plain->Dirs.empty());
  EXPECT_TRUE(plain->Detect);
  EXPECT_FALSE(plain->Run.has_value());
  EXPECT_FALSE(plain->Env.has_value());

  // The configuration file's shapes: positional entries under "1", {} for
  // an empty table, jov.match objects.
  auto lua = DecodeRule("claude", R"({
    "command": [["claude", "c l"], {"match":"id","prefix":"T-"}, {"match":"under","dir":"~/code"}, "",
                {"match":"uuid"}, {"match":"name"}, {"match":"any"}],
    "flags": {"--port": {"1":"keep","values":1}, "-v": "drop", "--x": "refuse", "--y": false, "--m": ["keep"],
              "--n": {"action":"drop","values":"many"}, "--o": {"1":"keep","action":"keep","values":"optional"},
              "--z": {"1":"refuse","values":1}},
    "dir": ["~", "/srv/app"], "detect": true, "except": "mcp", "run": ["claude", "--resume"],
    "env": {"NODE_ENV":"keep","DEBUG":"drop","HOME_X":false}
  })");
  // The streamed error() is evaluated only when the assertion fails, so it is never read from a
  // rule that decoded.
  ASSERT_TRUE(lua) << lua.error().message();
  // The empty string is accepted here because it is the fourth element; as the first one it is
  // refused, since that place names the program. An alternative may contain a space, as "c l"
  // does.
  EXPECT_EQ(lua->Command,
            (std::vector<Element>{OneOf({"claude", "c l"}), MatchID().WithPrefix("T-"), MatchUnder("~/code"),
                                  Literal(""), MatchUUID(), MatchName(), MatchAny()}));
  // Eight flags go in and five come out. "--x", "--y" and "--z" are refused, by the word, by false
  // and by a table, and a refused flag leaves no entry, even when it gives values. An entry
  // without values, such as "-v" or the list form of "--m", gets Values::none.
  const std::map<std::string, Flag> flags = {
      {"--port", {Action::keep, Values::one}},      {"-v", {Action::drop, Values::none}},
      {"--m", {Action::keep, Values::none}},        {"--n", {Action::drop, Values::many}},
      {"--o", {Action::keep, Values::optional}},
  };
  // Flags is an optional compared with a plain map, so an unset Flags fails here too.
  EXPECT_EQ(lua->Flags, flags);
  EXPECT_EQ(lua->Dirs, (std::vector<std::string>{"~", "/srv/app"}));
  // A single string is shorthand for a list of one word.
  EXPECT_EQ(lua->Except, std::vector<std::string>{"mcp"});
  EXPECT_EQ(lua->Run, (std::vector<std::string>{"claude", "--resume"}));
  // Env follows the same pattern as the flags: HOME_X, set to false, leaves no entry.
  EXPECT_EQ(lua->Env, (std::map<std::string, EnvVar>{{"DEBUG", {Action::drop}}, {"NODE_ENV", {Action::keep}}}));

  // Every flag refused: an empty table, not an absent one, so except holds.
  auto refused = DecodeRule("r", R"({"command":["x"],"flags":{"--a":"refuse","--b":false},"except":["serve"]})");
  ASSERT_TRUE(refused) << refused.error().message();
  // Guards the dereference on the next line, which needs a set optional.
  ASSERT_TRUE(refused->Flags.has_value());
  EXPECT_TRUE(refused->Flags->empty());
  // Both spellings of an empty table must count as flags that are present. If either were read as
  // absent, the except in this rule would make decoding fail with "except needs flags".
  for (std::string_view flags : {"{}", "[]"}) {
    EXPECT_TRUE(DecodeRule("r", R"({"command":["x"],"except":"a","flags":)" + std::string(flags) + "}"));
  }
  // false means none for dir, except, run and env.
  auto none = DecodeRule("r", R"({"command":["x"],"dir":false,"except":false,"run":false,"env":false})");
  // The rule has no detect, which a real run would need. That it decodes shows that false is
  // treated as no run at all, before that requirement is checked.
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->Dirs.empty() && none->Except.empty() && !none->Run && !none->Env);
  // jov.match.any and run with detect.
  EXPECT_TRUE(DecodeRule("r", R"({"command":["x",{"match":"any"}],"detect":true,"run":["y"]})"));
}

// Callers can test for a missing command by identity, not by message text, so the sentinel has to
// stay findable inside the error that DecodeRule returns.
TEST(DecodeRule, CommandMissingIsReachable) {
  auto got = DecodeRule("r", R"({"flags":{}})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(base::Is(got.error(), ErrCommandMissing));
  // A command that is present but empty is a different fault and must not match the sentinel.
  EXPECT_FALSE(base::Is(DecodeRule("r", R"({"command":[]})").error(), ErrCommandMissing));
}

// Each input is extreme or malformed in one respect and otherwise well formed, so the result can
// be put down to that one property.
TEST(DecodeRule, HostileInput) {
  // The brackets are balanced, so the text is complete JSON and only its depth is at fault. With
  // the object and the command list around them, the 200 lists nest 202 deep, against a limit of
  // 100.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  auto nested = DecodeRule("r", R"({"command":["x",)" + deep + "]}");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message(), "resume.trust.r: a rule must be a table: exceeded max depth of 100");
  // A megabyte-long member name is named, cut short, not copied whole.
  const std::string longName(1 << 20, 'q');
  // The name has 1,048,576 letters. The command beside it is valid, which leaves the unknown
  // member as the only thing to report.
  auto huge = DecodeRule("r", "{\"" + longName + "\":1,\"command\":[\"x\"]}");
  ASSERT_FALSE(huge);
  // The bound leaves room for the prefix, a shortened name and the closing hint, but not for the
  // name itself.
  EXPECT_LT(huge.error().message().size(), 300u);
  // On failure only the first 80 bytes are printed, so that a message that was not shortened
  // doesn't flood the test log.
  EXPECT_TRUE(huge.error().message().starts_with("resume.trust.r: unknown member \"qqq")) << huge.error().message().substr(0, 80);
  // A megabyte-long rule that is fine decodes.
  std::string big = R"({"command":["x")";
  // Adds word0 to word49999 after the "x" that is already there, which gives the 50001 elements
  // expected below.
  for (int i = 0; i < 50000; ++i) big += ",\"word" + std::to_string(i) + "\"";
  big += "]}";
  auto ok = DecodeRule("r", big);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Command.size(), 50001u);
  // Invalid UTF-8 in names and strings is read with U+FFFD, and messages
  // quote it readably.
  auto utf = DecodeRule("r", "{\"command\":[\"x\\u00e9\xff\"],\"fl\xffgs\":1}");
  ASSERT_FALSE(utf);
  // One bad byte becomes one U+FFFD, which is the three bytes EF BF BD in UTF-8. The command also
  // holds a bad byte, but the message is about the member name alone.
  EXPECT_EQ(utf.error().message(), "resume.trust.r: unknown member \"fl\xEF\xBF\xBDgs\" (the rule may be written for a newer Jov)");
  auto word = DecodeRule("r", "{\"command\":[\"x\xff\"]}");
  // A bad byte in a string value is replaced and is no error in itself.
  ASSERT_TRUE(word);
  // A literal keeps its one word as the first entry of alts, the same field that holds the words
  // of a list.
  EXPECT_EQ(word->Command[0].alts[0], "x\xEF\xBF\xBD");
}

// How many edits are forgiven depends on the length of the candidate, and an empty result means
// that nothing was close enough.
TEST(Suggest, DistanceAndTies) {
  // The four-letter words accept one edit and the six-letter "refuse" accepts two, so one list
  // covers both limits.
  const std::string_view cands[] = {"keep", "drop", "refuse"};
  // Case is ignored before edits are counted; otherwise four capitals would be four edits.
  EXPECT_EQ(suggest("KEEP", cands, nullptr), "keep");
  EXPECT_EQ(suggest("kep", cands, nullptr), "keep");
  EXPECT_EQ(suggest("ekep", cands, nullptr), "keep");  // a swap is one edit
  EXPECT_EQ(suggest("kp", cands, nullptr), "");          // two edits from a short word
  EXPECT_EQ(suggest("rfse", cands, nullptr), "refuse");  // two from a longer one
  // "rfs" lacks e, u and e, three edits from "refuse", which is one more than "rfse" needs.
  EXPECT_EQ(suggest("rfs", cands, nullptr), "");
  // A tie goes to the earlier candidate.
  const std::string_view tie[] = {"abcd", "abce"};
  // "abcx" is one replaced letter away from both words, so only their order decides. The second
  // list holds the same words in reverse, which rules out that the alphabet decides.
  EXPECT_EQ(suggest("abcx", tie, nullptr), "abcd");
  const std::string_view tie2[] = {"abce", "abcd"};
  EXPECT_EQ(suggest("abcx", tie2, nullptr), "abce");
  // Swapping "ca" to "ac" and then putting b in the middle would take two steps, but it would edit
  // the swapped pair again, which this distance doesn't allow.
  EXPECT_EQ(editDistance("ca", "abc"), 3u);  // no part edited twice
  // Against an empty string the distance is the length of the other: three insertions.
  EXPECT_EQ(editDistance("", "abc"), 3u);
  // k becomes s, e becomes i, and g is added at the end.
  EXPECT_EQ(editDistance("kitten", "sitting"), 3u);
  // Upper-case letters outside ASCII are lowered too.
  const std::string_view accents[] = {"été"};
  // Lowering only ASCII would leave both É letters different from the candidate's é.
  EXPECT_EQ(suggest("ÉTÉ", accents, nullptr), "été");
}

}  // namespace
}  // namespace internal::programresume::trust
