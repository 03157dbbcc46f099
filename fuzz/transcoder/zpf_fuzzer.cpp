// The "ZPF/1.0" parsers over arbitrary bytes, whole and split at one point (the first byte
// picks it), and the seek body reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "ZpfProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string head = text.substr(0, split);
  for (bool end : {false, true}) {
    qvt::zpf::ParseStatusLine(text, end);
    qvt::zpf::ParseStatusLine(head, end);
    const auto reply = qvt::zpf::ParseJobQueryReply(text, end);
    if (reply.state == qvt::zpf::ParseState::kDone && reply.code == 200 &&
        reply.body.size() != static_cast<size_t>(reply.length)) {
      __builtin_trap();  // the body is exactly the announced length
    }
    qvt::zpf::ParseJobQueryReply(head, end);
    const auto request = qvt::zpf::ParseSeekRequest(text, end);
    if (request.state == qvt::zpf::ParseState::kDone && !request.bad_version) qvt::zpf::ReadSeekBody(request.body);
    qvt::zpf::ParseSeekRequest(head, end);
  }
  qvt::zpf::ReadSeekBody(text);
  return 0;
}
