// Reading GPX documents (versions, segments, zones, optional elevation,
// points without a time, refusals) and the reading in pieces against the
// whole document.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/tracks/gpx_reader.hpp"
#include "support/captured_log.hpp"
#include "support/expect_error.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::tracks {
namespace {

using testing::CapturedLog;
using testing::fails_with;
using testing::TestDir;
using Segments = std::vector<std::vector<GPXPoint>>;

// All expected times fall on 4 March 2021, the day used for the track points in the documents
// below. The parts must be valid, since the optional is dereferenced unchecked.
DateTime at(unsigned hour, unsigned minute, unsigned second, std::uint32_t micros = 0) {
  return *make_datetime(2021, 3, 4, hour, minute, second, micros);
}

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  // The search resumes one character after each hit, so overlapping hits count too. The local
  // variable hides the function at() inside the loop.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The times and positions in metadata, wpt, rte and extensions are decoys: only trkpt elements
// within a trkseg may give points, and only their own time child counts.
const char* const GPX_11 = R"(<?xml version="1.0" encoding="UTF-8"?>
<gpx version="1.1" creator="logger" xmlns="http://www.topografix.com/GPX/1/1">
  <metadata><time>2000-01-01T00:00:00Z</time></metadata>
  <wpt lat="10" lon="10"><time>2021-03-04T11:00:00Z</time></wpt>
  <rte><rtept lat="20" lon="20"><time>2021-03-04T11:00:00Z</time></rtept></rte>
  <trk>
    <name>drive</name>
    <trkseg>
      <trkpt lat="48.1" lon="11.5"><ele>520.5</ele><time>2021-03-04T12:00:00Z</time></trkpt>
      <trkpt lat="48.2" lon="-11.6"><time>2021-03-04T14:00:01.5+02:00</time></trkpt>
    </trkseg>
    <trkseg>
      <trkpt lat="-33.9" lon="151.2"><ele> 3 </ele><time>2021-03-04T12:10:00</time>
        <extensions><time>1999-01-01T00:00:00Z</time></extensions></trkpt>
    </trkseg>
  </trk>
</gpx>
)";

// The second point keeps 14:00:01.5, its clock reading as written, although its +02:00 offset
// would make it 12:00:01.5 in UTC. The blanks around the elevation 3 are ignored.
const Segments GPX_11_SEGMENTS = {
    {{at(12, 0, 0), 48.1, 11.5, 520.5}, {at(14, 0, 1, 500000), 48.2, -11.6, std::nullopt}},
    {{at(12, 10, 0), -33.9, 151.2, 3.0}}};

// GPX 1.0: no metadata element, namespace prefixes, single quotes, a
// comment, CDATA and a processing instruction among the points.
const char* const GPX_10 = R"(<?xml version="1.0"?>
<!-- written by hand -->
<g:gpx version="1.0" creator="t" xmlns:g="http://www.topografix.com/GPX/1/0">
<g:time>2000-01-01T00:00:00Z</g:time>
<g:trk><g:trkseg><?logger pause?>
<g:trkpt lat='1.5' lon='+2'><g:time><![CDATA[2021-03-04T12:00:00.123456789-0130]]></g:time></g:trkpt>
<!-- <g:trkpt lat="9" lon="9"><g:time>2021-03-04T12:00:01Z</g:time></g:trkpt> -->
<g:trkpt lat="1.6" lon="2.1"><g:ele>-4.5</g:ele><g:time>2021-03-04T12:00:02z</g:time></g:trkpt>
</g:trkseg></g:trk><g:trk><g:trkseg/></g:trk>
</g:gpx>
)";

// The nine-digit fraction is cut to 123456 microseconds and the -0130 offset does not move the
// time. The commented-out point is absent, and the empty trkseg of the second track still yields
// an empty segment.
const Segments GPX_10_SEGMENTS = {
    {{at(12, 0, 0, 123456), 1.5, 2.0, std::nullopt}, {at(12, 0, 2), 1.6, 2.1, -4.5}}, {}};

TEST(ParseGPX, ReadsTheTrackSegmentsOfBothVersions) {
  struct Case {
    const char* name;
    const char* document;
    const Segments& segments;
  };
  const Case cases[] = {{"GPX 1.1", GPX_11, GPX_11_SEGMENTS}, {"GPX 1.0", GPX_10, GPX_10_SEGMENTS}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text goes through the in-memory parser and then through a file, and both must give
    // the same segments.
    EXPECT_EQ(parse_gpx_document(c.document, "t.gpx"), c.segments);
    TestDir dir;
    EXPECT_EQ(parse_gpx(dir.write("t.gpx", c.document).string()), c.segments);
  }
}

TEST(ParseGPX, TimesKeepTheClockReadingAsWritten) {
  struct Case {
    const char* text;
    std::optional<DateTime> time;
  };
  // An offset is checked for form and range but not applied, so 14:00:00+02:00 stays 14:00. Digits
  // after the sixth are dropped, not rounded: .1234567 gives 123456, where rounding would give
  // 123457. Blanks around the text and a space instead of the T are accepted; a point without
  // digits, a one-digit offset hour, an offset of 24 hours and a second zone letter are not.
  const Case cases[] = {
      {"2021-03-04T12:00:00Z", at(12, 0, 0)},
      {"2021-03-04T14:00:00+02:00", at(14, 0, 0)},
      {"2021-03-04T14:00:00-0530", at(14, 0, 0)},
      {"2021-03-04T14:00:00+02", at(14, 0, 0)},
      {"2021-03-04T12:00:00", at(12, 0, 0)},
      {" 2021-03-04T12:00:00.5Z\n", at(12, 0, 0, 500000)},
      {"2021-03-04T12:00:00.1234567Z", at(12, 0, 0, 123456)},
      {"2021-03-04 12:00:00", at(12, 0, 0)},
      {"2021-03-04T12:00:00.Z", std::nullopt},
      {"2021-03-04T12:00:00+2:00", std::nullopt},
      {"2021-03-04T12:00:00+24:00", std::nullopt},
      {"2021-03-04T12:00:00ZZ", std::nullopt},
      {"2021-02-30T12:00:00Z", std::nullopt},
      {"2021-03-04T24:00:00Z", std::nullopt},
      {"2021-03-04", std::nullopt},
      {"1614859200", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_gpx_time(c.text), c.time);
  }
}

TEST(ParseGPX, PointsWithoutATimeAreSkippedWithOneWarning) {
  const std::string document = R"(<gpx><trk><trkseg>
    <trkpt lat="1" lon="1"/>
    <trkpt lat="2" lon="2"><time>2021-03-04T12:00:00Z</time></trkpt>
    <trkpt lat="3" lon="3"><ele>5</ele></trkpt>
    <trkpt lat="4" lon="4"><time>  </time></trkpt>
  </trkseg></trk></gpx>)";
  // The capture has to exist before the parse so that the warning lands in it.
  const CapturedLog log;
  const Segments segments = parse_gpx_text(document, "t.gpx", 16);
  // Points 1, 3 and 4 drop out. A time element holding only blanks counts as no time, whereas a
  // time that is present but invalid makes the whole file unreadable, as the next test shows.
  EXPECT_EQ(segments, (Segments{{{at(12, 0, 0), 2.0, 2.0, std::nullopt}}}));
  const std::string text = log.text();
  EXPECT_EQ(count_of(text, "WARNING"), 1u) << text;
  EXPECT_NE(text.find("Skipped 3 track points without a time in the GPX file t.gpx"),
            std::string::npos)
      << text;
}

TEST(ParseGPX, RefusesWhatIsNotAGPXTrackWithOneLineNamingTheFile) {
  struct Case {
    const char* name;
    std::string document;
    const char* reason;  // expected after "Cannot read GPX file bad.gpx: "
  };
  // Wraps one track point in an otherwise valid document, so that only the given attributes or
  // children can be the reason for a refusal.
  const auto point = [](const std::string& attributes, const std::string& children) {
    return "<gpx><trk><trkseg><trkpt " + attributes + ">" + children +
           "</trkpt></trkseg></trk></gpx>";
  };
  const std::string time = "<time>2021-03-04T12:00:00Z</time>";
  // The binary case passes its length of 6 because it starts with a zero byte, which would
  // otherwise end the string at once. An infinite longitude is refused as an invalid value, before
  // the range is considered.
  const Case cases[] = {
      {"an empty file", "", "No document element found at byte offset 0"},
      {"binary junk", std::string("\x00\x01\xff\xfe<\x80", 6), ""},
      {"plain text", "lat,lon,time\n1,2,3\n", "No document element found"},
      {"unclosed element", "<gpx><trk><trkseg>", "Start-end tags mismatch"},
      {"another XML document", "<kml><trk/></kml>",
       "not a GPX document (the root element is <kml>)"},
      {"no latitude", point("lon=\"1\"", time), "no lat attribute"},
      {"latitude no number", point("lat=\"north\" lon=\"1\"", time),
       "an invalid lat value \"north\""},
      {"latitude out of range", point("lat=\"90.5\" lon=\"1\"", time),
       "lat 90.5 out of range [-90, 90]"},
      {"longitude out of range", point("lat=\"0\" lon=\"-180.01\"", time),
       "lon -180.01 out of range [-180, 180]"},
      {"longitude not finite", point("lat=\"0\" lon=\"inf\"", time), "an invalid lon value"},
      {"bad elevation", point("lat=\"0\" lon=\"0\"", "<ele>12m</ele>" + time),
       "an invalid ele value \"12m\""},
      {"bad time", point("lat=\"0\" lon=\"0\"", "<time>2021-02-30T00:00:00Z</time>"),
       "an invalid time \"2021-02-30T00:00:00Z\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of one byte and of the default size must lead to the same message, so the reason may
    // not depend on where the input was cut.
    for (const std::size_t piece : {std::size_t{1}, GPX_PIECE_BYTES}) {
      try {
        parse_gpx_text(c.document, "bad.gpx", piece);
        // Reached only if the parse returned. The failure is not fatal, so the remaining pieces
        // and cases still run.
        ADD_FAILURE() << "no error";
      } catch (const QuenloError& e) {
        const std::string message = e.what();
        EXPECT_EQ(e.kind(), ErrorKind::ParseError) << message;
        // Searching backwards from position 0 can match only there, so this tests that the message
        // starts with the prefix.
        EXPECT_EQ(message.rfind("Cannot read GPX file bad.gpx: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_EQ(message.find('\n'), std::string::npos) << message;
      }
    }
  }
  TestDir dir;
  // A missing file and a directory are failures of reading, reported as OSError and not as the
  // ParseError used for bad content.
  EXPECT_TRUE(fails_with([&] { parse_gpx((dir / "missing.gpx").string()); }, ErrorKind::OSError));
  EXPECT_TRUE(fails_with([&] { parse_gpx(dir.path().string()); }, ErrorKind::OSError));
}

// The reading in pieces must give what the whole document gives, wherever
// the cuts fall: inside tags, comments, CDATA, attribute values and names.
TEST(ParseGPX, ReadingInPiecesAgreesWithTheWholeDocument) {
  // Three segments of 40 points, at minutes 0, 10 and 20. The comment inside each point contains a
  // bracket and a closing trkpt tag, so cutting at the first text that looks like an end tag would
  // split the point wrongly. The second track holds a single point without a time.
  std::string long_track = "<?xml version='1.0' encoding='utf-8'?>\n<gpx><trk>";
  for (int s = 0; s < 3; ++s) {
    long_track += "<trkseg>";
    for (int i = 0; i < 40; ++i) {
      long_track += fmt::format(
          "<trkpt lat=\"{}\" lon=\"{}\"><ele>{}</ele><time>2021-03-04T12:{:02d}:{:02d}Z</time>"
          "<!-- > </trkpt> --></trkpt>\n",
          s + i * 0.01, -i * 0.02, i, s * 10 + i / 60, i % 60);
    }
    long_track += "</trkseg>";
  }
  long_track += "</trk><trk><trkseg><trkpt lat='1' lon='1'/></trkseg></trk></gpx>";
  // Besides valid tracks there are a DOCTYPE with nested brackets, a second root element after the
  // first, and a bad longitude that comes after a good point. The last two documents differ only
  // in the final bracket: the last one has two faults, and both ways of reading must report the
  // same one.
  const std::string documents[] = {
      GPX_11,
      GPX_10,
      long_track,
      "<!DOCTYPE gpx [ <!ENTITY e \"x\"> <!ELEMENT gpx ANY> ]><gpx><trk><trkseg><trkpt lat=\"1\" "
      "lon=\"2\"><time>2021-03-04T12:00:00Z</time><name>&e;&amp;</name></trkpt></trkseg></trk>"
      "</gpx>",
      "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>2021-03-04T12:00:00Z</time></trkpt>"
      "</trkseg></trk></gpx><gpx/>",
      "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>2021-03-04T12:00:00Z</time></trkpt>"
      "</trkseg></trk><trk><trkseg><trkpt lat=\"1\" lon=\"200\"/></trkseg></trk></gpx>",
      "<gpx><trk><trkseg><trkpt lat=\"1\" lon=\"2\"><time>2021-03-04T12:00:00Z</time></trkpt>"
      "</trkseg></trk><trk><trkseg><trkpt lat=\"1\" lon=\"200\"/></trkseg></trk></gpx",
  };
  for (std::size_t d = 0; d < std::size(documents); ++d) {
    const std::string& document = documents[d];
    std::string whole_message;
    Segments whole;
    // The whole document sets the standard: either its segments or its error message. The message
    // stays empty when the parse succeeds.
    try {
      whole = parse_gpx_document(document, "t.gpx");
    } catch (const QuenloError& e) {
      whole_message = e.what();
    }
    // Small and odd sizes move the cuts through the markup, while 4096 takes the short documents
    // in a single piece.
    for (const std::size_t piece : {1, 2, 3, 5, 17, 64, 250, 4096}) {
      SCOPED_TRACE(fmt::format("document {}, pieces of {} bytes", d, piece));
      try {
        EXPECT_EQ(parse_gpx_text(document, "t.gpx", piece), whole);
        // Catches pieces that succeed where the whole document was refused; the comparison in the
        // handler covers the opposite case and a different message.
        EXPECT_EQ(whole_message, "");
      } catch (const QuenloError& e) {
        EXPECT_EQ(e.what(), whole_message);
      }
    }
  }
}

// The parser's memory is one setting for the whole process: readers on two
// threads at once, one in pieces and one alternating pieces with the whole
// document, must each get their own track, time after time.
TEST(ParseGPX, ReadersOnTwoThreadsAtOnceReadTheirOwnDocuments) {
  // Gives 100 points one second apart. The two calls below differ in position and time, the first
  // starting at 12:00:00 and the second, 600 seconds later, at 12:10:00, so points that slip from
  // one reader to the other show up.
  const auto track = [](double lat, int seconds) {
    std::string document = "<gpx><trk><trkseg>";
    for (int i = 0; i < 100; ++i) {
      document += fmt::format(
          "<trkpt lat=\"{}\" lon=\"{}\"><ele>{}</ele><time>2021-03-04T12:{:02d}:{:02d}Z</time>"
          "</trkpt>\n",
          lat + i * 0.001, -lat, i, (seconds + i) / 60, (seconds + i) % 60);
    }
    return document + "</trkseg></trk></gpx>";
  };
  const std::string documents[] = {track(10, 0), track(-40, 600)};
  // Computed before the second thread starts, so the expected values cannot suffer from the
  // interference being tested.
  const Segments expected[] = {parse_gpx_document(documents[0], "a.gpx"),
                               parse_gpx_document(documents[1], "b.gpx")};
  // Without these checks, two empty or equal results would let the comparisons below pass without
  // proving anything.
  ASSERT_EQ(expected[0].size(), 1u);
  ASSERT_EQ(expected[0][0].size(), 100u);
  ASSERT_NE(expected[0], expected[1]);
  std::atomic<int> wrong[2] = {0, 0};
  const auto read = [&](std::size_t which) {
    for (int i = 0; i < 300; ++i) {
      try {
        // Reader 1 takes the whole document on odd rounds, 150 of its 300, and pieces of 64 bytes
        // on the others. Reader 0 uses pieces throughout, so both ways of parsing run against each
        // other.
        const Segments got = which == 1 && i % 2 == 1
                                 ? parse_gpx_document(documents[which], "b.gpx")
                                 : parse_gpx_text(documents[which], "t.gpx", 64);
        if (got != expected[which]) ++wrong[which];
      } catch (const QuenloError&) {
        // An exception leaving the function of a thread would end the process through
        // std::terminate, so it is counted as a wrong result instead.
        ++wrong[which];
      }
    }
  };
  std::thread other(read, 1);
  read(0);
  // The join must come before the counters are read, and before the locals that the lambda holds
  // by reference go away.
  other.join();
  EXPECT_EQ(wrong[0], 0);
  EXPECT_EQ(wrong[1], 0);
}

}  // namespace
}  // namespace quenlo_tools::tracks
