// Spreading per-image work over threads: every index once, failures carried
// back to the caller, and background work that can be stopped.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/parallel.hpp"

namespace quenlo_tools::parallel {
namespace {

TEST(Parallel, EveryIndexOnceWhateverTheThreads) {
  struct Case {
    std::size_t items;
    unsigned threads;
  };
  const Case cases[] = {{0, 4}, {1, 4}, {3, 8}, {1000, 1}, {1000, 2}, {1000, 7}, {5, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.items << " items on " << c.threads << " threads");
    std::vector<std::atomic<int>> visits(c.items);
    for_each_index(
        c.items, [&](std::size_t i) { ++visits[i]; }, c.threads);
    for (std::size_t i = 0; i < c.items; ++i) EXPECT_EQ(visits[i].load(), 1) << i;
  }
  EXPECT_GE(worker_count(), 1u);
}

TEST(Parallel, AFailureStopsTheWorkAndReachesTheCaller) {
  constexpr std::size_t ITEMS = 100000;
  for (const unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    std::atomic<std::size_t> calls{0};
    try {
      for_each_index(
          ITEMS,
          [&](std::size_t i) {
            ++calls;
            if (i == 10) throw std::runtime_error("image 10");
            std::this_thread::sleep_for(std::chrono::microseconds(20));
          },
          threads);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "image 10");
    }
    EXPECT_LT(calls.load(), ITEMS);
  }
}

// A Ctrl-C deferred by the run stops the list before its next item, however
// the item handles its own failures, and reaches the caller.
TEST(Parallel, ADeferredSignalStopsTheListAndReachesTheCaller) {
  constexpr std::size_t ITEMS = 100000;
  for (const unsigned threads : {1U, 3U}) {
    SCOPED_TRACE(threads);
    const interrupt::InterruptScope scope;
    std::atomic<std::size_t> calls{0};
    try {
      for_each_index(
          ITEMS,
          [&](std::size_t i) {
            ++calls;
            try {
              if (i == 10) ::raise(SIGINT);
              std::this_thread::sleep_for(std::chrono::microseconds(20));
            } catch (...) {
              // An item's own error boundary, which must not see the signal.
            }
          },
          threads);
      ADD_FAILURE() << "not interrupted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::Interrupted);
    }
    EXPECT_LT(calls.load(), ITEMS);
    EXPECT_NO_THROW(interrupt::throw_if_interrupted()) << "the signal was taken once";
  }
}

TEST(Parallel, BackgroundWorkRunsWhileTheCallerWorks) {
  std::vector<int> slots(500, 0);
  Background work(
      slots.size(), [&](std::size_t i) { slots[i] = static_cast<int>(i) * 2; }, 2);
  work.help();  // the caller may take part
  work.wait();
  work.wait();  // a second wait returns at once
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], static_cast<int>(i) * 2);

  Background failing(
      50,
      [](std::size_t i) {
        if (i == 3) throw std::logic_error("three");
      },
      2);
  EXPECT_THROW(failing.wait(), std::logic_error);
  EXPECT_NO_THROW(failing.wait());  // reported once
}

TEST(Parallel, BackgroundWorkLeftEarlyIsStopped) {
  std::atomic<std::size_t> calls{0};
  {
    Background slow(
        100000,
        [&](std::size_t) {
          ++calls;
          std::this_thread::sleep_for(std::chrono::microseconds(50));
        },
        2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }  // destroyed unfinished: stops, waits for the running calls, drops nothing else
  const std::size_t after = calls.load();
  EXPECT_LT(after, 100000u);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace quenlo_tools::parallel
