#include "quenlo_tools/model/types.hpp"

#include "quenlo_tools/model/capture_time.hpp"

namespace quenlo_tools {

Record compass_heading(double angle) {
  Record heading = Record::object();
  heading["TrueHeading"] = angle;
  heading["MagneticHeading"] = angle;
  return heading;
}

Record GPXPoint::as_desc() const {
  Record desc = Record::object();
  desc["QNLLatitude"] = lat;
  desc["QNLLongitude"] = lon;
  desc["QNLCaptureTime"] = datetime_to_capture_time(time);
  if (alt) desc["QNLAltitude"] = *alt;
  return desc;
}

Record GPXPointAngle::as_desc() const {
  Record desc = point.as_desc();
  if (angle) desc["QNLCompassHeading"] = compass_heading(*angle);
  return desc;
}

}  // namespace quenlo_tools
