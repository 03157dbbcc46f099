// StartUpUI's profile operations: register, start, stop and terminate profiles.
#include <memory>

#include <vxl/VXLConversion.h>
#include <vxl/VXLTimer.h>
#include <vxl/upnp/GPInterface.h>
#include <vxl/upnp/GenericDeviceProfile.h>
#include "StartUp.h"
#include "UPnPControlDevice.h"

#include "GenericCPProfile.h"

// Returns -1 before the start, 20 for an unknown type or when no description path can be found,
// and otherwise what AddProfile reports.
int StartUpUI::VXLInitProfile(const UICallbackInit* callbacks, int type, const VXLChar* descriptionPath) {
  if (!m_started) return -1;
  if (type != 0 && type != 1) {
    VXLDebugPrint(
        2,
        u"[StartUpUI::VXLInitProfile ]called Initprofile for Invalid profile ....***************** please check it  ");
    return 20;
  }
  // The lock covers both the lookup of the configured path and the adding of the profile.
  VXLGlobalLock::GetInstance()->Lock();
  VXLStartUp* startUp = VXLStartUp::GetInstance();
  std::unique_ptr<VXLString> path = descriptionPath != nullptr ? std::make_unique<VXLString>(descriptionPath) : nullptr;
  // A path given by the caller wins; the configured profile of the same type is only the fallback.
  if (path == nullptr) {
    if (ProfileInfo* configured = startUp->FindConfiguredProfile(type))
      path = std::make_unique<VXLString>(configured->descriptionPath.get());
  }
  const int result = path != nullptr ? startUp->AddProfile(callbacks, type, path.get()) : 20;
  VXLGlobalLock::GetInstance()->Unlock();
  return result;
}

namespace {

// A control-point profile: its control point discovers devices of the description's type.
int StartControlPointProfile(int profileId, ProfileInfo* info) {
  // Held by a unique_ptr so that a failed initialization deletes it on return.
  auto profile = std::make_unique<GenericCPProfile>();
  // Stands in when the profile was registered without callbacks, so the call below gets a valid
  // pointer.
  UICallbackInit empty{};
  const int result =
      profile->InitGenericCPProfile(info->descriptionPath.get(), info->callbacks ? info->callbacks.get() : &empty);
  // 302 is the success value of the initialization, not an error; other values go back to the
  // caller.
  if (result != 302) {
    VXLDebugPrint(2, u"[StartUpUI::VXLStartProfile] InitGenericCPProfile failed \n");
    return result;
  }
  // The instance and its ID are recorded before Start, so the profile can already be looked up by
  // ID when it begins to work.
  VXLStartUp::GetInstance()->SetProfileInstance(profileId, profile.get(), profile->GetName().get());
  profile->SetId(profileId);
  // Ownership passes to the registered profile entry; VXLStopProfile deletes the object later.
  profile.release()->Start();
  return 0;
}

}  // namespace

GenericCPProfile* GCPFindProfile(int profileId) {
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  ProfileInfo* info = startUp != nullptr ? startUp->FindProfile(profileId) : nullptr;
  // The type check is what makes the cast below valid, as device profiles share the same pointer
  // field. A profile that is registered but not started gives null.
  if (info == nullptr || info->type != 0) return nullptr;
  return static_cast<GenericCPProfile*>(info->profile);
}

// The global lock is held through the whole start, so every return after this point has to release
// it by hand.
int StartUpUI::VXLStartProfile(int profileId, void* initialValues) {
  if (!m_started) return -1;
  VXLGlobalLock::GetInstance()->Lock();
  ProfileInfo* info = VXLStartUp::GetInstance()->FindProfile(profileId);
  if (info == nullptr) {
    VXLGlobalLock::GetInstance()->Unlock();
    VXLDebugPrint(2, u"[StartUpUI::VXLStartProfile] Profile is NULL \n");
    return 1;
  }
  if (info->type == 0) {
    const int result = StartControlPointProfile(profileId, info);
    VXLGlobalLock::GetInstance()->Unlock();
    return result;
  }
  // Other types have nothing to start and count as success.
  if (info->type != 1) {
    VXLGlobalLock::GetInstance()->Unlock();
    return 0;
  }
  auto* profile = new GenericDeviceProfile();
  UICallbackInit empty{};
  const int result =
      profile->InitGenericDeviceProfile(info->descriptionPath.get(), info->callbacks ? info->callbacks.get() : &empty);
  if (result != 302) {
    // Initialization can fail after the device was created; it is then stopped before the profile
    // is deleted.
    if (profile->Device() != nullptr) profile->Stop();
    delete profile;
    VXLGlobalLock::GetInstance()->Unlock();
    VXLDebugPrint(2, u"[StartUpUI::VXLStartProfile] InitGenericDeviceProfile failed \n");
    return result;
  }
  VXLStartUp::GetInstance()->SetProfileInstance(profileId, profile, profile->GetName().get());
  profile->SetId(profileId);
  // The UI object is filed under the same ID, by which VXLStopProfile takes it back and deletes
  // it.
  GDPAddProfileUI(new GenericDeviceProfileUI(profile), profileId);
  // Initial values: {service, {variable, value}...} entries.
  for (VXLList* n = static_cast<VXLList*>(initialValues); n != nullptr && n->data != nullptr; n = n->next) {
    // One entry with two pairs leads to two calls below, both for the same service. A null entry
    // ends either list early.
    auto* entry = static_cast<GPInitialValues*>(n->data);
    VXLString service(entry->service);
    for (VXLList* v = entry->variables; v != nullptr && v->data != nullptr; v = v->next) {
      auto* pair = static_cast<GPNameValue*>(v->data);
      VXLString variable(pair->name);
      VXLString value(pair->value);
      // Values are set before Start and without an event, so the profile begins with them in
      // place.
      profile->Slots()->VXLSetStateVariableValueWithoutEvent(&service, &variable, &value);
    }
  }
  profile->Start();
  VXLGlobalLock::GetInstance()->Unlock();
  return 0;
}

// Returns 0 when stopped, 2 for an unknown profile, and 20 when it was not running or a device
// profile had no UI object.
int StartUpUI::VXLStopProfile(int profileId) {
  VXLGlobalLock::GetInstance()->Lock();
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  ProfileInfo* info = startUp != nullptr ? startUp->FindProfile(profileId) : nullptr;
  if (info == nullptr) {
    VXLGlobalLock::GetInstance()->Unlock();
    VXLDebugPrint(2, u"[StartUpUI::VXLStopProfile] Profile is NULL \n");
    return 2;
  }
  if (info->type != 0 && info->type != 1) {
    VXLGlobalLock::GetInstance()->Unlock();
    return 0;
  }
  Profile* profile = info->profile;
  GenericDeviceProfileUI* ui = nullptr;
  int result = 20;
  // The instance is detached from its entry before it is stopped and deleted, so a lookup cannot
  // return a dying profile.
  if (profile != nullptr && startUp->ClearProfileInstance(profileId) == 0) {
    profile->Stop();
    ui = GDPRemoveProfileUI(profileId);
    // Control-point profiles never get a UI object, so a missing one matters only for type 1. The
    // profile is deleted in both cases.
    result = ui != nullptr || info->type == 0 ? 0 : 20;
    delete profile;
  }
  VXLGlobalLock::GetInstance()->Unlock();
  // Unregistering from the presenter waits for its calls on other threads, which may be
  // waiting for the global lock: it happens after the lock is released.
  delete ui;
  return result;
}

// Removal is left to RemoveProfile, whose result is passed on; 1 also reports that there is no
// startup object.
int StartUpUI::VXLTerminateProfile(int profileId) {
  VXLStartUp* startUp = VXLStartUp::PeekInstance();
  if (startUp == nullptr) {
    VXLDebugPrint(2, u"[StartUpUI::VXLTerminateProfile] mpVxlStartUp is NULL \n");
    return 1;
  }
  return startUp->RemoveProfile(profileId);
}
