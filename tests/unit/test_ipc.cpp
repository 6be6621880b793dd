// The bytes of a message to the parent process and of the Windows framing's
// header. send() is tested end to end, in e2e/test_cli_upload_ipc.cpp: it
// reads its channel once per process, so only a fresh process shows what it
// does with each kind of channel.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "quenlo_tools/upload/ipc.hpp"

namespace quenlo_tools::ipc {
namespace {

using namespace std::string_literals;

TEST(IpcMessageText, OneCompactAsciiLinePerMessage) {
  struct Case {
    const char* name;
    std::string type;
    Record payload;
    std::string separator;
    std::string text;
  };
  Record ordered = Record::object();
  ordered["sequence_idx"] = 1;
  ordered["md5sum"] = "abc";
  ordered["entity_size"] = 1051;
  ordered["nested"] = {{"z", nullptr}, {"a", {1, 2.5, true}}};
  ordered["upload_total_time"] = 0.0;
  const std::vector<Case> cases = {
      {"keys in the payload's order, no blanks", "upload_progress", ordered, "\n",
       R"({"type":"upload_progress","payload":{"sequence_idx":1,"md5sum":"abc","entity_size":1051,)"
       R"("nested":{"z":null,"a":[1,2.5,true]},"upload_total_time":0.0}})"
       "\n"},
      {"an empty payload", "upload_end", Record::object(), "\n",
       R"({"type":"upload_end","payload":{}})"
       "\n"},
      {"the line end the parent asks for",
       "upload_start",
       {{"a", 1}},
       "\r\n",
       R"({"type":"upload_start","payload":{"a":1}})"
       "\r\n"},
      // A raw line end inside a message would cut it in two for a parent
      // that reads lines.
      {"line ends, quotes and control characters escaped",
       "upload_start",
       {{"import_path", "a\"b\\c\nd\r\te\x01"}},
       "\n",
       R"({"type":"upload_start","payload":{"import_path":"a\"b\\c\nd\r\te\u0001"}})"
       "\n"},
      {"other characters as \\u escapes, surrogate pairs beyond U+FFFF",
       "upload_start",
       {{"sequence_uuid", "premi\xC3\xA8re"}, {"import_path", "\xE6\x97\xA5/\xF0\x9F\x98\x80"}},
       "\n",
       R"({"type":"upload_start","payload":{"sequence_uuid":"premi\u00e8re",)"
       R"("import_path":"\u65e5/\ud83d\ude00"}})"
       "\n"},
      // A path on disk may hold any bytes; the message must still be JSON.
      {"bytes that are not UTF-8 as U+FFFD",
       "upload_start",
       {{"import_path",
         "a\xFF"
         "b.zip"}},
       "\n",
       R"({"type":"upload_start","payload":{"import_path":"a\ufffdb.zip"}})"
       "\n"},
      {"the type escaped too", "\xC3\xA9v\"t", Record::object(), "\n",
       R"({"type":"\u00e9v\"t","payload":{}})"
       "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(message_text(c.type, c.payload, c.separator), c.text);
  }
  EXPECT_EQ(message_text("upload_end", Record::object()),
            "{\"type\":\"upload_end\",\"payload\":{}}\n")
      << "a line feed unless asked otherwise";
}

TEST(IpcWindowsHeader, OneThenTheLengthAsLittleEndian64BitNumbers) {
  struct Case {
    std::uint64_t length;
    std::string bytes;
  };
  const std::string one = "\x01\0\0\0\0\0\0\0"s;
  const Case cases[] = {
      {0, one + "\0\0\0\0\0\0\0\0"s},
      {1, one + "\x01\0\0\0\0\0\0\0"s},
      {0x1234, one + "\x34\x12\0\0\0\0\0\0"s},
      {0x0102030405060708, one + "\x08\x07\x06\x05\x04\x03\x02\x01"s},
      {std::numeric_limits<std::uint64_t>::max(), one + "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(windows_header(c.length), c.bytes);
  }
}

}  // namespace
}  // namespace quenlo_tools::ipc
