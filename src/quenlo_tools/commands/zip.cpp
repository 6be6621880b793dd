// `zip`: writes the archive of every processed sequence into a directory,
// as the upload would send it, without signing in or sending anything.
#include "quenlo_tools/commands/args.hpp"
#include "quenlo_tools/commands/command.hpp"
#include "quenlo_tools/upload/upload.hpp"

namespace quenlo_tools::commands {
namespace {

// Unlike upload, import_path is a single string here, so one run archives one image directory.
struct ZipOptions {
  std::string import_path;
  std::string zip_dir;
  std::optional<std::string> desc_path;

  // The keys must match the names declared in add_basic_arguments, with the dashes dropped from
  // --desc_path.
  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("zip_dir", zip_dir);
    f("desc_path", desc_path);
  }
};

// Declaration order decides the binding: `zip photos zips` reads from photos and writes to zips,
// so swapping the two positionals would reverse source and destination.
void add_basic_arguments(CommandOptions& parser) {
  parser.add(positional("import_path", "Path to your images"));
  parser.add(positional("zip_dir", "Path to store zipped images"));
  parser.add(
      value_option("--desc_path", ArgType::text, "Specify the path to read image description", {}));
}

// Without --desc_path the optional goes on empty, and zip_images settles which description to
// read.
void run(ArgMap& vars_args, const Io& /*io*/) {
  const auto options = options_from<ZipOptions>(vars_args);
  quenlo_tools::upload::zip_images(options.import_path, options.zip_dir, options.desc_path);
}

constexpr Example EXAMPLES[] = {
    {"zip photos zips",
     "Write one archive per processed sequence of photos/ into zips/, as the upload would send "
     "it."},
    {"zip photos zips --desc_path descriptions.json",
     "The same with the image descriptions of another file."},
};

}  // namespace

// Inputs::none, since Inputs::image_dir would declare import_path a second time and add
// --skip_subfolders, which ZipOptions does not read.
const Command ZIP{"zip",   "zip images into sequences", Inputs::none, &add_basic_arguments, &run,
                  EXAMPLES};

}  // namespace quenlo_tools::commands
