/*
 * Prints snippets from the file named by SCRATCH, each with its results when RUN is set and
 * otherwise with the text that code gives; it checks nothing and skips when SCRATCH is unset.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include "lua/code/compile_test_util.h"
namespace lua::code::testing {
TEST_F(CompilerTest, Scratch) {
  const char* f = getenv("SCRATCH");
  if (!f) GTEST_SKIP();
  std::ifstream in(f);
  std::string line;
  // One snippet per line, "\n" written as \n.
  while (std::getline(in, line)) {
    std::string src;
    for (size_t i = 0; i < line.size(); i++) {
      if (line[i] == '\\' && i + 1 < line.size() && line[i + 1] == 'n') { src += '\n'; i++; } else src += line[i];
    }
    if (getenv("RUN")) printf("%s\n  => %s\n", line.c_str(), run(src).c_str());
    else printf("%s\n  => %s\n", line.c_str(), code(src).c_str());
  }
}
}
