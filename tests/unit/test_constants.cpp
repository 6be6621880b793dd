#include <gtest/gtest.h>
#include <stdlib.h>

#include "quenlo_tools/constants.hpp"
#include "quenlo_tools/exceptions.hpp"

namespace quenlo_tools {
namespace {

// Sets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(m_name); }

 private:
  const char* m_name;
};

TEST(Settings, DefaultsAndOverrides) {
  const Settings defaults = read_settings();
  EXPECT_EQ(defaults.CUTOFF_DISTANCE, 600.0);
  EXPECT_EQ(defaults.IMAGE_DESCRIPTION_FILENAME, "quenlo_image_description.json");
  ScopedEnv time("QUENLO_TOOLS_CUTOFF_TIME", "120");
  ScopedEnv name("QUENLO_TOOLS_IMAGE_DESCRIPTION_FILENAME", "desc.json");
  const Settings s = read_settings();
  EXPECT_EQ(s.CUTOFF_TIME, 120.0);
  EXPECT_EQ(s.IMAGE_DESCRIPTION_FILENAME, "desc.json");
}

TEST(Settings, ANumberThatIsNotANumberNamesTheVariable) {
  ScopedEnv bad("QUENLO_TOOLS_DUPLICATE_ANGLE", "five");
  try {
    read_settings();
    FAIL();
  } catch (const QuenloError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::QuenloBadParameterError);
    EXPECT_NE(std::string(e.what()).find("QUENLO_TOOLS_DUPLICATE_ANGLE"), std::string::npos);
  }
}

TEST(Settings, UserDataDirFollowsXdg) {
  ScopedEnv xdg("XDG_DATA_HOME", "/data/home");
  EXPECT_EQ(user_data_dir(), "/data/home/quenlo_tools");
}

}  // namespace
}  // namespace quenlo_tools
