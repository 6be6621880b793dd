/*
 * Lists the tool's commands and declares the path arguments that depend on what a command takes as
 * input. The table holds addresses of Command objects defined in other source files, so it can be
 * constant while those objects keep their own definitions. The Inputs value of a command picks the
 * arguments added here; its remaining options come from its own add_basic_arguments.
 */
#include <array>

#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/constants.hpp"

namespace quenlo_tools::commands {
namespace {

// In listing order.
constexpr std::array<const Command*, 10> COMMANDS{
    &PROCESS,
    &UPLOAD,
    &UPLOAD_BLACKVUE,
    &UPLOAD_ZIP,
    &SAMPLE_VIDEO,
    &VIDEO_PROCESS,
    &AUTHENTICATE,
    &PROCESS_AND_UPLOAD,
    &VIDEO_PROCESS_AND_UPLOAD,
    &ZIP,
};

}  // namespace

// The span views a static array, so callers may keep it for the life of the program.
std::span<const Command* const> quenlo_tools_commands() {
  return COMMANDS;
}

void add_general_arguments(CommandOptions& parser, Inputs inputs) {
  switch (inputs) {
    // Commands with Inputs::none, such as upload_zip and zip, declare their own positionals.
    case Inputs::none:
      return;
    case Inputs::image_dir:
      parser.add(positional("import_path", "Path to your images."));
      parser.add(
          flag_option("--skip_subfolders",
                      "Skip all subfolders and import only the images in the given IMPORT_PATH."));
      return;
    case Inputs::upload_paths:
      parser.add(positional("import_path", "Path to your images.", Nargs::one_or_more));
      return;
    case Inputs::videos:
      parser.add(positional("video_import_path",
                            "Path to a video or directory with one or more video files."));
      // Must follow video_import_path: a lone path then binds to the video, and sample_video fills
      // in the missing import_path.
      parser.add(positional("import_path",
                            "Path to where the images from video sampling will be saved. "
                            "[default: {VIDEO_IMPORT_PATH}/" +
                                settings().SAMPLED_VIDEO_FRAMES_FILENAME + "]",
                            Nargs::optional));
      parser.add(flag_option(
          "--skip_subfolders",
          "Skip all subfolders and import only the images in the given VIDEO_IMPORT_PATH."));
      return;
  }
}

}  // namespace quenlo_tools::commands
