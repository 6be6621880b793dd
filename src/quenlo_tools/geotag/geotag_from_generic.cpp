/*
 * Gives sources without their own override an empty record list.
 */
#include "quenlo_tools/geotag/geotag_from_generic.hpp"

namespace quenlo_tools::geotag {

Records GeotagFromGeneric::to_description() {
  return {};
}

}  // namespace quenlo_tools::geotag
