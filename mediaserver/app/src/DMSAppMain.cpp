/*
 * Runs the media server's life against the UPnP device profile and takes the profile's callbacks
 * in between. DMSAppInitialize gives the router its ContentDirectory handlers, installs the
 * description files and only then connects the profile, whose callback table points back here. An
 * action notice then goes whole to the notice handler, or is unpacked and passed to
 * DMSAppRouteAction. The connected id is kept in g_profileId, which start, stop and terminate use,
 * so initialization has to succeed before them.
 */
#include "dmsapp/DMSAppMain.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <vxl/VXLConversion.h>
#include <vxl/VXLPlatform.h>
#include <vxl/VXLString.h>
#include <vxl/upnp/GPInterface.h>

#include "Descriptions.h"
#include "dmsapp/DMSAppHelper.h"
#include "DMSAppRouting.h"
#include "DMSStrings.h"
#include "OrbeluneAppCDS.h"
#include "SOAPApp.h"
#include "SystemUpdateEvents.h"
#include "UPnPCMS.h"

namespace {

// Stays -1 until DMSAppInitialize has passed all its checks.
int g_profileId = -1;
// Has static storage because VXLInitializeProfile is given its address, not a copy made here.
GPUICallbackInit g_profileTable{};

constexpr int kActionNotification = 51;
constexpr int kInterfaceAdded = 2;
constexpr int kInterfaceRemoved = 3;

// A failed conversion gives an empty string. The bytes are copied into the result before the
// converted buffer is freed.
std::string Utf8Path(const VXLChar* text) {
  char* narrow = VXLWideToUtf8(text);
  std::string out = narrow != nullptr ? narrow : "";
  VXLMemFree(narrow);
  return out;
}

void DMSAppTrace(const char* line) { std::fputs(line, stderr); }

// Interface notices: the streaming server per interface starts and stops here once it exists;
// until then the notice is only consumed.
void DMSNetworkNotification(VXLList* list) {
  // 0 matches neither interface kind, so if the type read leaves it untouched the notice is just
  // freed.
  int kind = 0;
  VXLGetNotificationType(list, &kind);
  if (kind == kInterfaceAdded || kind == kInterfaceRemoved) {
    DMSAppDebugPrint("[DMSAppMain] interface notice %d\n", kind);
  }
  VXLFreeNotificationList(list);
}

}  // namespace

// Returns 1 for a null folder or a file that could not be put in place, otherwise the result of
// writing the icons. DMSAppInitialize takes anything but 0 as failure.
int DMSAppInstallDescriptions(const VXLChar* folder) {
  if (folder == nullptr) {
    return 1;
  }
  std::filesystem::path dir(Utf8Path(folder));
  std::error_code ec;
  // The error is not tested here: a folder that cannot be used shows when a file below cannot be
  // opened for writing.
  std::filesystem::create_directories(dir, ec);
  const struct {
    const char* name;
    const char* text;
  } files[] = {
      {"DeviceDescription.xml", kDMSDeviceDescription},
      {"ContentDirectory_1.xml", kDMSContentDirectorySCPD},
      {"ConnectionManager_1.xml", kDMSConnectionManagerSCPD},
  };
  for (const auto& f : files) {
    std::filesystem::path path = dir / f.name;
    if (std::filesystem::exists(path, ec)) {
      continue;  // a user's edited copy stays
    }
    // The text goes to a side file first, for example DeviceDescription.xml.new. A write cut short
    // thus leaves no partial file under the final name, which the exists check would keep on every
    // later run.
    std::filesystem::path temp = path;
    temp += ".new";
    {
      // The inner block closes the stream before the rename; trunc discards what an earlier broken
      // run left in the side file.
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      out << f.text;
      if (!out) {
        return 1;
      }
    }
    std::filesystem::rename(temp, path, ec);
    if (ec) {
      return 1;
    }
  }
  return DMSAppWriteDeviceIcons(dir);
}

// Owns the notice on each path: it is freed here unless DMSAppRouteNotice takes it.
void DMSAppProfileCallback(int profileId, int code, int /*detail*/, VXLList* list) {
  if (code != kActionNotification) {
    GPFreeActionNotification(list);
    return;
  }
  if (list == nullptr) {
    return;
  }
  int actionId = -1;
  VXLChar* name = nullptr;
  VXLChar* type = nullptr;
  VXLChar* address = nullptr;
  int count = 0;
  if (GPGetActionID(list, &actionId) != 0 || GPGetActionName(list, &name) != 0 || GPGetServiceType(list, &type) != 0 ||
      GPGetCPIPAddress(list, &address) != 0 || actionId < 0) {
    GPFreeActionNotification(list);
    return;
  }
  // A ContentDirectory action goes to its worker with the notice: asking for the arguments here
  // would parse the SOAP body on this socket thread, under the global lock.
  if (DMSAppRouteNotice(profileId, actionId, type, list)) return;
  // Reached when the action is for another service or no notice handler is set; only then are the
  // arguments read on this thread.
  if (GPGetArgumentCount(list, &count) != 0) {
    GPFreeActionNotification(list);
    return;
  }
  VXLList* arguments = nullptr;
  // With a count of 0 the list stays null, which DMSAppRouteAction accepts as no arguments.
  if (count > 0) {
    arguments = GPCreateParamList();
    for (int i = 0; i < count && arguments != nullptr; ++i) {
      // Moved out of the notice, which is freed below, rather than copied.
      GPNameValue* pair = GPTakeArgument(list, i);
      // GPAppendParam reports success as 1, unlike the getters above, where 0 is success. A pair
      // that was not appended is in neither list, so it is freed by itself.
      if (pair == nullptr || GPAppendParam(arguments, pair) != 1) {
        GPFreeNameValue(pair);
        GPFreeParamList(arguments);
        GPFreeActionNotification(list);
        return;
      }
    }
  }
  // The router takes the arguments, so they are not freed here. The notice has to outlive this
  // call, since name, type and address were read from it.
  DMSAppRouteAction(profileId, actionId, type, name, address, arguments);
  GPFreeActionNotification(list);
}

void DMSAppExceptionCallback(int /*profileId*/, VXLList* list) { DMSNetworkNotification(list); }

// Returns 1 on success and 0 on failure, the reverse of the 0 for success that the profile calls
// use.
int DMSAppInitialize(int* profileId, const DMSAppConfig* config) {
  std::fputs("-DMSAppInitialize(ENTER)\n", stdout);
  if (config == nullptr || config->dataFolder == nullptr) {
    return 0;
  }
  if (OrbeluneAppCDS::GetInstance() == nullptr) {
    std::fputs("[DMSAppMain] ERROR !!! OrbeluneAppCDS::GetInstance() Failed.\n", stdout);
    return 0;
  }
  // The handlers are in place before the profile is connected, so the first ContentDirectory
  // action already finds them.
  DMSAppSetCDSActionHandler(DMSCDSActionRequest);
  DMSAppSetCDSNoticeHandler(DMSCDSNoticeRequest);
  DMSAppSetStreamingPort(config->streamingPort);
  if (DMSAppInstallDescriptions(config->dataFolder) != 0) {
    return 0;
  }
  g_profileTable = GPUICallbackInit{};
  g_profileTable.exceptions = DMSAppExceptionCallback;
  g_profileTable.notifications = DMSAppProfileCallback;
  int localId = -1;
  int id = -1;
  // The order matters: the first call yields the local id that VXLConnect needs, and a failure
  // skips the rest.
  if (VXLInitializeProfile(&g_profileTable, config->dataFolder, 1, &localId) != 0 || VXLConnect(localId, 1, &id) != 0 ||
      id < 0 || config->streamingPort < 0) {
    return 0;
  }
  g_profileId = id;
  DMSAppHelperInit();
  // Called only to build the table now rather than on the first request.
  CDSHelper::GetInstance();
  SOAPAppGenerator::GetInstance();
  DMSAppSetProfileInstance(id);
  if (profileId != nullptr) {
    *profileId = id;
  }
  std::fputs("-DMSAppInitialize(EXIT)\n", stdout);
  return 1;
}

int DMSAppStart() {
  // Update events start only once the profile runs; a failed start leaves them off.
  if (GPStartProfile(g_profileId, nullptr) != 0) return 0;
  dmsapp::StartSystemUpdateEvents(g_profileId);
  return 1;
}

// Undoes DMSAppStart in reverse order, but returns the profile's own code, where 0 is success, not
// 1.
int DMSAppStop() {
  dmsapp::StopSystemUpdateEvents();
  return GPStopProfile(g_profileId);
}

int DMSAppTerminate() {
  // Repeated from DMSAppStop, so events also end when no stop came before.
  dmsapp::StopSystemUpdateEvents();
  OrbeluneAppCDS::DestroyInstance();
  DMSAppTrace("Brannock : DMSAppTerminate OrbeluneAppCDS\n");
  DMSAppSetCDSActionHandler(nullptr);
  DMSAppSetCDSNoticeHandler(nullptr);
  SOAPAppGenerator::DestroyInstance();
  DMSAppTrace("Brannock : DMSAppTerminate SOAPAppGenerator\n");
  CDSHelper::DestroyInstance();
  DMSAppTrace("Brannock : DMSAppTerminate CDSHelper\n");
  DMSAppHelperTerminate();
  DMSAppTrace("Brannock : DMSAppTerminate DMSAppHelperTerminate\n");
  int rc = GPTerminateProfile(g_profileId);
  // A failure here returns early, leaving UPnPCMS and the profile info in place.
  if (rc != 0) {
    return rc;
  }
  // Destroyed only after the profile has ended, because the router calls UPnPCMS for each
  // ConnectionManager action.
  UPnPCMS::DestroyInstance();
  return GPRemoveProfileInfo(g_profileId);
}

// Sets the name with exactly one "[PC]" in front: both "Den" and "[PC]Den" become "[PC]Den".
// Returns 2 for null input, failed escaping or a property other than friendlyName.
int DMSAppChangeFriendlyName(int profileId, const VXLChar* property, const VXLChar* name) {
  if (property == nullptr || name == nullptr) {
    return 2;
  }
  VXLString full(u"[PC]");
  VXLString given(name);
  const VXLChar* text = given.GetBuffer();
  // The length is tested first, so the four reads stay inside the text. The match is
  // case-sensitive: "[pc]Den" becomes "[PC][pc]Den".
  if (given.GetLength() >= 4 && text[0] == u'[' && text[1] == u'P' && text[2] == u'C' && text[3] == u']') {
    given.DropLeft(4);  // already carries the prefix: set as it is
  }
  full.Append(&given);
  VXLString* escaped = VXLConversion::EscapeXml(&full);
  if (escaped == nullptr || escaped->GetBuffer() == nullptr) {
    delete escaped;
    return 2;
  }
  VXLString prop(property);
  int rc = 2;
  // The property name is compared without regard to case; any other name leaves rc at 2.
  if (prop.CompareNoCase(u"friendlyName") == 0) {
    rc = DMSAppSetFriendlyName(profileId, escaped->GetBuffer());
  }
  delete escaped;
  return rc;
}

int DMSAppSendStateVariableEvent(int profileId, const VXLChar* serviceType, const VXLChar* variable,
                                 const VXLChar* value) {
  return DMSAppSendEventNotification(profileId, serviceType, variable, value);
}
