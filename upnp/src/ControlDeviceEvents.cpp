// The control device's control, eventing and multicast-event paths.
#include <vxl/VXLConversion.h>
#include <vxl/http/HTTPInfo.h>
#include <vxl/upnp/UPnPControlDevice.h>

void UPnPControlDevice::NotifyEventStatus(int code, int serviceId, ProfileEventData* data) {}
void UPnPControlDevice::ControlRequestReceived(HTTPInfo* request) {}
void UPnPControlDevice::SubscribeRequestReceived(HTTPInfo* request) {}
void UPnPControlDevice::MultiCastNotificationReceived(HTTPInfo* request) {}
void UPnPControlDevice::__ProcessMulticastNotification(VXLLinkedList* list) {}
