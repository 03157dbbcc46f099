// The in-memory model of a UPnP device as its description documents define it: the device with
// its description fields, icons, services (actions, arguments, state variables) and embedded
// devices. Text setters store a copy in place of the old value; Get... returns a new copy the
// caller owns (an empty text when the field holds nothing, unless marked "null when none");
// ...Ref returns the stored text itself; Get...List returns the object's own list.
#pragma once

#include <memory>

#include <vxl/VXLList.h>
#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

// Holds a device as a tree that parsing fills and lookups walk: a device has icons, services and
// further devices of its own type, a service has actions, state variables and subscriptions, and
// an action has its arguments. An argument refers to its state variable by name rather than by
// pointer, so following that link means a search in the owning service. Texts sit in owning
// pointers, where null means nothing was stored, which differs from a stored empty text. The model
// objects are uncopyable, so what the lists and finders hand out are the live objects, and a
// change made through them changes the tree. Subscriptions pass through here only as pointers, so
// a forward declaration is enough.
class UPnPSubscription;

// A {name, value} pair of owned texts: action arguments, output arguments, evented variables.
class ArgumentList : public VXLUncopyable {
 public:
  // Leaves both texts null, so a reader of a pair built this way has to check each pointer before
  // using it.
  ArgumentList() = default;
  ArgumentList(const VXLString* name, const VXLString* value);
  ~ArgumentList() override;
  // Public and owning: code may move a text in or out without copying it, and a text that was
  // moved out leaves null behind.
  std::unique_ptr<VXLString> name;
  std::unique_ptr<VXLString> value;
};
// Deletes every ArgumentList of the list and the list itself; null is ignored.
void FreeArgumentListList(VXLLinkedList* list);

// A description field: the full element name and its text.
struct DescField {
  // The name keeps any namespace prefix, so dlna:X_DLNACAP and X_DLNACAP are two different fields.
  // The owning pointers make a record movable but not copyable.
  std::unique_ptr<VXLString> name;
  std::unique_ptr<VXLString> value;
};

// Carries no data: the presence of a marker on an argument is the whole information, so callers
// test the pointer for null and read nothing from it.
class RetValMarker : public VXLUncopyable {};

class UPnPArgument : public VXLUncopyable {
 public:
  ~UPnPArgument() override;
  void SetName(const VXLString* name);
  std::unique_ptr<VXLString> GetName() const;
  void SetRelatedStateVariable(const VXLString* name);
  std::unique_ptr<VXLString> GetRelatedStateVariable() const;
  // Direction is a plain number with 1 for in and 0 for out, so a test for input can use the value
  // directly as a truth value.
  void SetDirection(int direction) { m_direction = direction; }
  int GetDirection() const { return m_direction; }
  void SetRetVal(RetValMarker* marker);
  // Returns the stored pointer and not a copy, unlike the text getters above; null means the
  // argument carries no marker.
  RetValMarker* GetRetVal() const { return m_retVal; }

 private:
  // Starts as 0, so an argument whose direction was never set reads as an output argument.
  int m_direction = 0;  // 1 in, 0 out
  std::unique_ptr<VXLString> m_name;
  std::unique_ptr<VXLString> m_related;
  // A raw pointer, so nothing releases the marker automatically. Any change to who owns it has to
  // be made by hand in SetRetVal and in the destructor.
  RetValMarker* m_retVal = nullptr;
};

class UPnPAction : public VXLUncopyable {
 public:
  UPnPAction();
  ~UPnPAction() override;
  void SetName(const VXLString* name);
  std::unique_ptr<VXLString> GetName() const;
  // Borrowed from the action: the pointer goes stale when SetName replaces the text or the action
  // is deleted. Take GetName when the text has to live longer.
  const VXLString* NameRef() const { return m_name.get(); }
  // The action keeps ownership of the list through its owning pointer, so a caller may walk it but
  // must not delete it.
  VXLLinkedList* GetArgumentList() const { return m_arguments.get(); }
  UPnPArgument* CreateArgument() const;
  void AddArgument(UPnPArgument* argument);
  void ClearArguments();

 private:
  std::unique_ptr<VXLString> m_name;
  std::unique_ptr<VXLLinkedList> m_arguments;
};

// Combines the declared side of a variable (type, range, allowed values) with its run-time side
// (current value and the flags that steer eventing). The inline flag setters touch just their own
// field, so code that changes one flag has to update the related ones itself.
class StateVariable : public VXLUncopyable {
 public:
  StateVariable();
  ~StateVariable() override;
  void SetName(const VXLString* name);
  // Null has to be checked here, whereas GetValue gives an empty text when nothing is stored.
  std::unique_ptr<VXLString> GetName() const;  // null when none
  const VXLString* NameRef() const { return m_name.get(); }
  void SetDataType(const VXLString* type);
  std::unique_ptr<VXLString> GetDataType() const;  // null when none
  void SetValue(const VXLString* value);
  std::unique_ptr<VXLString> GetValue() const;
  // The way to tell a value that was never set from an empty one: this returns null for the first,
  // while GetValue returns an empty text for both.
  const VXLString* ValueRef() const { return m_value.get(); }
  void AddAllowedValue(const VXLString* value);
  void ClearAllowedValues();
  VXLLinkedList* GetAllowedValueList() const { return m_allowed.get(); }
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
  // Independent of the changed flag: setting this to 1 neither marks nor clears a pending change,
  // so a sender has to look at both.
  void SetCanNotifyNow(int v) { m_canNotifyNow = v; }
  int CanNotifyNow() const { return m_canNotifyNow; }

 private:
  std::unique_ptr<VXLLinkedList> m_allowed;
  // The range starts as 0, 0, 0 and has no separate mark for "not declared". A variable without a
  // range therefore looks the same as one declared with minimum 0, maximum 0 and step 0, and
  // checking a value of 5 against it blindly would reject the value.
  int m_maximum = 0;
  int m_minimum = 0;
  int m_step = 0;
  std::unique_ptr<VXLString> m_dataType;
  std::unique_ptr<VXLString> m_name;
  std::unique_ptr<VXLString> m_value;
  // Off by default, so a variable does not count as evented until SetSendEvents stores a nonzero
  // value.
  int m_sendEvents = 0;
  int m_moderated = 0;
  int m_moderationInterval = 0;
  int m_valueChanged = 0;
  // The one flag that starts at 1: a new variable may be notified at once, and is held back only
  // after something sets this to 0.
  int m_canNotifyNow = 1;
};

// Width, height and depth are kept as texts, as they stand in the description. Compare them as
// numbers only after converting them, since "48" sorts after "120" as text.
class UPnPIcon : public VXLUncopyable {
 public:
  ~UPnPIcon() override;
  void SetMimeType(const VXLString* v);
  void SetWidth(const VXLString* v);
  void SetHeight(const VXLString* v);
  void SetDepth(const VXLString* v);
  void SetURL(const VXLString* v);
  void SetLocalPath(const VXLString* v);
  std::unique_ptr<VXLString> GetMimeType() const;  // copies, null when none
  std::unique_ptr<VXLString> GetWidth() const;
  std::unique_ptr<VXLString> GetHeight() const;
  std::unique_ptr<VXLString> GetDepth() const;
  std::unique_ptr<VXLString> GetURL() const;
  // These pointers are not const, so a change made through one of them alters the icon itself.
  // They stay valid only until the matching setter replaces the text or the icon goes away.
  VXLString* MimeTypeRef() const { return m_mimeType.get(); }  // the stored text itself
  VXLString* WidthRef() const { return m_width.get(); }
  VXLString* HeightRef() const { return m_height.get(); }
  VXLString* DepthRef() const { return m_depth.get(); }
  VXLString* URLRef() const { return m_url.get(); }
  // Despite its Get name this returns the stored text itself, not a new copy. The icon still owns
  // it, so a caller that deleted it would cause a second delete later.
  VXLString* GetLocalPath() const { return m_localPath.get(); }

 private:
  std::unique_ptr<VXLString> m_mimeType;
  std::unique_ptr<VXLString> m_width;
  std::unique_ptr<VXLString> m_height;
  std::unique_ptr<VXLString> m_depth;
  std::unique_ptr<VXLString> m_url;
  std::unique_ptr<VXLString> m_localPath;
};

// Ties together how a service is addressed (its URLs), how it is identified (type, version, id,
// name) and what it offers. Type and version are separate fields, so a caller that needs the
// versioned type has to use both.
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
  std::unique_ptr<VXLString> GetControlURL() const;
  std::unique_ptr<VXLString> GetSCPDURL() const;
  std::unique_ptr<VXLString> GetEventSubURL() const;
  std::unique_ptr<VXLString> GetServiceName() const;
  std::unique_ptr<VXLString> GetServiceType() const;
  std::unique_ptr<VXLString> GetServiceVersion() const;
  std::unique_ptr<VXLString> GetServiceId() const;
  // Stored texts themselves (null when none), for look-ups that need no copy.
  const VXLString* ControlURLRef() const { return m_controlURL.get(); }
  const VXLString* SCPDURLRef() const { return m_scpdURL.get(); }
  const VXLString* EventSubURLRef() const { return m_eventSubURL.get(); }
  const VXLString* ServiceNameRef() const { return m_serviceName.get(); }
  const VXLString* ServiceTypeRef() const { return m_serviceType.get(); }
  const VXLString* ServiceVersionRef() const { return m_serviceVersion.get(); }
  const VXLString* ServiceIdRef() const { return m_serviceId.get(); }

  void AddAction(UPnPAction* action);
  void AddStateVariable(StateVariable* variable);
  void AddSubscription(UPnPSubscription* subscription);
  VXLLinkedList* GetActionList() const { return m_actions.get(); }
  VXLLinkedList* GetStateVariableList() const { return m_variables.get(); }
  VXLLinkedList* GetSubscriberList() const { return m_subscribers.get(); }
  VXLLinkedList* GetDescFieldList() const { return m_descFields.get(); }
  // Zero is never stored through this setter: SetEventKey(0) keeps 1, while SetEventKey(7) keeps
  // 7. A counter that wraps round to 0 therefore goes on at 1, and 0 stays the mark of a service
  // whose key has not been set yet.
  void SetEventKey(int key) { m_eventKey = key == 0 ? 1 : key; }
  int GetEventKey() const { return m_eventKey; }
  // Takes no argument and only sets the flag; there is no matching call to clear it, so a service
  // counts as fetched from then on.
  void SetDescriptionFetched() { m_fetched = 1; }
  int IsDescriptionFetched() const { return m_fetched; }
  VXLChar* GetDescriptionXMLDataMA() const;
  // Keeps a copy of a fetched SCPD (a remote service has no description file to read back).
  void SetDescriptionText(const VXLString* text);

  // A hit is the service's own entry, since state variables cannot be copied. Setting a value
  // through it changes what other users of the service see.
  StateVariable* FindStateVariable(const VXLString* name) const;
  UPnPAction* FindAction(const VXLString* name) const;
  UPnPSubscription* FindSubscription(const VXLString* sid) const;
  // Takes the object and not its SID, so a caller that knows only the SID gets the pointer from
  // FindSubscription first.
  void RemoveSubscription(UPnPSubscription* subscription);
  void ResetSubscriptions();
  UPnPAction* CreateAction() const;
  StateVariable* CreateStateVariable() const;

  // ---- descriptions ----
  int ParseServiceDescFile(const VXLString* text);
  // Not const, unlike GetServDescXMLSize, so it cannot be called through a const service and
  // callers should allow for a change of the object's state.
  std::unique_ptr<VXLString> GetServDescXML();
  int GetServDescXMLSize() const;

 private:
  // Lets the device reach the private fields directly, so a renamed field or a changed rule in
  // this class has to be checked against the device's code too.
  friend class UPnPDevice;
  std::unique_ptr<VXLString> BuildSCPDPath(bool forSize) const;
  // The three list parsers are handed the reader by pointer and so share its position: what one
  // consumes, the next no longer sees. Writing "struct" in the parameter also declares XMLReader
  // on the spot, which spares this header an include.
  int ParseActionList(struct XMLReader* reader);
  // Gets the action as well, because arguments are stored in the action being read and not in the
  // service.
  int ParseArgumentList(struct XMLReader* reader, UPnPAction* action);
  int ParseStateVariables(struct XMLReader* reader);

  std::unique_ptr<VXLString> m_controlURL;
  std::unique_ptr<VXLString> m_scpdURL;
  std::unique_ptr<VXLString> m_eventSubURL;
  std::unique_ptr<VXLString> m_serviceName;
  std::unique_ptr<VXLString> m_serviceType;
  std::unique_ptr<VXLString> m_serviceVersion;
  std::unique_ptr<VXLString> m_serviceId;
  std::unique_ptr<VXLString> m_descBasePath;
  std::unique_ptr<VXLLinkedList> m_actions;
  std::unique_ptr<VXLLinkedList> m_subscribers;
  std::unique_ptr<VXLLinkedList> m_variables;
  int m_eventKey = 0;
  int m_fetched = 0;
  // FreeDescFields deletes the records but leaves the list, so it has to run while this list still
  // exists; the owning pointer then releases the list itself.
  std::unique_ptr<VXLLinkedList> m_descFields;
  std::unique_ptr<VXLString> m_scpdText;
};

class UPnPDevice : public VXLUncopyable {
 public:
  // Null is an accepted path: ExternalUPnPDevice passes it for devices that have no description
  // files here.
  explicit UPnPDevice(const VXLString* descriptionBasePath);
  ~UPnPDevice() override;

  void SetDescURL(const VXLString* v);
  // Check for null before use: this getter and GetURLBase differ from most text getters here,
  // which return an empty text instead.
  std::unique_ptr<VXLString> GetDescURL() const;  // null when none
  void SetSpecVersionMajor(const VXLString* v);
  void SetSpecVersionMinor(const VXLString* v);
  std::unique_ptr<VXLString> GetSpecVersionMajor() const;
  void SetDLNACap(const VXLString* v);
  std::unique_ptr<VXLString> GetDLNACap() const;
  void SetDeviceType(const VXLString* v);
  std::unique_ptr<VXLString> GetDeviceType() const;
  // Stores the text XML-unescaped; null changes nothing.
  void SetFriendlyName(const VXLString* v);
  // The text comes back unescaped, so it has to be escaped again before it goes into XML. A name
  // set as "A &amp; B" is returned as "A & B", whose bare ampersand would break a document.
  std::unique_ptr<VXLString> GetFriendlyName() const;
  void SetManufacturer(const VXLString* v);
  std::unique_ptr<VXLString> GetManufacturer() const;
  void SetManufacturerURL(const VXLString* v);
  std::unique_ptr<VXLString> GetManufacturerURL() const;
  void SetModelDescription(const VXLString* v);
  std::unique_ptr<VXLString> GetModelDescription() const;
  void SetModelName(const VXLString* v);
  std::unique_ptr<VXLString> GetModelName() const;
  void SetModelNumber(const VXLString* v);
  std::unique_ptr<VXLString> GetModelNumber() const;
  void SetModelURL(const VXLString* v);
  std::unique_ptr<VXLString> GetModelURL() const;
  void SetUDN(const VXLString* v);
  std::unique_ptr<VXLString> GetUDN() const;
  void SetDeviceID(const VXLString* v);
  std::unique_ptr<VXLString> GetDeviceID() const;
  void SetLocation(const VXLString* v);
  std::unique_ptr<VXLString> GetLocation() const;
  void SetURLBase(const VXLString* v);
  std::unique_ptr<VXLString> GetURLBase() const;  // null when none
  void SetUPC(const VXLString* v);
  std::unique_ptr<VXLString> GetUPC() const;
  void SetSerialNumber(const VXLString* v);
  std::unique_ptr<VXLString> GetSerialNumber() const;
  void SetPresentationURL(const VXLString* v);
  std::unique_ptr<VXLString> GetPresentationURL() const;
  void SetIPAddress(const VXLString* v);
  std::unique_ptr<VXLString> GetIPAddress() const;
  void SetPort(int v) { m_port = v; }
  int GetPort() const { return m_port; }
  void SetMaxAge(int v) { m_maxAge = v; }
  int GetMaxAge() const { return m_maxAge; }
  void SetAvailable(int v) { m_available = v; }
  int GetAvailable() const { return m_available; }

  // Stored texts themselves (null when none).
  const VXLString* UDNRef() const { return m_udn.get(); }
  const VXLString* DeviceTypeRef() const { return m_deviceType.get(); }
  const VXLString* DescURLRef() const { return m_descURL.get(); }
  const VXLString* DescBasePathRef() const { return m_basePath.get(); }

  void AddService(UPnPService* service);
  void AddEmbeddedDevice(UPnPDevice* device);
  void AddIcon(UPnPIcon* icon);
  VXLLinkedList* GetServiceList() const { return m_services.get(); }
  VXLLinkedList* GetEmbeddedDeviceList() const { return m_embedded.get(); }
  VXLLinkedList* GetIconListRef() const { return m_icons.get(); }
  VXLLinkedList* GetDescFieldList() const { return m_descFields.get(); }
  // The caller has to release both the icons and the list, whereas the list from GetIconListRef
  // stays the device's own and must not be freed.
  VXLLinkedList* GetDeviceIconList() const;  // new list of new icons (no local path)

  std::unique_ptr<VXLString> GetDescFieldValue(const VXLChar* name) const;
  VXLChar* GetDescriptionXMLDataMA() const;
  std::unique_ptr<VXLString> GetDeviceTypeWithoutVersion() const;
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
  std::unique_ptr<VXLString> GetDescription(const VXLString* path);
  int GetDescriptionSize(const VXLString* path);
  int ModifyPropertyofDeviceDescFile(const VXLString* name, const VXLString* text, const VXLString* anchor);
  int StoreDeviceDescriptionIntoTheFile();
  // The description file of this device's base path, or null.
  std::unique_ptr<VXLString> DescriptionFilePath() const;
  // The three extractors are static, so a URN can be taken apart before any device or service
  // object exists. Each result belongs to the caller.
  static std::unique_ptr<VXLString> ExtractServiceType(const VXLString* urn);     // formerly __extractServiceType
  static std::unique_ptr<VXLString> ExtractServiceName(const VXLString* urn);     // formerly __extractServiceName
  static std::unique_ptr<VXLString> ExtractServiceVersion(const VXLString* urn);  // formerly __extractServiceVersion

 protected:
  // Whether the base path names the description file itself rather than its folder.
  static bool IsDescriptionFilePath(const VXLString* path);

 private:
  int ParseDescriptionTree(struct XMLReader* reader, int mode);  // formerly __ParserDescription
  int ParseRootDeviceChild(struct XMLReader* reader, struct XMLNodeInfo* info, int mode);
  // The target is the device being filled, which may differ from the object that runs the parse;
  // this lets the same code serve the root and the embedded devices, with "root" telling the two
  // cases apart.
  int ParseDeviceChain(struct XMLReader* reader, struct XMLNodeInfo* info, UPnPDevice* target, int mode, bool root);
  int ParseEmbeddedDevice(struct XMLReader* reader, int mode);                      // formerly __AddEmbeddedDevice
  // The target receives the service, while mode is handed down from ParseDeviceDescFile through
  // the parsers in between.
  int ParseServiceElement(struct XMLReader* reader, UPnPDevice* target, int mode);  // formerly __ParseService
  int ParseIconElement(struct XMLReader* reader, UPnPDevice* target);               // formerly __ParseIcon
  void AddFieldsBelow(struct XMLReader* reader, int depth);
  void AddDescField(const VXLString* name, const VXLString* value);
  bool LoadDescriptionFile();

  std::unique_ptr<VXLString> m_basePath;
  std::unique_ptr<VXLString> m_descURL;
  std::unique_ptr<VXLString> m_specMinor;
  std::unique_ptr<VXLString> m_specMajor;
  std::unique_ptr<VXLString> m_dlnaCap;
  std::unique_ptr<VXLString> m_deviceType;
  std::unique_ptr<VXLString> m_friendlyName;
  std::unique_ptr<VXLString> m_manufacturer;
  std::unique_ptr<VXLString> m_manufacturerURL;
  std::unique_ptr<VXLString> m_modelDescription;
  std::unique_ptr<VXLString> m_modelName;
  std::unique_ptr<VXLString> m_modelNumber;
  std::unique_ptr<VXLString> m_modelURL;
  std::unique_ptr<VXLString> m_udn;
  std::unique_ptr<VXLString> m_deviceID;
  std::unique_ptr<VXLString> m_location;
  std::unique_ptr<VXLString> m_urlBase;
  std::unique_ptr<VXLString> m_upc;
  std::unique_ptr<VXLString> m_serialNumber;
  std::unique_ptr<VXLString> m_presentationURL;
  std::unique_ptr<VXLString> m_ipAddress;
  int m_port = 0;
  std::unique_ptr<VXLLinkedList> m_icons;
  std::unique_ptr<VXLLinkedList> m_services;
  int m_maxAge = 0;
  std::unique_ptr<VXLLinkedList> m_embedded;
  std::unique_ptr<VXLLinkedList> m_descFields;
  // A new device counts as available until SetAvailable says otherwise, so code that tracks a
  // device going away has to clear this itself.
  int m_available = 1;
  int m_embeddedDepth = 0;

 protected:
  // Protected, unlike the other fields, so derived classes can use it directly and depend on its
  // name and type.
  std::unique_ptr<VXLString> mFullDescriptionFile;
};

// A remote device of the control point (built without description base path).
class ExternalUPnPDevice : public UPnPDevice {
 public:
  // With no base path there is no description file to fall back on, so code that handles any
  // UPnPDevice has to allow for a missing path.
  ExternalUPnPDevice() : UPnPDevice(nullptr) {}
};

// A parsed action response handed from the control point to its profile; owns nothing.
class SOAPResponseInfo : public VXLUncopyable {
 public:
  // Stores the id as given; -1 is the value of an object on which this was never called, which
  // leaves 0 usable as a real id.
  void SetActionId(int id) { m_actionId = id; }
  int GetActionId() const { return m_actionId; }
  // Keeps the pointer without copying the text. The name, like the argument list and the service
  // type, has to outlive this object, and a receiver that needs them later has to make its own
  // copies.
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
