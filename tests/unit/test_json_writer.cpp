#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "quenlo_tools/support/json_reader.hpp"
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
    // In pieces, none of which holds the whole list, the same text.
    std::string joined;
    std::size_t largest = 0;
    dump_pieces(list, Layout::file, [&](std::string_view piece) {
      joined += piece;
      largest = std::max(largest, piece.size());
    });
    EXPECT_TRUE(joined == file);
    if (count > 2048) {
      EXPECT_LT(largest, file.size() / 2);
    }
  }
}

TEST(JsonWriter, RoundTripsThroughAReader) {
  ordered_json doc = {{"lat", 52.2296756}, {"t", "x\xe2\x82\xac"}, {"n", {1, 2.5, -3}}};
  EXPECT_EQ(ordered_json::parse(dump(doc, Layout::file)), doc);
}

// File names may hold any byte but "/" and NUL. In the description file each
// byte that is not UTF-8 is written as a lone low surrogate and read back as
// that byte, so two names never become one and each record leads back to its
// own file.
TEST(JsonText, BytesThatAreNotUtf8ComeBackFromTheDescriptionFile) {
  std::string every_high_byte;
  for (int b = 0x80; b <= 0xFF; ++b) every_high_byte += static_cast<char>(b);
  const std::string names[] = {
      "x\xff.jpg",
      "x\xfe.jpg",
      every_high_byte,
      "caf\xc3\xa9 \xe9t\xe9",              // UTF-8 beside Latin-1
      "\xc3",                               // a sequence cut short
      "\xed\xb2\x80",                       // a surrogate encoded in UTF-8
      std::string("nul \0 then \xff", 12),  // NUL next to a byte
      std::string("nul \0\xc3\xbf", 7),     // NUL next to U+00FF
      "\xf0\x9f\x98\x80 \xf0\x9f",          // a pair, then half of one
      "a\\udcff",                           // the escape's text itself
  };
  ordered_json doc = ordered_json::array();
  for (const std::string& name : names) {
    doc.push_back({{"filename", name}, {name, "as a key too"}});
  }
  const std::string text = dump(doc, Layout::file);
  EXPECT_NE(text.find(R"("x\udcff.jpg")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("x\udcfe.jpg")"), std::string::npos) << text;

  const ParseOutcome back = parse_bounded(text, 64, Strings::bytes);
  ASSERT_TRUE(back.value) << back.error;
  ASSERT_EQ(back.value->size(), std::size(names));
  for (std::size_t i = 0; i < std::size(names); ++i) {
    SCOPED_TRACE(i);
    const ordered_json& record = (*back.value)[i];
    EXPECT_EQ(record["filename"].get<std::string>(), names[i]);
    EXPECT_EQ(record.items().begin().key(), "filename");
    EXPECT_TRUE(record.contains(names[i]));
  }
  // The other layouts go to peers that need valid UTF-8: U+FFFD there.
  EXPECT_EQ(dump(ordered_json("x\xff"), Layout::embedded), R"("x\ufffd")");
}

TEST(JsonText, ReadingBytesKeepsEverythingElseStandard) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> value;  // empty: not JSON
  };
  const Case cases[] = {
      {"a lone low surrogate of a byte", R"("a\udc80b")",
       std::string("a\x80"
                   "b")},
      {"upper-case hex", R"("\uDCFF")", std::string("\xff")},
      {"a real pair", R"("\ud83d\ude00")", std::string("\xf0\x9f\x98\x80")},
      {"a high surrogate and a byte", R"("\ud83d\udcff")", std::string("\xf0\x9f\x93\xbf")},
      {"an escaped backslash before the text", R"("\\udcff")", std::string("\\udcff")},
      {"an escaped NUL", R"("\u0000")", std::string("\0", 1)},
      {"NUL then U+00FF written by hand", R"("\u0000\u00ff")", std::string("\0\xc3\xbf", 3)},
      {"a lone low surrogate below the bytes", R"("\udc7f")", std::nullopt},
      {"a lone high surrogate", R"("\ud800x")", std::nullopt},
      {"a broken escape", R"("\u12")", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParseOutcome out = parse_bounded(c.text, 8, Strings::bytes);
    ASSERT_EQ(out.value.has_value(), c.value.has_value()) << out.error;
    if (c.value) {
      EXPECT_EQ(out.value->get<std::string>(), *c.value);
    }
  }
  // Without the option, a lone surrogate is an error as the standard says.
  EXPECT_FALSE(parse_bounded(R"("\udcff")", 8).value);
}

}  // namespace
}  // namespace quenlo_tools::json
