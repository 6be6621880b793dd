#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <new>
#include <stdexcept>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/types.hpp"

namespace quenlo_tools {
namespace {

DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            std::uint32_t us = 0) {
  return *make_datetime(y, mo, d, h, mi, s, us);
}

Record valid_desc() {
  return Record{{"QNLLatitude", 12.5},
                {"QNLLongitude", -45.25},
                {"QNLCaptureTime", "2021_03_04_05_06_07_891"},
                {"filename", "a/b.jpg"}};
}

TEST(CaptureTime, WritesMillisecondsTruncated) {
  EXPECT_EQ(datetime_to_capture_time(at(2021, 3, 4, 5, 6, 7, 891999)), "2021_03_04_05_06_07_891");
  EXPECT_EQ(datetime_to_capture_time(at(2021, 3, 4, 5, 6, 7)), "2021_03_04_05_06_07_000");
  EXPECT_EQ(datetime_to_capture_time(at(2020, 12, 28, 12, 36, 36, 508999)),
            "2020_12_28_12_36_36_508");
}

TEST(CaptureTime, ReadsTheDocumentedForms) {
  struct Case {
    const char* text;
    DateTime expected;
  };
  const Case cases[] = {
      {"2021_03_04_05_06_07_8", at(2021, 3, 4, 5, 6, 7, 800000)},
      {"2021_03_04_05_06_07_508", at(2021, 3, 4, 5, 6, 7, 508000)},
      {"2021_03_04_05_06_07_000508", at(2021, 3, 4, 5, 6, 7, 508)},
      {"2021_3_4_5_6_7_000", at(2021, 3, 4, 5, 6, 7)},
      {"2020_02_29_23_59_59_999", at(2020, 2, 29, 23, 59, 59, 999000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(capture_time_to_datetime(c.text), c.expected);
  }
  EXPECT_EQ(datetime_to_capture_time(capture_time_to_datetime("2021_03_04_05_06_07_8")),
            "2021_03_04_05_06_07_800");
}

TEST(CaptureTime, RejectsWhatIsNotACaptureTime) {
  const char* bad[] = {
      "2021_02_29_00_00_00_000",      // no such day
      "2021_13_01_00_00_00_000",      // no such month
      "2021_03_04_05_06_07_1234567",  // seven fraction digits
      "2021_03_04_24_00_00_000",      // hour 24
      "2021_03_04_05_06_60_000",      // second 60
      "21_03_04_05_06_07_000",        // two-digit year
      "2021_03_04_05_06_07",          // no fraction
      "2021_03_04_05_06_07_",         // empty fraction
      "2021_003_04_05_06_07_000",     // three-digit month
      "2021_03_04_05_06_07_000 ",     // trailing text
      "",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    try {
      capture_time_to_datetime(text);
      ADD_FAILURE() << "accepted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    }
  }
}

TEST(ValidateDesc, AcceptsAndRejectsByTheSchema) {
  struct Case {
    const char* name;
    std::function<void(Record&)> change;
    bool valid;
  };
  const Case cases[] = {
      {"as built", [](Record&) {}, true},
      {"latitude exactly 90", [](Record& d) { d["QNLLatitude"] = 90; }, true},
      {"longitude exactly -180", [](Record& d) { d["QNLLongitude"] = -180.0; }, true},
      {"latitude above 90", [](Record& d) { d["QNLLatitude"] = 90.000001; }, false},
      {"latitude as text", [](Record& d) { d["QNLLatitude"] = "12.5"; }, false},
      {"latitude as boolean", [](Record& d) { d["QNLLatitude"] = true; }, false},
      {"misspelt key", [](Record& d) { d["QNLLatitud"] = 1.0; }, false},
      {"missing filename", [](Record& d) { d.erase("filename"); }, false},
      {"heading with both keys", [](Record& d) { d["QNLCompassHeading"] = compass_heading(12.0); },
       true},
      {"heading with one key",
       [](Record& d) {
         d["QNLCompassHeading"] = {{"TrueHeading", 1.0}};
       },
       false},
      {"heading with a third key",
       [](Record& d) {
         d["QNLCompassHeading"] = compass_heading(1.0);
         d["QNLCompassHeading"]["Extra"] = 1.0;
       },
       false},
      {"sequence id of two words", [](Record& d) { d["QNLSequenceUUID"] = "ab cd"; }, true},
      {"empty sequence id", [](Record& d) { d["QNLSequenceUUID"] = ""; }, false},
      {"orientation as float", [](Record& d) { d["QNLOrientation"] = 1.5; }, false},
      {"orientation whole", [](Record& d) { d["QNLOrientation"] = 6; }, true},
      {"one-digit fields pass the parser but not the pattern",
       [](Record& d) { d["QNLCaptureTime"] = "2021_3_4_05_06_07_000"; }, false},
      {"no such day", [](Record& d) { d["QNLCaptureTime"] = "2021_02_29_00_00_00_000"; }, false},
      {"meta tags object", [](Record& d) { d["QNLMetaTags"] = Record::object(); }, true},
      {"meta tags list", [](Record& d) { d["QNLMetaTags"] = Record::array(); }, false},
      // NaN passes every range check of the schema but has no JSON form.
      {"NaN latitude", [](Record& d) { d["QNLLatitude"] = std::nan(""); }, false},
      {"infinite altitude", [](Record& d) { d["QNLAltitude"] = HUGE_VAL; }, false},
      {"NaN heading", [](Record& d) { d["QNLCompassHeading"] = compass_heading(std::nan("")); },
       false},
      {"every property, as the stages set them",
       [](Record& d) {
         d["QNLAltitude"] = -3;
         d["QNLPhotoUUID"] = "p";
         d["QNLCompassHeading"] = compass_heading(359.5);
         d["QNLSequenceUUID"] = "0b7e2a0c-5f7e-4c1a-9d3e-2f1a6b8c9d0e";
         d["QNLMetaTags"] = {{"strings", Record::array()}};
         d["QNLDeviceMake"] = "m";
         d["QNLDeviceModel"] = "";
         d["QNLGPSAccuracyMeters"] = 2.5;
         d["QNLCameraUUID"] = "c";
         d["QNLFilename"] = "a\\b.jpg";
         d["QNLOrientation"] = 8u;
       },
       true},
      {"heading as a number", [](Record& d) { d["QNLCompassHeading"] = 12.0; }, false},
      {"make as a number", [](Record& d) { d["QNLDeviceMake"] = 1; }, false},
      {"sequence id of blanks only", [](Record& d) { d["QNLSequenceUUID"] = "  "; }, false},
      {"capture time inside longer text",
       [](Record& d) { d["QNLCaptureTime"] = "x2021_03_04_05_06_07_891"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record desc = valid_desc();
    c.change(desc);
    if (c.valid) {
      EXPECT_NO_THROW(validate_desc(desc));
    } else {
      try {
        validate_desc(desc);
        ADD_FAILURE() << "accepted";
      } catch (const QuenloError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
        EXPECT_FALSE(std::string(e.what()).empty());
      }
    }
  }
}

TEST(ValidateDesc, ADateErrorCarriesTheParserMessage) {
  Record desc = valid_desc();
  desc["QNLCaptureTime"] = "2021_02_29_00_00_00_000";
  try {
    validate_desc(desc);
    FAIL();
  } catch (const QuenloError& e) {
    EXPECT_STREQ(e.what(), "day is out of range for month");
  }
}

TEST(UserItemSchema, RequiresOnlyTheToken) {
  EXPECT_NO_THROW(validate_user_item({{"user_upload_token", "abc"}}));
  EXPECT_NO_THROW(validate_user_item({{"user_upload_token", "abc"}, {"other", 1}}));
  EXPECT_NO_THROW(validate_user_item({{"user_upload_token", "abc"}, {"QNLOrganizationKey", 12}}));
  EXPECT_THROW(validate_user_item({{"user_upload_token", 12}}), QuenloError);
  EXPECT_THROW(validate_user_item(Record::object()), QuenloError);
  EXPECT_THROW(validate_user_item({{"user_upload_token", "a"}, {"QNLOrganizationKey", 1.5}}),
               QuenloError);
}

TEST(MergeSchema, FileSchemaHasFifteenPropertiesFilenameLast) {
  const Record& schema = image_description_file_schema();
  ASSERT_EQ(schema["properties"].size(), 15u);
  EXPECT_EQ(std::prev(schema["properties"].end()).key(), "filename");
  EXPECT_EQ(schema["properties"].begin().key(), "QNLLatitude");
  EXPECT_EQ(schema["required"],
            Record({"QNLCaptureTime", "QNLLatitude", "QNLLongitude", "filename"}));
  EXPECT_EQ(schema["additionalProperties"], false);
}

TEST(MergeSchema, LaterPropertyReplacesInPlaceAndFlagsFollowTheLastCarrier) {
  const Record a = {{"type", "object"},
                    {"properties", {{"x", {{"type", "number"}}}, {"y", {{"type", "string"}}}}},
                    {"required", {"y", "x"}},
                    {"additionalProperties", false}};
  const Record b = {{"type", "object"},
                    {"properties", {{"z", {{"type", "string"}}}, {"x", {{"type", "string"}}}}},
                    {"required", {"x", "a"}}};
  const Record merged = merge_schema({a, b});
  std::vector<std::string> keys;
  for (const auto& [key, _] : merged["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(merged["properties"]["x"]["type"], "string");
  EXPECT_EQ(merged["required"], Record({"a", "x", "y"}));
  EXPECT_EQ(merged["additionalProperties"], false);
  EXPECT_EQ(merge_schema({b})["additionalProperties"], true);
  EXPECT_THROW(merge_schema({Record{{"type", "array"}}}), std::logic_error);
}

TEST(DescribeError, KeysAndVars) {
  const Record plain = describe_error(QuenloError(ErrorKind::QuenloGeoTaggingError, "no gps"));
  EXPECT_EQ(plain.dump(), R"({"type":"QuenloGeoTaggingError","message":"no gps"})");

  const Record outside =
      describe_error(outside_gpx_track_error("behind", "2021_01_01_00_00_00_000", "s", "e"));
  ASSERT_TRUE(outside.contains("vars"));
  EXPECT_EQ(outside["vars"].dump(),
            R"({"image_time":"2021_01_01_00_00_00_000","gpx_start_time":"s","gpx_end_time":"e"})");

  const Record dup = describe_error(duplication_error("dup", valid_desc()));
  EXPECT_EQ(dup["vars"]["desc"], valid_desc());
  EXPECT_EQ(dup["type"], "QuenloDuplicationError");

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
      return valid_desc();
    };
    if (c.recorded_type == nullptr) {
      EXPECT_ANY_THROW(record_or_error("a.jpg", work));
      int warnings = 0;
      EXPECT_ANY_THROW(contain_failure(work, [&](const std::exception&) {
        ++warnings;
        return Record();
      }));
      EXPECT_EQ(warnings, 0);
      continue;
    }
    const Record record = record_or_error("a.jpg", work);
    ASSERT_TRUE(is_error(record));
    EXPECT_EQ(record["filename"], "a.jpg");
    EXPECT_EQ(record["error"]["type"], c.recorded_type);
  }
  EXPECT_EQ(record_or_error("a.jpg", [] { return valid_desc(); }), valid_desc());
}

TEST(ErrorKinds, FamiliesAndExitStatuses) {
  struct Case {
    ErrorKind kind;
    bool user, description;
    int status;
  };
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
    if (c.user) {
      EXPECT_EQ(e.exit_code(), c.status);
    }
  }
}

TEST(ListOperations, MapPassesErrorsThroughAndFilterSharesRecords) {
  Records records = {valid_desc(), error_record(QuenloError(ErrorKind::ValueError, "x"), "e.jpg"),
                     valid_desc()};
  int calls = 0;
  Records mapped = map_descs(
      [&](Record& d) {
        ++calls;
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
    try {
      parse_description_file(bad);
      ADD_FAILURE() << "accepted";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ParseError);
    }
  }
}

TEST(GPXPoint, AsDescAndOrdering) {
  const GPXPoint p{at(2021, 1, 2, 3, 4, 5, 678900), 1.5, 2.5, std::nullopt};
  EXPECT_EQ(p.as_desc().dump(),
            R"({"QNLLatitude":1.5,"QNLLongitude":2.5,"QNLCaptureTime":"2021_01_02_03_04_05_678"})");
  const GPXPointAngle with_angle{GPXPoint{p.time, 1.5, 2.5, 10.0}, 90.0};
  EXPECT_EQ(with_angle.as_desc()["QNLAltitude"], 10.0);
  EXPECT_EQ(with_angle.as_desc()["QNLCompassHeading"]["MagneticHeading"], 90.0);
  EXPECT_FALSE((GPXPointAngle{p, std::nullopt}.as_desc().contains("QNLCompassHeading")));

  const GPXPoint earlier{at(2021, 1, 1, 0, 0, 0), 50, 50, std::nullopt};
  EXPECT_LT(earlier, p);
  EXPECT_LT((GPXPoint{p.time, 1.0, 9.0, std::nullopt}), p);
}

}  // namespace
}  // namespace quenlo_tools
