/*
 * Checks which image descriptions and user items the schemas accept, and how schemas are merged.
 * Description cases start from one valid record, apply a change and compare the verdict, so a
 * failure points at that change. validate_desc refuses by throwing, while plainly_valid answers
 * with a bool and may turn down records that the full validator would take. Whatever plainly_valid
 * accepts is therefore put to desc_schema_complaint as well. The merge tests cover the order of
 * properties, the required list and the additionalProperties flag, on the real file schema and on
 * small made-up ones.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/schemas.hpp"
#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools {
namespace {

// Holds just the four required keys, so erasing any one makes it invalid and every other key is
// optional. Each call builds a new record, which keeps one case's change out of the next.
Record valid_desc() {
  return Record{{"QNLLatitude", 12.5},
                {"QNLLongitude", -45.25},
                {"QNLCaptureTime", "2021_03_04_05_06_07_891"},
                {"filename", "a/b.jpg"}};
}

// A change to valid_desc() and the verdict expected on what it makes.
struct Change {
  const char* name;
  // Edits the record in place; an empty function leaves it valid.
  std::function<void(Record&)> change;
  // For validate_desc, true means that nothing is thrown; for plainly_valid it is the value
  // returned.
  bool expected;
};

TEST(ValidateDesc, AcceptsAndRejectsByTheSchema) {
  // The limits are inclusive, and whole numbers count as numbers. The largest unsigned 64-bit
  // value guards against a signed conversion: as a latitude it would wrap to -1, which is in
  // range, and be wrongly accepted. As an orientation it is valid, since it is still an integer.
  const Change cases[] = {
      {"as built", [](Record&) {}, true},
      {"latitude exactly 90", [](Record& d) { d["QNLLatitude"] = 90; }, true},
      {"longitude exactly -180", [](Record& d) { d["QNLLongitude"] = -180.0; }, true},
      {"latitude above 90", [](Record& d) { d["QNLLatitude"] = 90.000001; }, false},
      {"latitude beyond a signed 64-bit number",
       [](Record& d) { d["QNLLatitude"] = std::numeric_limits<std::uint64_t>::max(); }, false},
      {"orientation beyond a signed 64-bit number",
       [](Record& d) { d["QNLOrientation"] = std::numeric_limits<std::uint64_t>::max(); }, true},
      {"latitude as text", [](Record& d) { d["QNLLatitude"] = "12.5"; }, false},
      {"latitude as boolean", [](Record& d) { d["QNLLatitude"] = true; }, false},
      {"misspelt key", [](Record& d) { d["QNLLatitud"] = 1.0; }, false},
      {"missing filename", [](Record& d) { d.erase("filename"); }, false},
      {"heading with both keys", [](Record& d) { d["QNLCompassHeading"] = compass_heading(12.0); },
       true},
      {"heading with one key",
       [](Record& d) {
         // Written out by hand because compass_heading sets both keys, and this case needs one to
         // be missing.
         d["QNLCompassHeading"] = {{"TrueHeading", 1.0}};
       },
       false},
      {"heading with a third key",
       [](Record& d) {
         // Starting from a complete heading leaves the added key as the only reason for refusal.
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
         // A negative whole number is a valid altitude, although other cases give fractions.
         d["QNLAltitude"] = -3;
         d["QNLPhotoUUID"] = "p";
         d["QNLCompassHeading"] = compass_heading(359.5);
         d["QNLSequenceUUID"] = "0b7e2a0c-5f7e-4c1a-9d3e-2f1a6b8c9d0e";
         d["QNLMetaTags"] = {{"strings", Record::array()}};
         d["QNLDeviceMake"] = "m";
         // An empty model is accepted, unlike an empty sequence id, which needs at least one
         // character that is not blank.
         d["QNLDeviceModel"] = "";
         d["QNLGPSAccuracyMeters"] = 2.5;
         d["QNLCameraUUID"] = "c";
         d["QNLFilename"] = "a\\b.jpg";
         // Unsigned on purpose: it is stored differently from the signed 6 used above but must
         // still pass as an integer.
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
    if (c.expected) {
      EXPECT_NO_THROW(validate_desc(desc));
    } else {
      try {
        validate_desc(desc);
        // Does not throw, so the handler below cannot mistake it for the expected error.
        ADD_FAILURE() << "accepted";
      } catch (const QuenloError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::ValidationError);
        // The wording depends on which check failed, so only its presence is tested here; the next
        // test pins one message exactly.
        EXPECT_FALSE(std::string(e.what()).empty());
      }
    }
  }
}

// The text fits the capture time pattern, so only the date parser can refuse it: 2021 has no 29
// February. The parser's message must arrive unchanged, with nothing put before or after it.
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

// The fast path must take the descriptions the stages build, or every one of
// them pays for the general validator; and whatever it takes, the validator
// must accept, or a wrong description skips its only full check.
TEST(PlainlyValid, TakesTheBuiltShapeAndOnlyWhatTheValidatorAccepts) {
  // False here means only that the fast path declines the record, not that the record is invalid.
  // Orientation 6.0 is declined for being stored as a float, whatever its value.
  const Change cases[] = {
      {"as built", [](Record&) {}, true},
      {"at the corners of the globe",
       [](Record& d) {
         // Both limits are inclusive, and the mix of an integer and a float shows that either kind
         // of number is taken.
         d["QNLLatitude"] = -90;
         d["QNLLongitude"] = 180.0;
       },
       true},
      {"heading 0 and 360",
       [](Record& d) {
         // The two headings are given as pairs because each tests a different end of the range, 0
         // and 360, both inclusive.
         d["QNLCompassHeading"] = {{"TrueHeading", 0}, {"MagneticHeading", 360.0}};
       },
       true},
      {"one fraction digit", [](Record& d) { d["QNLCaptureTime"] = "2021_03_04_05_06_07_8"; },
       true},
      {"every optional key",
       [](Record& d) {
         // With the required four and the compass heading tested above, these cover the whole set
         // of properties, so no valid optional key may push a record off the fast path.
         d["QNLAltitude"] = -3;
         d["QNLPhotoUUID"] = "p";
         d["QNLSequenceUUID"] = "ab cd";
         d["QNLMetaTags"] = Record::object();
         d["QNLDeviceMake"] = "m";
         d["QNLDeviceModel"] = "";
         d["QNLGPSAccuracyMeters"] = 2.5;
         d["QNLCameraUUID"] = "c";
         d["QNLFilename"] = "f";
         d["QNLOrientation"] = 1;
       },
       true},
      // The validator searches for its pattern; the fast path wants it whole.
      {"capture time inside longer text",
       [](Record& d) { d["QNLCaptureTime"] = "x2021_03_04_05_06_07_891"; }, false},
      {"one-digit month", [](Record& d) { d["QNLCaptureTime"] = "2021_3_04_05_06_07_891"; }, false},
      {"latitude beyond 90", [](Record& d) { d["QNLLatitude"] = 90.5; }, false},
      {"orientation 6.0", [](Record& d) { d["QNLOrientation"] = 6.0; }, false},
      {"sequence id of a dash and a blank", [](Record& d) { d["QNLSequenceUUID"] = "- "; }, true},
      {"sequence id of blanks", [](Record& d) { d["QNLSequenceUUID"] = "  "; }, false},
      {"unknown key", [](Record& d) { d["QNLLatitud"] = 1.0; }, false},
      {"no filename", [](Record& d) { d.erase("filename"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record desc = valid_desc();
    c.change(desc);
    EXPECT_EQ(plainly_valid(desc), c.expected);
    // The check runs one way only: an accepted record must draw no complaint from the schema,
    // while a declined one proves nothing about it.
    if (plainly_valid(desc)) {
      EXPECT_EQ(desc_schema_complaint(desc), std::nullopt);
    }
  }
}

// Unlike descriptions, user items may carry unknown keys. The token must be a string, and the
// organization key may be absent but must be an integer when given, so 12 passes and 1.5 does not.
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
  // Stops the test on a wrong count, so the step back from end() below never runs on an empty
  // object.
  ASSERT_EQ(schema["properties"].size(), 15u);
  EXPECT_EQ(std::prev(schema["properties"].end()).key(), "filename");
  EXPECT_EQ(schema["properties"].begin().key(), "QNLLatitude");
  // The arrays are compared in order, so the required names must come sorted; capitals sort before
  // small letters, which puts filename last.
  EXPECT_EQ(schema["required"],
            Record({"QNLCaptureTime", "QNLLatitude", "QNLLongitude", "filename"}));
  // This flag is what makes a misspelt key an error instead of an ignored extra.
  EXPECT_EQ(schema["additionalProperties"], false);
}

// x is in both schemas: it keeps its first position but takes the later type, string. z is new and
// goes to the end, giving x, y, z. The required lists y, x and x, a become a, x, y, sorted and
// without the duplicate.
TEST(MergeSchema, LaterPropertyReplacesInPlaceAndFlagsFollowTheLastCarrier) {
  const Record a = {{"type", "object"},
                    {"properties", {{"x", {{"type", "number"}}}, {"y", {{"type", "string"}}}}},
                    {"required", {"y", "x"}},
                    {"additionalProperties", false}};
  // Has no additionalProperties, so merging it after the first schema must leave the earlier false
  // in force.
  const Record b = {{"type", "object"},
                    {"properties", {{"z", {{"type", "string"}}}, {"x", {{"type", "string"}}}}},
                    {"required", {"x", "a"}}};
  const Record merged = merge_schema({a, b});
  std::vector<std::string> keys;
  // Collected by iteration because the order of the properties is under test, not just their
  // presence.
  for (const auto& [key, _] : merged["properties"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(merged["properties"]["x"]["type"], "string");
  EXPECT_EQ(merged["required"], Record({"a", "x", "y"}));
  EXPECT_EQ(merged["additionalProperties"], false);
  // When no schema carries the flag, the merged one gets true.
  EXPECT_EQ(merge_schema({b})["additionalProperties"], true);
  // Only object schemas can be merged; another type raises std::logic_error, not the QuenloError
  // used for bad input.
  EXPECT_THROW(merge_schema({Record{{"type", "array"}}}), std::logic_error);
}

}  // namespace
}  // namespace quenlo_tools
