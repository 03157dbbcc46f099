// CreateObject of an upload item is answered by the file server, which receives the upload. The
// file server registers its creator here while it runs, so the application does not link it.
#pragma once

#include <string>

namespace dmsapp {

struct CreatedUpload {
  std::string objectId;
  std::string didlFragment;  // the presenter's entity-escaped DIDL-Lite of the new item
};

// 0 with the object, else the action's error code. `urlBase` is "http://" + local address + ":"
// + streaming port.
using UploadCreator = int (*)(const std::string& containerId, const std::string& elements, const std::string& clientIp,
                              const std::string& urlBase, CreatedUpload* out);

// Null removes the creator; CreateObject of an upload item then fails.
void SetUploadCreator(UploadCreator creator);
UploadCreator GetUploadCreator();

}  // namespace dmsapp
