// CreateObject of an upload item: the file server's upload code creates the object and its two
// resources; this wraps the answer into the action's outputs.
#include <atomic>
#include <memory>
#include <string>

#include "PresenterText.h"
#include "dmsapp/DMSAppHelper.h"
#include "DMSStrings.h"
#include "OrbeluneAppCDS.h"
#include "PresenterWrapper.h"
#include "SOAPApp.h"
#include "dmsapp/UploadCreator.h"

using namespace dmsapp;

namespace {
std::atomic<UploadCreator> g_uploadCreator{nullptr};
}  // namespace

void dmsapp::SetUploadCreator(UploadCreator creator) { g_uploadCreator.store(creator); }
UploadCreator dmsapp::GetUploadCreator() { return g_uploadCreator.load(); }

int PresenterWrapper::CreateObject(const VXLString* containerId, const VXLString* elements, DMSAppActionInfo* info,
                                   VXLLinkedList** out) {
  if (out == nullptr || containerId == nullptr || elements == nullptr) return 1;
  Utf8Text container = ToUtf8Text(containerId);
  Utf8Text items = ToUtf8Text(elements);
  if (!container || !items) return 712;
  // Resource URLs name the local address through which the client reaches us.
  std::string clientIp = "127.0.0.1";
  std::string local = "127.0.0.1";
  if (info != nullptr && info->GetIPAddress() != nullptr && info->GetIPAddress()->GetLength() > 0) {
    Utf8Text ip = ToUtf8Text(info->GetIPAddress());
    if (ip) clientIp = ip.get();
    std::unique_ptr<VXLString> address(DMSAppGetInterfaceAddress(info->GetIPAddress()->GetBuffer()));
    Utf8Text text = ToUtf8Text(address.get());
    if (text) local = text.get();
  }
  const std::string urlBase = "http://" + local + ":" + std::to_string(DMSAppGetStreamingPort());
  const UploadCreator create = GetUploadCreator();
  if (create == nullptr) return 1;  // no file server to receive the upload
  CreatedUpload created;
  const int rc = create(container.get(), items.get(), clientIp, urlBase, &created);
  if (rc != 0) return rc;
  std::unique_ptr<VXLString> id(FromUtf8(created.objectId.c_str()));
  std::unique_ptr<VXLString> result(FromUtf8((didlHead_ + created.didlFragment + didlTail_).c_str()));
  if (!id || !result) return 1;
  *out = new VXLLinkedList();
  (*out)->Append(new CDSArgument(strings_->ObjectID->GetBuffer(), id->GetBuffer()));
  (*out)->Append(new CDSArgument(u"Result", result->GetBuffer()));
  return 0;
}
