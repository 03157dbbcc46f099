#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "file_writer.h"
#include "vxl/text/Utf.h"

namespace {

std::string TempPath(const char* name) {
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr ? dir : "/tmp") + "/tswriter_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

TEST(FileWriter, InitResults) {
  CFileWriter writer;
  EXPECT_EQ(writer.Init(nullptr), UMC::UMC_ERR_NULL_PTR);
  UMC::DataWriterParams other;
  EXPECT_EQ(writer.Init(&other), UMC::UMC_ERR_NULL_PTR);
  FileWriterParams params;
  params.m_path = u"/nonexistent-folder/x.ts";
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_FAILED);
  EXPECT_STREQ(writer.GetClassName(), "CFileWriter");
  EXPECT_TRUE(writer.IsKindOf("DataWriter"));
  EXPECT_TRUE(params.IsKindOf("DataWriterParams"));
}

TEST(FileWriter, ResetStartsTheFileAgain) {
  const std::string path = TempPath("reset.ts");
  { std::ofstream(path) << "old content that Init truncates"; }
  CFileWriter writer;
  FileWriterParams params;
  params.m_path = vxl::text::Utf8ToUtf16(path);
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  std::vector<uint8_t> first(1000, 0x11);
  int32_t length = 1000;
  ASSERT_EQ(writer.PutData(first.data(), length), UMC::UMC_OK);
  EXPECT_EQ(length, 1000);
  ASSERT_EQ(writer.Reset(), UMC::UMC_OK);
  std::vector<uint8_t> packet(188, 0x47);
  length = 188;
  ASSERT_EQ(writer.PutData(packet.data(), length), UMC::UMC_OK);
  EXPECT_EQ(length, 188);
  EXPECT_EQ(writer.Close(), UMC::UMC_OK);
  // A seek restarts the stream: nothing of the longer stream before it may follow.
  EXPECT_EQ(ReadAll(path), packet);
  // Writing after Close fails instead of losing data silently.
  length = 188;
  EXPECT_EQ(writer.PutData(packet.data(), length), UMC::UMC_ERR_FAILED);
  std::remove(path.c_str());
}

TEST(FileWriter, AFullDiskIsAFailure) {
  CFileWriter writer;
  FileWriterParams params;
  params.m_path = u"/dev/full";
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  std::vector<uint8_t> packet(188, 0x47);
  UMC::Status status = UMC::UMC_OK;
  // The stream buffers; the failure shows once its buffer (1 MiB) is written out.
  for (int i = 0; i < 20000 && status == UMC::UMC_OK; ++i) {
    int32_t length = 188;
    status = writer.PutData(packet.data(), length);
  }
  EXPECT_EQ(status, UMC::UMC_ERR_FAILED);
  EXPECT_EQ(writer.Error(), ENOSPC);
  EXPECT_EQ(writer.Reset(), UMC::UMC_ERR_NOT_INITIALIZED);
}

// A stream shorter than the buffer reaches the disk only at its end: a failure there is the
// writer's failure too, with its cause, and so is a file that cannot be created.
TEST(FileWriter, TheEndsFailureIsKept) {
  CFileWriter writer;
  FileWriterParams params;
  params.m_path = u"/dev/full";
  ASSERT_EQ(writer.Init(&params), UMC::UMC_OK);
  std::vector<uint8_t> packet(188, 0x47);
  int32_t length = 188;
  ASSERT_EQ(writer.PutData(packet.data(), length), UMC::UMC_OK);
  EXPECT_EQ(writer.Error(), 0);
  EXPECT_FALSE(writer.FlushStream());
  EXPECT_EQ(writer.Error(), ENOSPC);
  EXPECT_EQ(writer.PutData(packet.data(), length), UMC::UMC_ERR_FAILED);

  CFileWriter closing;
  ASSERT_EQ(closing.Init(&params), UMC::UMC_OK);
  ASSERT_EQ(closing.PutData(packet.data(), length), UMC::UMC_OK);
  closing.Close();
  EXPECT_EQ(closing.Error(), ENOSPC);

  params.m_path = u"/nonexistent-folder/x.ts";
  EXPECT_EQ(writer.Init(&params), UMC::UMC_ERR_FAILED);
  EXPECT_EQ(writer.Error(), ENOENT);
}

}  // namespace
