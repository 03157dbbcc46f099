// Feeds the box parser and the display-matrix reader from memory (a memfd, so that the
// reader's own reopening of the path works as it does on a file).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "mp4parser/Mp4MoovParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("mp4parser-fuzz", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    qvi::xcoder::imp::CMp4MoovParser reader;
    if (reader.Initilize(std::u16string(path.begin(), path.end()))) {
      double m[9];
      reader.GetDisplayMatrix(m);
    } else if (reader.Parser()) {
      double m[9];
      reader.GetDisplayMatrix(m);  // the boxes read before a failure stay searchable
    }
  }
  close(fd);
  return 0;
}
