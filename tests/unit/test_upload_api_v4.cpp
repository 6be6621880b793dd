// The resumable upload protocol against the service stand-in (which checks
// every header and offset) and against a test server for answers no service
// should give; and the dry run's local stand-in.
#include <gtest/gtest.h>

#include <deque>

#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/upload_api_v4.hpp"
#include "support/expect_error.hpp"
#include "support/fake_service_process.hpp"
#include "support/test_dir.hpp"
#include "support/test_server.hpp"

namespace quenlo_tools::upload_api_v4 {
namespace {

using testing::fails_with;
using testing::FakeServiceProcess;
using testing::TestDir;
using testing::TestServer;

const Record ACCOUNTS = testing::test_accounts({"alice"}, true);

Endpoints endpoints_of(const FakeServiceProcess& service) {
  return {service.upload_url(), service.graph_url()};
}

// The Offset header of every chunk the stand-in received.
std::vector<std::string> chunk_offsets(const FakeServiceProcess& service) {
  std::vector<std::string> offsets;
  for (const auto& r : service.requests()) {
    if (r["kind"] == "upload_chunk") offsets.push_back(r["headers"]["Offset"]);
  }
  return offsets;
}

TEST(UploadService, SendsChunksThenTheClosingEmptyOneAndFinishes) {
  FakeServiceProcess service(ACCOUNTS);
  const std::string data = "0123456789";
  io::MemorySource source(data);
  UploadService upload("tok-alice", "qnl_tools_x.zip", 10, std::nullopt, "ZIP",
                       endpoints_of(service));
  EXPECT_EQ(upload.file_type(), "zip");
  std::vector<std::uint64_t> accepted;
  upload.callbacks.push_back([&](std::uint64_t length, const http::Response* response) {
    ASSERT_NE(response, nullptr);
    accepted.push_back(length);
  });
  EXPECT_EQ(upload.fetch_offset(), 0u);
  const std::string handle = upload.upload(source, 0, 5);
  EXPECT_EQ(accepted, (std::vector<std::uint64_t>{5, 5, 0}));
  EXPECT_EQ(chunk_offsets(service), (std::vector<std::string>{"0", "5", "10"}));
  EXPECT_EQ(fs::read_file(service.state_dir() / "sessions/qnl_tools_x.zip/bytes"), data);
  const Record cluster = upload.finish(handle);
  EXPECT_TRUE(cluster.is_string()) << cluster;
  EXPECT_EQ(upload.finish(handle), cluster) << "the same handle, the same cluster";

  // The server holds it all: one empty POST at the end, the same handle.
  io::MemorySource again(data);
  accepted.clear();
  EXPECT_EQ(upload.fetch_offset(), 10u);
  EXPECT_EQ(upload.upload(again), handle);
  EXPECT_EQ(accepted, (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(chunk_offsets(service).back(), "10");
}

TEST(UploadService, ResumesAtTheServersOffset) {
  FakeServiceProcess service(ACCOUNTS, {"--fault", "upload_chunk:2:status=500"});
  const std::string data(2500, 'z');
  UploadService upload("tok-alice", "qnl_tools_r.mp4", 2500, std::nullopt, FILE_TYPE_BLACKVUE,
                       endpoints_of(service));
  io::MemorySource first(data);
  EXPECT_TRUE(
      fails_with([&] { upload.upload(first, std::nullopt, 1000); }, ErrorKind::HTTPStatusError));
  EXPECT_EQ(upload.fetch_offset(), 1000u);
  io::MemorySource second(data);
  upload.upload(second, std::nullopt, 1000);
  EXPECT_EQ(chunk_offsets(service),
            (std::vector<std::string>{"0", "1000", "1000", "2000", "2500"}));
  EXPECT_EQ(fs::read_file(service.state_dir() / "sessions/qnl_tools_r.mp4/bytes"), data);
}

TEST(UploadService, TheNextChunkStartsWhereTheServerSaysItHolds) {
  // The stand-in keeps 300 of the first chunk's 1000 bytes and says so.
  FakeServiceProcess service(ACCOUNTS, {"--fault", "upload_chunk:1:keep=300"});
  std::string data(2500, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);
  io::MemorySource source(data);
  UploadService upload("tok-alice", "qnl_tools_p.zip", 2500, std::nullopt, FILE_TYPE_ZIP,
                       endpoints_of(service));
  std::vector<std::uint64_t> moved;
  upload.callbacks.push_back(
      [&](std::uint64_t length, const http::Response*) { moved.push_back(length); });
  upload.finish(upload.upload(source, 0, 1000));
  EXPECT_EQ(chunk_offsets(service), (std::vector<std::string>{"0", "300", "1300", "2300", "2500"}));
  EXPECT_EQ(moved, (std::vector<std::uint64_t>{300, 1000, 1000, 200, 0}));
  EXPECT_EQ(fs::read_file(service.state_dir() / "sessions/qnl_tools_p.zip/bytes"), data);
}

// A chunk's answer whose offset did not move forward is settled by the retry
// loop (UploadOffsetError); one that jumps ahead is followed.
TEST(UploadService, AChunkAnswerThatMovesTheOffsetElsewhere) {
  struct Case {
    const char* name;
    std::int64_t chunk_size;
    std::vector<std::string> answers;  // of the chunk requests, in order
    std::vector<std::string> offsets;  // the Offset headers sent
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"ahead: another run sent more",
       4,
       {R"({"offset": 8})", R"({"offset": 10, "h": "H"})", R"({"offset": 10, "h": "H"})"},
       {"0", "8", "10"},
       std::nullopt},
      {"nothing kept",
       4,
       {R"({"offset": 0})"},
       {"0"},
       "The server holds 0 bytes after the chunk of 4 bytes at offset 0"},
      {"back",
       4,
       {R"({"offset": 4})", R"({"offset": 2})"},
       {"0", "4"},
       "The server holds 2 bytes after the chunk of 4 bytes at offset 4"},
      {"back at the end",
       10,
       {R"({"offset": 10})", R"({"offset": 9, "h": "H"})"},
       {"0", "10"},
       "The server holds 9 bytes after the chunk of 0 bytes at offset 10"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(/*keep_alive=*/false);
    std::vector<std::string> offsets;
    server->Post("/up/k.zip", [&](const httplib::Request& req, httplib::Response& res) {
      const std::size_t n = std::min(offsets.size(), c.answers.size() - 1);
      offsets.push_back(req.get_header_value("Offset"));
      res.set_content(c.answers[n], "application/json");
    });
    const std::string base = server.start();
    UploadService upload("t", "k.zip", 10, std::nullopt, FILE_TYPE_ZIP, {base + "/up", base});
    const std::string data(10, 'd');
    io::MemorySource source(data);
    if (c.error) {
      EXPECT_TRUE(fails_with([&] { upload.upload(source, 0, c.chunk_size); },
                             ErrorKind::UploadOffsetError, *c.error));
    } else {
      EXPECT_EQ(upload.upload(source, 0, c.chunk_size), "H");
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

TEST(UploadService, ARefusedChunkStopsTheTransferAtOnce) {
  FakeServiceProcess service(ACCOUNTS, {"--fault", "upload_chunk:2:status=404"});
  const std::string data(30, 'a');
  io::MemorySource source(data);
  UploadService upload("tok-alice", "qnl_tools_s.zip", 30, std::nullopt, FILE_TYPE_ZIP,
                       endpoints_of(service));
  int calls = 0;
  upload.callbacks.push_back([&](std::uint64_t, const http::Response*) { ++calls; });
  try {
    upload.upload(source, 0, 10);
    FAIL() << "no error";
  } catch (const http::StatusError& e) {
    EXPECT_EQ(e.response()->status_code, 404);
    const QuenloError wrapped = wrap_http_exception(e);
    EXPECT_EQ(wrapped.kind(), ErrorKind::UploadHTTPError);
    EXPECT_EQ(
        std::string(wrapped.what())
            .rfind("POST " + service.upload_url() + "/qnl_tools_s.zip\n> HTTP Status: 404\n{", 0),
        0u)
        << wrapped.what();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chunk_offsets(service).size(), 2u);
}

// The upload's errors reach the log and an IPC parent: a token in the
// service's answer must be masked there as the sign-in's errors mask it.
TEST(UploadWrapHttpException, MasksTokensInTheUrlAndAJsonBody) {
  http::Response response;
  response.method = "POST";
  response.url = "http://u/qnl_tools_s.zip?access_token=secret";
  response.status_code = 400;
  response.body = R"({"error": {"access_token": "deep"}, "n": [{"access_token": 1}]})";
  const QuenloError wrapped = wrap_http_exception(http::StatusError(response));
  EXPECT_EQ(wrapped.kind(), ErrorKind::UploadHTTPError);
  EXPECT_EQ(std::string(wrapped.what()),
            "POST http://u/qnl_tools_s.zip?access_token=******\n> HTTP Status: 400\n"
            "{\"error\": {\"access_token\": \"******\"}, \"n\": [{\"access_token\": \"******\"}]}");
}

TEST(UploadService, TheOrganizationIsSentAsGivenOrNotAtAll) {
  FakeServiceProcess service(ACCOUNTS);
  const std::string data = "abc";
  const std::optional<Record> organizations[] = {std::nullopt, Record("4242"), Record(4242)};
  for (const auto& organization : organizations) {
    SCOPED_TRACE(organization ? organization->dump() : "none");
    const std::string key =
        "qnl_tools_o" + std::to_string(organization ? organization->dump().size() : 0) + ".zip";
    UploadService upload("tok-alice", key, 3, organization, FILE_TYPE_ZIP, endpoints_of(service));
    io::MemorySource source(data);
    upload.finish(upload.upload(source));
  }
  const Record clusters = Record::parse(fs::read_file(service.state_dir() / "clusters.json"));
  ASSERT_EQ(clusters["clusters"].size(), 3u);
  EXPECT_TRUE(clusters["clusters"][0]["organization_id"].is_null());
  EXPECT_EQ(clusters["clusters"][1]["organization_id"], "4242");
  EXPECT_EQ(clusters["clusters"][2]["organization_id"], 4242);
}

// Answers no service should give fail the run with a clear text, never a
// silent success, a seek past the file's end or a negative read.
TEST(UploadService, AnswersThatCannotBeTrustedAreFailures) {
  struct Case {
    const char* name;
    std::string offset_answer;
    std::string chunk_answer;
    std::string finish_answer;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no offset", R"({"off": 1})", "", "",
       "Upload server error: offset not found in the offset "
       "response {\"off\": 1}"},
      {"an offset that is no number", R"({"offset": "3"})", "", "",
       "Upload server error: offset not found in the offset response {\"offset\": \"3\"}"},
      {"a negative offset", R"({"offset": -1})", "", "",
       "Upload server error: the server holds -1 bytes of an entity of 10 bytes"},
      {"an offset past the end", R"({"offset": 11})", "", "",
       "Upload server error: the server holds 11 bytes of an entity of 10 bytes"},
      {"a chunk answer past the end", R"({"offset": 0})", R"({"offset": 11})", "",
       "Upload server error: the server holds 11 bytes of an entity of 10 bytes"},
      {"no handle", R"({"offset": 10})", R"({"offset": 10})", "",
       "Upload server error: File handle not found in the upload response {\"offset\": 10}"},
      {"an answer that is no JSON", R"({"offset": 10})", "<html>", "",
       "Upload server error: File handle not found in the upload response <html>"},
      {"a null cluster", R"({"offset": 10})", R"({"h": "H"})", R"({"cluster_id": null} )",
       "Upload server error: failed to create the cluster {\"cluster_id\": null} "},
      {"no cluster", R"({"offset": 10})", R"({"h": "H"})", "{}",
       "Upload server error: failed to create the cluster {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server(/*keep_alive=*/false);
    server->Get("/up/k.zip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.offset_answer, "application/json");
    });
    server->Post("/up/k.zip", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.chunk_answer, "application/json");
    });
    server->Post("/finish_upload", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content(c.finish_answer, "application/json");
    });
    const std::string base = server.start();
    UploadService upload("t", "k.zip", 10, std::nullopt, FILE_TYPE_ZIP, {base + "/up", base});
    const std::string data(10, 'd');
    io::MemorySource source(data);
    EXPECT_TRUE(fails_with(
        [&] {
          const std::string handle = upload.upload(source);
          upload.finish(handle);
        },
        ErrorKind::ParseError, c.message));
  }
}

TEST(UploadService, RefusesWhatCannotBeSent) {
  struct Case {
    const char* name;
    std::int64_t size;
    std::string file_type;
    const char* message;
  };
  const Case cases[] = {
      {"an empty entity", 0, "zip", "Expect positive entity size but got 0"},
      {"a negative size", -5, "zip", "Expect positive entity size but got -5"},
      {"another file type", 5, "tar", "Invalid file type tar"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fails_with([&] { UploadService("t", "k", c.size, std::nullopt, c.file_type); },
                           ErrorKind::ValueError, c.message));
    EXPECT_TRUE(fails_with([&] { FakeUploadService("t", "k", c.size, std::nullopt, c.file_type); },
                           ErrorKind::ValueError, c.message));
  }
  UploadService upload("t", "k", 5, std::nullopt, FILE_TYPE_ZIP, {"http://127.0.0.1:9", ""});
  io::MemorySource source("abcde");
  EXPECT_TRUE(fails_with([&] { upload.upload(source, 0, 0); }, ErrorKind::ValueError,
                         "Expect positive chunk size"));
}

TEST(FakeUploadService, WritesLocallyResumesAndFailsAtRandom) {
  TestDir dir;
  const std::string data = "0123456789";
  // Each draw at or below 0.2 fails: the scripted draws fail the first
  // write, then the offset query, then pass.
  std::deque<double> draws = {0.5, 0.9, 0.1, 0.2, 0.5, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9, 0.9};
  FakeUploadService upload("t", "qnl_tools_d.zip", 10, std::nullopt, FILE_TYPE_ZIP, dir / "uploads",
                           [&] {
                             const double d = draws.front();
                             draws.pop_front();
                             return d;
                           });
  std::vector<std::uint64_t> accepted;
  upload.callbacks.push_back([&](std::uint64_t length, const http::Response* response) {
    EXPECT_EQ(response, nullptr);
    accepted.push_back(length);
  });
  io::MemorySource first(data);
  // fetch 0.5 passes; chunk 1: before 0.9, after 0.1 fails once written.
  EXPECT_TRUE(fails_with([&] { upload.upload(first, std::nullopt, 4); }, ErrorKind::ConnectionError,
                         "TEST ONLY: Partially uploaded with error ratio 0.2"));
  EXPECT_EQ(fs::read_file(dir / "uploads" / "qnl_tools_d.zip"), "0123");
  EXPECT_TRUE(fails_with([&] { upload.fetch_offset(); }, ErrorKind::ConnectionError,
                         "TEST ONLY: Partially uploaded with error ratio 0.2"));
  EXPECT_EQ(upload.fetch_offset(), 4u);
  io::MemorySource second(data);
  EXPECT_EQ(upload.upload(second, 4, 4), "qnl_tools_d.zip");
  EXPECT_EQ(fs::read_file(dir / "uploads" / "qnl_tools_d.zip"), data);
  EXPECT_EQ(accepted, (std::vector<std::uint64_t>{4, 2})) << "no closing empty chunk";
  EXPECT_EQ(upload.finish("qnl_tools_d.zip"), "0");

  // A complete local file: nothing to send, no callback.
  accepted.clear();
  draws.assign(10, 0.9);
  io::MemorySource third(data);
  EXPECT_EQ(upload.upload(third, 10, 4), "qnl_tools_d.zip");
  EXPECT_TRUE(accepted.empty());
}

}  // namespace
}  // namespace quenlo_tools::upload_api_v4
