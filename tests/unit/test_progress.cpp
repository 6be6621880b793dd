#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

// Work done at once has no rate worth showing (it would read millions a
// second): the line ends with the time taken.
TEST_F(ProgressTest, InstantWorkShowsNoRate) {
  log::configure(log::Level::info, &out);
  set_output(&out, /*terminal=*/false);
  struct Case {
    std::optional<std::uint64_t> total;
    bool bytes;
    std::uint64_t count;
    std::string ending;  // of the one line written
  };
  const Case cases[] = {
      {3, false, 3, "| 3/3 [00:00]\n"},
      {std::nullopt, false, 5, "Work: 5images [00:00]\n"},
      {std::nullopt, true, 3u << 20, "Work: 3.0MiB [00:00]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ending);
    out.str("");
    {
      ProgressBar bar("Work", "images", c.total, c.bytes);
      bar.update(c.count);
    }
    const std::string text = out.str();
    ASSERT_GE(text.size(), c.ending.size());
    EXPECT_EQ(text.substr(text.size() - c.ending.size()), c.ending) << text;
    EXPECT_EQ(text.rfind("Work: ", 0), 0u) << text;
  }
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

// Images are worked on by several threads, which log and advance the same
// bar: every record stays one whole line, and the bar counts every update.
TEST_F(ProgressTest, ThreadsLogAndAdvanceABarWithoutMixingLines) {
  log::configure(log::Level::info, &out);
  set_output(&out, /*terminal=*/true);
  const log::Logger logger{"test"};
  constexpr int THREADS = 4;
  constexpr int RECORDS = 200;
  {
    ProgressBar bar("Processing", "images", THREADS * RECORDS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < RECORDS; ++i) {
          logger.warning("thread {} record {} {}", t, i, std::string(100, 'x'));
          bar.update();
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(bar.count(), static_cast<std::uint64_t>(THREADS * RECORDS));
  }
  // A bar is drawn as "\r<bar>\033[K" and cleared as "\r\033[K": what is left
  // of a line is a whole record, or nothing.
  std::istringstream lines(out.str());
  int records = 0;
  int bars = 0;
  for (std::string line; std::getline(lines, line);) {
    for (std::size_t r; (r = line.find('\r')) != std::string::npos;) {
      const std::size_t end = line.find("\033[K", r);
      ASSERT_NE(end, std::string::npos) << ::testing::PrintToString(line);
      bars += line.compare(r + 1, 12, "Processing: ") == 0;
      line.erase(r, end + 3 - r);
    }
    if (line.empty()) continue;
    ASSERT_NE(line.find(" - WARNING - thread "), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 101), " " + std::string(100, 'x')) << line;
    ++records;
  }
  EXPECT_GE(bars, 1);
  EXPECT_EQ(records, THREADS * RECORDS);
}

}  // namespace
}  // namespace quenlo_tools::progress
