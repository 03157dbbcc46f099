// The C interface of the streaming engine and the small library object that owns its life:
// the first started profile starts the streaming socket thread; a stop that leaves no live
// record stops the thread and tears the engine down.
#include "VXLHTTPLib.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "HTTPGenericServer.h"
#include "vxl/HTTPStreamingUtils.h"
#include <string>
#include <vector>
#include "vxl/VXLConversion.h"
#include "vxl/VXLInstance.h"
#include "vxl/VXLNetworkInterface.h"
#include "vxl/VXLSocket.h"

namespace {

VXLInstance<VXLHTTPLib> g_lib;
std::atomic<int> g_refreshMark{1};  // cleared by the first interface refresh of a start

// Guards the library object and the engine's life against concurrent starts, stops and
// sends from application threads. Never held while the streaming thread is being joined.
std::recursive_mutex g_libLock;

VXLHTTPProfileEntry* NewEntry(int connectionId, int profileId, const VXLChar* ip) {
  auto* e = static_cast<VXLHTTPProfileEntry*>(VXLMemAllocMA(sizeof(VXLHTTPProfileEntry)));
  if (!e) return nullptr;
  e->connectionId = connectionId;
  e->profileId = profileId;
  e->ipAddress = VXLHTTPCopyText(ip);
  return e;
}

// The IPv4 address of every interface of the system list that has one; false when the list
// holds no interface at all.
bool InterfaceAddresses(std::vector<std::u16string>* out) {
  out->clear();
  VXLLinkedList interfaces;
  VXLGetNetworkInterfacesMA(&interfaces);
  bool any = interfaces.GetCount() > 0;
  for (VXLListNode* n = interfaces.GetHeadNode(); n; n = n->next) {
    VXLString* ip = static_cast<NetInfo*>(n->data)->GetIPAddress();
    if (ip && ip->GetBuffer() && ip->GetLength() > 0) out->push_back(ip->GetBuffer());
  }
  // The list's entries are NetInfo objects handed to us by the interface query.
  interfaces.Clear([](void* d) { std::unique_ptr<NetInfo>(static_cast<NetInfo*>(d)); });
  return any;
}

}  // namespace

VXLHTTPLib* VXLHTTPLib::GetInstance() {
  HTTPGenericServer::GetInstance();
  return g_lib.Get([] { return new VXLHTTPLib(); });
}

void VXLHTTPLib::Terminate() {
  VXLDebugPrint(1, u"[VXLHTTPStopHTTPProfile] Terminating the HTTP Generic Server.");
  HTTPGenericServer::DestroyInstance();
  g_lib.Destroy();
}

int VXLHTTPLib::GetProfileCount() { return HTTPGenericServer::GetInstance()->GetProfileCount(); }
int VXLHTTPLib::StopProfile(int profileId) { return HTTPGenericServer::GetInstance()->StopProfile(profileId); }
int VXLHTTPLib::SendResponse(int connectionId, VXLHTTPResponseHeaderInfo* response, int finalFlag) {
  using Result = HTTPGenericServer::ResponseResult;
  const Result r = HTTPGenericServer::GetInstance()->SendResponse(connectionId, response, finalFlag);
  return r == Result::kRefused || r == Result::kSecondHead ? 1 : 0;
}
int VXLHTTPLib::SendPacket(int connectionId, const unsigned char* bytes, int count, int lastFlag) {
  return HTTPGenericServer::GetInstance()->SendPacket(connectionId, bytes, count, lastFlag);
}

int VXLHTTPLib::HTTPStartHTTPProfile(const VXLHTTPCallbacks* callbacks, int type, const VXLChar* ip, int port,
                                     int* connectionId, int* profileId) {
  HTTPGenericServer* s = HTTPGenericServer::GetInstance();
  if (type == 0) {
    if (s->StartHTTPServerProfile(callbacks, ip, port, connectionId, profileId) != 0) {
      VXLDebugPrint(2, u"[VXLHTTPLib::HTTPStartHTTPProfile] StartHTTPServerProfile returns error!!!");
      return 1;
    }
    return 0;
  }
  if (type == 1) {
    if (s->StartHTTPClientProfile(callbacks, ip, port, connectionId, profileId) != 0) {
      VXLDebugPrint(2, u"[VXLHTTPLib::HTTPStartHTTPProfile] StartHTTPClientProfile returns error!!!");
      return 1;
    }
    return 0;
  }
  VXLDebugPrint(2, u"[VXLHTTPLib::HTTPStartHTTPProfile] Invalid Param!!!");
  return 2;
}

int VXLHTTPStartHTTPProfile(VXLHTTPRequestReceiveNotificationCallbackFn requestReceive,
                            VXLHTTPResponseReceiveNotificationCallbackFn responseReceive,
                            VXLHTTPRequestSentNotificationCallbackFn requestSent,
                            VXLHTTPResponseSentNotificationCallbackFn responseSent,
                            VXLHTTPExceptionNotificationCallbackFn exception,
                            VXLHTTPRequestHeaderInfoNotificationCallbackFn requestHeaderInfo,
                            VXLHTTPResponseHeaderInfoNotificationCallbackFn responseHeaderInfo,
                            VXLHTTPConnectNotificationCallbackFn connect, int type, const VXLChar* ipAddress, int port,
                            VXLList** profileList) {
  VXLHTTPCallbacks cb{requestReceive,    responseReceive,    requestSent, responseSent, exception,
                      requestHeaderInfo, responseHeaderInfo, connect,     nullptr};
  return VXLHTTPStartHTTPProfileUtf8(cb, type, ipAddress, port, profileList);
}

int VXLHTTPStartHTTPProfileUtf8(const VXLHTTPCallbacks& cb, int type, const VXLChar* ipAddress, int port,
                                VXLList** profileList) {
  // The interface layer works under the global lock, which threads delivering network
  // notifications hold while they call in here: talk to it before taking the library lock.
  // The very first start refreshes the interfaces once (no profile can exist before it).
  if (g_refreshMark.exchange(0)) VXLRefreshNetworkInterfaces();
  std::vector<std::u16string> addresses;
  bool anyInterface = (type != 0 || ipAddress) ? true : InterfaceAddresses(&addresses);

  std::lock_guard<std::recursive_mutex> guard(g_libLock);
  VXLHTTPLib* lib = VXLHTTPLib::GetInstance();
  if (!lib) {
    VXLDebugPrint(2, u"[VXLHTTPStartHTTPProfile] Critical VXLHTTPLib is NULL!!!");
    return 1;
  }
  int count = lib->GetProfileCount();
  if (count == -1) return 1;
  if (count == 0) {
    VXLDebugPrint(1, u"[VXLHTTPStartHTTPProfile] Starting HTTP Streaming thread...");
    VXLHttpStartAsyncSocketThread();
  }

  if (type != 0 || ipAddress) {
    int connectionId = 0, profileId = 0;
    if (lib->HTTPStartHTTPProfile(&cb, type, ipAddress, port, &connectionId, &profileId) != 0) {
      VXLDebugPrint(2, u"[VXLHTTPStartHTTPProfile] Critical HTTPStartHTTPProfile returns error!!!");
      return 1;
    }
    VXLList* list = VXLListCreate();
    if (!list) return 1;
    VXLHTTPProfileEntry* e = NewEntry(connectionId, profileId, ipAddress);
    if (!e || VXLListAppend(list, e) != 0) {
      if (e) {
        VXLMemFree(e->ipAddress);
        VXLMemFree(e);
      }
      VXLListDestroy(list, nullptr);
      list = nullptr;
    }
    if (profileList)
      *profileList = list;
    else
      VXLHTTPFreeList(list);
    return 0;
  }

  // Every interface the system has.
  if (!anyInterface) {
    VXLDebugPrint(2, u"[VXLHTTPStartHTTPProfile] Critical Invalid Interfaces!!!");
    return 4;
  }
  VXLList* list = VXLListCreate();
  if (!list) return 1;
  for (const std::u16string& ip : addresses) {
    int connectionId = 0, profileId = 0;
    if (lib->HTTPStartHTTPProfile(&cb, 0, ip.c_str(), port, &connectionId, &profileId) != 0)
      continue;  // a failed interface does not stop the others
    VXLHTTPProfileEntry* e = NewEntry(connectionId, profileId, ip.c_str());
    if (e && VXLListAppend(list, e) != 0) {
      VXLMemFree(e->ipAddress);
      VXLMemFree(e);
    }
  }
  if (profileList)
    *profileList = list;
  else
    VXLHTTPFreeList(list);
  return 0;
}

int VXLHTTPStopHTTPProfile(int profileId) {
  std::unique_lock<std::recursive_mutex> guard(g_libLock);
  VXLHTTPLib* lib = VXLHTTPLib::GetInstance();
  if (!lib) return 1;
  lib->StopProfile(profileId);
  int count = lib->GetProfileCount();
  if (count == -1) return 1;
  if (count > 0) return 0;
  // A stop from inside a callback runs on the streaming thread itself, which cannot wait for
  // its own end: the engine then stays, idle, until a stop from another thread.
  if (HTTPGenericServer::OnStreamingThread()) return 0;
  VXLDebugPrint(1, u"[VXLHTTPStopHTTPProfile] Closing the HTTP Streaming thread...");
  // Callbacks still running on the streaming thread may call into the library: wait for the
  // thread without holding the library lock.
  guard.unlock();
  VXLHttpStopAsyncSocketThread();
  guard.lock();
  if (!g_lib.Peek() || !HTTPGenericServer::Instance()) return 0;
  if (HTTPGenericServer::Instance()->GetProfileCount() > 0) {
    VXLHttpStartAsyncSocketThread();  // a profile was started meanwhile
    return 0;
  }
  VXLDebugPrint(1, u"[VXLHTTPStopHTTPProfile] Terminating HTTPLib...");
  VXLHTTPLib::Terminate();
  return 0;
}

void VXLHTTPSetSendStallTimeout(int milliseconds) { HTTPGenericServer::SetSendStallTimeout(milliseconds); }

int VXLHTTPSendResponse(int, int connectionId, VXLHTTPResponseHeaderInfo* response, int finalFlag) {
  std::lock_guard<std::recursive_mutex> guard(g_libLock);
  return VXLHTTPLib::GetInstance()->SendResponse(connectionId, response, finalFlag);
}

int VXLHTTPSendResponseHead(int, int connectionId, const VXLHTTPResponseHead& head, int finalFlag) {
  std::lock_guard<std::recursive_mutex> guard(g_libLock);
  VXLHTTPLib::GetInstance();
  using Result = HTTPGenericServer::ResponseResult;
  const Result r = HTTPGenericServer::GetInstance()->SendResponse(connectionId, head, finalFlag);
  return r == Result::kRefused || r == Result::kSecondHead ? 1 : 0;
}

int VXLHTTPSendFilePiece(int, int connectionId, int fd, int64_t offset, int count, int lastFlag) {
  std::lock_guard<std::recursive_mutex> guard(g_libLock);
  VXLHTTPLib::GetInstance();
  const int r = HTTPGenericServer::GetInstance()->SendFilePiece(connectionId, fd, offset, count, lastFlag);
  return r == HTTPGenericServer::kQueueFull ? VXL_HTTP_SEND_QUEUE_FULL : r;
}

int VXLHTTPSendPacket(int, int connectionId, const unsigned char* bytes, int count, int lastFlag) {
  std::lock_guard<std::recursive_mutex> guard(g_libLock);
  const int r = VXLHTTPLib::GetInstance()->SendPacket(connectionId, bytes, count, lastFlag);
  return r == HTTPGenericServer::kQueueFull ? VXL_HTTP_SEND_QUEUE_FULL : 0;
}
