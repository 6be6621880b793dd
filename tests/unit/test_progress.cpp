#include <gtest/gtest.h>

#include <sstream>

#include "quenlo_tools/support/log.hpp"
#include "quenlo_tools/support/progress.hpp"

namespace quenlo_tools::progress {
namespace {

class ProgressTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_output(nullptr, false);
    log::configure(log::Level::info);
  }
  std::ostringstream out;
};

TEST_F(ProgressTest, NonTerminalWritesOneFinalLine) {
  log::configure(log::Level::info, &out);
  set_output(&out, /*terminal=*/false);
  {
    ProgressBar bar("Processing", "images", 3);
    for (int i = 0; i < 3; ++i) bar.update();
  }
  const std::string text = out.str();
  EXPECT_EQ(text.find('\r'), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find("Processing: 100%"), std::string::npos) << text;
  EXPECT_NE(text.find("3/3"), std::string::npos);
}

TEST_F(ProgressTest, HiddenAtDebug) {
  log::configure(log::Level::debug, &out);
  set_output(&out, /*terminal=*/true);
  {
    ProgressBar bar("Processing", "images", 2);
    EXPECT_TRUE(bar.hidden());
    bar.update(2);
  }
  EXPECT_TRUE(out.str().empty());
}

TEST_F(ProgressTest, TerminalRedrawsInPlaceAndByteModeScales) {
  log::configure(log::Level::info, &out);
  set_output(&out, /*terminal=*/true);
  {
    ProgressBar bar("Uploading", "", 10u << 20, /*bytes=*/true);
    bar.update(5u << 20);
  }
  const std::string text = out.str();
  EXPECT_NE(text.find('\r'), std::string::npos);
  EXPECT_NE(text.find("10.0MiB"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace quenlo_tools::progress
