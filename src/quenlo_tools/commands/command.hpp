#pragma once
// A subcommand: its word, its one-line help, the inputs it shares with other
// commands, the options it declares and the operation that runs it on the
// argument map. Each command's file defines its `Command` object (declared
// below); `registry.cpp` lists them in order, and a chained command runs the
// objects of the commands it chains.

#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quenlo_tools/commands/arg_parser.hpp"
#include "quenlo_tools/commands/args.hpp"

namespace quenlo_tools::commands {

// The streams a run writes to; tests pass string streams.
struct Io {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  bool out_is_terminal = false;
};

// What a command works on, which decides the positional arguments and flags
// it shares with others (declared before its own options).
enum class Inputs {
  none,          // nothing shared: the command declares all it takes
  image_dir,     // import_path and --skip_subfolders
  upload_paths,  // one or more import_path
  videos,        // video_import_path, an optional import_path and --skip_subfolders
};

struct Command {
  std::string_view name;
  std::string_view help;
  Inputs inputs;
  void (*add_basic_arguments)(CommandOptions& parser);
  // Throws QuenloError; a user error ends the process with its exit status.
  // What the command prints goes to io.out.
  void (*run)(ArgMap& vars_args, const Io& io);
  // Shown at the end of the command's help.
  std::span<const Example> examples = {};
};

// The commands, each defined in the file of this folder named after it.
extern const Command PROCESS, UPLOAD, UPLOAD_BLACKVUE, UPLOAD_ZIP, SAMPLE_VIDEO, VIDEO_PROCESS,
    AUTHENTICATE, PROCESS_AND_UPLOAD, VIDEO_PROCESS_AND_UPLOAD, ZIP;

// A command made of others, run in order on one argument map: their options
// are declared in that order (a later declaration of the same option replaces
// the earlier one) and a failure ends the chain with its status.
template <const Command&... Parts>
struct Chain {
  static void add_basic_arguments(CommandOptions& parser) {
    (Parts.add_basic_arguments(parser), ...);
  }
  static void run(ArgMap& vars_args, const Io& io) { (Parts.run(vars_args, io), ...); }
};

// The video commands warn before sampling when the chosen geotag source
// cannot place sampled frames (they carry a time, no position).
void warn_about_frame_geotagging(const ArgMap& vars_args);

// The registered commands, in the order they are listed. A command is here
// only once its worker exists.
std::span<const Command* const> quenlo_tools_commands();

// The positional arguments and flags of commands that work on `inputs`.
void add_general_arguments(CommandOptions& parser, Inputs inputs);

// The program's parser, as `main` builds it (settings must be loaded): what
// the generated man page and shell completions are made from.
ArgParser program_parser();

// The whole program, callable in-process: parses `args` (without the program
// name), runs the command and returns the exit status. Never throws.
int main(const std::vector<std::string>& args, Io io);
int main(int argc, char** argv);

}  // namespace quenlo_tools::commands
