#include <gtest/gtest.h>

#include <string>

#include "quenlo_tools/support/json_writer.hpp"

namespace quenlo_tools::json {
namespace {

using nlohmann::ordered_json;

TEST(JsonWriter, FileLayoutIndentsByFourAndKeepsKeyOrder) {
  ordered_json doc = ordered_json::array();
  ordered_json desc = ordered_json::object();
  desc["QNLLatitude"] = 48.0;
  desc["QNLCompassHeading"] = {{"TrueHeading", 0.0}, {"MagneticHeading", 359.5}};
  desc["QNLOrientation"] = 1;
  desc["QNLMetaTags"] = ordered_json::object();
  desc["list"] = ordered_json::array();
  desc["filename"] = "a/b.jpg";
  doc.push_back(desc);
  doc.push_back({{"error", {{"type", "X"}, {"message", "m"}}}, {"filename", "c.jpg"}});
  EXPECT_EQ(dump(doc, Layout::file),
            "[\n"
            "    {\n"
            "        \"QNLLatitude\": 48.0,\n"
            "        \"QNLCompassHeading\": {\n"
            "            \"TrueHeading\": 0.0,\n"
            "            \"MagneticHeading\": 359.5\n"
            "        },\n"
            "        \"QNLOrientation\": 1,\n"
            "        \"QNLMetaTags\": {},\n"
            "        \"list\": [],\n"
            "        \"filename\": \"a/b.jpg\"\n"
            "    },\n"
            "    {\n"
            "        \"error\": {\n"
            "            \"type\": \"X\",\n"
            "            \"message\": \"m\"\n"
            "        },\n"
            "        \"filename\": \"c.jpg\"\n"
            "    }\n"
            "]");
  EXPECT_EQ(dump(ordered_json::array(), Layout::file), "[]");
}

TEST(JsonWriter, OneLineLayouts) {
  ordered_json doc = {{"b", 1}, {"a", {1.5, "x", nullptr, true}}};
  EXPECT_EQ(dump(doc, Layout::embedded), R"({"b": 1, "a": [1.5, "x", null, true]})");
  EXPECT_EQ(dump(doc, Layout::ipc), R"({"b":1,"a":[1.5,"x",null,true]})");
}

TEST(JsonWriter, NumbersInTheirShortestForm) {
  struct Case {
    ordered_json value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {600.0, "600.0"},
      {1e16, "1e+16"},
      {123456789012345.0, "123456789012345.0"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {2.3522, "2.3522"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {42, "42"},
      {-7, "-7"},
      {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(dump(c.value, Layout::embedded), c.text);
  }
}

TEST(JsonWriter, TextIsEscapedToAscii) {
  struct Case {
    const char* name;
    std::string input;
    const char* text;
  };
  const Case cases[] = {
      {"latin", "caf\xc3\xa9", R"("caf\u00e9")"},
      {"beyond U+FFFF as a surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"quotes and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"control characters", std::string("\n\r\t\b\f\x01\x7f", 7), R"("\n\r\t\b\f\u0001\u007f")"},
      {"slash stays", "a/b", R"("a/b")"},
      {"invalid UTF-8 becomes U+FFFD",
       "a\xff"
       "b\xc3",
       R"("a\ufffdb\ufffd")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    append_string(out, c.input);
    EXPECT_EQ(out, c.text);
    // What we write, a JSON reader takes back (the replacement aside).
    EXPECT_NO_THROW(ordered_json::parse(out).type());
  }
}

// A long list (a description file of many images) is written in parts on
// several threads: the text must be the same as element by element.
TEST(JsonWriter, LongListsAreWrittenAsElementByElement) {
  for (const std::size_t count : {511, 512, 513, 2049}) {
    SCOPED_TRACE(count);
    ordered_json list = ordered_json::array();
    std::string file = "[";
    std::string ipc = "[";
    for (std::size_t i = 0; i < count; ++i) {
      ordered_json item = {{"filename", "IMG_" + std::to_string(i) + ".jpg"},
                           {"QNLLatitude", 52.2296756 + static_cast<double>(i) * 1e-7},
                           {"n", {i, -static_cast<int>(i) * 0.5}},
                           {"text", std::string(i % 300, 'a')}};
      // Alone in a short list, an element is written at the same depth.
      const std::string alone = dump(ordered_json::array({item}), Layout::file);
      file += (i == 0 ? "" : ",") + alone.substr(1, alone.size() - 3);
      const std::string line = dump(ordered_json::array({item}), Layout::ipc);
      ipc += (i == 0 ? "" : ",") + line.substr(1, line.size() - 2);
      list.push_back(std::move(item));
    }
    file += "\n]";
    ipc += "]";
    EXPECT_TRUE(dump(list, Layout::file) == file);
    EXPECT_TRUE(dump(list, Layout::ipc) == ipc);
  }
}

TEST(JsonWriter, RoundTripsThroughAReader) {
  ordered_json doc = {{"lat", 52.2296756}, {"t", "x\xe2\x82\xac"}, {"n", {1, 2.5, -3}}};
  EXPECT_EQ(ordered_json::parse(dump(doc, Layout::file)), doc);
}

}  // namespace
}  // namespace quenlo_tools::json
