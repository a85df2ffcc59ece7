// errno_text: the C library's words, whichever strerror_r() form it has.
#include "pictor_kiln/protocol/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(ErrnoText, GivesTheLibrarysWords) {
  EXPECT_EQ(kiln::errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(kiln::errno_text(EACCES), "Permission denied");
  // An unknown code still gets a line (glibc's "Unknown error 123456").
  const std::string unknown = kiln::errno_text(123456);
  EXPECT_FALSE(unknown.empty());
  EXPECT_NE(unknown, kiln::errno_text(ENOENT));
}

}  // namespace
