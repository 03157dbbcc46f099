// The data writer of the file output: the transport stream goes into one file.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Writes what is buffered and closes the file; a failure is kept in Error().
  UMC::Status Close() override;
  // Starts the file again, empty: after a seek the stream restarts at its target, and bytes
  // left from before would follow its end. -998 when the stream has failed.
  UMC::Status Reset() override;
  UMC::Status PutData(const void* data, int32_t& length) override;
  // Pushes buffered bytes to the file (end of stream); false when they could not be written.
  bool FlushStream();
  // The errno of the first open, write or close that failed since Init, else 0: once a write
  // fails, the file misses bytes and every later write fails too.
  int Error() const { return m_error; }

 private:
  bool WriteOut(const char* data, size_t size);
  void CloseFile();

  // Packets arrive 188 bytes at a time: a large buffer keeps the writes to the file few.
  std::unique_ptr<char[]> m_buffer;
  size_t m_buffered = 0;
  int m_file = -1;
  int m_error = 0;
  std::string m_path;
};
