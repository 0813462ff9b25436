/*
 * Checks that once a callback passed to with throws, every later with and copy on that Locked
 * fails, carrying as its message the name the lock was built with.
 */
#include "bridge/common/lock.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

TEST(Locked, ACrashWhileHeldBreaksTheLockForEveryLaterCaller) {
  bridge::Locked<std::string> lock("config", "before");
  EXPECT_EQ(lock.copy().value(), "before");
  EXPECT_THROW((void)lock.with([](std::string& s) {
    s = "half";
    throw std::runtime_error("crash");
  }), std::runtime_error);
  auto later = lock.with([](std::string& s) { return s; });
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().message, "config");
  EXPECT_FALSE(lock.copy().has_value());
}
