/*
 * Turns a list of timed positions into GPX 1.1 text: the points are wrapped in a document value,
 * and the XML tree is built and serialised only when the text is asked for.
 */
#include "quenlo_tools/video/utils.hpp"

#include <pugixml.hpp>
#include <sstream>

#include "quenlo_tools/support/datetime.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::video::utils {
namespace {

// The Z is a literal and nothing is converted here, so t must already be in UTC.
std::string gpx_time(DateTime t) {
  const bool whole = split_datetime(t).microsecond == 0;
  return format_datetime(t, whole ? "%Y-%m-%dT%H:%M:%SZ" : "%Y-%m-%dT%H:%M:%S.%fZ");
}

}  // namespace

// The description stays empty, so to_xml writes no metadata element unless a caller sets one.
GPXDocument convert_points_to_gpx(std::vector<GPXPoint> points) {
  return GPXDocument{{}, std::move(points)};
}

std::string GPXDocument::to_xml() const {
  pugi::xml_document doc;
  pugi::xml_node decl = doc.append_child(pugi::node_declaration);
  decl.append_attribute("version") = "1.0";
  decl.append_attribute("encoding") = "UTF-8";
  pugi::xml_node gpx = doc.append_child("gpx");
  gpx.append_attribute("xmlns") = "http://www.topografix.com/GPX/1/1";
  gpx.append_attribute("version") = "1.1";
  gpx.append_attribute("creator") = "quenlo_tools";
  if (!description.empty()) {
    gpx.append_child("metadata").append_child("desc").text().set(description.c_str());
  }
  // All points share one segment, which is written even when there are none.
  pugi::xml_node segment = gpx.append_child("trk").append_child("trkseg");
  for (const GPXPoint& p : points) {
    pugi::xml_node pt = segment.append_child("trkpt");
    pt.append_attribute("lat") = text::repr_double(p.lat).c_str();
    pt.append_attribute("lon") = text::repr_double(p.lon).c_str();
    // The GPX schema fixes the child order, so ele must come before time.
    if (p.alt) pt.append_child("ele").text().set(text::repr_double(*p.alt).c_str());
    pt.append_child("time").text().set(gpx_time(p.time).c_str());
  }
  std::ostringstream out;
  doc.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  return out.str();
}

}  // namespace quenlo_tools::video::utils
