/*
 * Exercises the helpers that work on lists of description records. Mapping and filtering get lists
 * in which error records sit among the images and must tell the two apart; the other tests reduce
 * one description to the keys fit for embedding and parse a description file from text.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description_file.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/model/error_records.hpp"
#include "support/expect_error.hpp"

namespace quenlo_tools {
namespace {

TEST(ListOperations, MapPassesErrorsThroughAndFilterSharesRecords) {
  const Record desc = {{"QNLLatitude", 0}, {"filename", "d.jpg"}};
  Records records = {desc, error_record(QuenloError(ErrorKind::ValueError, "x"), "e.jpg"), desc};
  int calls = 0;
  Records mapped = map_descs(
      [&](Record& d) {
        ++calls;
        // The running count goes into the record, so the values 1 and 2 show that the calls follow
        // list order and that the error between them uses up no number.
        d["QNLLatitude"] = calls;
        return d;
      },
      records);
  EXPECT_EQ(calls, 2);
  ASSERT_EQ(mapped.size(), 3u);
  EXPECT_EQ(mapped[0]["QNLLatitude"], 1);
  EXPECT_TRUE(is_error(mapped[1]));
  EXPECT_EQ(mapped[1]["filename"], "e.jpg");
  EXPECT_EQ(mapped[2]["QNLLatitude"], 2);

  // The result points into mapped instead of copying, so mapped must outlive it; writing 42
  // through its second element changes mapped[2].
  auto descs = filter_out_errors(mapped);
  ASSERT_EQ(descs.size(), 2u);
  (*descs[1])["QNLLatitude"] = 42;
  EXPECT_EQ(mapped[2]["QNLLatitude"], 42);

  Records only_errors = {error_record(std::runtime_error("x"), "a")};
  map_descs([](Record&) -> Record { throw std::logic_error("must not run"); }, only_errors);
}

TEST(DescFileToExif, KeepsOnlyEmbeddableKeysInOrder) {
  Record desc = {{"filename", "a.jpg"},
                 {"QNLSequenceUUID", "s"},
                 {"QNLLongitude", 2.0},
                 {"QNLPhotoUUID", "p"},
                 {"QNLLatitude", 1.0}};
  EXPECT_EQ(desc_file_to_exif(desc).dump(), R"({"QNLLongitude":2.0,"QNLLatitude":1.0})");
}

TEST(ParseDescriptionFile, DropsErrorRecordsAndRejectsNonLists) {
  const Records records = parse_description_file(
      R"([{"filename": "a.jpg", "QNLLatitude": 1}, {"error": {"type": "X"}, "filename": "b"}])");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["filename"], "a.jpg");
  for (const char* bad : {"", "{}", "[1]", "[{]", "\"x\""}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(testing::fails_with([&] { parse_description_file(bad); }, ErrorKind::ParseError));
  }
}

}  // namespace
}  // namespace quenlo_tools
