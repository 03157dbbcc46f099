// StartUpUI's profile operations: register, start, stop and terminate profiles.
#include <vxl/VXLConversion.h>
#include <vxl/VXLTimer.h>
#include <vxl/upnp/StartUp.h>

int StartUpUI::VXLInitProfile(const UICallbackInit* callbacks, int type, const VXLChar* descriptionPath) {
  if (!m_started) return -1;
  if (type != 0 && type != 1) {
    VXLDebugPrint(2, u"[StartUpUI::VXLInitProfile ]called Initprofile for Invalid profile ....***************** please check it  ");
    return 20;
  }
  VXLGlobalLock::GetInstance()->Lock();
  VXLStartUp* startUp = VXLStartUp::GetInstance();
  VXLString* path = descriptionPath != nullptr ? new VXLString(descriptionPath) : nullptr;
  if (path == nullptr) {
    if (ProfileInfo* configured = startUp->FindConfiguredProfile(type)) path = new VXLString(configured->descriptionPath);
  }
  const int result = path != nullptr ? startUp->AddProfile(callbacks, type, path) : 20;
  delete path;
  VXLGlobalLock::GetInstance()->Unlock();
  return result;
}

int StartUpUI::VXLStartProfile(int profileId, void* initialValues) { return -1; }
int StartUpUI::VXLStopProfile(int profileId) { return 2; }

int StartUpUI::VXLTerminateProfile(int profileId) {
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  if (startUp == nullptr) {
    VXLDebugPrint(2, u"[StartUpUI::VXLTerminateProfile] mpVxlStartUp is NULL \n");
    return 1;
  }
  return startUp->RemoveProfile(profileId);
}
