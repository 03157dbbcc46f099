// The in-memory model of a UPnP device as its description documents define it: the device with
// its description fields, icons, services (actions, arguments, state variables) and embedded
// devices. Text setters store a copy and delete the old value; Get... returns a new copy that
// the caller deletes (an empty text when the field holds nothing, unless marked "null when
// none"); Get...List returns the object's own list.
#pragma once

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

class UPnPSubscription;

// A {name, value} pair of owned texts: action arguments, output arguments, evented variables.
class ArgumentList : public VXLUncopyable {
 public:
  ArgumentList() = default;
  ArgumentList(const VXLString* name, const VXLString* value);
  ~ArgumentList() override;
  VXLString* name = nullptr;
  VXLString* value = nullptr;
};
// Deletes every ArgumentList of the list and the list itself; null is ignored.
void FreeArgumentListList(VXLLinkedList* list);

// A description field: the full element name and its text.
struct DescField {
  VXLString* name;
  VXLString* value;
};

class RetValMarker : public VXLUncopyable {};

class UPnPArgument : public VXLUncopyable {
 public:
  ~UPnPArgument() override;
  void SetName(const VXLString* name);
  VXLString* GetName() const;
  void SetRelatedStateVariable(const VXLString* name);
  VXLString* GetRelatedStateVariable() const;
  void SetDirection(int direction) { m_direction = direction; }
  int GetDirection() const { return m_direction; }
  void SetRetVal(RetValMarker* marker);
  RetValMarker* GetRetVal() const { return m_retVal; }

 private:
  int m_direction = 0;  // 1 in, 0 out
  VXLString* m_name = nullptr;
  VXLString* m_related = nullptr;
  RetValMarker* m_retVal = nullptr;
};

class UPnPAction : public VXLUncopyable {
 public:
  UPnPAction();
  ~UPnPAction() override;
  void SetName(const VXLString* name);
  VXLString* GetName() const;
  const VXLString* NameRef() const { return m_name; }
  VXLLinkedList* GetArgumentList() const { return m_arguments; }
  UPnPArgument* CreateArgument() const;
  void AddArgument(UPnPArgument* argument);
  void ClearArguments();

 private:
  VXLString* m_name = nullptr;
  VXLLinkedList* m_arguments;
};

class StateVariable : public VXLUncopyable {
 public:
  StateVariable();
  ~StateVariable() override;
  void SetName(const VXLString* name);
  VXLString* GetName() const;  // null when none
  const VXLString* NameRef() const { return m_name; }
  void SetDataType(const VXLString* type);
  VXLString* GetDataType() const;  // null when none
  void SetValue(const VXLString* value);
  VXLString* GetValue() const;
  const VXLString* ValueRef() const { return m_value; }
  void AddAllowedValue(const VXLString* value);
  void ClearAllowedValues();
  VXLLinkedList* GetAllowedValueList() const { return m_allowed; }
  void SetMaximum(int v) { m_maximum = v; }
  int GetMaximum() const { return m_maximum; }
  void SetMinimum(int v) { m_minimum = v; }
  int GetMinimum() const { return m_minimum; }
  void SetStep(int v) { m_step = v; }
  int GetStep() const { return m_step; }
  void SetSendEvents(int v) { m_sendEvents = v; }
  int GetSendEvents() const { return m_sendEvents; }
  void SetModerated(int v) { m_moderated = v; }
  int IsModerated() const { return m_moderated; }
  void SetModerationInterval(int v) { m_moderationInterval = v; }
  int GetModerationInterval() const { return m_moderationInterval; }
  void SetValueChanged(int v) { m_valueChanged = v; }
  int IsValueChanged() const { return m_valueChanged; }
  void SetCanNotifyNow(int v) { m_canNotifyNow = v; }
  int CanNotifyNow() const { return m_canNotifyNow; }

 private:
  VXLLinkedList* m_allowed;
  int m_maximum = 0;
  int m_minimum = 0;
  int m_step = 0;
  VXLString* m_dataType = nullptr;
  VXLString* m_name = nullptr;
  VXLString* m_value = nullptr;
  int m_sendEvents = 0;
  int m_moderated = 0;
  int m_moderationInterval = 0;
  int m_valueChanged = 0;
  int m_canNotifyNow = 1;
};

class UPnPIcon : public VXLUncopyable {
 public:
  ~UPnPIcon() override;
  void SetMimeType(const VXLString* v);
  void SetWidth(const VXLString* v);
  void SetHeight(const VXLString* v);
  void SetDepth(const VXLString* v);
  void SetURL(const VXLString* v);
  void SetLocalPath(const VXLString* v);
  VXLString* GetMimeType() const;  // copies, null when none
  VXLString* GetWidth() const;
  VXLString* GetHeight() const;
  VXLString* GetDepth() const;
  VXLString* GetURL() const;
  VXLString* MimeTypeRef() const { return m_mimeType; }  // the stored text itself
  VXLString* WidthRef() const { return m_width; }
  VXLString* HeightRef() const { return m_height; }
  VXLString* DepthRef() const { return m_depth; }
  VXLString* URLRef() const { return m_url; }
  VXLString* GetLocalPath() const { return m_localPath; }

 private:
  VXLString* m_mimeType = nullptr;
  VXLString* m_width = nullptr;
  VXLString* m_height = nullptr;
  VXLString* m_depth = nullptr;
  VXLString* m_url = nullptr;
  VXLString* m_localPath = nullptr;
};

class UPnPService : public VXLUncopyable {
 public:
  UPnPService();
  ~UPnPService() override;

  void SetControlURL(const VXLString* v);
  void SetSCPDURL(const VXLString* v);
  void SetEventSubURL(const VXLString* v);
  void SetServiceName(const VXLString* v);
  void SetServiceType(const VXLString* v);
  void SetServiceVersion(const VXLString* v);
  void SetServiceId(const VXLString* v);
  void SetDescFileBasePath(const VXLString* v);
  VXLString* GetControlURL() const;
  VXLString* GetSCPDURL() const;
  VXLString* GetEventSubURL() const;
  VXLString* GetServiceName() const;
  VXLString* GetServiceType() const;
  VXLString* GetServiceVersion() const;
  VXLString* GetServiceId() const;
  // Stored texts themselves (null when none), for look-ups that need no copy.
  const VXLString* ControlURLRef() const { return m_controlURL; }
  const VXLString* SCPDURLRef() const { return m_scpdURL; }
  const VXLString* EventSubURLRef() const { return m_eventSubURL; }
  const VXLString* ServiceNameRef() const { return m_serviceName; }
  const VXLString* ServiceTypeRef() const { return m_serviceType; }
  const VXLString* ServiceVersionRef() const { return m_serviceVersion; }
  const VXLString* ServiceIdRef() const { return m_serviceId; }

  void AddAction(UPnPAction* action);
  void AddStateVariable(StateVariable* variable);
  void AddSubscription(UPnPSubscription* subscription);
  VXLLinkedList* GetActionList() const { return m_actions; }
  VXLLinkedList* GetStateVariableList() const { return m_variables; }
  VXLLinkedList* GetSubscriberList() const { return m_subscribers; }
  VXLLinkedList* GetDescFieldList() const { return m_descFields; }
  void SetEventKey(int key) { m_eventKey = key == 0 ? 1 : key; }
  int GetEventKey() const { return m_eventKey; }
  void SetDescriptionFetched() { m_fetched = 1; }
  int IsDescriptionFetched() const { return m_fetched; }
  VXLChar* GetDescriptionXMLDataMA() const;
  // Keeps a copy of a fetched SCPD (a remote service has no description file to read back).
  void SetDescriptionText(const VXLString* text);

  StateVariable* FindStateVariable(const VXLString* name) const;
  UPnPAction* FindAction(const VXLString* name) const;
  UPnPSubscription* FindSubscription(const VXLString* sid) const;
  void RemoveSubscription(UPnPSubscription* subscription);
  void ResetSubscriptions();
  UPnPAction* CreateAction() const;
  StateVariable* CreateStateVariable() const;

  // ---- descriptions ----
  int ParseServiceDescFile(const VXLString* text);
  VXLString* GetServDescXML();
  int GetServDescXMLSize() const;

 private:
  friend class UPnPDevice;
  VXLString* BuildSCPDPath(bool forSize) const;
  int ParseActionList(struct XMLReader* reader);
  int ParseArgumentList(struct XMLReader* reader, UPnPAction* action);
  int ParseStateVariables(struct XMLReader* reader);

  VXLString* m_controlURL = nullptr;
  VXLString* m_scpdURL = nullptr;
  VXLString* m_eventSubURL = nullptr;
  VXLString* m_serviceName = nullptr;
  VXLString* m_serviceType = nullptr;
  VXLString* m_serviceVersion = nullptr;
  VXLString* m_serviceId = nullptr;
  VXLString* m_descBasePath = nullptr;
  VXLLinkedList* m_actions;
  VXLLinkedList* m_subscribers;
  VXLLinkedList* m_variables;
  int m_eventKey = 0;
  int m_fetched = 0;
  VXLLinkedList* m_descFields;
  VXLString* m_scpdText = nullptr;
};

class UPnPDevice : public VXLUncopyable {
 public:
  explicit UPnPDevice(const VXLString* descriptionBasePath);
  ~UPnPDevice() override;

  void SetDescURL(const VXLString* v);
  VXLString* GetDescURL() const;  // null when none
  void SetSpecVersionMajor(const VXLString* v);
  void SetSpecVersionMinor(const VXLString* v);
  VXLString* GetSpecVersionMajor() const;
  void SetDLNACap(const VXLString* v);
  VXLString* GetDLNACap() const;
  void SetDeviceType(const VXLString* v);
  VXLString* GetDeviceType() const;
  // Stores the text XML-unescaped; null changes nothing.
  void SetFriendlyName(const VXLString* v);
  VXLString* GetFriendlyName() const;
  void SetManufacturer(const VXLString* v);
  VXLString* GetManufacturer() const;
  void SetManufacturerURL(const VXLString* v);
  VXLString* GetManufacturerURL() const;
  void SetModelDescription(const VXLString* v);
  VXLString* GetModelDescription() const;
  void SetModelName(const VXLString* v);
  VXLString* GetModelName() const;
  void SetModelNumber(const VXLString* v);
  VXLString* GetModelNumber() const;
  void SetModelURL(const VXLString* v);
  VXLString* GetModelURL() const;
  void SetUDN(const VXLString* v);
  VXLString* GetUDN() const;
  void SetDeviceID(const VXLString* v);
  VXLString* GetDeviceID() const;
  void SetLocation(const VXLString* v);
  VXLString* GetLocation() const;
  void SetURLBase(const VXLString* v);
  VXLString* GetURLBase() const;  // null when none
  void SetUPC(const VXLString* v);
  VXLString* GetUPC() const;
  void SetSerialNumber(const VXLString* v);
  VXLString* GetSerialNumber() const;
  void SetPresentationURL(const VXLString* v);
  VXLString* GetPresentationURL() const;
  void SetIPAddress(const VXLString* v);
  VXLString* GetIPAddress() const;
  void SetPort(int v) { m_port = v; }
  int GetPort() const { return m_port; }
  void SetMaxAge(int v) { m_maxAge = v; }
  int GetMaxAge() const { return m_maxAge; }
  void SetAvailable(int v) { m_available = v; }
  int GetAvailable() const { return m_available; }

  // Stored texts themselves (null when none).
  const VXLString* UDNRef() const { return m_udn; }
  const VXLString* DeviceTypeRef() const { return m_deviceType; }
  const VXLString* DescURLRef() const { return m_descURL; }
  const VXLString* DescBasePathRef() const { return m_basePath; }

  void AddService(UPnPService* service);
  void AddEmbeddedDevice(UPnPDevice* device);
  void AddIcon(UPnPIcon* icon);
  VXLLinkedList* GetServiceList() const { return m_services; }
  VXLLinkedList* GetEmbeddedDeviceList() const { return m_embedded; }
  VXLLinkedList* GetIconListRef() const { return m_icons; }
  VXLLinkedList* GetDescFieldList() const { return m_descFields; }
  VXLLinkedList* GetDeviceIconList() const;  // new list of new icons (no local path)

  VXLString* GetDescFieldValue(const VXLChar* name) const;
  VXLChar* GetDescriptionXMLDataMA() const;
  VXLString* GetDeviceTypeWithoutVersion() const;
  UPnPService* FindServiceByType(const VXLString* text) const;
  UPnPService* FindServiceById(const VXLString* text) const;
  UPnPService* FindServiceByName(const VXLString* text) const;
  UPnPService* FindServiceByEventSubURL(const VXLString* text) const;
  int HasServiceType(const VXLString* text) const;
  int HasEmbeddedDeviceOfType(const VXLString* text) const;
  UPnPService* CreateService() const;
  UPnPIcon* CreateIcon() const;
  int RemoveEmbeddedDevice(UPnPDevice* device);
  int ClearEmbeddedDeviceList();
  void ResetSubscriptions();

  // ---- descriptions ----
  int ParseDeviceDescFile(VXLString* text, int mode);
  VXLString* GetDescription(const VXLString* path);
  int GetDescriptionSize(const VXLString* path);
  int ModifyPropertyofDeviceDescFile(const VXLString* name, const VXLString* text, const VXLString* anchor);
  int StoreDeviceDescriptionIntoTheFile();
  // The description file of this device's base path, or null.
  VXLString* DescriptionFilePath() const;
  static VXLString* __extractServiceType(const VXLString* urn);
  static VXLString* __extractServiceName(const VXLString* urn);
  static VXLString* __extractServiceVersion(const VXLString* urn);

 protected:
  // Whether the base path names the description file itself rather than its folder.
  static bool IsDescriptionFilePath(const VXLString* path);

 private:
  int __ParserDescription(struct XMLReader* reader, int mode);
  int ParseRootDeviceChild(struct XMLReader* reader, struct XMLNodeInfo* info, int mode);
  int ParseDeviceChain(struct XMLReader* reader, struct XMLNodeInfo* info, UPnPDevice* target, int mode, bool root);
  int __AddEmbeddedDevice(struct XMLReader* reader, int mode);
  int __ParseService(struct XMLReader* reader, UPnPDevice* target, int mode);
  int __ParseIcon(struct XMLReader* reader, UPnPDevice* target);
  void AddFieldsBelow(struct XMLReader* reader, int depth);
  void AddDescField(const VXLString* name, const VXLString* value);
  bool LoadDescriptionFile();

  VXLString* m_basePath = nullptr;
  VXLString* m_descURL = nullptr;
  VXLString* m_specMinor = nullptr;
  VXLString* m_specMajor = nullptr;
  VXLString* m_dlnaCap = nullptr;
  VXLString* m_deviceType = nullptr;
  VXLString* m_friendlyName = nullptr;
  VXLString* m_manufacturer = nullptr;
  VXLString* m_manufacturerURL = nullptr;
  VXLString* m_modelDescription = nullptr;
  VXLString* m_modelName = nullptr;
  VXLString* m_modelNumber = nullptr;
  VXLString* m_modelURL = nullptr;
  VXLString* m_udn = nullptr;
  VXLString* m_deviceID = nullptr;
  VXLString* m_location = nullptr;
  VXLString* m_urlBase = nullptr;
  VXLString* m_upc = nullptr;
  VXLString* m_serialNumber = nullptr;
  VXLString* m_presentationURL = nullptr;
  VXLString* m_ipAddress = nullptr;
  int m_port = 0;
  VXLLinkedList* m_icons;
  VXLLinkedList* m_services;
  int m_maxAge = 0;
  VXLLinkedList* m_embedded;
  VXLLinkedList* m_descFields;
  int m_available = 1;
  int m_embeddedDepth = 0;

 protected:
  VXLString* mFullDescriptionFile = nullptr;
};

// A remote device of the control point (built without description base path).
class ExternalUPnPDevice : public UPnPDevice {
 public:
  ExternalUPnPDevice() : UPnPDevice(nullptr) {}
};

// A parsed action response handed from the control point to its profile; owns nothing.
class SOAPResponseInfo : public VXLUncopyable {
 public:
  void SetActionId(int id) { m_actionId = id; }
  int GetActionId() const { return m_actionId; }
  void SetActionName(VXLString* name) { m_actionName = name; }
  VXLString* GetActionName() const { return m_actionName; }
  void SetArgumentList(VXLLinkedList* list) { m_arguments = list; }
  VXLLinkedList* GetArgumentList() const { return m_arguments; }
  void SetServiceType(VXLString* type) { m_serviceType = type; }

 private:
  int m_actionId = -1;
  VXLString* m_actionName = nullptr;
  VXLLinkedList* m_arguments = nullptr;
  VXLString* m_serviceType = nullptr;
};

// Frees a description-field list's records (not the list).
void FreeDescFields(VXLLinkedList* list);
