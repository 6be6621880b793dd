// What `quenlo_tool upload` tells a parent process over the channel named by
// NODE_CHANNEL_FD. A real Node.js parent hears, per sequence, the start, each
// offset fetched, one progress per chunk that the service stand-in accepted
// and the end, each with the upload's payload, also across a retry; on a
// channel of our own every message is one write of one compact ASCII JSON
// line; a channel that cannot be used costs warnings, never the upload.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/upload/ipc.hpp"
#include "support/described_photos.hpp"
#include "support/fake_service_process.hpp"
#include "support/run_tool.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::testing {
namespace {

namespace stdfs = std::filesystem;

const Record ACCOUNTS = test_accounts({"alice"});

constexpr std::size_t MiB = 1024 * 1024;

// A chunk holds at least 1 MiB: the first sequence goes in several, the
// second in one, and its name is not ASCII.
const std::vector<SequenceSpec> SEQUENCES = {{"first", 2, 3 * MiB / 2},
                                             {"premi\xC3\xA8re", 1, 1000}};
constexpr const char* SUMMARY = "INFO    -        2  sequences (3 images) uploaded";

// The payload's keys on a run without retries, in the order they were added.
const std::vector<std::string> START_KEYS = {
    "sequence_idx", "total_sequence_count", "sequence_image_count", "sequence_uuid", "entity_size",
    "md5sum",       "upload_start_time",    "upload_total_time"};
const std::vector<std::string> FETCH_OFFSET_KEYS = [] {
  auto keys = START_KEYS;
  keys.insert(keys.end(), {"offset", "retries", "upload_last_restart_time", "upload_first_offset"});
  return keys;
}();
const std::vector<std::string> PROGRESS_KEYS = [] {
  auto keys = FETCH_OFFSET_KEYS;
  keys.push_back("chunk_size");
  return keys;
}();
const std::vector<std::string> END_KEYS = [] {
  auto keys = PROGRESS_KEYS;
  keys.push_back("upload_end_time");
  return keys;
}();

std::vector<std::string> keys_of(const Record& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// A test directory with photos of SEQUENCES, a stand-in and a signed-in user.
struct IpcSetup {
  explicit IpcSetup(std::vector<std::string> faults = {})
      : service(ACCOUNTS, std::move(faults)),
        env{{"QUENLO_GRAPH_API_ENDPOINT", service.graph_url()},
            {"QUENLO_UPLOAD_ENDPOINT", service.upload_url()},
            // Every run uploads again instead of skipping what was sent.
            {"QUENLO_UPLOAD_HISTORY_PATH", ""}} {
    write_described_photos(dir / "photos", SEQUENCES);
  }

  void sign_in() const {
    const auto r =
        run_tool(dir.path(), {"authenticate", "--user_name", "alice", "--jwt", "tok-alice"});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  std::map<std::string, std::string> env_with(const std::string& channel) const {
    auto all = env;
    all["NODE_CHANNEL_FD"] = channel;
    return all;
  }

  // `node ipc_parent.js quenlo_tool ARGS` in the tool's clean environment.
  ToolResult run_under_node(const std::string& node, const std::vector<std::string>& args) const {
    return start_tool(dir.path(), args, env, {}, false, {node, QUENLO_IPC_PARENT_JS}).wait();
  }

  std::vector<Record> requests_to(const std::string& session_key) const {
    std::vector<Record> out;
    for (const auto& r : service.requests())
      if (r["path"] == "/quenlo_public_uploads/" + session_key) out.push_back(r);
    return out;
  }

  TestDir dir;
  FakeServiceProcess service;
  std::map<std::string, std::string> env;
};

// The messages of one upload as a readable script: "start", "fetch_offset
// at=N retries=R", "progress at=N +LENGTH", "end".
std::vector<std::string> script_of(const std::vector<Record>& messages) {
  std::vector<std::string> script;
  for (const Record& m : messages) {
    const std::string type = m["type"];
    const Record& p = m["payload"];
    if (type == "upload_fetch_offset") {
      script.push_back("fetch_offset at=" + p["offset"].dump() + " retries=" + p["retries"].dump());
    } else if (type == "upload_progress") {
      const auto length = p["chunk_size"].get<std::uint64_t>();
      script.push_back("progress at=" + std::to_string(p["offset"].get<std::uint64_t>() - length) +
                       " +" + std::to_string(length));
    } else {
      script.push_back(type == "upload_start" ? "start" : type == "upload_end" ? "end" : type);
    }
  }
  return script;
}

// The same script as the stand-in saw the upload of `session_key`: each
// offset request starts an attempt, which resumes where its first chunk is
// sent from; only accepted chunks are progress, and "retries" counts the
// failures since the last of them.
std::vector<std::string> script_from_log(const IpcSetup& s, const std::string& session_key) {
  const std::vector<Record> requests = s.requests_to(session_key);
  std::vector<std::string> script = {"start"};
  int retries = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Record& r = requests[i];
    if (r["kind"] == "upload_offset") {
      const bool chunk_follows =
          i + 1 < requests.size() && requests[i + 1]["kind"] == "upload_chunk";
      script.push_back(
          "fetch_offset at=" +
          (chunk_follows ? requests[i + 1]["headers"]["Offset"].get<std::string>() : "?") +
          " retries=" + std::to_string(retries));
    } else if (r["kind"] == "upload_chunk" && r["status"] == 200) {
      script.push_back("progress at=" + r["headers"]["Offset"].get<std::string>() + " +" +
                       r["body_length"].dump());
      retries = 0;
    } else if (r["kind"] == "upload_chunk") {
      ++retries;
    }
  }
  script.push_back("end");
  return script;
}

// The messages split into one list per upload, each opened by "upload_start".
std::vector<std::vector<Record>> per_upload(const Record& messages) {
  std::vector<std::vector<Record>> uploads;
  for (const Record& m : messages) {
    if (m["type"] == "upload_start" || uploads.empty()) uploads.emplace_back();
    uploads.back().push_back(m);
  }
  return uploads;
}

// Checks the messages of a whole run of SEQUENCES against the stand-in's log.
// Without --upload_concurrency a parent on the channel gets one upload at a
// time: each upload's messages come whole, its start to its end, before the
// next one starts, in sequence order.
void expect_messages_match_the_log(const IpcSetup& s, const Record& messages) {
  const auto uploads = per_upload(messages);
  ASSERT_EQ(uploads.size(), SEQUENCES.size()) << messages.dump(1);
  for (std::size_t i = 0; i < uploads.size(); ++i) {
    SCOPED_TRACE("sequence " + std::to_string(i));
    EXPECT_EQ(uploads[i].back()["type"], "upload_end") << "another upload began before its end";
    const Record& start = uploads[i].front()["payload"];
    EXPECT_EQ(start["sequence_idx"], i);
    EXPECT_EQ(start["total_sequence_count"], SEQUENCES.size());
    EXPECT_EQ(start["sequence_image_count"], SEQUENCES[i].photos);
    EXPECT_EQ(start["sequence_uuid"], SEQUENCES[i].uuid);
    const std::string session_key = "qnl_tools_" + start["md5sum"].get<std::string>() + ".zip";
    EXPECT_EQ(script_of(uploads[i]), script_from_log(s, session_key));
    const std::vector<Record> log = s.requests_to(session_key);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(start["entity_size"].dump(), log.back()["headers"]["X-Entity-Length"]);

    for (const Record& m : uploads[i]) {
      for (const char* key : {"sequence_idx", "sequence_uuid", "md5sum", "entity_size"})
        EXPECT_EQ(m["payload"][key], start[key]) << key << " changed in " << m.dump();
    }
    const Record& end = uploads[i].back()["payload"];
    EXPECT_EQ(end["offset"], start["entity_size"]) << "the offsets add up to the entity";
  }
}

// The tool's WARNING and ERROR lines.
std::vector<std::string> warnings_of(const ToolResult& r) {
  std::vector<std::string> warnings;
  for (const std::string& line : log_lines(r.err))
    if (line.rfind("WARNING", 0) == 0 || line.rfind("ERROR", 0) == 0) warnings.push_back(line);
  return warnings;
}

bool has_line(const ToolResult& r, const std::string& line) {
  const auto lines = log_lines(r.err);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The last line of ipc_parent.js's output: {"exit_code", "signal", "messages"};
// not an object when there is none.
Record parent_report(const ToolResult& node) {
  const auto lines = lines_of(node.out);
  if (lines.empty()) return Record();
  return Record::parse(lines.back(), nullptr, false);
}

TEST(CliUploadIpc, ANodeParentHearsEverySequenceChunkByChunk) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
  IpcSetup s;
  s.sign_in();
  const ToolResult run = s.run_under_node(*node, {"upload", "photos"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Record report = parent_report(run);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["exit_code"], 0) << run.err;
  EXPECT_TRUE(report["signal"].is_null());
  const Record& messages = report["messages"];
  expect_messages_match_the_log(s, messages);

  // Each kind of message carries the payload as it stands at that moment.
  const auto uploads = per_upload(messages);
  for (const auto& upload : uploads) {
    for (const Record& m : upload) {
      SCOPED_TRACE(m.dump());
      const std::string type = m["type"];
      const std::vector<std::string>& keys = type == "upload_start"          ? START_KEYS
                                             : type == "upload_fetch_offset" ? FETCH_OFFSET_KEYS
                                             : type == "upload_progress"     ? PROGRESS_KEYS
                                                                             : END_KEYS;
      EXPECT_EQ(keys_of(m), (std::vector<std::string>{"type", "payload"}));
      EXPECT_EQ(keys_of(m["payload"]), keys);
    }
  }
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_GE(uploads[0].size(), 6u) << "start, offset, at least two chunks and the empty one, end";
  for (const auto& upload : uploads) {
    ASSERT_GE(upload.size(), 4u);
    EXPECT_EQ(upload[1]["payload"]["offset"], 0) << "nothing held before";
    EXPECT_EQ(upload[upload.size() - 2]["payload"]["chunk_size"], 0) << "the closing chunk";
  }

  // Again: the stand-in holds every byte, so each upload is one empty chunk.
  const ToolResult again = s.run_under_node(*node, {"upload", "photos"});
  ASSERT_EQ(again.status, 0) << again.err;
  const Record second = parent_report(again);
  ASSERT_TRUE(second.is_object()) << again.out;
  EXPECT_EQ(second["exit_code"], 0);
  const auto uploads_again = per_upload(second["messages"]);
  EXPECT_EQ(uploads_again.size(), 2u);
  for (const auto& upload : uploads_again) {
    const Record& start = upload.front()["payload"];
    EXPECT_EQ(script_of(upload),
              (std::vector<std::string>{
                  "start", "fetch_offset at=" + start["entity_size"].dump() + " retries=0",
                  "progress at=" + start["entity_size"].dump() + " +0", "end"}));
    EXPECT_EQ(upload.back()["payload"]["upload_first_offset"], start["entity_size"]);
  }
}

TEST(CliUploadIpc, AfterARefusedChunkTheParentHearsTheRetryNotTheFailure) {
  const auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not installed (scripts/install-deps installs it)";
  IpcSetup s({"--fault", "upload_chunk:2:status=500"});
  s.sign_in();
  const ToolResult run = s.run_under_node(*node, {"upload", "photos"});
  ASSERT_EQ(run.status, 0) << run.err;
  const Record report = parent_report(run);
  ASSERT_TRUE(report.is_object()) << run.out;
  EXPECT_EQ(report["exit_code"], 0);
  expect_messages_match_the_log(s, report["messages"]);

  const auto uploads = per_upload(report["messages"]);
  ASSERT_EQ(uploads.size(), 2u);
  const auto first = script_of(uploads[0]);
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[1], "fetch_offset at=0 retries=0");
  EXPECT_EQ(first[2].rfind("progress at=0 +", 0), 0u);
  const std::string resumed_at = first[2].substr(std::string("progress at=0 +").size());
  EXPECT_EQ(first[3], "fetch_offset at=" + resumed_at + " retries=1")
      << "the second chunk was refused: the next attempt starts after the first";
  for (const Record& m : report["messages"]) {
    EXPECT_NE(m["type"], "upload_interrupted");
    EXPECT_NE(m["type"], "upload_finished");
  }
}

// The end of a channel that the tool inherits, and ours, closed on exec.
struct Channel {
  fs::Fd ours;
  fs::Fd theirs;
};

Channel channel_of(int ours, int theirs) {
  ::fcntl(theirs, F_SETFD, 0);
  return {{ours}, {theirs}};
}

TEST(CliUploadIpc, EachMessageIsOneWriteOfOneCompactAsciiJsonLine) {
  struct Case {
    const char* name;
    int type;  // a socket type, or 0 for a pipe
  };
  // Record boundaries on a packet socket show each write as it was made; a
  // pipe is no socket and is written to all the same.
  const Case cases[] = {{"a packet socket", SOCK_SEQPACKET}, {"a pipe", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IpcSetup s;
    s.sign_in();
    int fds[2];
    if (c.type != 0) {
      ASSERT_EQ(::socketpair(AF_UNIX, c.type | SOCK_CLOEXEC, 0, fds), 0) << std::strerror(errno);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0) << std::strerror(errno);
    }
    Channel channel = channel_of(fds[0], fds[1]);

    // Drained while the tool runs, so that it never waits on a full channel.
    std::vector<std::string> writes;
    std::thread reader([&] {
      std::string buffer(1 << 20, '\0');
      while (true) {
        const ssize_t n = ::read(channel.ours.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        writes.emplace_back(buffer.data(), static_cast<std::size_t>(n));
      }
    });
    RunningTool tool = start_tool(s.dir.path(), {"upload", "photos"},
                                  s.env_with(std::to_string(channel.theirs.fd)));
    channel.theirs.reset();  // the end of input once the tool is gone
    const ToolResult r = tool.wait();
    reader.join();
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(warnings_of(r), std::vector<std::string>{});

    std::vector<std::string> records;
    if (c.type != 0) {
      records = writes;
    } else {
      std::string all;
      for (const std::string& w : writes) all += w;
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back(), '\n');
      for (const std::string& line : lines_of(all)) records.push_back(line + "\n");
    }
    Record messages = Record::array();
    for (const std::string& record : records) {
      SCOPED_TRACE(record);
      ASSERT_FALSE(record.empty());
      EXPECT_EQ(record.find('\n'), record.size() - 1) << "one message, ending its line";
      EXPECT_TRUE(std::all_of(record.begin(), record.end() - 1, [](char ch) {
        return ch >= 0x20 && ch < 0x7F;
      })) << "printable ASCII only";
      const Record m = Record::parse(record);
      ASSERT_EQ(keys_of(m), (std::vector<std::string>{"type", "payload"}));
      EXPECT_EQ(record, ipc::message_text(m["type"].get<std::string>(), m["payload"]))
          << "compact, keys in their order";
      messages.push_back(m);
    }
    expect_messages_match_the_log(s, messages);
    const std::string all_records = [&] {
      std::string joined;
      for (const std::string& record : records) joined += record;
      return joined;
    }();
    EXPECT_NE(all_records.find(R"("sequence_uuid":"premi\u00e8re")"), std::string::npos);
  }
}

TEST(CliUploadIpc, AChannelThatCannotBeUsedCostsWarningsNeverTheUpload) {
  IpcSetup s;
  s.sign_in();
  constexpr int CLOSED = 900;
  ASSERT_EQ(::fcntl(CLOSED, F_GETFD), -1) << CLOSED << " is open in the test";
  // Parents that have gone: a socket and a pipe whose other end is closed.
  int pair[2], pipe_fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  Channel gone_socket = channel_of(pair[0], pair[1]);
  Channel gone_pipe = channel_of(pipe_fds[0], pipe_fds[1]);
  gone_socket.ours.reset();
  gone_pipe.ours.reset();

  struct Case {
    const char* name;
    std::string value;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {"no channel", "-1", {}},
      {"not a number",
       "abc",
       {R"(WARNING - NODE_CHANNEL_FD is not a descriptor: "abc"; no IPC messages are sent)"}},
      {"a number that is no descriptor",
       "-2",
       {R"(WARNING - NODE_CHANNEL_FD is not a descriptor: "-2"; no IPC messages are sent)"}},
      {"a descriptor that is not open",
       std::to_string(CLOSED),
       {"WARNING - NODE_CHANNEL_FD 900 is not open (Bad file descriptor); no IPC messages are "
        "sent"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolResult r = run_tool(s.dir.path(), {"upload", "photos"}, s.env_with(c.value));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(warnings_of(r), c.warnings) << "reported once, however many messages there were";
    EXPECT_TRUE(has_line(r, SUMMARY)) << r.err;
  }

  // A parent that has gone: each message that cannot go is told, with the
  // message, and the upload carries on to its end; no SIGPIPE ends it.
  for (const Channel* gone : {&gone_socket, &gone_pipe}) {
    SCOPED_TRACE(gone == &gone_socket ? "socket" : "pipe");
    const ToolResult r =
        run_tool(s.dir.path(), {"upload", "photos"}, s.env_with(std::to_string(gone->theirs.fd)));
    EXPECT_EQ(r.status, 0) << "no SIGPIPE\n" << r.err;
    const auto warnings = warnings_of(r);
    ASSERT_FALSE(warnings.empty()) << r.err;
    const std::string head = "WARNING - IPC error sending: ";
    const std::string tail = ": Broken pipe";
    std::vector<std::string> types;
    for (const std::string& w : warnings) {
      SCOPED_TRACE(w);
      ASSERT_EQ(w.rfind(head, 0), 0u);
      ASSERT_GE(w.size(), head.size() + tail.size());
      ASSERT_EQ(w.substr(w.size() - tail.size()), tail);
      const std::string message = w.substr(head.size(), w.size() - head.size() - tail.size());
      const Record m = Record::parse(message);
      EXPECT_EQ(message + "\n", ipc::message_text(m["type"].get<std::string>(), m["payload"]))
          << "the message as it would have been sent";
      types.push_back(m["type"]);
    }
    EXPECT_EQ(types.front(), "upload_start");
    EXPECT_TRUE(has_line(r, SUMMARY)) << r.err;
  }
}

}  // namespace
}  // namespace quenlo_tools::testing
