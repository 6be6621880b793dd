// `process`: turns a directory of images into an image description file by
// running the geotag, metadata, sequence and finalize stages in turn. The
// composite commands declare these options and call this `run` too.
#include <string>

#include "quenlo_tools/commands/args.hpp"
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/process/process_finalize.hpp"
#include "quenlo_tools/process/process_geotag_properties.hpp"
#include "quenlo_tools/process/process_import_meta_properties.hpp"
#include "quenlo_tools/process/process_sequence_properties.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/text.hpp"

namespace quenlo_tools::commands {
namespace {

// Completes a declaration with its permitted values, which value_option has no parameter for. The
// spec is taken by value, so the call can wrap value_option directly inside add.
OptionSpec with_choices(OptionSpec spec, std::vector<std::string> choices) {
  spec.choices = std::move(choices);
  return spec;
}

// Only declares the switches. Their values reach the stages through the options structs that run
// fills, by matching field names, so renaming a flag here means renaming the field too.
void add_exif_options(CommandOptions& p) {
  const std::string group = "PROCESS EXIF OPTIONS";
  p.add(flag_option("--overwrite_all_EXIF_tags",
                    "Overwrite all of the relevant EXIF tags with the values obtained in process. "
                    "It is equivalent to supplying all the --overwrite_EXIF_*_tag flags.",
                    group));
  p.add(flag_option("--overwrite_EXIF_time_tag",
                    "Overwrite the capture time EXIF tag with the value obtained in process.",
                    group));
  p.add(flag_option("--overwrite_EXIF_gps_tag",
                    "Overwrite the GPS EXIF tag with the value obtained in process.", group));
  p.add(flag_option("--overwrite_EXIF_direction_tag",
                    "Overwrite the camera direction EXIF tag with the value obtained in process.",
                    group));
  p.add(flag_option("--overwrite_EXIF_orientation_tag",
                    "Overwrite the orientation EXIF tag with the value obtained in process.",
                    group));
}

// The value options here default to null, meaning "not given". apply_blackvue_rules relies on this
// to tell whether the user named a device make.
void add_metadata_options(CommandOptions& p) {
  const std::string group = "PROCESS METADATA OPTIONS";
  p.add(value_option("--device_make", ArgType::text,
                     "Specify device manufacturer. Note this input has precedence over the input "
                     "read from the import source file.",
                     {}, group));
  p.add(value_option("--device_model", ArgType::text,
                     "Specify device model. Note this input has precedence over the input read "
                     "from the import source file.",
                     {}, group));
  p.add(flag_option("--add_file_name", "Add original file name to EXIF.", group));
  p.add(flag_option("--exclude_import_path",
                    "If local file name is to be added with --add_file_name, exclude IMPORT_PATH "
                    "from the name.",
                    group));
  p.add(value_option("--exclude_path", ArgType::text,
                     "If local file name is to be added with --add_file_name, specify the path to "
                     "be excluded.",
                     {}, group));
  p.add(flag_option("--add_import_date", "Add import date.", group));
  p.add(flag_option("--windows_path",
                    "If local file name is to be added with --add_file_name, add it as a "
                    "windows path.",
                    group));
  // The choices are written as text although the option is an integer, because OptionSpec keeps
  // choices in text form for every type. With the null default, leaving the option out is
  // different from asking for 0 degrees.
  p.add(with_choices(value_option("--orientation", ArgType::integer,
                                  "Specify the image orientation in degrees. Note this might "
                                  "result in image rotation. Note this input has precedence over "
                                  "the input read from the import source file.",
                                  {}, group),
                     {"0", "90", "180", "270"}));
  // Kept as text: the metadata stage reads it as a number and names a bad value.
  p.add(value_option("--GPS_accuracy", ArgType::text,
                     "GPS accuracy in meters. Note this input has precedence over the input read "
                     "from the import source file.",
                     {}, group));
  p.add(value_option("--camera_uuid", ArgType::text,
                     "Custom string used to differentiate different captures taken with the same "
                     "camera make and model.",
                     {}, group));
  p.add(value_option(
      "--custom_meta_data", ArgType::text,
      "Add custom meta data to all images. Required format of input is a string, consisting of "
      "the meta data name, type and value, separated by a comma for each entry, where entries are "
      "separated by semicolon. Supported types are long, double, string, boolean, date. Example "
      "for two meta data entries \"random_name1,double,12.34;random_name2,long,1234\".",
      {}, group));
}

// The lists of geotag sources come from functions and are not typed in here, so the help texts and
// the accepted choices follow those lists when a source is added.
void add_geotagging_options(CommandOptions& p) {
  const std::string group = "PROCESS GEOTAGGING OPTIONS";
  const std::string track_sources = text::join(track_geotag_source_names(), ", ");
  // The real default depends on the import path, which is unknown while options are declared. The
  // stored default is therefore null and the help spells the rule out instead of using
  // %(default)s: for the import path photos it is the configured file name inside photos/.
  p.add(value_option("--desc_path", ArgType::text,
                     "Specify the path to store quenlo image descriptions as JSON. [default: "
                     "{IMPORT_PATH}/" +
                         settings().IMAGE_DESCRIPTION_FILENAME + "]",
                     {}, group));
  // The explicit std::string makes the default the text alternative of ArgValue, the one that
  // ArgMap::text returns and apply_blackvue_rules compares.
  p.add(with_choices(value_option("--geotag_source", ArgType::text,
                                  "Provide the source of date/time and GPS information needed for "
                                  "geotagging. [default: %(default)s]",
                                  std::string("exif"), group),
                     geotag_source_names()));
  p.add(value_option("--geotag_source_path", ArgType::text,
                     "Provide the path to the file source of date/time and GPS information needed "
                     "for geotagging.",
                     {}, group));
  p.add(flag_option("--interpolation_use_gpx_start_time",
                    "If supplied, the first image will use the first GPX point time for "
                    "interpolation, which means the image location will be interpolated to the "
                    "first GPX point too. Only works for geotagging from " +
                        track_sources + ".",
                    group));
  // Written as 0.0 so that the default is stored as a double, like a value of a number option, and
  // not as a whole number.
  p.add(value_option("--interpolation_offset_time", ArgType::number,
                     "Time offset, in seconds, that will be added for GPX interpolation, which "
                     "affects image locations. Note that it is applied after "
                     "--interpolation_use_gpx_start_time. Only works for geotagging from " +
                         track_sources + ". [default %(default)s]",
                     0.0, group));
  p.add(value_option("--offset_angle", ArgType::number,
                     "Camera angle offset, in degrees, that will be added to your image camera "
                     "angles after geotagging/interpolation. [default: %(default)s]",
                     0.0, group));
  p.add(value_option("--offset_time", ArgType::number,
                     "Time offset, in seconds, that will be added to your image timestamps after "
                     "geotagging/interpolation. [default: %(default)s]",
                     0.0, group));
}

void add_sequence_options(CommandOptions& p) {
  const std::string group = "PROCESS SEQUENCE OPTIONS";
  // The limits below take their defaults from the settings, so the settings must be loaded before
  // the parser is built. The entry code does this first, and both the stored default and the help
  // text then show the configured value.
  const Settings& s = settings();
  p.add(value_option("--cutoff_distance", ArgType::number,
                     "Cut a sequence from where the distance between adjacent images exceeds "
                     "CUTOFF_DISTANCE. [default: %(default)s]",
                     s.CUTOFF_DISTANCE, group));
  p.add(value_option("--cutoff_time", ArgType::number,
                     "Cut a sequence from where the capture time difference between adjacent "
                     "images exceeds CUTOFF_TIME. [default: %(default)s]",
                     s.CUTOFF_TIME, group));
  p.add(flag_option("--interpolate_directions",
                    "Change each image's camera angle to point to its next image.", group));
  // This limit and --duplicate_angle work as a pair: an image counts as a duplicate only if it is
  // within both. Widening one to its maximum leaves the decision to the other, which is how the
  // BlackVue rule below works.
  p.add(value_option("--duplicate_distance", ArgType::number,
                     "The maximum distance that can be considered \"too close\" between two "
                     "images. If both images also point in the same direction (see "
                     "--duplicate_angle), the later image will be marked as duplicate and will "
                     "not be uploaded. [default: %(default)s]",
                     s.DUPLICATE_DISTANCE, group));
  p.add(value_option("--duplicate_angle", ArgType::number,
                     "The maximum camera angle difference between two images to be considered as "
                     "heading in the same direction. If both images are also close to each other "
                     "(see --duplicate_distance), the later image will be marked as duplicate and "
                     "will not be uploaded. [default: %(default)s]",
                     s.DUPLICATE_ANGLE, group));
}

// BlackVue cameras record no usable direction, so their duplicates are decided
// by distance alone; the make defaults to theirs for their own source.
void apply_blackvue_rules(ArgMap& args) {
  // Changes the shared map itself, so in a chain the commands that run later see the new values as
  // well.
  const auto make = args.text("device_make");
  // An absent source compares unequal to the name, so it needs no test of its own. A make the user
  // gave is kept: blackvue_videos with --device_make Acme stays Acme and skips the angle rule
  // below.
  if (args.text("geotag_source") == "blackvue_videos" && (!make || make->empty())) {
    args.set("device_make", std::string("Blackvue"));
  }
  // Read again because text returns a copy, and the first one does not show a make set just above.
  // With blackvue_videos and no make, this read gives "Blackvue", which matches in lower case. A
  // make typed as BLACKVUE matches too, whatever the geotag source.
  const auto final_make = args.text("device_make");
  if (final_make && text::to_lower(*final_make) == "blackvue") {
    // Two headings within one full turn cannot differ by more than 360 degrees, so every pair
    // passes the angle test. This also replaces a --duplicate_angle given on the command line.
    args.set("duplicate_angle", 360.0);
  }
}

// The order of these calls is the order in which the options are declared. --skip_process_errors
// has no group, so it stands outside the headed sections.
void add_basic_arguments(CommandOptions& parser) {
  parser.add(flag_option("--skip_process_errors", "Skip process errors."));
  add_exif_options(parser);
  add_metadata_options(parser);
  add_geotagging_options(parser);
  add_sequence_options(parser);
}

// Adjusts the map, copies it into typed options, checks them, then passes one list of image
// records through the four stages. Returning normally means success; an exception from any step
// leaves the remaining stages undone and, in a chain, keeps the next command from starting.
void run(ArgMap& vars_args, const Io& io) {
  // Ctrl-C, SIGTERM or SIGHUP end the run at the next image or stage, once
  // the file being written is whole and no temporary file is left.
  const quenlo_tools::interrupt::InterruptScope interrupts;
  // Must come before the options are read: options_from copies values, so a make or angle set
  // afterwards would not reach the structs below.
  apply_blackvue_rules(vars_args);
  // Filling these structs up front also means that an entry of the wrong type throws here, before
  // the first stage has done any work.
  const auto meta = options_from<MetaOptions>(vars_args);
  const auto sequence = options_from<SequenceOptions>(vars_args);
  const auto finalize = options_from<FinalizeOptions>(vars_args);
  // Checked before any image is read: a bad number should cost nothing.
  check_meta_options(meta);
  check_sequence_options(sequence);
  check_finalize_options(finalize);

  // Creates the record list that the later stages take over and hand back.
  Records descs = process_geotag_properties(options_from<GeotagOptions>(vars_args));
  quenlo_tools::interrupt::throw_if_interrupted();
  // The list is moved into each stage and replaced by what the stage returns, so the records are
  // not copied at the call. If a stage throws, the list it was given is gone and there is nothing
  // to resume from.
  descs = process_import_meta_properties(meta, std::move(descs));
  descs = process_sequence_properties(sequence, std::move(descs));
  // The last check before finalizing: a stop requested during the earlier stages ends the run
  // here, so process_finalize is never entered.
  quenlo_tools::interrupt::throw_if_interrupted();
  // The records are given away for good here, so descs must not be used after this call.
  process_finalize(finalize, std::move(descs), io.out);
}

// The offset in the last example is in seconds and is added to the time: two hours are 7200,
// negative because the camera was ahead. A photo stamped 14:00 is thus matched to 12:00 on the
// track.
constexpr Example EXAMPLES[] = {
    {"process photos",
     "Geotag the photos in photos/ from their own EXIF GPS data and write "
     "photos/quenlo_image_description.json."},
    {"process photos --geotag_source gpx --geotag_source_path track.gpx",
     "Place the photos on a GPS track by their capture times."},
    {"process photos --geotag_source gpx --geotag_source_path track.gpx "
     "--interpolation_offset_time -7200",
     "The same for a camera whose clock was two hours ahead of the track's."},
};

}  // namespace

// Holds only function pointers and constant text, so creating it at program start reads no
// settings; they are first needed when add_basic_arguments is called. Inputs::image_dir brings in
// import_path and --skip_subfolders, which is why neither is declared above.
const Command PROCESS{"process", "process images", Inputs::image_dir, &add_basic_arguments,
                      &run,      EXAMPLES};

}  // namespace quenlo_tools::commands
