// Input: one control byte (split stride and side), then the bytes a peer sent. The bytes go
// through the byte-level matchers and the chunked decoder directly, then through the framing
// in reads of the chosen stride (as a TCP connection and as UDP datagrams); every complete
// message is parsed and its header read by the header utilities.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vxl/http/HTTPServer.h>
#include <vxl/http/HTTPTCP.h>
#include <vxl/http/HTTPUtility.h>

#include <vxl/http_protocol/http_wire.h>

namespace {

// The manager closes the connections it still holds when it goes: the socket numbers must be
// ones this process never has open, or the harness would close libFuzzer's own files.
constexpr int kTcpSocket = 1 << 29;
constexpr int kUdpSocket = kTcpSocket + 1;

void ReadHeader(HTTPInfo* info) {
  const VXLString* header = info->GetHeader();
  delete HTTPUtility::GetSID(header);
  delete HTTPUtility::GetSOAPACTIONHeader(header);
  delete HTTPUtility::GetHOSTHeader(header);
  delete info->GetHeaderValue(u"CALLBACK:");
  HTTPUtility::GetTimeoutI(header);
  HTTPUtility::GetMXValue(header);
  VXLString host;
  int port = 0;
  if (info->GetPath() != nullptr) {
    HTTPUtility::GetUrlInfo(info->GetPath(), &host, &port);
    delete HTTPUtility::extractAbsolutePathFromSvcURL(info->GetPath(), nullptr, header);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  int chunkState = -1;
  vxl_http_wire::FindChunkedEnd(chunkState, bytes.data(), bytes.size());
  int headerState = 0;
  vxl_http_wire::FindHeaderEnd(headerState, bytes.data(), bytes.size());
  vxl_http_wire::SkipContinue(bytes);

  const std::size_t stride = 1 + (control >> 1) * 13u;
  const int client = control & 1;
  for (std::size_t pos = 0; pos < bytes.size(); pos += stride) {
    const std::string read(bytes.substr(pos, stride));
    HTTPData* record = nullptr;
    int error = 0;
    if (HTTPTCP::ProcessReceived(kTcpSocket, 0x0100007f, 4000, read, client, &record, &error) == 1 &&
        HTTPTCP::IsComplete(record, client)) {
      if (HTTPInfo* info = HTTPTCP::CreateHTTPInfo(record)) {
        ReadHeader(info);
        delete info;
      }
    }
    HTTPUDP::ProcessDatagram(kUdpSocket, 0x0100007f, 4001, read.data(), static_cast<int>(read.size()),
                             control & 2 ? 1 : 0);
  }
  if (HTTPData* record = HTTPTCP::CompleteOnClose(kTcpSocket)) delete HTTPTCP::CreateHTTPInfo(record);
  HTTPManager::DestroyInstance();
  HTTPServerPacketHandlerManager::DestroyInstance();
  HTTPInfoManager::DestroyInstance();
  return 0;
}
