#pragma once

// For the tests of dates: a fixture that pins the process's time zone for one
// test (UTC unless the test picks another) and restores the old one after, and
// a short way to write a local date and time.

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/SysUtils.hpp"

namespace hopgate::testing {

// One millisecond as a fraction of a day.
inline constexpr double kMillisecond = 1.0 / 86400000.0;

inline TDateTime At(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
  return EncodeDate(y, mo, d) + EncodeTime(h, mi, s, 0);
}

class TPinnedZoneTest : public ::testing::Test {
 protected:
  static void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void SetUp() override {
    if (const char* old = std::getenv("TZ")) {
      saved_ = old;
    }
    SetZone("UTC0");
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace hopgate::testing
