// The metadata stage: which keys it sets, in which order, and how it reads the
// option texts (custom meta tags, GPS accuracy) and refuses bad ones.
#include <gtest/gtest.h>

#include <chrono>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/process/process_import_meta_properties.hpp"

namespace quenlo_tools {
namespace {

// Orientation and make are present as if read from the image, so tests can see options replace
// them. There is no model, accuracy or camera key, so those show where new keys are put.
Record desc(const std::string& filename) {
  return Record{
      {"QNLLatitude", 1.0},   {"QNLLongitude", 2.0}, {"QNLCaptureTime", "2021_03_04_05_06_07_891"},
      {"filename", filename}, {"QNLOrientation", 3}, {"QNLDeviceMake", "ExifMake"}};
}

Record error_rec(const std::string& filename) {
  return Record{{"error", {{"type", "QuenloGeoTaggingError"}, {"message", "x"}}},
                {"filename", filename}};
}

// The path serves as text from which file names are built; the tests create nothing under it.
MetaOptions base_options() {
  MetaOptions o;
  o.import_path = "/data/photos";
  return o;
}

// Runs the stage on one description and returns it.
Record run_one(const MetaOptions& o, const std::string& filename = "trip/a.jpg") {
  Records out = process_import_meta_properties(o, {desc(filename)});
  // at() throws if the stage returned no record, so a lost description fails the test instead of
  // reading past the end.
  return out.at(0);
}

// Compares the complete message, because the text has to name the option or tag that was refused.
// It expects one particular kind, so an error of another kind needs a check of its own, as for the
// orientation.
void expect_bad_parameter(const MetaOptions& o, const std::string& message) {
  try {
    run_one(o);
    ADD_FAILURE() << "no error for: " << message;
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QuenloBadParameterError);
    EXPECT_EQ(std::string(e.what()), message);
  }
}

// The tag that the stage adds to every description in these tests. The value is a literal, so it
// has to follow when the tool's version changes.
const Record VERSION_TAG = {{"key", "quenlo_tools_version"}, {"value", "0.9.0"}};

TEST(ProcessMeta, WithoutOptionsOnlyTheVersionTagIsAddedAndErrorsPassUntouched) {
  // The error record stands before the description, so this also shows that an error neither stops
  // the stage nor changes the order.
  Records out = process_import_meta_properties(base_options(), {error_rec("x.jpg"), desc("a.jpg")});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], error_rec("x.jpg"));
  Record expected = desc("a.jpg");
  expected["QNLMetaTags"] = {{"strings", {VERSION_TAG}}};
  EXPECT_EQ(out[1], expected);
  EXPECT_EQ(out[1].dump(), expected.dump());  // key order too
}

TEST(ProcessMeta, OptionsReplaceSourceValuesInPlaceAndAddNewKeysInStepOrder) {
  MetaOptions o = base_options();
  o.orientation = 90;
  o.device_make = "UserMake";
  o.device_model = "UserModel";
  o.GPS_accuracy = "2.5";
  o.camera_uuid = "cam 1";
  const Record out = run_one(o);
  // Keys are collected as the record iterates over them, which makes their order part of the
  // comparison. The first six are those of desc(), still in their places though two got new
  // values; the four new ones follow, with the tags last.
  std::vector<std::string> keys;
  for (const auto& [key, value] : out.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"QNLLatitude", "QNLLongitude", "QNLCaptureTime", "filename",
                                      "QNLOrientation", "QNLDeviceMake", "QNLDeviceModel",
                                      "QNLGPSAccuracyMeters", "QNLCameraUUID", "QNLMetaTags"}));
  EXPECT_EQ(out["QNLOrientation"], 8);
  EXPECT_EQ(out["QNLDeviceMake"], "UserMake");
  // The option is the text "2.5", while the description has to hold a number.
  EXPECT_EQ(out["QNLGPSAccuracyMeters"], 2.5);
  EXPECT_TRUE(out["QNLGPSAccuracyMeters"].is_number_float());
}

TEST(ProcessMeta, OrientationDegreesBecomeExifCodes) {
  // 90 gives 8 and 270 gives 6; swapping the two would turn such images upside down.
  const std::pair<int, int> cases[] = {{0, 1}, {90, 8}, {180, 3}, {270, 6}};
  for (const auto& [degrees, code] : cases) EXPECT_EQ(format_orientation(degrees), code);
  try {
    // 45 has no code. The error is a ValueError and not the bad parameter kind, so
    // expect_bad_parameter does not fit here.
    format_orientation(45);
    ADD_FAILURE();
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    EXPECT_STREQ(e.what(), "Orientation value has to be 0, 90, 180, or 270");
  }
}

TEST(ProcessMeta, FileNameFollowsTheExclusionAndWindowsOptions) {
  struct Case {
    const char* name;
    bool exclude_import_path;
    // Not set and set to an empty text are different inputs that must both leave the path whole.
    std::optional<std::string> exclude_path;
    bool windows_path;
    const char* expected;
  };
  // The start is import path plus file name, /data/photos/trip/a.jpg. Taking out /data leaves
  // /photos/trip/a.jpg, and dropping the leading slash gives photos/trip/a.jpg. Taking out trip
  // leaves a double slash in the middle, which stays, while the slash in front goes. With nothing
  // excluded the leading slash is kept.
  const Case cases[] = {
      {"full path", false, {}, false, "/data/photos/trip/a.jpg"},
      {"import path excluded", true, {}, false, "trip/a.jpg"},
      {"excluded, windows form", true, {}, true, "trip\\a.jpg"},
      {"windows form of the full path", false, {}, true, "\\data\\photos\\trip\\a.jpg"},
      {"other path excluded", false, std::string("/data"), false, "photos/trip/a.jpg"},
      {"import path wins over exclude_path", true, std::string("/data"), false, "trip/a.jpg"},
      {"empty exclude_path excludes nothing", false, std::string(), false,
       "/data/photos/trip/a.jpg"},
      {"every occurrence, then leading slashes", false, std::string("trip"), false,
       "data/photos//a.jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetaOptions o = base_options();
    o.add_file_name = true;
    o.exclude_import_path = c.exclude_import_path;
    o.exclude_path = c.exclude_path;
    o.windows_path = c.windows_path;
    // On this non-const record a key that was not set reads as null, so a stage that adds no name
    // fails the comparison instead of crashing.
    EXPECT_EQ(run_one(o)["QNLFilename"], c.expected);
  }
}

TEST(ProcessMeta, ImportDateComesBeforeTheVersionTag) {
  MetaOptions o = base_options();
  o.add_import_date = true;
  // The clock is read before the stage runs and in milliseconds like the tag, so the stage's own
  // reading cannot be smaller. The upper limit of 60,000 leaves a slow machine a minute.
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const Record tags = run_one(o)["QNLMetaTags"];
  // The date group comes first because the import date is added before the version tag creates the
  // strings group.
  EXPECT_EQ(tags.begin().key(), "dates");
  const Record& date = tags["dates"].at(0);
  EXPECT_EQ(date["key"], "import_date");
  ASSERT_TRUE(date["value"].is_number_integer());
  EXPECT_GE(date["value"].get<std::int64_t>(), before);
  EXPECT_LT(date["value"].get<std::int64_t>(), before + 60'000);
  EXPECT_EQ(tags["strings"], Record::array({VERSION_TAG}));
}

TEST(ProcessMeta, CustomMetaTagsAreTypedAndFollowTheVersionTag) {
  struct Case {
    const char* text;
    Record expected_tags;  // QNLMetaTags
  };
  // Each tag is name,type,value, and its type plus an s names the group it goes to. The strings
  // group leads because the version tag is already there; other groups follow in the order their
  // types first appear. An empty value is allowed for a string and counts as false for a boolean.
  // The date 1600000000000 needs more than 32 bits.
  const Case cases[] = {
      {"random_name1,double,12.34;random_name2,long,1234",
       {{"strings", {VERSION_TAG}},
        {"doubles", {{{"key", "random_name1"}, {"value", 12.34}}}},
        {"longs", {{{"key", "random_name2"}, {"value", 1234}}}}}},
      {"d,date,1600000000000",
       {{"strings", {VERSION_TAG}}, {"dates", {{{"key", "d"}, {"value", 1600000000000}}}}}},
      {"s,string,a b;t,string,",
       {{"strings",
         {VERSION_TAG, {{"key", "s"}, {"value", "a b"}}, {{"key", "t"}, {"value", ""}}}}}},
      {"a,boolean,TRUE;b,boolean,no;c,boolean,;d,boolean,1;e,boolean,Yes;f,boolean,0",
       {{"strings", {VERSION_TAG}},
        {"booleans",
         {{{"key", "a"}, {"value", true}},
          {{"key", "b"}, {"value", false}},
          {{"key", "c"}, {"value", false}},
          {{"key", "d"}, {"value", true}},
          {{"key", "e"}, {"value", true}},
          {{"key", "f"}, {"value", false}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    MetaOptions o = base_options();
    o.custom_meta_data = c.text;
    const Record tags = run_one(o)["QNLMetaTags"];
    // The text comparison tells 1234 from 1234.0, which compare as equal numbers, and checks the
    // order of the groups.
    EXPECT_EQ(tags.dump(), c.expected_tags.dump());
  }
}

TEST(ProcessMeta, MalformedOptionTextsStopTheRunNamingTheProblem) {
  struct Case {
    std::optional<std::string> custom;
    std::optional<std::string> gps;
    const char* message;
  };
  // A semicolon at the end leaves an empty last tag, which is refused like one in the middle.
  // Types must match exactly: Double fails on its capital, and the blank in " double" is not
  // trimmed, hence two spaces in that message. A long does not cut 1.5 down to 1, and nan is
  // refused although number parsers commonly accept it.
  const Case cases[] = {
      {"a,string,x;", {}, "Unable to parse tag \"\" -- it must be \"name,type,value\""},
      {"a,string,x;;b,long,1", {}, "Unable to parse tag \"\" -- it must be \"name,type,value\""},
      {"a,string,x,y",
       {},
       "Unable to parse tag \"a,string,x,y\" -- it must be \"name,type,value\""},
      {"a,text,x", {}, "Invalid tag type: texts"},
      {"a,Double,1", {}, "Invalid tag type: Doubles"},
      {"a, double,1", {}, "Invalid tag type:  doubles"},
      {"n,long,1.5", {}, "Unable to parse \"n\" in the custom metatags as longs: \"1.5\""},
      {"n,double,abc", {}, "Unable to parse \"n\" in the custom metatags as doubles: \"abc\""},
      {"n,double,nan", {}, "Unable to parse \"n\" in the custom metatags as doubles: \"nan\""},
      {"f,boolean,maybe",
       {},
       "Unable to parse \"f\" in the custom metatags as booleans: \"maybe\""},
      {{}, "abc", "Invalid GPS_accuracy: \"abc\" (expected a finite number of meters, 0 or more)"},
      {{}, "inf", "Invalid GPS_accuracy: \"inf\" (expected a finite number of meters, 0 or more)"},
      // A radius below 0 would go into every description.
      {{}, "-3", "Invalid GPS_accuracy: \"-3\" (expected a finite number of meters, 0 or more)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    MetaOptions o = base_options();
    // Both options are set in each round; an empty optional means the option was not given, so
    // just one text is at fault per case.
    o.custom_meta_data = c.custom;
    o.GPS_accuracy = c.gps;
    expect_bad_parameter(o, c.message);
  }
}

TEST(ProcessMeta, OptionTextsAreNotReadWhenThereIsNoDescription) {
  MetaOptions o = base_options();
  o.custom_meta_data = "a,string,x;";
  o.GPS_accuracy = "abc";
  // Both texts would be refused if read. With error records alone the stage returns its input, so
  // a run without descriptions does not report a bad option.
  const Records in = {error_rec("x.jpg"), error_rec("y.jpg")};
  EXPECT_EQ(process_import_meta_properties(o, in), in);
}

// What a command checks before any work: the same verdicts as the stage's.
TEST(ProcessMeta, TheGpsAccuracyCanBeCheckedBeforeAnyWork) {
  MetaOptions o = base_options();
  // No accuracy given is fine, while the empty text in the list below is refused: an option that
  // is set must hold a number.
  EXPECT_NO_THROW(check_meta_options(o));
  // 0 is the lowest accuracy allowed.
  for (const char* fine : {"0", "2.5"}) {
    o.GPS_accuracy = fine;
    EXPECT_NO_THROW(check_meta_options(o)) << fine;
  }
  for (const char* bad : {"-3", "nan", "abc", ""}) {
    o.GPS_accuracy = bad;
    EXPECT_THROW(check_meta_options(o), QuenloError) << bad;
  }
}

}  // namespace
}  // namespace quenlo_tools
