// Plain records of the device model for the profile's users. Each record comes from
// VXLMemAllocMA zero-filled; the caller deletes the texts in it and frees it with VXLMemFree.
// Lists marked "model's own" point into the model and must not be freed.
#pragma once

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>

struct VXLDeviceInfoRecord {
  VXLString* friendlyName;
  VXLString* udn;
  VXLString* ipAddress;
  void* reserved1[3];
  VXLString* serialNumber;
  VXLString* manufacturer;
  VXLString* modelName;
  VXLString* modelNumber;
  VXLString* deviceType;
  void* reserved2;
};

struct VXLServiceInfoRecord {
  VXLString* serviceType;  // without version
  VXLString* serviceId;
  VXLString* version;
};

struct VXLDetailServiceInfoRecord {
  VXLString* serviceType;
  VXLString* serviceId;
  VXLString* version;
  VXLString* scpdURL;
  VXLString* controlURL;
  VXLString* eventSubURL;
};

struct VXLStateVariableInfoRecord {
  VXLString* name;
  int sendEvents;
  VXLString* dataType;
};

struct VXLDetailStateVariableInfoRecord {
  VXLString* name;
  int sendEvents;
  VXLString* dataType;
  void* reserved;
  VXLLinkedList* allowedValues;  // the model's own list of texts
  int maximum;
  int minimum;
  int step;
};

struct VXLActionInfoRecord {
  VXLString* name;
  VXLLinkedList* arguments;  // the model's own list of UPnPArgument
};

struct VXLArgumentInfoRecord {
  VXLString* name;
  int direction;  // 1 in, 0 out
  VXLString* relatedStateVariable;
  int retval;  // 1 when the argument is the return value
};
