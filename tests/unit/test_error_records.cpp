/*
 * Pins down how failures become data. describe_error turns an exception into a JSON object, while
 * record_or_error and contain_failure run the work of one image and either handle its failure or
 * let it through. The kind of a QuenloError decides which families it belongs to and, for user
 * errors, the exit status.
 */
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/error_records.hpp"

namespace quenlo_tools {
namespace {

// Any description: error records carry it whole.
Record photo() {
  return Record{{"QNLLatitude", 12.5}, {"filename", "a.jpg"}};
}

TEST(DescribeError, KeysAndVars) {
  const Record plain = describe_error(QuenloError(ErrorKind::QuenloGeoTaggingError, "no gps"));
  EXPECT_EQ(plain.dump(), R"({"type":"QuenloGeoTaggingError","message":"no gps"})");

  const Record outside =
      describe_error(outside_gpx_track_error("behind", "2021_01_01_00_00_00_000", "s", "e"));
  ASSERT_TRUE(outside.contains("vars"));
  // The dumped text fixes the order of the keys as well as their values; "s" and "e" show that the
  // track's ends are passed on unparsed.
  EXPECT_EQ(outside["vars"].dump(),
            R"({"image_time":"2021_01_01_00_00_00_000","gpx_start_time":"s","gpx_end_time":"e"})");

  const Record dup = describe_error(duplication_error("dup", photo()));
  EXPECT_EQ(dup["vars"]["desc"], photo());
  EXPECT_EQ(dup["type"], "QuenloDuplicationError");

  // A standard exception is named by its class, without the namespace.
  EXPECT_EQ(describe_error(std::runtime_error("boom"))["type"], "runtime_error");
}

// One image failing is its record; a Ctrl-C or a bug inside the work of one
// image must end the run, never hide in a record and let the next image go on.
TEST(ErrorBoundary, AnImageFailsAloneButAnInterruptionOrABugEndsTheRun) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    const char* recorded_type;  // nullptr: the failure must pass through
  };
  const Case cases[] = {
      {"a parse error", [] { throw QuenloError(ErrorKind::ParseError, "bad"); }, "ParseError"},
      {"a library failure", [] { throw std::runtime_error("io"); }, "runtime_error"},
      {"out of memory", [] { throw std::bad_alloc(); }, "MemoryError"},
      {"Ctrl-C", [] { throw QuenloError(ErrorKind::Interrupted, "stop"); }, nullptr},
      {"a bug", [] { throw std::out_of_range("index"); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto work = [&] {
      c.fail();
      return photo();
    };
    if (c.recorded_type == nullptr) {
      EXPECT_ANY_THROW(record_or_error("a.jpg", work));
      int warnings = 0;
      EXPECT_ANY_THROW(contain_failure(work, [&](const std::exception&) {
        ++warnings;
        return Record();
      }));
      // The handler must not have run at all: a warning before the rethrow would mean the
      // exception had first been treated as the failure of one image.
      EXPECT_EQ(warnings, 0);
      continue;
    }
    const Record record = record_or_error("a.jpg", work);
    // Stops here if no error was recorded, since the type lookup below needs the error object.
    ASSERT_TRUE(is_error(record));
    EXPECT_EQ(record["filename"], "a.jpg");
    EXPECT_EQ(record["error"]["type"], c.recorded_type);
  }
  EXPECT_EQ(record_or_error("a.jpg", [] { return photo(); }), photo());
}

TEST(ErrorKinds, FamiliesAndExitStatuses) {
  struct Case {
    ErrorKind kind;
    bool user, description;
    int status;
  };
  // The families overlap: an empty GPX track is both a user and a description error, a geotagging
  // failure only the latter, and a validation failure neither.
  const Case cases[] = {
      {ErrorKind::QuenloBadParameterError, true, false, 2},
      {ErrorKind::QuenloProcessError, true, false, 6},
      {ErrorKind::QuenloGPXEmptyError, true, true, 9},
      {ErrorKind::QuenloStationaryVideoError, true, true, 10},
      {ErrorKind::QuenloInvalidBlackVueVideoError, true, true, 11},
      {ErrorKind::QuenloGeoTaggingError, false, true, 0},
      {ErrorKind::ValidationError, false, false, 0},
  };
  for (const auto& c : cases) {
    const QuenloError e(c.kind, "m");
    SCOPED_TRACE(std::string(e.kind_name()));
    EXPECT_EQ(e.is_user_error(), c.user);
    EXPECT_EQ(e.is_description_error(), c.description);
    // Statuses are checked for user errors alone, so the 0 in the last two rows is a filler and
    // promises nothing about exit_code.
    if (c.user) {
      EXPECT_EQ(e.exit_code(), c.status);
    }
  }
}

}  // namespace
}  // namespace quenlo_tools
