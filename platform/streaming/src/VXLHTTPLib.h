// The library object behind the streaming C interface.
#pragma once

#include "vxl/VXLHTTPStreaming.h"
#include "vxl/VXLTypes.h"

class VXLHTTPLib : public VXLUncopyable {
 public:
  // Makes sure the engine exists, then the library object.
  static VXLHTTPLib* GetInstance();
  // Destroys the engine and the library object.
  static void Terminate();

  int GetProfileCount();
  int StopProfile(int profileId);
  int SendResponse(int connectionId, VXLHTTPResponseHeaderInfo* response, int finalFlag);
  int SendPacket(int connectionId, const unsigned char* bytes, int count, int lastFlag);
  // 0 ok; 1 the engine's start failed; 2 a type other than 0 (server) and 1 (client).
  int HTTPStartHTTPProfile(const VXLHTTPCallbacks* callbacks, int type, const VXLChar* ip, int port, int* connectionId,
                           int* profileId);
};
