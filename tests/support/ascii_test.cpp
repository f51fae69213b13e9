/*
 * Pins the character tests and case mappings to plain ASCII.
 */
#include "support/ascii.h"

#include <gtest/gtest.h>

namespace drav {
namespace {

TEST(CharClasses, IgnoreTheLocale)
{
  EXPECT_TRUE(c_isspace('\v'));
  // 0xe9 and 0xC9 are accented letters in Latin-1, so locale-aware functions could answer
  // differently.
  EXPECT_FALSE(c_isalpha(static_cast<char>(0xe9)));
  EXPECT_EQ(c_tolower(static_cast<char>(0xC9)), static_cast<char>(0xC9));
  EXPECT_EQ(c_toupper('q'), 'Q');
  EXPECT_TRUE(c_is('\0', CC_HSPACE));
  EXPECT_TRUE(c_is('_', CC_IDENT));
  EXPECT_FALSE(c_is('5', CC_IDENT));
  EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
}

}  // namespace
}  // namespace drav
