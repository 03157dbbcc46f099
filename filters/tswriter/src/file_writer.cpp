#include "file_writer.h"

#include "vxl/text/Utf.h"

CFileWriter::~CFileWriter() { Close(); }

UMC::Status CFileWriter::Init(UMC::DataWriterParams* params) {
  auto* fileParams = UMC::DynamicCast<FileWriterParams>(params);
  if (fileParams == nullptr) return UMC::UMC_ERR_NULL_PTR;
  if (m_stream.is_open()) m_stream.close();
  m_stream.clear();
  constexpr size_t kBufferSize = 1 << 20;
  if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
  m_stream.rdbuf()->pubsetbuf(m_buffer.get(), kBufferSize);
  m_path = vxl::text::Utf16ToUtf8(fileParams->m_path);
  m_stream.open(m_path, std::ios::out | std::ios::binary | std::ios::trunc);
  m_position = 0;
  return m_stream.is_open() ? UMC::UMC_OK : UMC::UMC_ERR_FAILED;
}

UMC::Status CFileWriter::Close() {
  if (m_stream.is_open()) m_stream.close();  // a failing close only marks the stream failed
  return UMC::UMC_OK;
}

UMC::Status CFileWriter::Reset() {
  if (m_stream.fail() || !m_stream.is_open()) return UMC::UMC_ERR_NOT_INITIALIZED;
  // Reopening truncates: a shorter stream after a seek must not keep the old tail.
  m_stream.close();
  m_stream.open(m_path, std::ios::out | std::ios::binary | std::ios::trunc);
  if (!m_stream.is_open() || m_stream.fail()) return UMC::UMC_ERR_NOT_INITIALIZED;
  m_position = 0;
  return UMC::UMC_OK;
}

UMC::Status CFileWriter::PutData(const void* data, int32_t& length) {
  if (!m_stream.good() || !m_stream.is_open() || length < 0 || (data == nullptr && length > 0))
    return UMC::UMC_ERR_FAILED;
  m_stream.write(static_cast<const char*>(data), length);
  if (!m_stream.good()) return UMC::UMC_ERR_FAILED;
  m_position += length;
  return UMC::UMC_OK;
}

void CFileWriter::FlushStream() {
  if (m_stream.is_open()) m_stream.flush();
}
