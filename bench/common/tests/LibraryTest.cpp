#include "../Library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/bench-library-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    for (const char* name : {"a.mp3", "b.jpg", "c.png"}) {
      templates.push_back(dir / name);
      std::ofstream(templates.back()) << "template " << name;
    }
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  std::vector<fs::path> templates;
};

TEST_F(LibraryTest, CopiesAreFilesOfTheirOwn) {
  std::map<std::string, int> made;
  int serial = 0;
  ASSERT_EQ(vxl::bench::CopyLibrary(dir / "lib", "d", 3, 5, templates, &made, &serial), 15);
  ASSERT_EQ(vxl::bench::CopyLibrary(dir / "lib", "big", 1, 4, templates, &made, &serial), 4);
  EXPECT_EQ(vxl::bench::SharedFiles(dir / "lib"), 0);
  EXPECT_EQ(made[".mp3"] + made[".jpg"] + made[".png"], 19);
  EXPECT_EQ(made[".mp3"], 7);
  int files = 0;
  for (auto& e : fs::recursive_directory_iterator(dir / "lib")) {
    if (!e.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(e.hard_link_count(), 1u) << e.path();
  }
  EXPECT_EQ(files, 19);
  // The templates themselves stay single files too.
  EXPECT_EQ(vxl::bench::SharedFiles(dir), 0);
}

TEST_F(LibraryTest, LinksAreFound) {
  fs::create_directories(dir / "lib");
  ASSERT_TRUE(vxl::bench::PlaceCopy(templates[0], dir / "lib" / "copy.mp3"));
  fs::create_hard_link(templates[1], dir / "lib" / "link.jpg");
  fs::create_symlink(templates[2], dir / "lib" / "sym.png");  // not a regular file: not counted
  EXPECT_EQ(vxl::bench::SharedFiles(dir / "lib"), 1);
  // A copy over an existing link replaces the link with a file of its own.
  ASSERT_TRUE(vxl::bench::PlaceCopy(templates[0], dir / "lib" / "link.jpg"));
  EXPECT_EQ(vxl::bench::SharedFiles(dir / "lib"), 0);
}

// No bench builds its library by linking: each goes through the helpers above.
TEST(BenchSources, NoBenchMakesHardLinks) {
  const std::regex linking(R"((create_hard_link|create_symlink|\blink|\blinkat|\bsymlink)\s*\(|"ln\s)");
  int sources = 0;
  for (auto& e : fs::recursive_directory_iterator(VXL_BENCH_SOURCE_DIR)) {
    const std::string ext = e.path().extension().string();
    if (ext != ".cpp" && ext != ".h") continue;
    if (e.path().parent_path().filename() == "tests") continue;  // this file names what it looks for
    ++sources;
    std::ifstream in(e.path());
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_FALSE(std::regex_search(ss.str(), linking)) << e.path();
  }
  EXPECT_GT(sources, 10);
}

}  // namespace
