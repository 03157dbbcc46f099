// The records the upload handler publishes as presenter user events 1004 and 1003; the facade's
// observer reads them (it links this library, never the other way round). Fields are 32-bit slots in this order.
#pragma once

namespace dmstransfer {

struct UploadStartRecord {
  int resId;             // upload resource id
  const char* clientIp;  // UTF-8
  int marker;            // 1000
  const char* filePath;  // UTF-8
  const char* sizeText;  // announced size, decimal, or null
  const char* title;     // the new object's properties, each UTF-8 or null
  const char* date;
  const char* upnpClass;
  const char* uploadItemId;  // the ContentDirectory object id of the upload
  const char* deviceType;    // control-point type
  const char* deviceName;    // control-point name
};

// state: 0 accepted (size = expected length), 1 progress (size = piece length), 2 timed out,
// 3 completed, 4 connection closed.
struct UploadStateRecord {
  int state;
  int resId;
  const char* filePath;  // UTF-8
  int size;
};

}  // namespace dmstransfer
