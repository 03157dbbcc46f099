/*
 * Collects stream bytes in a 1 MiB buffer and writes them to a file through POSIX calls. PutData
 * needs a successful Init; the buffer goes out when the next block does not fit, on FlushStream or
 * on closing. The first failure stays in m_error and blocks further writes until the next Init.
 */
#include "file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vxl/text/Utf.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;

}  // namespace

CFileWriter::~CFileWriter() { Close(); }

UMC::Status CFileWriter::Init(UMC::DataWriterParams* params) {
  auto* fileParams = UMC::DynamicCast<FileWriterParams>(params);
  if (fileParams == nullptr) return UMC::UMC_ERR_NULL_PTR;
  if (m_file >= 0) ::close(m_file);
  m_file = -1;
  m_buffered = 0;
  m_error = 0;
  if (!m_buffer) m_buffer = std::make_unique<char[]>(kBufferSize);
  m_path = vxl::text::Utf16ToUtf8(fileParams->m_path);
  m_file = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (m_file < 0) {
    m_error = errno;
    return UMC::UMC_ERR_FAILED;
  }
  return UMC::UMC_OK;
}

bool CFileWriter::WriteOut(const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(m_file, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of 0 bytes sets no errno; EIO keeps m_error non-zero and ends the loop.
      m_error = n < 0 ? errno : EIO;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool CFileWriter::FlushStream() {
  if (m_file < 0 || m_error != 0) return false;
  const size_t size = m_buffered;
  m_buffered = 0;
  return WriteOut(m_buffer.get(), size);
}

void CFileWriter::CloseFile() {
  if (m_file < 0) return;
  FlushStream();
  // A file system may report a lost write only when the file is closed.
  if (::close(m_file) != 0 && m_error == 0) m_error = errno;
  m_file = -1;
}

UMC::Status CFileWriter::Close() {
  CloseFile();
  return UMC::UMC_OK;
}

UMC::Status CFileWriter::Reset() {
  if (m_file < 0 || m_error != 0) return UMC::UMC_ERR_NOT_INITIALIZED;
  // A shorter stream after a seek must not keep the old tail: the file starts empty.
  m_buffered = 0;
  struct stat st {};
  if (::fstat(m_file, &st) != 0 || !S_ISREG(st.st_mode)) return UMC::UMC_OK;  // a device or a pipe goes on
  // Truncating leaves the file offset where it was; without the seek, the next write would start
  // after a gap of zeros.
  if (::ftruncate(m_file, 0) != 0 || ::lseek(m_file, 0, SEEK_SET) != 0) {
    m_error = errno;
    return UMC::UMC_ERR_NOT_INITIALIZED;
  }
  return UMC::UMC_OK;
}

UMC::Status CFileWriter::PutData(const void* data, int32_t& length) {
  if (m_file < 0 || m_error != 0 || length < 0 || (data == nullptr && length > 0)) return UMC::UMC_ERR_FAILED;
  const size_t size = static_cast<size_t>(length);
  // Flushing first keeps the byte order, also for a large block that bypasses the buffer. After
  // 5577 packets of 188 bytes 100 bytes are free, so the next packet triggers a flush.
  if (m_buffered + size > kBufferSize && !FlushStream()) return UMC::UMC_ERR_FAILED;
  if (size >= kBufferSize) {
    if (!WriteOut(static_cast<const char*>(data), size)) return UMC::UMC_ERR_FAILED;
  } else if (size > 0) {
    std::memcpy(m_buffer.get() + m_buffered, data, size);
    m_buffered += size;
  }
  return UMC::UMC_OK;
}
