#pragma once
// Checks that a call fails with a QuenloError of the given kind and, when
// given, exactly the given message:
//   EXPECT_TRUE(fails_with([&] { parse(x); }, ErrorKind::RangeError,
//                          "request 8 bytes but 0 bytes remain"));

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string_view>

#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools::testing {

template <class F>
::testing::AssertionResult fails_with(F&& f, ErrorKind kind,
                                      std::optional<std::string_view> message = std::nullopt) {
  try {
    f();
  } catch (const QuenloError& e) {
    if (e.kind() != kind) {
      return ::testing::AssertionFailure() << "failed with " << e.kind_name() << " \"" << e.what()
                                           << "\", expected " << kind_info(kind).name;
    }
    if (message && e.what() != *message) {
      return ::testing::AssertionFailure()
             << "message \"" << e.what() << "\", expected \"" << *message << "\"";
    }
    return ::testing::AssertionSuccess();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "failed with another exception: " << e.what();
  }
  return ::testing::AssertionFailure() << "did not fail";
}

}  // namespace quenlo_tools::testing
