// First byte picks the reader: frame bytes (split at the second byte's position) or one record type.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vxlipc/Frame.h"
#include "vxlipc/Payload.h"

namespace {

// One reader serves both parts, so a frame cut in the middle has to be resumed from the state kept
// between feed calls.
void feedFrames(const char* data, std::size_t n, std::size_t cut) {
  vxlipc::FrameReader reader;
  // A cut at or past the end leaves the second part empty: n = 10 with cut 4 gives 0..4 and 4..10,
  // with cut 40 gives 0..10 and 10..10.
  const std::size_t parts[2][2] = {{0, cut < n ? cut : n}, {cut < n ? cut : n, n}};
  for (const auto& part : parts) {
    std::size_t pos = part[0];
    while (pos < part[1]) {
      vxlipc::FrameReader::Status st;
      // Progress comes only from the count feed returns; if it kept returning 0 without an error
      // status, this loop would not end.
      pos += reader.feed(data + pos, part[1] - pos, st);
      // Bytes left in the part after a full message are then read as the start of the next frame.
      if (st == vxlipc::FrameReader::Status::Message) reader.reset();
      if (st == vxlipc::FrameReader::Status::Invalid || st == vxlipc::FrameReader::Status::TooLarge) return;
    }
  }
}

// The result is dropped because a refused payload is an acceptable outcome here.
template <class R>
void readAs(std::string_view payload) {
  R record;
  (void)vxlipc::readRecord(payload, record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  using namespace vxlipc;
  // Remainder 18 lands in default, e.g. first byte 37; a new case needs a larger modulus to be
  // reached.
  switch (data[0] % 19) {
    case 0:
      // Scaling by 4 lets one byte place the cut anywhere from 0 to 1020, in steps of 4.
      feedFrames(rest.data(), rest.size(), data[1] * 4u);
      break;
    case 1:
      readAs<stDMS_Response>(rest);
      break;
    case 2:
      readAs<stDMS_FriendlyName_Req_Res>(rest);
      break;
    case 3:
      readAs<stDMS_DeviceUDN_Req_Res>(rest);
      break;
    case 4:
      readAs<stDMS_DeviceID_Req_Res>(rest);
      break;
    case 5:
      readAs<stDMS_UploadFolder_Set_Get>(rest);
      break;
    case 6:
      readAs<stDMS_ClientInfo>(rest);
      break;
    case 7:
      readAs<ClientInfoList>(rest);
      break;
    case 8:
      readAs<stDMS_SetPlayedArg>(rest);
      break;
    case 9:
      readAs<stDMS_SetPreferenceArg>(rest);
      break;
    case 10:
      readAs<stDMS_AddDelTagArg>(rest);
      break;
    case 11:
      readAs<stDMS_SharedFolderPathArg>(rest);
      break;
    case 12:
      readAs<stDMS_GetSharedFolderList>(rest);
      break;
    case 13:
      readAs<stDMS_RescanFolder_Req_Res>(rest);
      break;
    case 14:
      readAs<stDMS_ScanningInfo>(rest);
      break;
    case 15:
      readAs<stDMS_UploadInfo>(rest);
      break;
    case 16:
      readAs<stDMS_MediaInfo>(rest);
      break;
    case 17:
      readAs<stDMS_changeShareFoldere_Req_Res>(rest);
      break;
    default:
      readAs<stDMS_ScanningFolder_Req_Res>(rest);
      break;
  }
  return 0;
}
