// The archive of a sequence: its bytes are those the former libzip writer
// gave for the same photos (so that uploads begun before resume), from any
// position; the entries come by time then path with their descriptions
// embedded, the photos are never changed, and a photo that changes after
// the archive was planned stops the reading with a message naming it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quenlo_tools/exif/exif_write.hpp"
#include "quenlo_tools/model/descriptions.hpp"
#include "quenlo_tools/support/byte_source.hpp"
#include "quenlo_tools/support/digest.hpp"
#include "quenlo_tools/support/fs.hpp"
#include "quenlo_tools/support/zip.hpp"
#include "quenlo_tools/upload/sequence_archive.hpp"
#include "support/expect_error.hpp"
#include "support/jpeg_builder.hpp"
#include "support/test_dir.hpp"
#include "support/zip_oracle.hpp"

namespace quenlo_tools::sequence_archive {
namespace {

using testing::fails_with;
using testing::TestDir;

// A description of a new photo `name` of `size` bytes taken at second `second`.
Record photo(const TestDir& dir, const std::string& name, int second, std::size_t size = 300) {
  const auto path = dir.write(name, fixtures::jpeg_of_size(size + name.size()));
  return {{"QNLLatitude", 52.0 + second * 1e-4},
          {"QNLLongitude", 13.0},
          {"QNLCaptureTime", fmt::format("2021_03_04_05_06_{:02}_000", second)},
          {"QNLSequenceUUID", "s"},
          {"filename", path.string()}};
}

std::string all_bytes(const SequenceArchive& archive) {
  const auto source = archive.open();
  return source->read_up_to(source->size());
}

std::string embedded(const Record& desc) {
  ExifEdit edit(desc.at("filename").get<std::string>());
  edit.add_image_description(desc_file_to_exif(desc));
  return edit.dump_image_bytes();
}

std::string digest_name(const Record& desc) {
  return utils::file_md5sum(desc.at("filename").get<std::string>()) + ".jpg";
}

TEST(SequenceArchive, PhotosByTimeThenPathWithTheirDescriptionsAsLibzipWroteThem) {
  TestDir dir;
  const Record late = photo(dir, "z/late.JPG", 9), b = photo(dir, "b.jpg", 5),
               a = photo(dir, "a.jpg", 5);
  const std::string original = fs::read_file(a.at("filename").get<std::string>());
  const SequenceArchive archive({late, b, a});

  const std::vector<std::string> names = {digest_name(a), digest_name(b), digest_name(late)};
  EXPECT_EQ(archive.entry_names(), names)
      << "equal times in path order, the extension in lower case";
  EXPECT_EQ(archive.image_count(), 3u);
  EXPECT_EQ(archive.upload_md5sum(),
            utils::md5sum_bytes(names[0].substr(0, 32) + names[1].substr(0, 32) +
                                names[2].substr(0, 32)));
  const std::string bytes = all_bytes(archive);
  EXPECT_EQ(bytes.size(), archive.entity_size());
  EXPECT_EQ(zip::entry_names_of_bytes(bytes), names);
  std::size_t at = 0;
  for (const Record* desc : {&a, &b, &late}) {
    at = bytes.find(embedded(*desc), at);
    ASSERT_NE(at, std::string::npos) << desc->at("filename");
  }
  EXPECT_EQ(fs::read_file(a.at("filename").get<std::string>()), original) << "the photo changed";

  const std::string md5sum =
      fixtures::write_sequence_archive_with_libzip({late, b, a}, dir / "libzip.zip");
  EXPECT_EQ(archive.upload_md5sum(), md5sum);
  EXPECT_TRUE(bytes == fs::read_file(dir / "libzip.zip")) << "not the bytes of the former writer";
  // The same photos in another order of descriptions: the same archive.
  EXPECT_TRUE(all_bytes(SequenceArchive({a, late, b})) == bytes);
}

// Two identical files are two entries of the same name; readers keep the
// later one, and the hash counts both.
TEST(SequenceArchive, TwoIdenticalPhotosAreTwoEntries) {
  TestDir dir;
  const Record a = photo(dir, "a.jpg", 1);
  Record copy = a;
  copy["filename"] = (dir / "copy.jpg").string();
  copy["QNLCaptureTime"] = "2021_03_04_05_06_02_000";
  std::filesystem::copy_file(a.at("filename").get<std::string>(),
                             copy["filename"].get<std::string>());
  const SequenceArchive archive({a, copy});
  ASSERT_EQ(archive.entry_names().size(), 2u);
  EXPECT_EQ(archive.entry_names()[0], archive.entry_names()[1]);
  EXPECT_EQ(archive.upload_md5sum(), upload_md5sum(archive.entry_names()));
  fixtures::write_sequence_archive_with_libzip({a, copy}, dir / "libzip.zip");
  EXPECT_TRUE(all_bytes(archive) == fs::read_file(dir / "libzip.zip"));
}

TEST(SequenceArchive, TheUploadHashOfEntryNames) {
  EXPECT_EQ(upload_md5sum({"dir/abc.jpg", "def", ".hidden", "x.tar.gz"}),
            utils::md5sum_bytes("abcdef.hiddenx.tar"));
  EXPECT_EQ(upload_md5sum({}), utils::md5sum_bytes(""));
}

// Written to a file, the archive is the reader's bytes; nothing else is
// left in the directory.
TEST(SequenceArchive, WrittenAsAFileItHoldsTheSameBytes) {
  TestDir dir;
  const SequenceArchive archive({photo(dir, "a.jpg", 1, 5000), photo(dir, "b.jpg", 2, 9000)});
  std::filesystem::create_directories(dir / "out");
  archive.write(dir / "out" / "s.zip", "s.wip");
  EXPECT_TRUE(fs::read_file(dir / "out" / "s.zip") == all_bytes(archive));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "out"), {}), 1);
}

// A photo rewritten between planning and reading: the reader names the
// photo and what changed instead of giving bytes the headers do not
// announce; before that photo, the bytes come as planned.
TEST(SequenceArchive, APhotoChangedAfterPlanningIsNamed) {
  struct Case {
    const char* name;
    std::size_t new_size;  // of the photo file
    std::string what;      // the end of the message
  };
  const Case cases[] = {
      {"grown", 6000, "bytes, planned"},
      {"same size, other bytes", 0, "its bytes have the CRC-32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDir dir;
    const Record a = photo(dir, "a.jpg", 1, 5000), b = photo(dir, "b.jpg", 2, 5000);
    const SequenceArchive archive({a, b});
    const std::string path = b.at("filename").get<std::string>();
    std::string changed = fs::read_file(path);
    if (c.new_size == 0) {
      changed[changed.size() - 10] ^= 0x55;  // inside the image data
    } else {
      changed = fixtures::jpeg_of_size(c.new_size);
    }
    fs::write_file_atomically(path, changed);
    const auto source = archive.open();
    const std::size_t first_entry = 30 + 36 + embedded(a).size();
    EXPECT_EQ(source->read_up_to(first_entry).size(), first_entry);
    try {
      source->read_up_to(source->size());
      ADD_FAILURE() << "no error";
    } catch (const QuenloError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ChecksumError);
      const std::string message = e.what();
      EXPECT_EQ(message.rfind(fmt::format("ZIP entry {} from {} changed after the archive was "
                                          "planned: ",
                                          archive.entry_names()[1], path),
                              0),
                0u)
          << message;
      EXPECT_NE(message.find(c.what), std::string::npos) << message;
    }
  }
}

}  // namespace
}  // namespace quenlo_tools::sequence_archive
