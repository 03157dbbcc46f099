// The analysis module: mapped while a caller holds it, gone once let go, loaded again on need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "Backend.h"
#include "Thumbs.h"

using namespace arlenth;

namespace {

// Asks the kernel's list of this process's mappings rather than the backend, so Loaded() is
// checked against an independent source.
bool ModuleMapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libarlenth_analysis.so") != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(ArlenthBackend, ModuleIsMappedOnlyWhileUsed) {
  char dir[] = "/tmp/arlenth-backend-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string picture = std::string(dir) + "/blue.jpg";
  std::vector<uint8_t> rgb(64 * 48 * 3);
  // Sets bytes 2, 5, 8 and so on; the vector zeroed the others, so each pixel is (0, 0, 230).
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i + 2] = 230;
  ThumbInfo info;
  ASSERT_TRUE(ThumbFromRgb(rgb.data(), 64, 48, picture, &info));
  int colour = -1, composition = -1;
  // Called without the backend, this gives the reference values that the module's analysePicture
  // must match below.
  ASSERT_TRUE(AnalyseFile(picture, &colour, &composition));

  AnalysisBackend backend(ARLENTH_ANALYSIS_MODULE);
  // Constructing the backend must not map the module yet; the first BackendUse does that.
  EXPECT_FALSE(ModuleMapped());
  for (int round = 0; round < 2; ++round) {  // the second round loads it again
    {
      // The inner block ends this use before the UnloadIfUnused below, which is expected to
      // succeed only then.
      BackendUse av(backend);
      ASSERT_TRUE(av);
      EXPECT_TRUE(ModuleMapped());
      EXPECT_FALSE(backend.UnloadIfUnused()) << "in use";
      int c = -1, k = -1;
      EXPECT_TRUE(av->analysePicture(picture, &c, &k));
      EXPECT_EQ(c, colour);
      EXPECT_EQ(k, composition);
    }
    EXPECT_TRUE(backend.UnloadIfUnused());
    EXPECT_FALSE(backend.Loaded());
    EXPECT_FALSE(ModuleMapped());
  }
  // rmdir removes only an empty folder, so the picture goes first.
  unlink(picture.c_str());
  rmdir(dir);
}

TEST(ArlenthBackend, MissingModuleGivesNoFunctions) {
  AnalysisBackend backend("/nonexistent/libarlenth_analysis.so");
  BackendUse av(backend);
  EXPECT_FALSE(av);
  EXPECT_FALSE(backend.Loaded());
}
