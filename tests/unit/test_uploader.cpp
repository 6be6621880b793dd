// The uploader: sequences, the archives `zip` writes, the retry loop with its
// pauses, logs and events against the service stand-in, resuming after a
// failure and resuming uploads the former archive writer began (the server's
// bytes must come out whole), a photo that changes while it is sent,
// cancelling, the dry run, and Ctrl-C during a pause.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/interrupt.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"
#include "quenlo_tools/upload/uploader.hpp"
#include "support/captured_log.hpp"
#include "support/expect_error.hpp"
#include "support/fake_service_process.hpp"
#include "support/jpeg_builder.hpp"
#include "support/scoped_env.hpp"
#include "support/test_dir.hpp"
#include "support/test_server.hpp"
#include "support/zip_oracle.hpp"

namespace quenlo_tools::uploader {
namespace {

using namespace std::chrono_literals;
using testing::CapturedLog;
using testing::fails_with;
using testing::FakeServiceProcess;
using testing::ScopedEnv;
using testing::TestDir;

const Record ACCOUNTS = testing::test_accounts({"alice"});
const Record ALICE = {{"user_upload_token", "tok-alice"}};

// Photos written into a test directory, each with bytes of its own.
struct Photos {
  TestDir dir;
  int count = 0;

  // A description of a new photo `name` taken at second `second`.
  Record photo(const std::string& name, int second, std::optional<std::string> sequence = {}) {
    const auto path =
        dir.write(name, fixtures::jpeg_of_size(300 + static_cast<std::size_t>(count++)));
    Record desc = {{"QNLLatitude", 52.0 + second * 1e-4},
                   {"QNLLongitude", 13.0},
                   {"QNLCaptureTime", fmt::format("2021_03_04_05_06_{:02}_000", second)},
                   {"filename", path.string()}};
    if (sequence) desc["QNLSequenceUUID"] = *sequence;
    return desc;
  }
};

std::string digest_name(const Record& desc) {
  return utils::file_md5sum(desc["filename"].get<std::string>()) + ".jpg";
}

// Every event with the payload's offset, chunk size and retries at the time.
struct EventLog {
  EventEmitter emitter;
  std::vector<std::string> events;
  std::vector<Record> payloads;

  EventLog() {
    for (std::string_view event : {UPLOAD_START, UPLOAD_FETCH_OFFSET, UPLOAD_PROGRESS, UPLOAD_END,
                                   UPLOAD_FINISHED, UPLOAD_INTERRUPTED}) {
      emitter.on(event, [this, event](Progress& payload) {
        events.emplace_back(event);
        payloads.push_back(payload);
      });
    }
  }
};

// The pauses the retry loop asked for, without waiting.
struct Pauses {
  std::vector<long long> seconds;
  Pause pause() {
    return [this](std::chrono::seconds s) { seconds.push_back(s.count()); };
  }
};

TEST(UploaderSequences, GroupByUuidWithAFreshOneForTheRestLaterFilenamesWin) {
  Photos p;
  const Record a = p.photo("a.jpg", 1), b = p.photo("b.jpg", 2, "s1"), c = p.photo("c.jpg", 3);
  Record b2 = b;
  b2["QNLLongitude"] = 14.0;
  const auto sequences = group_sequences({a, b, c, b2});
  ASSERT_EQ(sequences.size(), 2u);
  EXPECT_EQ(sequences[0].second, (Records{a, c}));
  EXPECT_EQ(sequences[1].first, "s1");
  EXPECT_EQ(sequences[1].second, (Records{b2}));
  EXPECT_EQ(sequences[0].first.size(), 36u);
  EXPECT_NE(group_sequences({a})[0].first, sequences[0].first) << "a fresh UUID per call";
}

TEST(UploaderSequences, EveryDescriptionIsCheckedBeforeAnythingIsWritten) {
  Photos p;
  Record missing = p.photo("gone.jpg", 2);
  std::filesystem::remove(missing["filename"].get<std::string>());
  Record invalid = p.photo("bad.jpg", 3);
  invalid["QNLLatitude"] = 91;
  const Record fine = p.photo("fine.jpg", 1);
  EXPECT_TRUE(fails_with(
      [&] {
        write_sequence_archives({fine, missing}, p.dir / "out");
      },
      ErrorKind::OSError, "Image not found: " + missing["filename"].get<std::string>()));
  EXPECT_TRUE(fails_with(
      [&] {
        write_sequence_archives({fine, invalid}, p.dir / "out");
      },
      ErrorKind::ValidationError));
  EXPECT_FALSE(std::filesystem::exists(p.dir / "out"));
}

TEST(UploaderSequences, WriteSequenceArchivesNamesEachArchiveByItsContent) {
  Photos p;
  const Records descs = {p.photo("a.jpg", 1, "s1"), p.photo("b.jpg", 2, "s2"),
                         p.photo("c.jpg", 3, "s2")};
  write_sequence_archives(descs, p.dir / "out" / "deep");
  std::set<std::string> first;
  for (const auto& entry : std::filesystem::directory_iterator(p.dir / "out" / "deep"))
    first.insert(entry.path().filename());
  ASSERT_EQ(first.size(), 2u);
  const std::string s2 =
      "qnl_tools_" +
      sequence_archive::upload_md5sum({digest_name(descs[1]), digest_name(descs[2])}) + ".zip";
  EXPECT_EQ(first.count(s2), 1u);
  EXPECT_TRUE(fs::read_file(p.dir / "out" / "deep" / s2) == [&] {
    fixtures::write_sequence_archive_with_libzip({descs[1], descs[2]}, p.dir / "s2.zip");
    return fs::read_file(p.dir / "s2.zip");
  }()) << "not the bytes of the former writer";
  // Again: the same names (replaced), no work file left.
  write_sequence_archives(descs, p.dir / "out" / "deep");
  std::set<std::string> second;
  for (const auto& entry : std::filesystem::directory_iterator(p.dir / "out" / "deep"))
    second.insert(entry.path().filename());
  EXPECT_EQ(second, first);
}

TEST(UploaderRules, ChunkSizesAndRetriableErrors) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  EXPECT_EQ(zip_chunk_size(100 * 1024, 1), MiB);
  EXPECT_EQ(zip_chunk_size(30 * MiB, 10), 3 * MiB);
  EXPECT_EQ(zip_chunk_size(3 * 1024 * MiB, 10), 16 * MiB);
  EXPECT_EQ(blackvue_chunk_size(40 * MiB), 16 * MiB);
  EXPECT_EQ(blackvue_chunk_size(10), MiB);

  const auto answer = [](int status, std::string body) {
    http::Response r;
    r.method = "GET";
    r.url = "http://h/k";
    r.status_code = status;
    r.body = std::move(body);
    return http::StatusError(r);
  };
  struct Case {
    const char* name;
    std::function<void()> raise;
    bool retriable;
  };
  const Case cases[] = {
      {"connection", [] { throw QuenloError(ErrorKind::ConnectionError, "x"); }, true},
      {"time-out", [] { throw QuenloError(ErrorKind::TimeoutError, "x"); }, true},
      {"server error", [&] { throw answer(503, "down"); }, true},
      {"retriable 400", [&] { throw answer(400, R"({"debug_info": {"retriable": true}})"); }, true},
      {"400 saying no", [&] { throw answer(400, R"({"debug_info": {"retriable": false}})"); },
       false},
      {"400 without debug info", [&] { throw answer(400, R"({"error": {}})"); }, false},
      {"400 that is no JSON", [&] { throw answer(400, "bad"); }, false},
      {"404", [&] { throw answer(404, R"({"debug_info": {}})"); }, false},
      {"a wrapped error", [] { throw QuenloError(ErrorKind::UploadHTTPError, "x"); }, false},
      {"Ctrl-C", [] { throw QuenloError(ErrorKind::Interrupted, "x"); }, false},
      {"anything else", [] { throw std::runtime_error("x"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.raise();
    } catch (const std::exception& e) {
      EXPECT_EQ(is_retriable_exception(e), c.retriable);
    }
  }
}

// Chunk sizes follow the link within the limits: a chunk that took fewer
// than CHUNK_ROUND_TRIPS round trips at the rate it went grows the next (at
// most twice as large), a failure halves it, and nothing else moves it.
TEST(UploaderRules, ChunkSizesFollowTheLinkWithinTheLimits) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Step {
    enum { round_trip, accepted, failed } what;
    std::uint64_t bytes;
    double seconds;
    std::uint64_t size_after;
  };
  struct Case {
    const char* name;
    std::uint64_t initial;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a far link grows the chunk, twice at most each time, up to the largest",
       MiB,
       {{Step::round_trip, 0, 0.15, MiB},
        {Step::accepted, MiB, 0.19, 2 * MiB},
        {Step::accepted, 2 * MiB, 0.23, 4 * MiB},
        {Step::accepted, 4 * MiB, 0.32, 8 * MiB},
        {Step::accepted, 8 * MiB, 0.49, 16 * MiB},
        {Step::accepted, 16 * MiB, 0.82, 16 * MiB}}},
      {"a chunk that took its round trips already stays",
       4 * MiB,
       {{Step::round_trip, 0, 0.01, 4 * MiB}, {Step::accepted, 4 * MiB, 0.5, 4 * MiB}}},
      {"growth stops where chunks take enough round trips",
       MiB,
       // 10 MiB/s over round trips of 0.05 s: 8 of them carry 4 MiB.
       {{Step::round_trip, 0, 0.05, MiB},
        {Step::accepted, MiB, 0.1, 2 * MiB},
        {Step::accepted, 2 * MiB, 0.2, 4 * MiB},
        {Step::accepted, 4 * MiB, 0.4, 4 * MiB}}},
      {"without a round trip nothing grows",
       MiB,
       {{Step::accepted, MiB, 0.5, MiB}, {Step::accepted, MiB, 0.001, MiB}}},
      {"the shortest round trip counts: the first carries the handshakes",
       MiB,
       {{Step::round_trip, 0, 0.6, MiB},
        {Step::round_trip, 0, 0.01, MiB},
        {Step::accepted, MiB, 0.1, MiB}}},
      {"a short chunk (the entity's last) says nothing",
       MiB,
       {{Step::round_trip, 0, 0.15, MiB}, {Step::accepted, MiB / 2, 0.16, MiB}}},
      {"failures halve it down to the smallest",
       16 * MiB,
       {{Step::failed, 0, 0, 8 * MiB},
        {Step::failed, 0, 0, 4 * MiB},
        {Step::failed, 0, 0, 2 * MiB},
        {Step::failed, 0, 0, MiB},
        {Step::failed, 0, 0, MiB}}},
      {"a start outside the limits is brought inside", 100 * MiB, {}},
      {"a tiny start too", 10, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChunkSizer sizer(c.initial);
    EXPECT_GE(sizer.size(), MIN_CHUNK_SIZE);
    EXPECT_LE(sizer.size(), MAX_CHUNK_SIZE);
    for (const Step& step : c.steps) {
      const std::chrono::duration<double> elapsed(step.seconds);
      if (step.what == Step::round_trip) sizer.round_trip(elapsed);
      if (step.what == Step::accepted) sizer.accepted(step.bytes, elapsed);
      if (step.what == Step::failed) sizer.failed();
      EXPECT_EQ(sizer.size(), step.size_after);
    }
  }
}

// Uploads in flight: never more than asked, and one Ctrl-C stops them all,
// each where it is, however long its transfer would still take.
TEST(UploaderInFlight, NoMoreThanAskedAndCtrlCStopsThemAll) {
  constexpr unsigned IN_FLIGHT = 3;
  std::atomic<unsigned> running{0}, most{0}, started{0}, stopped{0};
  const auto wait_for = [](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    return done();
  };
  // The first uploads meet (all IN_FLIGHT at once), then the first raises
  // SIGINT, as a Ctrl-C would reach the program.
  const interrupt::InterruptScope scope;
  EXPECT_TRUE(fails_with(
      [&] {
        for_each_upload(10, IN_FLIGHT, [&](std::size_t i) {
          const unsigned now = ++running;
          unsigned seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          ++started;
          try {
            if (i == 0 && wait_for([&] { return started.load() == IN_FLIGHT; })) ::raise(SIGINT);
            while (true) {
              interrupt::throw_if_interrupted();
              std::this_thread::sleep_for(1ms);
            }
          } catch (const QuenloError& e) {
            if (e.kind() == ErrorKind::Interrupted) ++stopped;
            --running;
            throw;
          }
        });
      },
      ErrorKind::Interrupted));
  EXPECT_EQ(most.load(), IN_FLIGHT);
  EXPECT_EQ(started.load(), IN_FLIGHT) << "an upload started after Ctrl-C";
  EXPECT_EQ(stopped.load(), IN_FLIGHT) << "every upload in flight must stop";
  EXPECT_NO_THROW(interrupt::throw_if_interrupted()) << "the Ctrl-C is spent";
}

// The stand-in, the settings pointing at it, and a directory of photos.
struct Service {
  explicit Service(std::vector<std::string> faults = {})
      : service(ACCOUNTS, std::move(faults)),
        upload("QUENLO_UPLOAD_ENDPOINT", service.upload_url().c_str()),
        graph("QUENLO_GRAPH_API_ENDPOINT", service.graph_url().c_str()) {}
  // The bytes the stand-in holds for a session.
  std::string held(const std::string& key) const {
    return fs::read_file(service.state_dir() / "sessions" / key / "bytes");
  }
  std::size_t requests_of(std::string_view kind) const {
    std::size_t n = 0;
    for (const auto& r : service.requests()) n += r["kind"] == kind;
    return n;
  }

  FakeServiceProcess service;
  ScopedEnv upload, graph;
};

TEST(UploaderRetries, FailuresInARowArePausedLoggedAndRetried) {
  Service s({"--fault", "upload_offset:1:status=503", "--fault", "upload_offset:2:status=503",
             "--fault", "upload_offset:3:status=503", "--fault", "upload_chunk:1:drop"});
  Photos p;
  const Records descs = {p.photo("a.jpg", 1, "s1"), p.photo("b.jpg", 2, "s1")};
  EventLog log;
  Pauses pauses;
  CapturedLog text;
  Uploader uploader(ALICE, &log.emitter, false, pauses.pause());
  const Record clusters = uploader.upload_images(descs);
  ASSERT_TRUE(clusters.contains("s1")) << clusters;
  // Three refused offset queries, then a chunk cut off: the retry count
  // starts again only after an accepted chunk, so the fourth pause is 16 s.
  EXPECT_EQ(pauses.seconds, (std::vector<long long>{2, 4, 8, 16}));
  EXPECT_EQ(log.events,
            (std::vector<std::string>{
                "upload_start", "upload_interrupted", "upload_interrupted", "upload_interrupted",
                "upload_fetch_offset", "upload_interrupted", "upload_fetch_offset",
                "upload_progress", "upload_progress", "upload_end", "upload_finished"}));
  const Record& last = log.payloads.back();
  EXPECT_EQ(last["cluster_id"], clusters["s1"]);
  EXPECT_EQ(last["sequence_idx"], 0);
  EXPECT_EQ(last["total_sequence_count"], 1);
  EXPECT_EQ(last["sequence_image_count"], 2);
  EXPECT_EQ(last["sequence_uuid"], "s1");
  EXPECT_EQ(last["offset"], last["entity_size"]);
  EXPECT_EQ(last["chunk_size"], 0) << "the closing empty chunk is the last progress";
  EXPECT_EQ(log.payloads[4]["retries"], 3) << "the count at the start of the fourth attempt";
  const std::string lines = text.text();
  EXPECT_NE(lines.find("WARNING - Error uploading chunk_size 1048576 at offset unknown: "
                       "HTTPStatusError: 503 Server Error for url: "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("INFO    - Retrying in 8 seconds (3/200)"), std::string::npos) << lines;
  EXPECT_NE(lines.find("at offset 0: ConnectionError: "), std::string::npos) << lines;

  // What the stand-in holds is the archive the former writer made, byte for
  // byte, under the same session key.
  const auto archive = p.dir / "check.zip";
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(descs, archive);
  EXPECT_EQ(s.held("qnl_tools_" + md5sum + ".zip"), fs::read_file(archive));
  EXPECT_EQ(last["md5sum"], md5sum);
}

TEST(UploaderRetries, ErrorsThatMayNotBeRetriedEndTheUploadWrapped) {
  struct Case {
    const char* name;
    std::string fault;
    bool retried;
    std::size_t offset_queries;  // a refused chunk asks once whether the server moved on
  };
  const Case cases[] = {
      {"a 400 the service calls retriable", "upload_chunk:1:status=400,retriable=true", true, 2},
      {"a 400 that is no JSON", "upload_chunk:1:text=400", false, 2},
      {"a 404", "upload_chunk:1:status=404", false, 2},
      {"a refused offset query", "upload_offset:1:status=404", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Service s({"--fault", c.fault});
    Photos p;
    Pauses pauses;
    Uploader uploader(ALICE, nullptr, false, pauses.pause());
    try {
      uploader.upload_images({p.photo("a.jpg", 1, "s1")});
      EXPECT_TRUE(c.retried) << "no error";
    } catch (const QuenloError& e) {
      EXPECT_FALSE(c.retried) << e.what();
      EXPECT_EQ(e.kind(), ErrorKind::UploadHTTPError);
      EXPECT_NE(std::string(e.what()).find("\n> HTTP Status: "), std::string::npos);
      // The HTTP error stays attached as the cause.
      try {
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "no cause";
      } catch (const http::StatusError& cause) {
        EXPECT_NE(cause.response(), nullptr);
      }
    }
    EXPECT_EQ(pauses.seconds.size(), c.retried ? 1u : 0u);
    EXPECT_EQ(s.requests_of("upload_offset"), c.offset_queries);
  }
}

// Photos of about 700 KB in one sequence: its archive goes in chunks of 1 MiB.
Records big_photos(Photos& p, int count) {
  Records descs;
  for (int i = 0; i < count; ++i) {
    const auto path = p.dir.write("big" + std::to_string(i) + ".jpg",
                                  fixtures::jpeg_of_size(700'000 + static_cast<std::size_t>(i)));
    descs.push_back({{"QNLLatitude", 1.0},
                     {"QNLLongitude", 2.0},
                     {"QNLCaptureTime", fmt::format("2021_03_04_05_06_0{}_000", i)},
                     {"filename", path.string()},
                     {"QNLSequenceUUID", "s"}});
  }
  return descs;
}

TEST(UploaderRetries, ALateChunkOfAKilledRunMovesTheServerOnAndTheUploadFollows) {
  // The offset query is answered before the killed run's last chunk lands;
  // the chunk sent from that count is refused, and the server, asked once,
  // holds more than it said.
  Service s({"--fault", "upload_offset:1:offset=0"});
  Photos p;
  const Records descs = big_photos(p, 3);
  const auto archive = p.dir / "check.zip";
  const std::string key =
      "qnl_tools_" + fixtures::write_sequence_archive_with_libzip(descs, archive) + ".zip";
  const std::string bytes = fs::read_file(archive);
  httplib::Client late("127.0.0.1", s.service.port());
  const auto landed = late.Post("/quenlo_public_uploads/" + key,
                                {{"Authorization", "OAuth tok-alice"},
                                 {"Offset", "0"},
                                 {"X-Entity-Length", std::to_string(bytes.size())},
                                 {"X-Entity-Name", key},
                                 {"X-Entity-Type", "application/zip"}},
                                bytes.substr(0, MIN_CHUNK_SIZE), "application/octet-stream");
  ASSERT_TRUE(landed && landed->status == 200);

  EventLog log;
  Pauses pauses;
  CapturedLog text;
  const Record clusters = Uploader(ALICE, &log.emitter, false, pauses.pause()).upload_images(descs);
  EXPECT_TRUE(clusters.contains("s"));
  EXPECT_EQ(s.held(key), bytes);
  EXPECT_EQ(std::vector<std::string>(log.events.begin(), log.events.begin() + 4),
            (std::vector<std::string>{"upload_start", "upload_fetch_offset", "upload_interrupted",
                                      "upload_fetch_offset"}));
  EXPECT_EQ(log.payloads[3]["offset"], MIN_CHUNK_SIZE) << "the second attempt starts there";
  EXPECT_EQ(pauses.seconds, (std::vector<long long>{2}));
  EXPECT_NE(text.text().find("WARNING - Error uploading chunk_size 1048576 at offset 0: "
                             "HTTPStatusError: 400 Client Error for url: "),
            std::string::npos)
      << text.text();
}

TEST(UploaderRetries, TheServersRetryAfterSetsThePauseUpToTenMinutes) {
  Service s({"--fault", "upload_offset:1:status=503,retry_after=86400", "--fault",
             "upload_chunk:1:status=429,retry_after=7"});
  Photos p;
  Pauses pauses;
  CapturedLog text;
  const Record clusters =
      Uploader(ALICE, nullptr, false, pauses.pause()).upload_images({p.photo("a.jpg", 1, "s")});
  EXPECT_TRUE(clusters.contains("s"));
  EXPECT_EQ(pauses.seconds, (std::vector<long long>{600, 7}));
  EXPECT_NE(text.text().find("INFO    - Retrying in 7 seconds (2/200)"), std::string::npos)
      << text.text();
}

TEST(UploaderRules, EachFailureGetsItsRetry) {
  using Kind = RetryDecision::Kind;
  const auto answer = [](int status, http::Headers headers, std::string body = "") {
    http::Response r;
    r.method = "POST";
    r.url = "http://h/k";
    r.status_code = status;
    r.headers = std::move(headers);
    r.body = std::move(body);
    return http::StatusError(r);
  };
  // 07:28:00 on that day is 90 seconds ahead.
  const auto now = std::chrono::sys_days{std::chrono::year{2015} / 10 / 21} +
                   std::chrono::hours{7} + std::chrono::minutes{26} + std::chrono::seconds{30};
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::optional<std::uint64_t> refused_at;
    std::optional<std::uint64_t> server_offset;  // absent: asking fails
    Kind kind;
    long long pause;
    int asks;
  };
  const Case cases[] = {
      {"503 asking seconds",
       [&] {
         throw answer(503, {{"Retry-After", "7"}});
       },
       0, 0, Kind::server_pause, 7, 0},
      {"429 asking a date",
       [&] {
         throw answer(429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}});
       },
       0, 0, Kind::server_pause, 90, 0},
      {"429 asking a day",
       [&] {
         throw answer(429, {{"retry-after", "86400"}});
       },
       0, 0, Kind::server_pause, 600, 0},
      {"429 asking nothing", [&] { throw answer(429, {}); }, 0, 0, Kind::usual_pause, 0, 0},
      {"503 asking nonsense",
       [&] {
         throw answer(503, {{"Retry-After", "soon"}});
       },
       0, 0, Kind::usual_pause, 0, 0},
      {"a refused chunk, the server moved on", [&] { throw answer(400, {}, "{}"); }, 0, 1048576,
       Kind::from_server_offset, 0, 1},
      {"a refused chunk, the server where it was", [&] { throw answer(404, {}); }, 1048576, 1048576,
       Kind::stop, 0, 1},
      {"a refusal, and asking fails", [&] { throw answer(404, {}); }, 0, std::nullopt, Kind::stop,
       0, 1},
      {"a refusal before any chunk", [&] { throw answer(404, {}); }, std::nullopt, 5, Kind::stop, 0,
       0},
      {"a Retry-After on a 400 asks for nothing",
       [&] {
         throw answer(400, {{"Retry-After", "7"}});
       },
       std::nullopt, 0, Kind::stop, 0, 0},
      {"a chunk answer that went back",
       [] { throw QuenloError(ErrorKind::UploadOffsetError, "x"); }, 5, 5, Kind::from_server_offset,
       0, 0},
      {"a certificate that cannot be trusted",
       [] { throw http::TransferError(ErrorKind::CertificateError, "x", "https://h/", false); }, 0,
       5, Kind::stop, 0, 0},
      {"a service that cannot be reached",
       [] { throw http::TransferError(ErrorKind::ConnectionError, "x", "http://h/", true); },
       std::nullopt, 5, Kind::usual_pause, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int asks = 0;
    const auto ask = [&]() -> std::uint64_t {
      ++asks;
      if (!c.server_offset) throw QuenloError(ErrorKind::ConnectionError, "down");
      return *c.server_offset;
    };
    try {
      c.raise();
    } catch (const std::exception& e) {
      const RetryDecision decision = decide_retry(e, c.refused_at, ask, now);
      EXPECT_EQ(decision.kind, c.kind);
      EXPECT_EQ(decision.pause.count(), c.pause);
    }
    EXPECT_EQ(asks, c.asks);
  }
  // Ctrl-C while asking ends the run.
  EXPECT_TRUE(fails_with(
      [&] {
        decide_retry(
            answer(404, {}), 0,
            []() -> std::uint64_t { throw QuenloError(ErrorKind::Interrupted, "Ctrl-C"); }, now);
      },
      ErrorKind::Interrupted));
}

TEST(UploaderRules, AnUnreachableServiceIsNamedWithWhatDecidesIt) {
  Settings base;
  base.UPLOAD_ENDPOINT = "http://127.0.0.1:9/quenlo_public_uploads";
  base.GRAPH_API_ENDPOINT = "https://me:pw@api.example";
  struct Case {
    const char* name;
    std::function<void(Settings&)> set;
    std::string url;
    std::string hint;
  };
  const std::string tail = ": retrying until it answers; Ctrl-C stops";
  const Case cases[] = {
      {"no proxy", [](Settings&) {}, "http://127.0.0.1:9/quenlo_public_uploads/k.zip",
       "Cannot reach http://127.0.0.1:9/quenlo_public_uploads, the endpoint that "
       "QUENLO_UPLOAD_ENDPOINT sets, directly (no proxy variable for http is set)" +
           tail},
      {"a proxy with a password",
       [](Settings& s) {
         s.http_proxy = "http://user:secret@127.0.0.1:3128";
         s.https_proxy = "http://other:9";
       },
       "http://127.0.0.1:9/quenlo_public_uploads/k.zip",
       "Cannot reach http://127.0.0.1:9/quenlo_public_uploads, the endpoint that "
       "QUENLO_UPLOAD_ENDPOINT sets, through the proxy http://******@127.0.0.1:3128 that "
       "http_proxy sets" +
           tail},
      {"an upper-case HTTP_PROXY does not count; all_proxy does, with no_proxy",
       [](Settings& s) {
         s.all_proxy = "proxy:1";
         s.NO_PROXY = "localhost";
       },
       "http://127.0.0.1:9/quenlo_public_uploads/k.zip",
       "Cannot reach http://127.0.0.1:9/quenlo_public_uploads, the endpoint that "
       "QUENLO_UPLOAD_ENDPOINT sets, through the proxy proxy:1 that all_proxy sets (unless "
       "no_proxy \"localhost\" exempts the host)" +
           tail},
      {"the API over https",
       [](Settings& s) {
         s.HTTPS_PROXY = "u:p@proxy:3128";
         s.ALL_PROXY = "all:1";
       },
       "https://me:pw@api.example/finish_upload",
       "Cannot reach https://******@api.example, the endpoint that QUENLO_GRAPH_API_ENDPOINT "
       "sets, through the proxy ******@proxy:3128 that HTTPS_PROXY sets" +
           tail},
      {"neither endpoint", [](Settings&) {}, "https://elsewhere/x",
       "Cannot reach https://elsewhere/x directly (no proxy variable for https is set)" + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = base;
    c.set(s);
    EXPECT_EQ(unreachable_hint(c.url, s), c.hint);
  }
}

TEST(UploaderRetries, ARunAfterAFailureResumesAtTheServersOffset) {
  Service s({"--fault", "upload_chunk:2:status=404"});
  Photos p;
  const Records descs = big_photos(p, 3);
  Pauses pauses;
  EXPECT_TRUE(
      fails_with([&] { Uploader(ALICE, nullptr, false, pauses.pause()).upload_images(descs); },
                 ErrorKind::UploadHTTPError));
  EventLog log;
  const Record clusters = Uploader(ALICE, &log.emitter, false, pauses.pause()).upload_images(descs);
  EXPECT_TRUE(clusters.contains("s"));
  EXPECT_EQ(log.payloads.at(1)["offset"], 1024 * 1024) << "resumed after the accepted chunk";
  const auto archive = p.dir / "check.zip";
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(descs, archive);
  EXPECT_EQ(s.held("qnl_tools_" + md5sum + ".zip"), fs::read_file(archive));
}

// An upload that an earlier version began, which wrote the archive with
// libzip into a temporary file, broke off at various places: this version
// sends the rest from the photos, and the server ends up with the archive
// that version would have sent, byte for byte.
TEST(UploaderResume, AnUploadTheFormerWriterBeganEndsWithItsBytes) {
  Photos p;
  const Records descs = big_photos(p, 3);
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(descs, p.dir / "old.zip");
  const std::string old_archive = fs::read_file(p.dir / "old.zip");
  const auto names = zip::entry_names(p.dir / "old.zip");
  const std::uint64_t second_entry = old_archive.find("PK\x03\x04", 1);
  ASSERT_NE(second_entry, std::string::npos);
  const std::uint64_t directory = old_archive.find("PK\x01\x02");
  const struct {
    const char* name;
    std::uint64_t cut;
  } cases[] = {
      {"inside a local header", second_entry + 11},
      {"inside an image", second_entry + 30 + names[1].size() + 123'457},
      {"at an entry boundary", second_entry},
      {"inside the central directory", directory + 50},
  };
  const std::string key = "qnl_tools_" + md5sum + ".zip";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Service s;
    {
      // The earlier run: its first chunk went through, then it was killed.
      upload_api_v4::UploadService earlier("tok-alice", key,
                                           static_cast<std::int64_t>(old_archive.size()));
      earlier.callbacks = {
          [](std::uint64_t, const http::Response*) { throw std::runtime_error("killed"); }};
      io::MemorySource bytes(old_archive);
      EXPECT_THROW(earlier.upload(bytes, 0, static_cast<std::int64_t>(c.cut)), std::runtime_error);
    }
    ASSERT_EQ(s.held(key).size(), c.cut);
    EventLog log;
    const Record clusters = Uploader(ALICE, &log.emitter).upload_images(descs);
    EXPECT_TRUE(clusters.contains("s"));
    EXPECT_EQ(log.payloads.at(1)["offset"], c.cut) << "not resumed at the server's offset";
    EXPECT_TRUE(s.held(key) == old_archive) << "the server holds other bytes";
  }
}

// A photo rewritten after its sequence's archive was planned, before it is
// sent: the upload ends at once with the reader's message, not retried and
// not sent wrong.
TEST(UploaderResume, APhotoChangedWhileItsSequenceIsSentEndsTheUpload) {
  Service s;
  Photos p;
  const Records descs = big_photos(p, 2);
  const std::string second = descs[1]["filename"].get<std::string>();
  EventEmitter emitter;
  emitter.on(UPLOAD_START, [&](Progress&) {
    fs::write_file_atomically(second, fixtures::jpeg_of_size(800'000));
  });
  Pauses pauses;
  try {
    Uploader(ALICE, &emitter, false, pauses.pause()).upload_images(descs);
    ADD_FAILURE() << "no error";
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ChecksumError) << e.what();
    EXPECT_NE(
        std::string(e.what()).find(" from " + second + " changed after the archive was planned: "),
        std::string::npos)
        << e.what();
  }
  EXPECT_TRUE(pauses.seconds.empty());
  EXPECT_EQ(s.requests_of("finish_upload"), 0u);
}

TEST(UploaderItems, ACancelledSequenceSendsNothingAndTheBatchGoesOn) {
  Service s;
  Photos p;
  EventEmitter emitter;
  emitter.on(UPLOAD_START, [](Progress& payload) {
    if (payload["sequence_uuid"] == "skip") throw upload_cancelled();
  });
  Uploader uploader(ALICE, &emitter);
  const Record clusters =
      uploader.upload_images({p.photo("a.jpg", 1, "skip"), p.photo("b.jpg", 2, "keep")});
  EXPECT_FALSE(clusters.contains("skip"));
  EXPECT_TRUE(clusters.contains("keep"));
  EXPECT_EQ(s.requests_of("upload_offset"), 1u);
}

TEST(UploaderItems, ZipFilesAndVideosAsTheyAre) {
  Service s;
  Photos p;
  const Records descs = {p.photo("a.jpg", 1, "s"), p.photo("b.jpg", 2, "s")};
  write_sequence_archives(descs, p.dir / "zips");
  const auto zip_path = std::filesystem::directory_iterator(p.dir / "zips")->path();
  EventLog log;
  Uploader uploader(ALICE, &log.emitter);
  const auto cluster =
      uploader.upload_zipfile(zip_path, {{"sequence_idx", 0}, {"total_sequence_count", 1}});
  ASSERT_TRUE(cluster.has_value());
  const Record& payload = log.payloads.back();
  EXPECT_EQ(payload["import_path"], zip_path.string());
  EXPECT_EQ(payload["sequence_image_count"], 2);
  EXPECT_EQ("qnl_tools_" + payload["md5sum"].get<std::string>() + ".zip",
            zip_path.filename().string())
      << "an archive from zip gets the key its sequence gets";

  // An archive without entries, a file that is no archive, an empty video.
  const auto empty = p.dir.write("empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  CapturedLog text;
  EXPECT_EQ(uploader.upload_zipfile(empty), std::nullopt);
  EXPECT_NE(text.text().find("WARNING - Skipping empty zipfile: " + empty.string()),
            std::string::npos);
  EXPECT_TRUE(fails_with([&] { uploader.upload_zipfile(p.dir.write("x.zip", "not a zip")); },
                         ErrorKind::ParseError));
  const std::size_t events = log.events.size();
  EXPECT_TRUE(fails_with([&] { uploader.upload_blackvue(p.dir.write("v.mp4", "")); },
                         ErrorKind::ValueError, "Expect positive entity size but got 0"));
  EXPECT_EQ(log.events.size(), events) << "refused before any event";

  const std::string video(3000, 'v');
  const auto video_path = p.dir.write("clip.mp4", video);
  ASSERT_TRUE(uploader.upload_blackvue(video_path).has_value());
  EXPECT_EQ(s.held("qnl_tools_" + utils::md5sum_bytes(video) + ".mp4"), video);
  EXPECT_EQ(log.payloads.back()["import_path"], video_path.string());
}

TEST(UploaderItems, ADryRunWritesTheArchiveLocallyAndResumes) {
  Photos p;
  ScopedEnv path("QUENLO_UPLOAD_PATH", (p.dir / "dry").c_str());
  const Records descs = {p.photo("a.jpg", 1, "s"), p.photo("b.jpg", 2, "s")};
  Pauses pauses;
  EventLog log;
  // The stand-in fails a fifth of its steps at random; the loop retries.
  const Record clusters = Uploader(ALICE, &log.emitter, true, pauses.pause()).upload_images(descs);
  EXPECT_EQ(clusters["s"], "0");
  const auto archive = p.dir / "check.zip";
  const std::string md5sum = fixtures::write_sequence_archive_with_libzip(descs, archive);
  EXPECT_EQ(fs::read_file(p.dir / "dry" / ("qnl_tools_" + md5sum + ".zip")),
            fs::read_file(archive));
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "upload_interrupted"),
            static_cast<long>(pauses.seconds.size()));
}

TEST(UploaderItems, CtrlCDuringAPauseEndsAtOnceAndLeavesNoTemporaryFile) {
  Service s({"--fault", "upload_offset:*:status=503"});
  Photos p;
  ScopedEnv tmp("TMPDIR", (p.dir / "tmp").c_str());
  std::filesystem::create_directories(p.dir / "tmp");
  const Record desc = p.photo("a.jpg", 1, "s");
  // Deferred from here on, as a command's run defers it.
  const interrupt::InterruptScope scope;
  std::thread interrupter([] {
    std::this_thread::sleep_for(500ms);
    ::kill(::getpid(), SIGINT);
  });
  const auto started = std::chrono::steady_clock::now();
  // The real pause: 2 s, then 4 s; the signal comes during the first.
  EXPECT_TRUE(fails_with([&] { Uploader(ALICE).upload_images({desc}); }, ErrorKind::Interrupted));
  interrupter.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1900ms);
  EXPECT_TRUE(std::filesystem::is_empty(p.dir / "tmp")) << "a temporary file is left";
}

}  // namespace
}  // namespace quenlo_tools::uploader
