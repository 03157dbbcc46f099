// The data writer of the file output: the transport stream goes into one file.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "tswriter/umc.h"

class FileWriterParams : public UMC::DataWriterParams {
 public:
  UMC_DECLARE_IDENTITY(FileWriterParams, DataWriterParams)
  std::u16string m_path;
};

class CFileWriter : public UMC::DataWriter {
 public:
  UMC_DECLARE_IDENTITY(CFileWriter, DataWriter)

  ~CFileWriter() override;
  // 0; -995 when `params` is null or not a FileWriterParams; -999 when the file cannot be
  // opened. The file is created or truncated.
  UMC::Status Init(UMC::DataWriterParams* params) override;
  UMC::Status Close() override;
  // Starts the file again, empty: after a seek the stream restarts at its target, and bytes
  // left from before would follow its end. -998 when the stream has failed.
  UMC::Status Reset() override;
  UMC::Status PutData(const void* data, int32_t& length) override;
  // Pushes buffered bytes to the file (end of stream).
  void FlushStream();

 private:
  // Packets arrive 188 bytes at a time: a large stream buffer keeps the writes to the file few.
  std::unique_ptr<char[]> m_buffer;
  std::ofstream m_stream;
  std::string m_path;
  int64_t m_position = 0;  // kept here: asking the stream costs a system call per packet
};
