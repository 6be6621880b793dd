#pragma once
// The contract every geotag source honours. A source is built with all of its
// inputs and asked once for to_description(), which returns one record per
// image it is responsible for, never two: a description, or an error record
// when that image could not be described. A problem with one image never stops
// the others; a problem with the whole source met inside to_description() (an
// empty track, a stationary video) becomes an error record for every image
// concerned. Validation against the description schema is the caller's job.

#include "quenlo_tools/model/types.hpp"

namespace quenlo_tools::geotag {

class GeotagFromGeneric {
 public:
  GeotagFromGeneric() = default;
  virtual ~GeotagFromGeneric() = default;
  GeotagFromGeneric(const GeotagFromGeneric&) = delete;
  GeotagFromGeneric& operator=(const GeotagFromGeneric&) = delete;

  // The base describes no image.
  virtual Records to_description();
};

}  // namespace quenlo_tools::geotag
