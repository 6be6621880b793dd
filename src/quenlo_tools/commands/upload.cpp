// `upload`: uploads image directories (as the sequences `process` described),
// BlackVue videos and ZIP files, one or more paths. The composite commands
// declare its options and call its `run` too; `upload_blackvue` and
// `upload_zip` share its option group and its worker.
#include "quenlo_tools/commands/upload.hpp"

#include <fmt/format.h>

#include "quenlo_tools/commands/args.hpp"
#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/upload/upload.hpp"

namespace quenlo_tools::commands::upload {
namespace {

// Typed view of the argument map that run_upload works on. import_path is a list because upload
// accepts several paths, yet process_and_upload declares it as a single path and sample_video may
// write it as plain text, so the conversion has to cope with both shapes.
struct UploadOptions {
  std::vector<std::string> import_path;
  std::optional<std::string> desc_path;
  std::optional<std::string> user_name;
  std::optional<std::string> organization_key;
  bool dry_run = false;
  std::optional<std::int64_t> upload_concurrency;

  // Pairs each map key with its member for options_from. The keys are the option names without the
  // leading dashes, so renaming an option means changing its string here as well.
  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("desc_path", desc_path);
    f("user_name", user_name);
    f("organization_key", organization_key);
    f("dry_run", dry_run);
    f("upload_concurrency", upload_concurrency);
  }
};

}  // namespace

void add_upload_options(CommandOptions& parser, bool with_desc_path) {
  const std::string group = "UPLOAD OPTIONS";
  // upload_blackvue and upload_zip pass false, so their maps have no declared desc_path although
  // UploadOptions still lists that key; the member must therefore stay optional.
  if (with_desc_path) {
    parser.add(value_option("--desc_path", ArgType::text,
                            "Path to the image description file. Only works for uploading image "
                            "directories. [default: {IMPORT_PATH}/" +
                                settings().IMAGE_DESCRIPTION_FILENAME + "]",
                            {}, group));
  }
  parser.add(value_option("--user_name", ArgType::text,
                          "The Quenlo user account to upload to. If you only have one account "
                          "authorized, it will upload to that account by default.",
                          {}, group));
  parser.add(value_option("--organization_key", ArgType::text,
                          "The Quenlo organization ID to upload to.", {}, group));
  parser.add(flag_option("--dry_run",
                         "Instead of uploading to the Quenlo server, simulate uploading to the "
                         "local directory \"quenlo_public_uploads\" for debugging purposes.",
                         group));
  // The empty default keeps "not given" distinct from a number. The default in the help text is
  // only text, and putting it in the map would make run_upload pass an explicit concurrency every
  // time.
  parser.add(value_option(
      "--upload_concurrency", ArgType::integer,
      fmt::format("How many sequences, ZIP files or videos to upload at once, each on its own "
                  "connection (1 to {}). [default: {}; 1 when a parent process reads the IPC "
                  "channel; QUENLO_UPLOAD_CONCURRENCY]",
                  MAX_UPLOAD_CONCURRENCY, DEFAULT_UPLOAD_CONCURRENCY),
      {}, group));
}

void run_upload(ArgMap& vars_args, quenlo_tools::upload::FileType file_type) {
  const auto options = options_from<UploadOptions>(vars_args);
  // Stays empty when the option was not given, which leaves the choice to upload_multiple.
  std::optional<unsigned> concurrency;
  if (options.upload_concurrency) {
    // The integer goes back to text because the parser takes a string: 4 becomes "4". The second
    // argument names the option as the source of the value.
    concurrency = parse_upload_concurrency(std::to_string(*options.upload_concurrency),
                                           "argument --upload_concurrency");
  }
  quenlo_tools::upload::upload_multiple(options.import_path, file_type, options.desc_path,
                                        options.user_name, options.organization_key,
                                        options.dry_run, concurrency);
}

}  // namespace quenlo_tools::commands::upload

namespace quenlo_tools::commands {
namespace {

// Only options are added here; the import_path positional comes from Inputs::upload_paths, through
// add_general_arguments.
void add_basic_arguments(CommandOptions& parser) {
  upload::add_upload_options(parser, true);
}

// Also the last step of the chained commands, where the map has already passed through process, so
// values written by earlier steps are what gets uploaded.
void run(ArgMap& vars_args, const Io& /*io*/) {
  upload::run_upload(vars_args, quenlo_tools::upload::FileType::images);
}

constexpr Example EXAMPLES[] = {
    {"upload photos",
     "Upload the sequences that `quenlo_tool process photos` described, with the one stored "
     "account."},
    {"upload photos more_photos --user_name alice",
     "Upload two processed folders with the account stored as alice."},
};

}  // namespace

// Defined outside the unnamed namespace because the registry takes its address and the Chain types
// name it as a template argument.
const Command UPLOAD{
    "upload", "upload images to Quenlo", Inputs::upload_paths, &add_basic_arguments, &run,
    EXAMPLES};

}  // namespace quenlo_tools::commands
