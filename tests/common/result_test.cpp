// A Result read the wrong way stops the process with a message in every
// build type; the suite runs in Release builds too, where assert() is gone.
#include "pictor_kiln/protocol/aborting_result.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kiln {
namespace {

TEST(ResultDeathTest, ValueOfAnErrorStopsWithAMessage) {
  Result<int, std::string> failed = Err(std::string("no"));
  EXPECT_DEATH((void)failed.value(), "kiln::Result: value\\(\\) of an error");
  EXPECT_DEATH((void)*failed, "kiln::Result: value\\(\\) of an error");
  EXPECT_DEATH((void)std::move(failed).value(), "kiln::Result: value\\(\\) of an error");
}

TEST(ResultDeathTest, ErrorOfAValueStopsWithAMessage) {
  Result<int, std::string> fine = 7;
  EXPECT_DEATH((void)fine.error(), "kiln::Result: error\\(\\) of a value");
  Result<void, std::string> done = Ok{};
  EXPECT_DEATH((void)done.error(), "kiln::Result: error\\(\\) of a value");
}

TEST(ResultDeathTest, ValueOfAFailedVoidResultStops) {
  Result<void, std::string> failed = Err(std::string("no"));
  EXPECT_DEATH(failed.value(), "kiln::Result: value\\(\\) of an error");
  Result<void, std::string> done = Ok{};
  done.value();  // success: nothing happens
}

TEST(Result, HoldsWhatItWasGiven) {
  Result<int, std::string> fine = 7;
  ASSERT_TRUE(fine.ok());
  EXPECT_EQ(fine.value(), 7);
  Result<int, std::string> failed = Err(std::string("no"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "no");
}

}  // namespace
}  // namespace kiln
