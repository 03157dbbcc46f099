// Reading the engine's request record and sending plain answers, shared by the GET and POST
// handlers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <vxl/HTTPStreamingUtils.h>

#include "dmstransfer/DlnaRules.h"

namespace dmstransfer {

struct Answer {
  int status = 200;
  bool http11 = true;
  std::string contentType;    // empty: none
  std::string contentLength;  // empty: none
  std::string connection;     // empty: none
  HeaderList extra;
};
// 0 sent; 1 refused by the engine.
int SendAnswer(int profileId, int connectionId, const Answer& answer, bool finalFlag);
// Status line, Date and "Connection: close", no body; the connection closes after it.
void SendErrorResponse(int profileId, int connectionId, int status);

}  // namespace dmstransfer
