/*
 * Checks that CR LF written to a fresh terminal reads back as one newline.
 */
#include <gtest/gtest.h>
#include "blocks/terminal/internal/emu/terminal.h"
namespace emu = blocks::terminal::internal::emu;
TEST(Smoke, Hello) {
  auto t = emu::Terminal::Create(emu::Options{}).value();
  t->write("hello\r\nworld");
  EXPECT_EQ(t->text(emu::Screens::kPrimary), "hello\nworld");
}
