// The upload commands as a user runs them against the service stand-in: what
// is sent and recorded, the history that skips what was sent before, the
// summary and usage log, the errors that stop a run before anything is sent,
// a batch that fails for good or is interrupted, and the dry run.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <thread>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/uploader.hpp"
#include "support/described_photos.hpp"
#include "support/fake_service_process.hpp"
#include "support/jpeg_builder.hpp"
#include "support/run_tool.hpp"
#include "support/telemetry_video.hpp"
#include "support/test_dir.hpp"
#include "support/zip_oracle.hpp"

namespace quenlo_tools::testing {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

const Record ACCOUNTS = test_accounts({"alice", "bob"}, true);

// A test directory, a stand-in and the tool's environment pointing at it.
struct UploadSetup {
  explicit UploadSetup(std::vector<std::string> faults = {})
      : service(ACCOUNTS, std::move(faults)),
        env{{"QUENLO_GRAPH_API_ENDPOINT", service.graph_url()},
            {"QUENLO_UPLOAD_ENDPOINT", service.upload_url()}} {}

  // Returns when the tool has ended. Values in `extra` win over the setup's own, because they are
  // assigned after the copy; an empty value is passed on as an empty variable, which is how a test
  // switches the history off. `input` becomes the tool's standard input.
  ToolResult run(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& extra = {},
                 const std::string& input = {}) const {
    // A copy, so that one run's extra variables don't leak into the next run of the same setup.
    auto all = env;
    for (const auto& [name, value] : extra) all[name] = value;
    return run_tool(dir.path(), args, all, input);
  }
  // ASSERT_EQ needs a function that returns void, and on failure it leaves only this helper: the
  // calling test goes on, already marked as failed, and its later checks may then fail for want of
  // an account.
  void sign_in(const std::string& name, const std::string& token) const {
    ASSERT_EQ(run({"authenticate", "--user_name", name, "--jwt", token}).status, 0);
  }
  std::vector<Record> requests_of(std::string_view kind) const {
    std::vector<Record> out;
    for (const auto& r : service.requests())
      if (r["kind"] == kind) out.push_back(r);
    return out;
  }
  std::vector<Record> usage_log() const {
    return read_json_lines(service.state_dir() / "usage_log.jsonl");
  }
  // Before the first finished upload there may be no file; an empty array then lets callers check
  // size() without a special case.
  Record clusters() const {
    const auto file = service.state_dir() / "clusters.json";
    return stdfs::exists(file) ? Record::parse(fs::read_file(file))["clusters"] : Record::array();
  }
  // Where run_tool's environment keeps the upload history.
  stdfs::path history() const { return dir / ".home" / "history"; }
  // The search is recursive because a history file lies one level down, in a directory named after
  // the start of its hash. A history directory that does not exist gives an empty list. The
  // iterator promises no order, so take an element by index only after checking that there is
  // exactly one.
  std::vector<stdfs::path> history_files() const {
    std::vector<stdfs::path> files;
    if (!stdfs::exists(history())) return files;
    for (const auto& e : stdfs::recursive_directory_iterator(history()))
      if (e.is_regular_file()) files.push_back(e.path());
    return files;
  }

  // The order of these members matters: they are constructed as declared, and env's initialiser
  // asks service for its URLs, so service has to stand before env.
  TestDir dir;
  FakeServiceProcess service;
  std::map<std::string, std::string> env;
};

// Compares the whole line. For a message whose end varies, such as a parser's text or a path with
// a hash, the tests search for a part or compare the start instead.
bool has_line(const ToolResult& r, const std::string& line) {
  const auto lines = log_lines(r.err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Three runs on one setup: a first upload, a repeat that the history stops, and a repeat without
// the history. The later checks build on the counts the earlier runs left, so the runs can't be
// reordered.
TEST(CliUpload, UploadsEverySequenceOnceThenTheHistorySkipsThem) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  // The numbers expected below come from here: three groups make 3 sequences, and 2 + 1 + 2 photos
  // make 5 images. The group with the empty name is the sequence without an identifier.
  write_described_photos(s.dir / "photos", {{"s1", 2}, {"s2", 1}, {"", 2}});
  const auto first = s.run({"upload", "photos"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(has_line(first, "INFO    - Uploading import path: photos")) << first.err;
  EXPECT_TRUE(has_line(first, "INFO    -        3  sequences (5 images) uploaded")) << first.err;
  EXPECT_TRUE(has_line(first, "INFO    -      0.0M data in total")) << first.err;
  EXPECT_EQ(s.clusters().size(), 3u);
  EXPECT_EQ(s.history_files().size(), 3u);
  const auto log = s.usage_log();
  // Has to be an ASSERT: log[0] is read next, and with an empty log that would go past the end.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action_type"], "upload_finished_upload");
  EXPECT_EQ(log[0]["properties"]["images"], 5);
  EXPECT_EQ(log[0]["properties"]["sequences"], 3);
  EXPECT_EQ(log[0]["user_id"], 123);

  // Again: every sequence is in the history, the one without an identifier
  // too (it gets another one, but its content is the same).
  const std::size_t offsets = s.requests_of("upload_offset").size();
  const auto again = s.run({"upload", "photos"});
  ASSERT_EQ(again.status, 0) << again.err;
  const std::string history = s.history().string();
  EXPECT_NE(again.err.find("INFO    - Sequence s1 has been uploaded already. Check the upload "
                           "history at " +
                           history + "/"),
            std::string::npos)
      << again.err;
  EXPECT_TRUE(has_line(again, "INFO    - Nothing uploaded. Bye.")) << again.err;
  // An upload begins by asking for its offset, so an unchanged number of these requests shows that
  // the skipped sequences did not even open a session.
  EXPECT_EQ(s.requests_of("upload_offset").size(), offsets) << "something was sent";
  EXPECT_EQ(s.usage_log().size(), 1u);

  // Without a history it goes again; the stand-in holds every byte already.
  const auto without = s.run({"upload", "photos"}, {{"QUENLO_UPLOAD_HISTORY_PATH", ""}});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_TRUE(has_line(without, "INFO    -        3  sequences (5 images) uploaded"));
  EXPECT_TRUE(has_line(without, "INFO    -      0.0M data uploaded"));
}

TEST(CliUpload, TheHistoryFileHoldsParamsSummaryAndTheSequencesDescriptions) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  const Records descs = write_described_photos(s.dir / "photos", {{"seq", 3}});
  // Out of time order in the file: the history lists them by time.
  Records shuffled = {descs[2], descs[0], descs[1]};
  // Order 3, 1, 2 of the records as created. The comparison with `descs` further down can
  // therefore only hold if the tool sorts them again.
  s.dir.write("desc.json", Record(shuffled).dump());
  ASSERT_EQ(s.run({"upload", "photos", "--desc_path", "desc.json"}).status, 0);
  const auto files = s.history_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string text = fs::read_file(files[0]);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "one line, no line end";
  // The raw text is compared, not the parsed record, because the order of the keys and the blanks
  // after ":" and "," are part of what is checked. rfind with position 0 can match only at the
  // very start, so this is a test for a prefix; what follows, such as the hash and the times,
  // differs from run to run.
  EXPECT_EQ(text.rfind(R"({"params": {"import_path": "photos", "desc_path": "desc.json", )"
                       R"("user_key": null, "organization_key": null, "file_type": "images"}, )"
                       R"("summary": {"sequence_idx": 0, "total_sequence_count": 1, )"
                       R"("sequence_image_count": 3, "sequence_uuid": "seq", )",
                       0),
            0u)
      << text;
  const Record history = Record::parse(text);
  const std::string md5sum = history["summary"]["md5sum"];
  // The first two digits of the hash name the directory and the rest the file: a hash beginning
  // "ab12" is stored as "ab/12….json".
  EXPECT_EQ(files[0], s.history() / md5sum.substr(0, 2) / (md5sum.substr(2) + ".json"));
  EXPECT_EQ(history["descs"], Record(descs)) << "by capture time, names as in the file";
  // Equal values mean that the upload reached the end of the archive.
  EXPECT_EQ(history["summary"]["offset"], history["summary"]["entity_size"]);
  for (const char* key : {"upload_start_time", "upload_end_time", "upload_total_time",
                          "upload_first_offset", "cluster_id"}) {
    EXPECT_TRUE(history["summary"].contains(key)) << key;
  }

  // An archive from `zip`, uploaded as a file: its history has no "descs".
  ASSERT_EQ(s.run({"zip", "photos", "zips", "--desc_path", "desc.json"}).status, 0);
  // Taking the first entry of the directory is enough here, since the one sequence gives one
  // archive.
  const stdfs::path archive = stdfs::directory_iterator(s.dir / "zips")->path();
  // The copy has no .zip ending, so the run below shows that `upload_zip` goes by the command and
  // not by the file's name.
  stdfs::copy_file(archive, s.dir / "a.bin");
  // The history needs a directory of its own here. The content has the same hash as the sequence
  // uploaded above, and the hash names the history file, so both runs would otherwise meet at the
  // same file.
  const auto r =
      s.run({"upload_zip", "a.bin"}, {{"QUENLO_UPLOAD_HISTORY_PATH", (s.dir / "h2").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r, "INFO    -        1  ZIP files uploaded")) << r.err;
  std::vector<stdfs::path> second;
  for (const auto& e : stdfs::recursive_directory_iterator(s.dir / "h2"))
    if (e.is_regular_file()) second.push_back(e.path());
  ASSERT_EQ(second.size(), 1u);
  const Record zip_history = Record::parse(fs::read_file(second[0]));
  EXPECT_FALSE(zip_history.contains("descs"));
  EXPECT_EQ(zip_history["params"]["file_type"], "zip");
  EXPECT_EQ(zip_history["summary"]["import_path"], "a.bin");
  EXPECT_EQ(zip_history["summary"]["md5sum"], md5sum) << "the same content, the same hash";
}

// The statuses tell the kinds of trouble apart: 3 for a path or file that is missing, 2 for a bad
// parameter or account, 4 for a bad description file, 1 for an answer from the service that is an
// error, and 0 where there is simply nothing to upload.
TEST(CliUpload, WhatIsWrongStopsTheRunBeforeAnythingIsSent) {
  UploadSetup s;
  write_described_photos(s.dir / "photos", {{"s", 1}});
  s.dir.write("broken.json", "[{");
  s.dir.write("errors.json", R"([{"error": {"type": "T", "message": "m"}, "filename": "x.jpg"}])");
  stdfs::create_directories(s.dir / "empty");
  // `accounts` are signed in before the run, `input` is fed to standard input, and `line` is only
  // the start of the expected last line. `env` has a default so that cases without variables can
  // leave it out.
  struct Case {
    const char* name;
    std::vector<std::string> accounts;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string line;
    std::map<std::string, std::string> env = {};
  };
  // Some cases also fix which check comes first. The missing path is tried with no account signed
  // in and must still be reported as a missing path. The unknown organization does lead to a
  // request to the graph endpoint; what must stay untouched is the upload endpoint.
  const std::vector<Case> cases = {
      {"a path that is not there, before any sign-in",
       {},
       {"upload", "photos", "nowhere"},
       "",
       3,
       "ERROR   - QuenloFileNotFoundError: Import file or directory not found: nowhere"},
      {"no account",
       {},
       {"upload", "photos"},
       "",
       2,
       "ERROR   - QuenloBadParameterError: No Quenlo account found. Add one with --user_name"},
      {"two accounts",
       {"alice", "bob"},
       {"upload", "photos"},
       "",
       2,
       "ERROR   - QuenloBadParameterError: Found multiple Quenlo accounts. Please specify one "
       "with --user_name"},
      {"no description file",
       {"alice"},
       {"upload", "empty"},
       "",
       3,
       "ERROR   - QuenloFileNotFoundError: Image description file "
       "empty/quenlo_image_description.json not found. Please process the image directory "
       "first"},
      {"a file that is not JSON",
       {"alice"},
       {"upload", "photos", "--desc_path", "broken.json"},
       "",
       4,
       "ERROR   - QuenloInvalidDescriptionFile: Invalid JSON file broken.json: "},
      {"a stream that is not JSON",
       {"alice"},
       {"upload", "photos", "--desc_path", "-"},
       "nope",
       4,
       "ERROR   - QuenloInvalidDescriptionFile: Invalid JSON stream from stdin: "},
      {"error records only",
       {"alice"},
       {"upload", "photos", "--desc_path", "errors.json"},
       "",
       0,
       "INFO    - Nothing uploaded. Bye."},
      {"an unknown organization",
       {"alice"},
       {"upload", "photos", "--organization_key", "999"},
       "",
       1,
       "ERROR   - HTTPError: GET " + s.service.graph_url() + "/999?fields="},
      {"no upload in flight",
       {"alice"},
       {"upload", "photos", "--upload_concurrency", "0"},
       "",
       2,
       "ERROR   - QuenloBadParameterError: argument --upload_concurrency must be a whole number "
       "from 1 to 64, got \"0\""},
      {"more in flight than a service should take from one user",
       {"alice"},
       {"upload", "photos"},
       "",
       2,
       "ERROR   - QuenloBadParameterError: Environment variable QUENLO_UPLOAD_CONCURRENCY must be "
       "a whole number from 1 to 64, got \"65\"",
       {{"QUENLO_UPLOAD_CONCURRENCY", "65"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Forgets the accounts of the case before; without this, "no account" and "two accounts" would
    // depend on their place in the table. Removing a file that is not there is no error, which the
    // first case relies on.
    stdfs::remove(s.dir / ".home" / "config");
    for (const std::string& name : c.accounts) s.sign_in(name, "tok-" + name);
    const auto r = s.run(c.args, c.env, c.input);
    EXPECT_EQ(r.status, c.status) << r.err;
    const auto lines = log_lines(r.err);
    // The hints that may follow an error line are CliAuthenticate's to check.
    auto last = lines.rbegin();
    while (last != lines.rend() && last->rfind("INFO    - Hint: ", 0) == 0) ++last;
    // Guards the dereference below: if the log is empty or holds nothing but hints, the search
    // ends at rend().
    ASSERT_NE(last, lines.rend()) << r.err;
    EXPECT_EQ(last->rfind(c.line, 0), 0u) << r.err;
  }
  EXPECT_TRUE(s.requests_of("upload_offset").empty());
  EXPECT_TRUE(s.usage_log().empty());
}

TEST(CliUpload, AFilenameOutsideTheImportDirectoryIsRefusedBeforeAnythingIsRead) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  const Records descs = write_described_photos(s.dir / "photos", {{"s", 1}});
  s.dir.write("private/secret.jpg", fixtures::jpeg_of_size(500));
  struct Case {
    const char* name;
    std::string filename;
  };
  const Case cases[] = {
      {"climbing out", "../private/secret.jpg"},
      {"climbing out from below", "sub/../../private/secret.jpg"},
      {"absolute", (s.dir / "private" / "secret.jpg").string()},
  };
  // Taking "sub/../../private/secret.jpg" step by step: into sub, back to photos, then out of
  // photos. Looking only at how the name begins would miss this one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Record outside = descs[0];
    outside["filename"] = c.filename;
    // The file pairs a good record with the outside one, so the case also shows that a single bad
    // name refuses the whole file rather than being dropped while the rest goes.
    s.dir.write("desc.json", Record(Records{descs[0], outside}).dump());
    const std::string error =
        "ERROR   - QuenloInvalidDescriptionFile: Image outside the import "
        "directory photos: " +
        c.filename;
    // `zip` reads the same descriptions and must refuse them alike, or a picture from outside
    // could get into an archive that is uploaded later.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"upload", "photos", "--desc_path", "desc.json"},
          std::vector<std::string>{"zip", "photos", "zips", "--desc_path", "desc.json"}}) {
      const auto r = s.run(args);
      EXPECT_EQ(r.status, 4) << r.err;
      const auto lines = log_lines(r.err);
      ASSERT_FALSE(lines.empty()) << r.err;
      EXPECT_EQ(lines.back().rfind(error, 0), 0u) << r.err;
    }
  }
  EXPECT_TRUE(s.requests_of("upload_offset").empty()) << "something was sent";
  // `zip` must refuse before it creates its output directory, so even an empty one counts as a
  // failure here.
  EXPECT_FALSE(stdfs::exists(s.dir / "zips")) << "something was written";

  // A symbolic link inside the directory may lead anywhere.
  stdfs::create_symlink(s.dir / "private" / "secret.jpg", s.dir / "photos" / "link.jpg");
  Record linked = descs[0];
  linked["filename"] = "link.jpg";
  s.dir.write("desc.json", Record(Records{linked}).dump());
  const auto r = s.run({"upload", "photos", "--desc_path", "desc.json"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The link leads to the very file refused above, yet it is uploaded: what counts is the name
  // written in the description, not where a link ends.
  EXPECT_TRUE(has_line(r, "INFO    -        1  sequences (1 images) uploaded")) << r.err;
}

TEST(CliUpload, DescriptionsFromStandardInputAndAnOrganization) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  write_described_photos(s.dir / "photos", {{"s", 2}});
  // With "-" the descriptions come from standard input, here the content of the file written
  // above. The import path is still given, since the file names in the records are relative to it.
  const auto r = s.run({"upload", "photos", "--desc_path", "-", "--organization_key", "4242"}, {},
                       fs::read_file(s.dir / "photos" / "quenlo_image_description.json"));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r, R"(INFO    - Uploading to organization: {"slug": "acme", )"
                          R"("description": "d", "name": "Acme", "id": "4242"})"))
      << r.err;
  const Record clusters = s.clusters();
  ASSERT_EQ(clusters.size(), 1u);
  // The identifier has to stay the string "4242"; a JSON number 4242 would not compare equal.
  EXPECT_EQ(clusters[0]["organization_id"], "4242") << "as written on the command line";
}

TEST(CliUpload, FilesAreTakenByKindAndBlackVueVideosChecked) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  write_described_photos(s.dir / "photos", {{"s", 1}});
  ASSERT_EQ(s.run({"zip", "photos", "zips"}).status, 0);
  stdfs::copy_file(stdfs::directory_iterator(s.dir / "zips")->path(), s.dir / "archive.bin");
  s.dir.write("a.jpg", "not uploaded");
  fixtures::Drive drive;
  drive.start = *make_datetime(2021, 6, 1, 10, 0, 0);
  fixtures::Drive parked = drive;
  parked.speed = 0;
  // The capital ending .MP4 is deliberate: the file has to be recognised as a video all the same.
  fixtures::make_drive_video(s.dir / "videos" / "clip.MP4", fixtures::Telemetry::blackvue, drive,
                             3);
  fixtures::make_drive_video(s.dir / "videos" / "b_parked.mp4", fixtures::Telemetry::blackvue,
                             parked, 3);
  fixtures::make_drive_video(s.dir / "videos" / "c_no_gps.mp4", fixtures::Telemetry::gopro, drive,
                             3);

  // A file of an unknown kind is a warning, not an error: the run goes on to its ordinary end with
  // status 0.
  const auto jpg = s.run({"upload", "a.jpg"});
  EXPECT_EQ(jpg.status, 0);
  EXPECT_TRUE(has_line(jpg,
                       "WARNING - Skipping unknown file a.jpg. Only imagery directories, "
                       "BlackVue videos (.mp4) and ZIP files (.zip) are supported"))
      << jpg.err;
  EXPECT_TRUE(has_line(jpg, "INFO    - Nothing uploaded. Bye."));

  const auto zip = s.run({"upload_zip", "archive.bin"});
  EXPECT_TRUE(has_line(zip, "INFO    -        1  ZIP files uploaded")) << zip.err;

  // A video given to `upload` goes as a BlackVue video; the summary speaks
  // of the command's kind.
  const auto clip = s.run({"upload", "videos/clip.MP4"});
  EXPECT_TRUE(has_line(clip, "INFO    -        1  sequences (0 images) uploaded")) << clip.err;

  // The whole directory: the moving clip is in the history already, the
  // parked one and the one without a BlackVue log are skipped; every video
  // keeps its index in the batch. A lower-case "yes" does not turn the check
  // off.
  const auto dir =
      s.run({"upload_blackvue", "videos"}, {{"QUENLO__DISABLE_BLACKVUE_CHECK", "yes"}});
  EXPECT_EQ(dir.status, 0) << dir.err;
  EXPECT_NE(dir.err.find("WARNING - Skipping due to: The video is stationary: videos/b_parked.mp4"),
            std::string::npos)
      << dir.err;
  // find gives the first place of the text and rfind the last. They differ only if the warning
  // occurs at least twice, once for the parked video and once for the one without a BlackVue log.
  EXPECT_NE(dir.err.find("WARNING - Skipping due to: "),
            dir.err.rfind("WARNING - Skipping due to: "))
      << "both videos without a drive are skipped";
  EXPECT_NE(dir.err.find("File clip.MP4 has been uploaded already"), std::string::npos) << dir.err;
  EXPECT_TRUE(has_line(dir, "INFO    - Nothing uploaded. Bye."));

  // With the check switched off exactly, the parked video goes.
  const auto unchecked = s.run({"upload_blackvue", "videos/b_parked.mp4"},
                               {{"QUENLO__DISABLE_BLACKVUE_CHECK", "YES"}});
  EXPECT_TRUE(has_line(unchecked, "INFO    -        1  BlackVue videos uploaded")) << unchecked.err;
  const Record clusters = s.clusters();
  // Three uploads got through in this test: the archive, the moving clip and, with the check off,
  // the parked video. The skipped files and the run over the whole directory add no cluster.
  ASSERT_EQ(clusters.size(), 3u);
  EXPECT_EQ(clusters[1]["file_type"], "qnl_blackvue_video");
}

TEST(CliUpload, ABatchThatFailsForGoodKeepsWhatWasUploadedAndTellsTheService) {
  // The first sequence takes two chunk requests (its data, the closing
  // empty one); the second sequence's first chunk is refused for good.
  UploadSetup s({"--fault", "upload_chunk:3:status=404"});
  s.sign_in("alice", "tok-alice");
  write_described_photos(s.dir / "photos", {{"a", 1}, {"b", 1}});
  const auto r = s.run({"upload", "photos"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR   - UploadHTTPError: POST " + s.service.upload_url() + "/qnl_tools_"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\n> HTTP Status: 404\n"), std::string::npos);
  // History is written as each sequence finishes, not at the end of the batch, so the failure of
  // "b" can't take away the record of "a".
  EXPECT_EQ(s.history_files().size(), 1u) << "the finished sequence is recorded";
  const auto log = s.usage_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action_type"], "upload_failed_upload");
  EXPECT_EQ(log[0]["properties"]["reason"], "UploadHTTPError");
  // Counts the sequences finished before the failure, not those in the batch: "a" is in, "b" is
  // not.
  EXPECT_EQ(log[0]["properties"]["sequences"], 1);

  // Without the usage log nothing is told.
  const auto quiet = s.run({"upload", "photos"}, {{"QUENLO_DISABLE_API_LOGGING", "1"}});
  // The refusal was meant for the third chunk request only, and that one is used up. This run
  // skips "a" through its history and sends "b", so it succeeds; the usage log still holds just
  // the entry of the failed run.
  EXPECT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(s.usage_log().size(), 1u);
}

TEST(CliUpload, CtrlCMidBatchThenARunThatResumes) {
  // Photos of about 700 KB: the second sequence goes in chunks of 1 MiB,
  // and its second chunk waits long enough to be interrupted.
  UploadSetup s({"--fault", "upload_chunk:4:delay=60"});
  s.sign_in("alice", "tok-alice");
  // Chunk requests in order: the data of "a", its empty closing one, then the first chunk of "b".
  // The fourth, which the fault delays, is therefore the second chunk of "b".
  const Records descs = write_described_photos(s.dir / "photos", {{"a", 1}, {"b", 3, 700'000}});
  auto env = s.env;
  env["TMPDIR"] = (s.dir / "tmp").string();
  stdfs::create_directories(s.dir / "tmp");
  // The last argument gives the tool a process group of its own. Without it, the signal sent to
  // -pid below would not reach the tool as a terminal's Ctrl-C does.
  RunningTool tool = start_tool(s.dir.path(), {"upload", "photos"}, env, {}, true);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Waits for the three requests before the delayed one. The deadline keeps a tool that never gets
  // so far from hanging the test; it then fails at the checks that follow.
  while (s.requests_of("upload_chunk").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);  // the delayed chunk is on its way
  ::kill(-tool.pid(), SIGINT);
  const auto interrupted = tool.wait();
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("ERROR   - Interrupted: "), std::string::npos);
  EXPECT_TRUE(stdfs::is_empty(s.dir / "tmp")) << "a temporary file is left";
  EXPECT_EQ(s.history_files().size(), 1u);
  EXPECT_TRUE(s.usage_log().empty()) << "an interruption is no failure to report";

  const auto again = s.run({"upload", "photos"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("INFO    - Sequence a has been uploaded already."), std::string::npos)
      << again.err;
  EXPECT_TRUE(has_line(again, "INFO    -        1  sequences (3 images) uploaded")) << again.err;
  const auto chunks = s.requests_of("upload_chunk");
  // Three photos of about 700,000 bytes come to slightly more than two chunks of 1,048,576.
  // Resuming after the first, the tool sends one full chunk, a short rest and the empty closing
  // one, so the third request from the end is the first of the resumed upload.
  EXPECT_NE(chunks[chunks.size() - 3]["headers"]["Offset"], "0")
      << "resumed at the server's offset";

  // What the stand-in holds is the archive the former libzip writer made.
  Records b;
  for (const Record& d : descs) {
    if (d["QNLSequenceUUID"] != "b") continue;
    Record joined = d;
    joined["filename"] = (s.dir / "photos" / d["filename"].get<std::string>()).string();
    b.push_back(joined);
  }
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(b, s.dir / "b.zip");
  // The session is named after the hash of the archive, so finding it at all shows that both runs
  // built the same archive. Comparing the bytes then shows that the pieces from before and after
  // the interruption join without a gap or overlap.
  EXPECT_EQ(fs::read_file(s.service.state_dir() / "sessions" / ("qnl_tools_" + md5sum + ".zip") /
                          "bytes"),
            fs::read_file(s.dir / "b.zip"));
}

// The archive a fresh build makes of one sequence of `descs`, as the
// stand-in must hold it, named by its session key.
std::pair<std::string, std::string> expected_archive(const UploadSetup& s, const Records& descs,
                                                     const std::string& uuid) {
  Records sequence;
  for (const Record& d : descs) {
    if (d["QNLSequenceUUID"] != uuid) continue;
    // Works on a copy with the full path, because the libzip writer is given no import directory
    // to resolve the name against. The caller's descriptions keep their relative names.
    Record joined = d;
    joined["filename"] = (s.dir / "photos" / d["filename"].get<std::string>()).string();
    sequence.push_back(joined);
  }
  // Named after the sequence, so calls for several sequences in one test don't overwrite each
  // other's archive.
  const stdfs::path file = s.dir / (uuid + ".zip");
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(sequence, file);
  return {"qnl_tools_" + md5sum + ".zip", fs::read_file(file)};
}

std::string held(const UploadSetup& s, const std::string& session_key) {
  const stdfs::path bytes = s.service.state_dir() / "sessions" / session_key / "bytes";
  return stdfs::exists(bytes) ? fs::read_file(bytes) : std::string();
}

// The summary lines but the time, which the clock decides.
std::vector<std::string> summary_without_time(const ToolResult& r) {
  std::vector<std::string> lines;
  for (const std::string& line : log_lines(r.err)) {
    // The plural and the bracket in " sequences (" keep out the lines of single uploads such as
    // "Uploading sequence s1 (", whose order may change when several run at once.
    if (line.find(" sequences (") != std::string::npos || line.find("M data ") != std::string::npos)
      lines.push_back(line);
  }
  return lines;
}

// 2 + 1 + 3 + 1 + 2 + 1 gives the 10 images expected in the summary. The given sizes add up to at
// most 900,000 bytes of photos in a sequence (s6), which is below one chunk of 1 MiB.
const std::vector<SequenceSpec> SIX_SEQUENCES = {{"s1", 2, 300'000}, {"s2", 1}, {"s3", 3, 200'000},
                                                 {"s4", 1},          {"s5", 2}, {"s6", 1, 900'000}};

TEST(CliUpload, SeveralInFlightSendAndRecordWhatOneAtATimeDoes) {
  UploadSetup one_at_a_time;
  one_at_a_time.sign_in("alice", "tok-alice");
  write_described_photos(one_at_a_time.dir / "photos", SIX_SEQUENCES);
  const auto serial = one_at_a_time.run({"upload", "photos", "--upload_concurrency", "1"});
  ASSERT_EQ(serial.status, 0) << serial.err;

  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  const Records descs = write_described_photos(s.dir / "photos", SIX_SEQUENCES);
  const auto r = s.run({"upload", "photos", "--upload_concurrency", "4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(summary_without_time(r), summary_without_time(serial));
  EXPECT_TRUE(has_line(r, "INFO    -        6  sequences (10 images) uploaded")) << r.err;
  EXPECT_EQ(s.clusters().size(), 6u);
  EXPECT_EQ(s.history_files().size(), 6u) << "one history file per sequence";

  const auto lines = log_lines(r.err);
  // Finds the first line with this start, or end(). The callers close the prefix with " (" so that
  // it matches neither a longer name nor a line such as "Uploading sequence s1: resuming at".
  const auto line_starting = [&](const std::string& prefix) {
    return std::find_if(lines.begin(), lines.end(),
                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  for (const SequenceSpec& sequence : SIX_SEQUENCES) {
    SCOPED_TRACE(sequence.uuid);
    const auto [key, bytes] = expected_archive(s, descs, sequence.uuid);
    // EXPECT_TRUE on the comparison instead of EXPECT_EQ, which on a mismatch would print hundreds
    // of kilobytes of binary data.
    EXPECT_TRUE(held(s, key) == bytes) << "the stand-in holds other bytes";
    // Each upload's own events keep their order, whatever the others do.
    const auto start = line_starting("INFO    - Uploading sequence " + sequence.uuid + " (");
    const auto end = line_starting("INFO    - Uploaded sequence " + sequence.uuid + " (");
    // Both lines have to exist before their places are compared: a missing end line would give
    // end(), which lies after every start and would let the order check pass.
    ASSERT_NE(start, lines.end()) << r.err;
    ASSERT_NE(end, lines.end()) << r.err;
    EXPECT_LT(start, end);
    const auto requests = s.service.requests();
    std::vector<std::string> kinds;
    for (const auto& request : requests) {
      if (request["path"] == "/quenlo_public_uploads/" + key) kinds.push_back(request["kind"]);
    }
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.front(), "upload_offset");
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "upload_offset"), 1);
  }
}

TEST(CliUpload, ASequenceFailingForGoodStopsNewUploadsAndLetsThoseInFlightFinish) {
  // Two in flight; the first chunk request of every session is held back a
  // second, so both are in flight when the third chunk request of the run
  // (one of the two sessions' closing chunk) is refused for good; the other
  // one's finish_upload waits a second more, long after the failure.
  UploadSetup s({"--fault", "upload_chunk:1/session:delay=1", "--fault",
                 "upload_chunk:3:status=404", "--fault", "finish_upload:*:delay=1"});
  s.sign_in("alice", "tok-alice");
  write_described_photos(s.dir / "photos", {{"a", 1}, {"b", 1}, {"c", 1}, {"d", 1}});
  const auto r = s.run({"upload", "photos", "--upload_concurrency", "2"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("ERROR   - UploadHTTPError: POST "), std::string::npos) << r.err;
  EXPECT_EQ(s.clusters().size(), 1u) << "the other upload in flight finishes";
  EXPECT_EQ(s.history_files().size(), 1u) << "and is recorded";
  std::set<std::string> sessions;
  // A set, since only the number of different sessions matters: 2 of the 4 sequences were begun,
  // and "c" and "d" never asked for an offset.
  for (const auto& request : s.requests_of("upload_offset")) sessions.insert(request["path"]);
  EXPECT_EQ(sessions.size(), 2u) << "no upload starts after the failure";
  const auto log = s.usage_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["action_type"], "upload_failed_upload");
}

TEST(CliUpload, CtrlCStopsEveryUploadInFlightAndTheNextRunResumesEach) {
  // Photos of about 700 KB go in chunks of 1 MiB: every session's second
  // chunk waits long enough to be interrupted, after its first was kept.
  UploadSetup s({"--fault", "upload_chunk:2/session:delay=60"});
  s.sign_in("alice", "tok-alice");
  const std::vector<SequenceSpec> sequences = {
      {"a", 2, 700'000}, {"b", 2, 700'000}, {"c", 2, 700'000}};
  const Records descs = write_described_photos(s.dir / "photos", sequences);
  auto env = s.env;
  // The limit comes from the environment here and from the option in the second run, so both ways
  // of setting it are used.
  env["QUENLO_UPLOAD_CONCURRENCY"] = "3";
  env["TMPDIR"] = (s.dir / "tmp").string();
  stdfs::create_directories(s.dir / "tmp");
  RunningTool tool = start_tool(s.dir.path(), {"upload", "photos"}, env, {}, true);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Three requests mean one first chunk from each session, as each second one is still held back.
  // Interrupting earlier could leave a session with nothing to resume from.
  while (s.requests_of("upload_chunk").size() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(300ms);  // the held-back chunks are on their way
  ::kill(-tool.pid(), SIGINT);
  const auto interrupted = tool.wait();
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  EXPECT_NE(interrupted.err.find("ERROR   - Interrupted: "), std::string::npos);
  // A request that met a fault carries a "fault" entry. None may be listed by now, for that would
  // mean the tool sat out the delay instead of dropping its connections at the signal.
  for (const auto& chunk : s.requests_of("upload_chunk")) {
    EXPECT_FALSE(chunk.contains("fault")) << "the tool waited for a held-back chunk";
  }
  EXPECT_TRUE(stdfs::is_empty(s.dir / "tmp")) << "a temporary archive is left";
  EXPECT_TRUE(s.history_files().empty());

  const auto again = s.run({"upload", "photos", "--upload_concurrency", "3"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(has_line(again, "INFO    -        3  sequences (6 images) uploaded")) << again.err;
  for (const SequenceSpec& sequence : sequences) {
    SCOPED_TRACE(sequence.uuid);
    // 1.0 MiB is exactly the one chunk kept from the interrupted run, so every sequence has to
    // continue from there and not from zero.
    EXPECT_NE(again.err.find("INFO    - Uploading sequence " + sequence.uuid +
                             ": resuming at 1.0 MiB of "),
              std::string::npos)
        << again.err;
    const auto [key, bytes] = expected_archive(s, descs, sequence.uuid);
    EXPECT_TRUE(held(s, key) == bytes) << "the stand-in holds other bytes";
  }
}

// kill -9 in the middle of a sequence: nothing of the upload stays in the
// temporary directory (the archive is never written there), and the next run
// completes it from the server's offset with the archive's bytes.
TEST(CliUpload, KilledMidSequenceLeavesNothingBehindAndTheNextRunCompletesIt) {
  UploadSetup s({"--fault", "upload_chunk:2:delay=60"});
  s.sign_in("alice", "tok-alice");
  const Records descs = write_described_photos(s.dir / "photos", {{"k", 3, 700'000}});
  auto env = s.env;
  env["TMPDIR"] = (s.dir / "tmp").string();
  stdfs::create_directories(s.dir / "tmp");
  RunningTool tool = start_tool(s.dir.path(), {"upload", "photos"}, env, {}, true);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (s.requests_of("upload_chunk").empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  // Exactly one: the delayed second chunk is not listed yet. If the first never arrived there
  // would be nothing to resume, and the rest of the test would prove nothing.
  ASSERT_EQ(s.requests_of("upload_chunk").size(), 1u) << "the first chunk never came";
  std::this_thread::sleep_for(200ms);  // the delayed second chunk is on its way
  ::kill(-tool.pid(), SIGKILL);
  // 128 + 9 = 137. SIGKILL can't be caught, so no clean-up code of the tool has run when the
  // temporary directory is looked at next.
  EXPECT_EQ(tool.wait().status, 128 + SIGKILL);
  EXPECT_TRUE(stdfs::is_empty(s.dir / "tmp")) << "a temporary file is left";

  const auto again = s.run({"upload", "photos"}, {{"TMPDIR", (s.dir / "tmp").string()}});
  ASSERT_EQ(again.status, 0) << again.err;
  Records joined;
  // Taken by value on purpose, as the name is changed to a full path and `descs` is constant.
  for (Record d : descs) {
    d["filename"] = (s.dir / "photos" / d["filename"].get<std::string>()).string();
    joined.push_back(d);
  }
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(joined, s.dir / "k.zip");
  EXPECT_TRUE(fs::read_file(s.service.state_dir() / "sessions" / ("qnl_tools_" + md5sum + ".zip") /
                            "bytes") == fs::read_file(s.dir / "k.zip"));
  EXPECT_TRUE(stdfs::is_empty(s.dir / "tmp"));
}

TEST(CliUpload, ADryRunWritesLocallyAndKeepsNoHistoryUnlessAsked) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  write_described_photos(s.dir / "photos", {{"s", 1}});
  const auto r = s.run({"upload", "photos", "--dry_run"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(stdfs::exists(s.dir / "quenlo_public_uploads"));
  // The {} stands for a default-constructed iterator, which is the end of any directory listing.
  // One sequence gives one entry.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(s.dir / "quenlo_public_uploads"), {}), 1);
  EXPECT_TRUE(s.history_files().empty());
  EXPECT_TRUE(s.service.requests().empty()) << "nothing reaches the service";

  // Two settings at once: the history is kept although the run is dry, and the output goes to
  // another directory, which is new and so can't be mistaken for that of the first run.
  const auto kept = s.run({"upload", "photos", "--dry_run"},
                          {{"QUENLO__ENABLE_UPLOAD_HISTORY_FOR_DRY_RUN", "YES"},
                           {"QUENLO_UPLOAD_PATH", (s.dir / "elsewhere").string()}});
  ASSERT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(s.history_files().size(), 1u);
  EXPECT_TRUE(stdfs::exists(s.dir / "elsewhere"));
}

TEST(CliUpload, ProcessAndUploadChainsOnOneMap) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  write_gps_photos(s.dir / "photos", 3);
  const auto r = s.run({"process_and_upload", "photos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r, "INFO    -        1  sequences (3 images) uploaded")) << r.err;
  EXPECT_TRUE(stdfs::exists(s.dir / "photos" / "quenlo_image_description.json"));

  // A process that fails ends the chain with its status; nothing is sent.
  s.dir.write("bad/x.jpg", "not a photo");
  const std::size_t offsets = s.requests_of("upload_offset").size();
  // Status 6 below is that of the processing step. The count of offset requests is taken
  // beforehand because the successful run above has already made some.
  const auto failed = s.run({"process_and_upload", "bad"});
  EXPECT_EQ(failed.status, 6) << failed.err;
  EXPECT_EQ(s.requests_of("upload_offset").size(), offsets);
}

TEST(CliUpload, VideoProcessAndUploadSendsTheSampledFrames) {
  UploadSetup s;
  s.sign_in("alice", "tok-alice");
  fixtures::Drive drive;
  drive.start = *make_datetime(2021, 6, 1, 10, 0, 0);
  // A length of 6 at the default interval of 2 seconds gives 6 / 2 = 3 frames, the number of
  // images expected in the summary and in the history.
  fixtures::make_drive_video(s.dir / "videos" / "GX010001.MP4", fixtures::Telemetry::gopro, drive,
                             6);
  const auto r = s.run({"video_process_and_upload", "videos", "--geotag_source", "gopro_videos"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has_line(r, "INFO    - Uploading import path: videos/quenlo_sampled_video_frames"))
      << r.err;
  EXPECT_TRUE(has_line(r, "INFO    -        1  sequences (3 images) uploaded")) << r.err;
  ASSERT_EQ(s.history_files().size(), 1u);
  const Record history = Record::parse(fs::read_file(s.history_files()[0]));
  // The upload step gets the directory of the sampled frames, not the "videos" given on the
  // command line, and the file names in the history are relative to that directory.
  EXPECT_EQ(history["params"]["import_path"], "videos/quenlo_sampled_video_frames");
  ASSERT_EQ(history["descs"].size(), 3u);
  EXPECT_EQ(history["descs"][0]["filename"], "GX010001.MP4/GX010001_000001.jpg");
}

}  // namespace
}  // namespace quenlo_tools::testing
