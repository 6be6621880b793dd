/*
 * Checks the helpers that pick out images and videos and list or filter them. Extension checks and
 * single-video filtering work on names alone. The other tests share a fixture that writes
 * one-character files into a test directory, and then compare what the listing, walking and
 * filtering calls find there with the paths written.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "quenlo_tools/exceptions.hpp"
#include "quenlo_tools/model/utils.hpp"
#include "support/test_dir.hpp"

namespace quenlo_tools::utils {
namespace {

using Paths = std::vector<std::string>;

TEST(Utils, ExtensionsDecideImagesAndVideos) {
  for (const char* yes : {"a.JPEG", "b.Tiff", ".e.jpg", "dir.x/IMG_1.JPG", "x.pnm"}) {
    EXPECT_TRUE(is_image_file(yes)) << yes;
  }
  // A leading dot does not start an extension, so ".jpg" is refused while ".e.jpg" passes.
  // "dir.jpg/" ends in a separator, which leaves no file name to test.
  for (const char* no : {"c.jpg.bak", "d", ".jpg", "dir.jpg/", "x.png"}) {
    EXPECT_FALSE(is_image_file(no)) << no;
  }
  EXPECT_TRUE(is_video_file("clip.MP4"));
  EXPECT_TRUE(is_video_file("a.tavi"));
  EXPECT_FALSE(is_video_file("a.mp4.part"));
}

class Tree : public ::testing::Test {
 protected:
  void touch(const std::string& rel) { dir.write(rel, "x"); }
  std::string root() const { return dir.path().string(); }
  testing::TestDir dir;
};

// A leading dot prunes directories, not files: .x.jpg is listed, .thumbs/x.jpg is not. Byte order
// puts '.' (0x2E) before 'B' (0x42) and 'B' before 'a' (0x61).
TEST_F(Tree, ListingPrunesHiddenDirectoriesAndSortsByByteValue) {
  for (const char* f : {"B.jpg", "a.jpg", "sub/c.jpg", "sub/deep/d.JPG", ".thumbs/x.jpg",
                        "sub/.hidden/y.jpg", ".x.jpg", "notes.txt", "sub/.z.jpg"}) {
    touch(f);
  }
  EXPECT_EQ(get_image_file_list(root()),
            (Paths{".x.jpg", "B.jpg", "a.jpg", "sub/.z.jpg", "sub/c.jpg", "sub/deep/d.JPG"}));
  EXPECT_EQ(get_image_file_list(root(), /*skip_subfolders=*/true),
            (Paths{".x.jpg", "B.jpg", "a.jpg"}));
  const Paths absolute = get_image_file_list(root() + "/", false, /*abs_path=*/true);
  ASSERT_EQ(absolute.size(), 6u);
  EXPECT_EQ(absolute[1], root() + "/B.jpg");
  EXPECT_TRUE(get_image_file_list(root() + "/missing").empty());
}

TEST_F(Tree, WalkIsTopDownAndSkipsLinkedDirectories) {
  touch("top.jpg");
  touch("sub/inner.jpg");
  touch("sub/deeper/leaf.jpg");
  std::filesystem::create_directory_symlink(dir / "sub", dir / "link_to_sub");
  std::filesystem::create_symlink(dir / "top.jpg", dir / "link_to_top.jpg");
  const Paths walked = iterate_files(root(), /*recursive=*/true);
  // The four are top.jpg, the link to it and the two files under sub. link_to_sub adds neither
  // itself nor sub's files a second time.
  ASSERT_EQ(walked.size(), 4u);
  // Parents before children: a file never follows a file of its sub-directory.
  auto pos = [&](const std::string& name) {
    return std::find(walked.begin(), walked.end(), root() + "/" + name) - walked.begin();
  };
  EXPECT_LT(pos("top.jpg"), pos("sub/inner.jpg"));
  EXPECT_LT(pos("link_to_top.jpg"), pos("sub/inner.jpg"));
  EXPECT_LT(pos("sub/inner.jpg"), pos("sub/deeper/leaf.jpg"));
  EXPECT_EQ(iterate_files(root(), false).size(), 2u);
  EXPECT_TRUE(iterate_files(root() + "/nope", true).empty());
}

// Pruning applies below the root: a directory the caller names is walked even when its own name
// starts with a dot.
TEST_F(Tree, HiddenRootIsStillWalked) {
  touch(".root/a.jpg");
  EXPECT_EQ(get_image_file_list(root() + "/.root"), Paths{"a.jpg"});
}

// An image matches when its parent directory equals the video's file name and its own name starts
// with the video's stem. Case matters; directories further up, in either path, do not.
TEST(FilterVideoSamples, FileVideoPath) {
  const Paths images = {"GH010001.MP4/GH010001_000001.jpg", "out/GH010001.MP4/GH010001_000002.jpg",
                        "GH010001.MP4/other.jpg",           "GH010002.MP4/GH010002_000001.jpg",
                        "GH010001/GH010001_000001.jpg",     "gh010001.mp4/gh010001_000001.jpg"};
  EXPECT_EQ(filter_video_samples(images, "GH010001.MP4"),
            (Paths{"GH010001.MP4/GH010001_000001.jpg", "out/GH010001.MP4/GH010001_000002.jpg"}));
  EXPECT_EQ(filter_video_samples({"a.b.mp4/a.b_000001.jpg"}, "videos/a.b.mp4"),
            Paths{"a.b.mp4/a.b_000001.jpg"});
}

TEST_F(Tree, FilterVideoSamplesWithADirectoryOfVideos) {
  touch("v/A.mp4");
  touch("v/nested/B.mov");
  const Paths images = {"A.mp4/A_000001.jpg", "B.mov/B_000001.jpg", "C.mp4/C_000001.jpg"};
  EXPECT_EQ(filter_video_samples(images, root() + "/v"),
            (Paths{"A.mp4/A_000001.jpg", "B.mov/B_000001.jpg"}));
  EXPECT_EQ(filter_video_samples(images, root() + "/v", /*skip_subfolders=*/true),
            (Paths{"A.mp4/A_000001.jpg"}));
}

}  // namespace
}  // namespace quenlo_tools::utils
