/*
 * Runs a small made-up command line through the argument parser and checks the typed values, the
 * error texts and the help, then checks what happens to the values afterwards. The parser tests
 * start from sample_parser, mostly through parse_ok or parse_exit, and get a fresh parser each
 * time, so nothing carries over between tests. A parse ends either in a ParsedCommandLine or in a
 * ParserExit with a status and the text for each output stream. The later tests build an ArgMap or
 * CommandOptions by hand to cover filling a struct by name, displaying values and the general
 * arguments of the real commands.
 */
#include <gtest/gtest.h>

#include "quenlo_tools/commands/arg_parser.hpp"
#include "quenlo_tools/commands/command.hpp"

namespace quenlo_tools::commands {
namespace {

constexpr Example DEMO_EXAMPLES[] = {
    {"demo photos", "Show what a demo does."},
};

// The order of declarations is part of what the tests check: parsed values and help groups are
// expected in this order. Usage lines and choice lists are compared as literal text, so a changed
// name, choice or default here needs the matching expectation changed too.
ArgParser sample_parser() {
  ArgParser parser("quenlo_tool", "quenlo_tools version 0.9.0");
  parser.main_spec().add(flag_option("--verbose", "show verbose"));
  CommandOptions& sub = parser.add_subcommand("demo", "a demo command", DEMO_EXAMPLES);
  sub.add(positional("import_path", "Path to your images."));
  sub.add(flag_option("--skip_subfolders", "first declaration"));
  // The help replaces %(default)s with the default, so this one reads "Source. [default: exif]".
  OptionSpec source =
      value_option("--geotag_source", ArgType::text, "Source. [default: %(default)s]",
                   std::string("exif"), "GROUP A");
  source.choices = {"exif", "gpx"};
  sub.add(source);
  // The empty default leaves a null value when the option is not typed. The choices are strings
  // although the value is an integer: "90" is accepted and stored as the number 90.
  OptionSpec orientation =
      value_option("--orientation", ArgType::integer, "Orientation.", {}, "GROUP A");
  orientation.choices = {"0", "90", "180", "270"};
  sub.add(orientation);
  sub.add(value_option("--cutoff_time", ArgType::number, "Cut. [default: %(default)s]", 60.0,
                       "GROUP B"));
  // A chained command declares the flag again: the later one wins.
  sub.add(flag_option("--skip_subfolders", "second declaration", "GROUP B"));
  // With one_or_more the value is a list, so "many A B" gives {"A", "B"}, while "many" alone is a
  // usage error.
  CommandOptions& upload = parser.add_subcommand("many", "takes several paths");
  upload.add(positional("import_path", "Paths.", Nargs::one_or_more));
  return parser;
}

// ADD_FAILURE records the failure without leaving the function, since GoogleTest's fatal
// assertions work only in functions that return void. The caller then carries on with an empty
// result.
ParsedCommandLine parse_ok(const std::vector<std::string>& args) {
  auto outcome = sample_parser().parse(args);
  if (auto* exit = std::get_if<ParserExit>(&outcome)) {
    ADD_FAILURE() << "exit " << exit->status << ": " << exit->err;
    return {};
  }
  return std::get<ParsedCommandLine>(outcome);
}

// The mirror of parse_ok: here a successful parse is the failure, and the caller gets a default
// ParserExit.
ParserExit parse_exit(const std::vector<std::string>& args) {
  auto outcome = sample_parser().parse(args);
  if (auto* exit = std::get_if<ParserExit>(&outcome)) return *exit;
  ADD_FAILURE() << "parsed";
  return {};
}

TEST(ArgParser, ValuesTakeTheirTypesAndDefaultsInDeclarationOrder) {
  // "-60" starts with a dash like an option, yet must be taken as the value of --cutoff_time. The
  // options are typed in another order than declared, to show that typing order does not decide
  // the order of the result.
  const auto parsed = parse_ok({"--verbose", "demo", "DIR", "--cutoff_time", "-60", "--orientation",
                                "90", "--geotag_source=gpx"});
  EXPECT_EQ(parsed.command, "demo");
  std::vector<std::string> names;
  for (const auto& [name, _] : parsed.args.entries()) names.push_back(name);
  // The main parser's flag comes first, then demo's arguments. skip_subfolders was declared second
  // but stands last, because the later declaration also sets its place; it is listed although it
  // was not typed.
  EXPECT_EQ(names, (std::vector<std::string>{"verbose", "import_path", "geotag_source",
                                             "orientation", "cutoff_time", "skip_subfolders"}));
  const ArgMap& a = parsed.args;
  EXPECT_EQ(std::get<bool>(*a.find("verbose")), true);
  EXPECT_EQ(std::get<std::string>(*a.find("import_path")), "DIR");
  EXPECT_EQ(std::get<std::string>(*a.find("geotag_source")), "gpx");
  // std::get throws when the variant holds another type, so these lines check the stored type as
  // well as the value.
  EXPECT_EQ(std::get<std::int64_t>(*a.find("orientation")), 90);
  EXPECT_EQ(std::get<double>(*a.find("cutoff_time")), -60.0);
  EXPECT_EQ(std::get<bool>(*a.find("skip_subfolders")), false);
}

TEST(ArgParser, UnsetOptionsCarryTheirDefaultsAndRepeatsTakeTheLast) {
  const auto parsed = parse_ok({"demo", "DIR", "--cutoff_time", "1", "--cutoff_time", "2"});
  EXPECT_EQ(std::get<double>(*parsed.args.find("cutoff_time")), 2.0);
  EXPECT_EQ(std::get<std::string>(*parsed.args.find("geotag_source")), "exif");
  // An option with neither a value nor a default still has an entry, which holds null.
  EXPECT_TRUE(is_null(*parsed.args.find("orientation")));
  const auto many = parse_ok({"many", "A", "B"});
  EXPECT_EQ(std::get<ArgList>(*many.args.find("import_path")), (ArgList{"A", "B"}));
}

TEST(ArgParser, MalformedCommandLinesExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // 45 is a valid integer and fails on the choices, while "ninety" already fails the conversion.
  // Refused text choices are quoted in the message, integer ones are not.
  const Case cases[] = {
      {{"nosuch"}, "error:"},
      {{"demo"}, "the following arguments are required: import_path"},
      {{"demo", "DIR", "--orientation", "45"},
       "argument --orientation: invalid choice: 45 (choose from 0, 90, 180, 270)"},
      {{"demo", "DIR", "--orientation", "ninety"}, "argument --orientation: invalid int value"},
      {{"demo", "DIR", "--geotag_source", "kml"},
       "argument --geotag_source: invalid choice: 'kml' (choose from 'exif', 'gpx')"},
      {{"demo", "DIR", "--cutoff_time", "abc"},
       "argument --cutoff_time: invalid float value: 'abc'"},
      {{"demo", "DIR", "--nope"}, "error:"},
      {{"many"}, "required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const ParserExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_TRUE(exit.out.empty());
    // Searching backwards from position 0 can match only at the very start, so this means "begins
    // with".
    EXPECT_EQ(exit.err.rfind("usage: quenlo_tool", 0), 0u) << exit.err;
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
  }
}

// The whole message of a usage error: one line of usage, the error with the
// words not understood in the order typed, a suggestion for each close to a
// command or an option (case and "-" or "_" aside), and where the help is.
TEST(ArgParser, UsageErrorsAreShortAndSuggestWhatWasMeant) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string demo_usage = "usage: quenlo_tool demo [-h] [options] import_path\n";
  const std::string main_usage = "usage: quenlo_tool [-h] [--version] [--verbose] COMMAND ...\n";
  // With a single unknown word the suggestion stands alone; with several, each suggestion names
  // its word first. The "1" after --Cutoff-Tme is listed too, as it belongs to no known option. An
  // option typed with hyphens is reported under its declared name.
  const Case cases[] = {
      {{"dmeo", "x"},
       main_usage +
           "quenlo_tool: error: unrecognized arguments: dmeo x\n`dmeo`: did you mean `demo`?\n"
           "see `quenlo_tool --help`\n"},
      {{"demo", "DIR", "--Cutoff-Tme", "1", "--ORIENTATION=90"},
       demo_usage +
           "quenlo_tool demo: error: unrecognized arguments: --Cutoff-Tme 1 --ORIENTATION=90\n"
           "`--Cutoff-Tme`: did you mean `--cutoff_time`?\n"
           "`--ORIENTATION=90`: did you mean `--orientation`?\n"
           "see `quenlo_tool demo --help`\n"},
      // A word not understood comes before a missing argument.
      {{"demo", "--skip_subfolderz"},
       demo_usage + "quenlo_tool demo: error: unrecognized arguments: --skip_subfolderz\n"
                    "did you mean `--skip_subfolders`?\nsee `quenlo_tool demo --help`\n"},
      {{"demo", "DIR", "--xyzzy"},
       demo_usage + "quenlo_tool demo: error: unrecognized arguments: --xyzzy\n"
                    "see `quenlo_tool demo --help`\n"},
      {{"demo", "--geotag-source", "kml", "DIR"},
       demo_usage + "quenlo_tool demo: error: argument --geotag_source: invalid choice: 'kml' "
                    "(choose from 'exif', 'gpx')\nsee `quenlo_tool demo --help`\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const ParserExit exit = parse_exit(c.args);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.err, c.err);
  }
}

// Every option answers to its hyphen spelling too, and the main parser's
// flags to a place after the command word; neither shows in the help.
TEST(ArgParser, HyphenSpellingsAndMainFlagsAfterTheCommandWord) {
  const auto parsed = parse_ok({"demo", "DIR", "--cutoff-time", "5", "--skip-subfolders",
                                "--verbose", "--geotag-source=gpx"});
  EXPECT_EQ(std::get<double>(*parsed.args.find("cutoff_time")), 5.0);
  EXPECT_EQ(std::get<bool>(*parsed.args.find("skip_subfolders")), true);
  EXPECT_EQ(std::get<bool>(*parsed.args.find("verbose")), true);
  EXPECT_EQ(std::get<std::string>(*parsed.args.find("geotag_source")), "gpx");
  EXPECT_EQ(std::get<bool>(*parse_ok({"demo", "DIR"}).args.find("verbose")), false);

  // The help exits before the missing import_path is reported, so no path is needed here.
  const std::string help = parse_exit({"demo", "--help"}).out;
  EXPECT_EQ(help.find("--cutoff-time"), std::string::npos) << help;
  EXPECT_EQ(help.find("--verbose"), std::string::npos) << help;
}

TEST(ArgParser, HelpAndVersionGoToStandardOutput) {
  const ParserExit version = parse_exit({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "quenlo_tools version 0.9.0\n");

  const ParserExit help = parse_exit({"demo", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.err.empty());
  const std::string& text = help.out;
  // Defaults are rendered, the re-declared flag is listed once with its later
  // help, and groups follow in declaration order.
  EXPECT_NE(text.find("Source. [default: exif]"), std::string::npos) << text;
  EXPECT_NE(text.find("Cut. [default: 60.0]"), std::string::npos);
  EXPECT_EQ(text.find("first declaration"), std::string::npos);
  EXPECT_NE(text.find("second declaration"), std::string::npos);
  EXPECT_LT(text.find("GROUP A:"), text.find("GROUP B:"));
  // The colon matters: the usage line has "[options]", which must not match. The text from here to
  // GROUP A is the ungrouped section, where the flag's first declaration would have been listed.
  const auto options = text.find("options:");
  EXPECT_EQ(text.substr(options, text.find("GROUP A:") - options).find("--skip_subfolders"),
            std::string::npos);
  EXPECT_NE(text.find("--skip_subfolders", text.find("GROUP B:")), std::string::npos);
  EXPECT_NE(text.find("{exif,gpx}"), std::string::npos);
  // Plain headings unless asked for bold, and the examples last.
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  // The substring runs to the end of the text, so equality also shows that nothing follows the
  // examples.
  EXPECT_EQ(text.substr(text.find("examples:")),
            "examples:\n  quenlo_tool demo photos\n      Show what a demo does.\n");
  ArgParser bold = sample_parser();
  bold.set_bold_headings(true);
  // format_help takes a pointer to the command's name; without one it gives the main help.
  const std::string demo = "demo";
  EXPECT_NE(bold.format_help(&demo).find("\x1b[1mGROUP A\x1b[0m:"), std::string::npos);
}

TEST(ArgParser, MainHelpListsSubcommands) {
  ArgParser parser = sample_parser();
  parser.set_subcommand_title("please choose one of the available subcommands");
  const std::string help = parser.format_help();
  EXPECT_NE(help.find("please choose one of the available subcommands"), std::string::npos);
  EXPECT_NE(help.find("demo"), std::string::npos);
  EXPECT_NE(help.find("a demo command"), std::string::npos);
  // sample_parser declares no such option: the parser brings --version and its help text itself.
  EXPECT_NE(help.find("show the version of quenlo tools and exit"), std::string::npos);
}

// The initial values differ from what the tests set, so that a field filled from the map can be
// told from one left alone.
struct WorkerOptions {
  std::string import_path;
  std::optional<std::string> device_make = "keep";
  double cutoff_time = 60.0;
  bool skip_subfolders = false;
  int orientation = 1;
  ArgList paths;
  std::string untouched = "default";

  // Calls f with each field's name and a reference to it, which lets options_from assign by name.
  // A field left out here would keep its initial value whatever the map holds.
  template <class F>
  void fields(F&& f) {
    f("import_path", import_path);
    f("device_make", device_make);
    f("cutoff_time", cutoff_time);
    f("skip_subfolders", skip_subfolders);
    f("orientation", orientation);
    f("paths", paths);
    f("untouched", untouched);
  }
};

TEST(OptionsFrom, FillsByNameAndKeepsDefaults) {
  ArgMap map;
  map.set("import_path", std::string("DIR"));
  // A null that is present clears the optional, whereas a missing key, as for "untouched", keeps
  // the initial value.
  map.set("device_make", ArgValue{});
  // The integer 120 must widen to 120.0 for a double field, and below a single text must become a
  // list of one. Text for a number has no such conversion and throws.
  map.set("cutoff_time", std::int64_t{120});
  map.set("skip_subfolders", true);
  map.set("orientation", std::int64_t{6});
  map.set("paths", std::string("one"));
  map.set("not_a_field", std::string("ignored"));
  const auto o = options_from<WorkerOptions>(map);
  EXPECT_EQ(o.import_path, "DIR");
  EXPECT_FALSE(o.device_make.has_value());
  EXPECT_EQ(o.cutoff_time, 120.0);
  EXPECT_TRUE(o.skip_subfolders);
  EXPECT_EQ(o.orientation, 6);
  EXPECT_EQ(o.paths, ArgList{"one"});
  EXPECT_EQ(o.untouched, "default");

  ArgMap wrong;
  wrong.set("cutoff_time", std::string("x"));
  EXPECT_THROW(options_from<WorkerOptions>(wrong), std::logic_error);
}

TEST(ArgMap, SetKeepsPlaceAndDisplayReadsLikeTheLog) {
  ArgMap map;
  map.set("a", std::string("x"));
  map.set("b", 1.0);
  map.set("a", std::string("y"));
  // ASSERT stops the test here, because the next line indexes the entries. Setting "a" again
  // replaced its value in place, so there are two entries and not three.
  ASSERT_EQ(map.entries().size(), 2u);
  EXPECT_EQ(map.entries()[0].first, "a");
  EXPECT_EQ(map.text("a"), "y");
  EXPECT_EQ(display(ArgValue{600.0}), "600.0");
  EXPECT_EQ(display(ArgValue{true}), "True");
  EXPECT_EQ(display(ArgValue{ArgList{"a", "b"}}), "['a', 'b']");
  EXPECT_EQ(display(ArgValue{}), "None");
}

TEST(GeneralArguments, PerCommandTable) {
  struct Case {
    const char* command;
    std::vector<std::string> dests;
  };
  const Case cases[] = {
      {"process", {"import_path", "skip_subfolders"}},
      {"process_and_upload", {"import_path", "skip_subfolders"}},
      {"sample_video", {"video_import_path", "import_path", "skip_subfolders"}},
      {"video_process_and_upload", {"video_import_path", "import_path", "skip_subfolders"}},
      {"upload", {"import_path"}},
      {"zip", {}},
      {"authenticate", {}},
  };
  // Looks the name up among the registered commands, so the table is checked against their real
  // inputs. The recorded failure keeps a misspelled name from passing as a command without inputs.
  const auto inputs_of = [](std::string_view name) {
    for (const Command* command : quenlo_tools_commands())
      if (command->name == name) return command->inputs;
    ADD_FAILURE() << "no command " << name;
    return Inputs::none;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // New for each case, since add_general_arguments adds to what is already there. The comparison
    // covers the order of the arguments too.
    CommandOptions options;
    add_general_arguments(options, inputs_of(c.command));
    std::vector<std::string> dests;
    for (const auto& s : options.specs()) dests.push_back(s.dest);
    EXPECT_EQ(dests, c.dests);
  }
  // Index 1 is import_path, which follows video_import_path as in the table's video rows. Its help
  // must give the default as a folder under the video path.
  CommandOptions video;
  add_general_arguments(video, inputs_of("video_process"));
  EXPECT_NE(
      video.specs()[1].help.find("[default: {VIDEO_IMPORT_PATH}/quenlo_sampled_video_frames]"),
      std::string::npos);
}

}  // namespace
}  // namespace quenlo_tools::commands
