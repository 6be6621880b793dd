/*
 * Checks the wrappers that give typed access to an image description kept as a JSON-like Record.
 * Description writes through to the record it was built on, and DescriptionView reads from one;
 * neither is the store itself, so the tests look at the record after calling setters. One record
 * built by all the setters used here feeds the tests of text, schema and getters, so a change to
 * it affects all three. The rest covers time shifts, heading arithmetic and records with wrong or
 * missing values.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/description.hpp"
#include "quenlo_tools/model/schemas.hpp"

namespace quenlo_tools {
namespace {

DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s,
            std::uint32_t micros = 0) {
  // Dereferenced without a check, so the date and time given must exist.
  return *make_datetime(y, mo, d, h, mi, s, micros);
}

// Every setter, in the order the stages call them.
Record built_by_every_setter() {
  Record record = Record::object();
  // The setters work on the local record, which is why returning the record is enough to hand over
  // their result.
  Description desc(record);
  desc.set_position(12.5, -45.0);
  desc.set_capture_time(at(2021, 3, 4, 5, 6, 7, 891999));
  desc.set_filename("a/b.jpg");
  desc.set_heading(90);
  desc.set_altitude(-3);
  desc.set_orientation(1);
  desc.set_device_make("Make");
  desc.set_device_model("Model");
  desc.set_orientation(6);  // replaced in place
  desc.set_gps_accuracy(2);
  desc.set_camera_uuid("cam");
  desc.set_original_filename("a\\b.jpg");
  // Tags are grouped by type, and a type's list grows in call order: "k2" joins "k" under
  // "strings" although a "longs" tag comes between them.
  desc.add_meta_tag("strings", "k", Record("v"));
  desc.add_meta_tag("longs", "n", Record(std::int64_t{5}));
  desc.add_meta_tag("strings", "k2", Record("w"));
  desc.set_sequence_uuid("seq-1");
  return record;
}

// The text is what reaches the description file: key order, and whole
// numbers only where the file has always held them (orientation, long tags).
TEST(Description, SettersWriteTheFileText) {
  // Whole numbers given for heading, altitude and accuracy come out as 90.0, -3.0 and 2.0, while
  // orientation stays 6. The second set_orientation() keeps the key's first place, before the
  // make. One heading fills both the true and the magnetic angle. In the raw literal, a\\b is the
  // JSON escape of a single backslash.
  EXPECT_EQ(built_by_every_setter().dump(),
            R"({"QNLLatitude":12.5,"QNLLongitude":-45.0,)"
            R"("QNLCaptureTime":"2021_03_04_05_06_07_891","filename":"a/b.jpg",)"
            R"("QNLCompassHeading":{"TrueHeading":90.0,"MagneticHeading":90.0},)"
            R"("QNLAltitude":-3.0,"QNLOrientation":6,"QNLDeviceMake":"Make",)"
            R"("QNLDeviceModel":"Model","QNLGPSAccuracyMeters":2.0,"QNLCameraUUID":"cam",)"
            R"("QNLFilename":"a\\b.jpg","QNLMetaTags":{"strings":[{"key":"k","value":"v"},)"
            R"({"key":"k2","value":"w"}],"longs":[{"key":"n","value":5}]},)"
            R"("QNLSequenceUUID":"seq-1"})");
}

// What the setters build is what the schema describes: it takes the fast
// path, and the full validator agrees.
TEST(Description, WhatTheSettersBuildIsValid) {
  const Record record = built_by_every_setter();
  // The quick check and the full validator are asked separately, because a record accepted by one
  // and refused by the other would be treated differently depending on the path taken.
  EXPECT_TRUE(plainly_valid(record));
  EXPECT_EQ(desc_schema_complaint(record), std::nullopt);
  EXPECT_NO_THROW(validate_desc(record));
}

TEST(Description, GettersReadWhatTheSettersWrote) {
  const Record record = built_by_every_setter();
  const DescriptionView desc(record);
  EXPECT_EQ(desc.filename(), "a/b.jpg");
  EXPECT_EQ(desc.latitude(), 12.5);
  EXPECT_EQ(desc.longitude(), -45.0);
  // Milliseconds are what the text keeps.
  EXPECT_EQ(desc.capture_time(), at(2021, 3, 4, 5, 6, 7, 891000));
  EXPECT_EQ(desc.altitude(), -3.0);
  EXPECT_EQ(desc.heading(), 90.0);
  EXPECT_EQ(desc.orientation(), 6);
  EXPECT_EQ(desc.device_make(), "Make");
  EXPECT_EQ(desc.device_model(), "Model");
  EXPECT_EQ(desc.sequence_uuid(), "seq-1");
}

TEST(Description, AbsentOptionalKeysAreNothing) {
  Record record = Record::object();
  Description desc(record);
  // The position writes two keys and the time a third, which gives the 3 expected at the end. A
  // getter that looked up a key by inserting it would raise that number.
  desc.set_position(1, 2);
  desc.set_capture_time(at(2021, 1, 1, 0, 0, 0));
  EXPECT_EQ(desc.altitude(), std::nullopt);
  EXPECT_EQ(desc.heading(), std::nullopt);
  EXPECT_EQ(desc.orientation(), std::nullopt);
  EXPECT_EQ(desc.device_make(), std::nullopt);
  EXPECT_EQ(desc.device_model(), std::nullopt);
  EXPECT_EQ(desc.sequence_uuid(), std::nullopt);
  // Reading adds nothing.
  EXPECT_EQ(record.size(), 3u);
}

TEST(Description, ShiftingTheCaptureTimeCrossesDays) {
  Record record = Record::object();
  Description desc(record);
  desc.set_capture_time(at(2020, 12, 31, 23, 59, 59, 500000));
  // 23:59:59.500 plus 0.750 s is 00:00:00.250 of the next day, which here also changes the month
  // and the year. The second shift, -86400 s, starts from that stored text and goes back exactly
  // one day.
  desc.shift_capture_time(Microseconds(750000));
  EXPECT_EQ(record["QNLCaptureTime"], "2021_01_01_00_00_00_250");
  desc.shift_capture_time(Microseconds(-86'400'000'000));
  EXPECT_EQ(record["QNLCaptureTime"], "2020_12_31_00_00_00_250");
}

TEST(Description, HeadingOffsetWrapsIntoACircle) {
  struct Case {
    const char* name;
    std::optional<Record> heading;  // nothing: the description has none
    double offset;
    double true_heading;
    double magnetic_heading;
  };
  // Results are brought into the range from 0 up to but not including 360: 350 + 20 = 370 becomes
  // 10, 10 - 20 = -10 becomes 350, and a full turn becomes 0. A missing heading counts as 0, so an
  // offset of -90 gives 270, and even an offset of 0 writes a heading. The last case shows that
  // the magnetic angle is not copied from the true one: 300 + 90 = 390 becomes 30.
  const Case cases[] = {
      {"past north", compass_heading(350.0), 20, 10, 10},
      {"back past north", compass_heading(10.0), -20, 350, 350},
      {"a full turn", compass_heading(0.0), 360, 0, 0},
      {"none, no offset", std::nullopt, 0, 0, 0},
      {"none, turned", std::nullopt, -90, 270, 270},
      {"each angle on its own", Record{{"TrueHeading", 100.0}, {"MagneticHeading", 300.0}}, 90, 190,
       30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record record = Record::object();
    Description desc(record);
    desc.set_position(1, 2);
    // Left out when the case has no heading, so that offset_heading() has to create the key.
    if (c.heading) record["QNLCompassHeading"] = *c.heading;
    desc.offset_heading(c.offset);
    EXPECT_EQ(record["QNLCompassHeading"],
              (Record{{"TrueHeading", c.true_heading}, {"MagneticHeading", c.magnetic_heading}}));
    EXPECT_EQ(record.back(), record["QNLCompassHeading"]) << "a new heading goes last";
  }
}

// A description read from a file the user edited may hold anything: each
// getter fails as an error of that image, naming the key.
TEST(Description, AWrongValueIsAnErrorNamingItsKey) {
  struct Case {
    const char* key;
    Record value;
    std::function<void(const DescriptionView&)> read;
  };
  // A key that is present with a wrong value is an error even where its absence is allowed, as for
  // altitude, and a null counts as a wrong value. A heading without TrueHeading fails although it
  // is an object, and an orientation of 1.5 is refused, not cut to 1.
  const Case cases[] = {
      {"QNLLatitude", "12.5", [](const DescriptionView& d) { d.latitude(); }},
      {"QNLLongitude", nullptr, [](const DescriptionView& d) { d.longitude(); }},
      {"QNLCaptureTime", 20210304, [](const DescriptionView& d) { d.capture_time(); }},
      {"filename", Record::array(), [](const DescriptionView& d) { d.filename(); }},
      {"QNLAltitude", "high", [](const DescriptionView& d) { d.altitude(); }},
      {"QNLCompassHeading", 12.0, [](const DescriptionView& d) { d.heading(); }},
      {"QNLCompassHeading",
       {{"MagneticHeading", 1.0}},
       [](const DescriptionView& d) { d.heading(); }},
      {"QNLCompassHeading",
       {{"TrueHeading", "north"}},
       [](const DescriptionView& d) { d.heading(); }},
      {"QNLOrientation", 1.5, [](const DescriptionView& d) { d.orientation(); }},
      {"QNLDeviceMake", 1, [](const DescriptionView& d) { d.device_make(); }},
      {"QNLDeviceModel", true, [](const DescriptionView& d) { d.device_model(); }},
      {"QNLSequenceUUID", Record::object(), [](const DescriptionView& d) { d.sequence_uuid(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Starting from a record with good required values leaves the replaced key as the only
    // possible cause of the error.
    Record record = {{"QNLLatitude", 1.0},
                     {"QNLLongitude", 2.0},
                     {"QNLCaptureTime", "2021_03_04_05_06_07_891"},
                     {"filename", "a.jpg"}};
    record[c.key] = c.value;
    try {
      c.read(DescriptionView(record));
      ADD_FAILURE() << "read " << c.value.dump();
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      // For the heading cases the key is the outer QNLCompassHeading, so the message must name
      // that even when the fault lies in an angle inside it.
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << e.what();
    }
  }
}

TEST(Description, AMissingRequiredValueOrABadTimeIsAnError) {
  const Record empty = Record::object();
  // These four have no "nothing" result to return, so an absent key has to throw, unlike the
  // optional ones.
  for (const auto& read : std::initializer_list<std::function<void(const DescriptionView&)>>{
           [](const DescriptionView& d) { d.latitude(); },
           [](const DescriptionView& d) { d.longitude(); },
           [](const DescriptionView& d) { d.capture_time(); },
           [](const DescriptionView& d) { d.filename(); }}) {
    EXPECT_THROW(read(DescriptionView(empty)), QuenloError);
  }
  // The text has the right shape, but 2021 has no 29 February, so the failure comes from the date
  // itself.
  const Record not_a_day = {{"QNLCaptureTime", "2021_02_29_00_00_00_000"}};
  try {
    DescriptionView(not_a_day).capture_time();
    FAIL();
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  }
  const Record not_an_object = Record::array();
  // Altitude may be absent, but a record that is no object must not pass for one that merely lacks
  // the key.
  EXPECT_THROW(DescriptionView(not_an_object).altitude(), QuenloError);
}

}  // namespace
}  // namespace quenlo_tools
