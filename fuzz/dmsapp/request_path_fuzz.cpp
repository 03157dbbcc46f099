// Request paths from the network through the adapter's look-ups: resource path, DLNA
// features, duration and the marked-URL segments. None may crash, hang or read past the text.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include <dmsapp/PresenterWrapper.h>
#include <presenter/Veltroy.h>
#include <vxl/VXLConversion.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/dmsapp-fuzz-XXXXXX";
  if (mkdtemp(tmpl) != nullptr) {
    Veltroy::SetDatabasePath((std::string(tmpl) + "/presenter.db").c_str());
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<VXLString> path(VXLUtf8ToString(text.c_str()));
  if (!path) {
    return 0;
  }
  PresenterWrapper* w = PresenterWrapper::GetInstance();
  VXLString* mime = nullptr;
  int resId = -1;
  delete w->GetResourcePathByURL(path.get(), &mime, &resId);
  delete mime;
  delete w->GetResourcePathByID(path.get());
  delete w->GetResourceDlnaFeatures(path.get());
  (void)w->GetResourceDuration(path.get());
  mime = nullptr;
  int providerType = -1;
  delete PresenterWrapper::GetResourcePathByDecodedURL(path.get(), &mime, &resId, &providerType);
  delete mime;
  delete PresenterWrapper::GetResourceDlnaFeaturesByDecodedURL(path.get());
  (void)PresenterWrapper::GetResourceDurationByDecodedURL(path.get());
  VXLString* out[6] = {};
  w->ParseMarkedURL(path.get(), &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]);
  for (VXLString* s : out) {
    delete s;
  }
  return 0;
}
