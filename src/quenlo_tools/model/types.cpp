/*
 * Builds description records from track points, writing through a Description over a local record.
 * A missing altitude or angle leaves its key out.
 */
#include "quenlo_tools/model/types.hpp"

#include "quenlo_tools/model/description.hpp"

namespace quenlo_tools {

Record compass_heading(double angle) {
  Record heading = Record::object();
  // The heading schema requires both keys, so one angle fills both.
  heading[desc_key::TRUE_HEADING] = angle;
  heading[desc_key::MAGNETIC_HEADING] = angle;
  return heading;
}

Record GPXPoint::as_desc() const {
  Record record = Record::object();
  Description desc(record);
  desc.set_position(lat, lon);
  desc.set_capture_time(time);
  if (alt) desc.set_altitude(*alt);
  return record;
}

Record GPXPointAngle::as_desc() const {
  Record record = point.as_desc();
  if (angle) Description(record).set_heading(*angle);
  return record;
}

}  // namespace quenlo_tools
