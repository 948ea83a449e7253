/*
 * Runs table-driven checks of Ref::Validate and ValidateSubprotocol, comparing whole error texts
 * and the sentinel behind them; an empty error column means the input must be accepted.
 */
#include "sdk/apitypes/data/ref.h"

#include <gtest/gtest.h>

#include "sdk/apitypes/data/errors.h"

namespace sdk::apitypes::data {
namespace {

TEST(Ref, Validate) {
  // 256 bytes pass and 257 fail, which fixes the limit. The 300 bytes of 0xff are both too long
  // and invalid UTF-8, and the expected text shows that length is tested first.
  struct Case {
    std::string ref, error;
  } cases[] = {
      {"terminal", ""},
      {"upload:01a10d99-0c06-7795-bf67-798ce4c36a33", ""},
      {std::string(256, 'r'), ""},
      {"caf\xc3\xa9", ""},
      {"", "invalid data reference: reference is empty"},
      {std::string(257, 'r'), "invalid data reference: reference is 257 bytes, maximum is 256"},
      {std::string(300, '\xff'), "invalid data reference: reference is 300 bytes, maximum is 256"},
      {"bad\xff", "invalid data reference: reference is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    base::Error err = Ref(c.ref).Validate();
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.ref << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.ref;
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(base::Is(err, ErrInvalidRef));
    }
  }
}

TEST(Subprotocol, Validate) {
  // 128 letters plus a space must fail on length, not on the space. In "a/b c" only the slash at
  // offset 1 is reported, since the scan stops at the first bad byte. The explicit length 3 keeps
  // the NUL in the string, which a plain literal would lose.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"jov.data.terminal.v1", ""},
      {"jov.data.bytes.v1", ""},
      {"!#$%&'*+-.^_`|~09AZaz", ""},
      {std::string(128, 'x'), ""},
      {"", "invalid data subprotocol: name is empty"},
      {"a b", "invalid data subprotocol: byte 0x20 at offset 1 is not allowed"},
      {std::string(128, 'x') + " ", "invalid data subprotocol: name is 129 bytes, maximum is 128"},
      {"a/b c", "invalid data subprotocol: byte 0x2f at offset 1 is not allowed"},
      {"\x7f", "invalid data subprotocol: byte 0x7f at offset 0 is not allowed"},
      {"x\xc3\xa9", "invalid data subprotocol: byte 0xc3 at offset 1 is not allowed"},
      {std::string("ab\0", 3), "invalid data subprotocol: byte 0x00 at offset 2 is not allowed"},
  };
  for (const auto& c : cases) {
    base::Error err = ValidateSubprotocol(c.name);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.name << ": " << err.message();
    } else {
      ASSERT_TRUE(err) << c.name;
      EXPECT_EQ(err.message(), c.error);
      EXPECT_TRUE(base::Is(err, ErrInvalidSubprotocol));
    }
  }
  // Each separator follows a valid letter, so the refusal can come only from the separator itself.
  for (char c : std::string("()<>@,;:\\\"/[]?={}")) {
    EXPECT_TRUE(ValidateSubprotocol(std::string("a") + c)) << c;
  }
}

}  // namespace
}  // namespace sdk::apitypes::data
