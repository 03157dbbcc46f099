// The two constant name tables of the server: DMSStrings (ConnectionManager) and CDSHelper
// (ContentDirectory). Built once, then only read from many threads.
#pragma once

#include <vxl/VXLString.h>
#include <vxl/VXLTypes.h>

// Each name is a pointer that starts null, so an entry that could not be built can be told from
// one that was, and Complete() reports on the table as a whole. The fields are public and not
// const, so callers have to treat them as constants themselves.
class DMSStrings : public VXLUncopyable {
 public:
  // The constructor is private, so this is the way to the table; ask Complete() before relying on
  // a field.
  static DMSStrings* GetInstance();
  static int DestroyInstance();

  // Actions.
  VXLString* GetProtocolInfo = nullptr;
  VXLString* GetCurrentConnectionIDs = nullptr;
  VXLString* GetCurrentConnectionInfo = nullptr;
  VXLString* PrepareForConnection = nullptr;
  VXLString* ConnectionComplete = nullptr;
  // Arguments.
  VXLString* Source = nullptr;
  VXLString* Sink = nullptr;
  VXLString* AVTransportID = nullptr;
  VXLString* RcsID = nullptr;
  VXLString* ConnectionIDs = nullptr;
  VXLString* ProtocolInfo = nullptr;
  VXLString* PeerConnectionManager = nullptr;
  VXLString* PeerConnectionID = nullptr;
  VXLString* Direction = nullptr;
  VXLString* Status = nullptr;
  // State variables.
  VXLString* SourceProtocolInfo = nullptr;
  VXLString* SinkProtocolInfo = nullptr;
  VXLString* CurrentConnectionIDs = nullptr;
  VXLString* ConnectionStatusSV = nullptr;
  VXLString* DirectionSV = nullptr;
  VXLString* ProtocolInfoSV = nullptr;
  VXLString* ConnectionManagerSV = nullptr;
  VXLString* ConnectionIDSV = nullptr;
  VXLString* AVTransportIDSV = nullptr;
  VXLString* RcsIDSV = nullptr;
  // The source protocols answered when the description gives SourceProtocolInfo no value.
  VXLString* DefaultSourceProtocolInfo = nullptr;
  VXLString* FaultTemplate = nullptr;

  // Whether every entry could be built; a table that could not is refused by its users.
  bool Complete() const;

 private:
  // Constructor and destructor are both private, so code outside the class can neither create a
  // second table nor delete this one through its type.
  DMSStrings();
  ~DMSStrings() override;
};

// OrbeluneAppCDS matches requested action names against these entries without regard to case, so
// "browse" finds Browse. As in DMSStrings, every pointer is null until it is built.
class CDSHelper {
 public:
  // OrbeluneAppCDS takes this pointer once, in its constructor, and keeps it, so the table has to
  // outlive that object.
  static CDSHelper* GetInstance();
  static int DestroyInstance();
  CDSHelper(const CDSHelper&) = delete;
  CDSHelper& operator=(const CDSHelper&) = delete;

  // Standard actions.
  VXLString* Browse = nullptr;
  VXLString* CreateObject = nullptr;
  VXLString* CreateReference = nullptr;
  VXLString* DeleteResource = nullptr;
  VXLString* DestroyObject = nullptr;
  VXLString* ExportResource = nullptr;
  VXLString* GetSearchCapabilities = nullptr;
  VXLString* GetSortCapabilities = nullptr;
  VXLString* GetSystemUpdateID = nullptr;
  VXLString* GetTransferProgress = nullptr;
  VXLString* ImportResource = nullptr;
  VXLString* StopTransferResource = nullptr;
  VXLString* X_GetFeatureList = nullptr;
  VXLString* GetFeatureList = nullptr;
  VXLString* GetServiceResetToken = nullptr;
  VXLString* Search = nullptr;
  VXLString* X_GetIndexFromRID = nullptr;
  VXLString* X_GetObjectIDfromIndex = nullptr;
  VXLString* CategoryType = nullptr;
  VXLString* RID = nullptr;
  VXLString* Index = nullptr;
  VXLString* ObjectID = nullptr;
  VXLString* X_BACKUP_START = nullptr;
  VXLString* X_BACKUP_DONE = nullptr;
  VXLString* NumOfContents = nullptr;
  VXLString* off = nullptr;
  VXLString* X_DOWNLOAD_START = nullptr;
  VXLString* X_DOWNLOAD_DONE = nullptr;
  VXLString* X_WAKEUP_START = nullptr;
  VXLString* systemTime = nullptr;
  VXLString* wakeupTime = nullptr;
  VXLString* UpdateObject = nullptr;
  VXLString* CurrentTagValue = nullptr;
  VXLString* NewTagValue = nullptr;
  VXLString* X_SetBookmark = nullptr;
  // The two SV entries name the state variables whose text is looked up, while SearchCaps and
  // SortCaps name the output arguments that carry it. GetSearchCapabilities, for instance, reads
  // SearchCapabilitiesSV and answers in SearchCaps.
  VXLString* SearchCapabilitiesSV = nullptr;
  VXLString* SortCapabilitiesSV = nullptr;
  VXLString* SearchCaps = nullptr;
  VXLString* SortCaps = nullptr;
  VXLString* Id = nullptr;
  VXLString* PosSecond = nullptr;
  VXLString* X_GetLocusXmlUrl = nullptr;
  VXLString* ResetToken = nullptr;
  VXLString* X_GetSemanticList = nullptr;
  VXLString* X_GetSemanticQueryCapabilities = nullptr;
  VXLString* X_SetPlayed = nullptr;
  VXLString* X_SetXALPreference = nullptr;
  VXLString* Preference = nullptr;
  VXLString* X_GetTakeOutGroupNames = nullptr;
  VXLString* X_GetGroupingValues = nullptr;
  VXLString* GroupingProperty = nullptr;
  VXLString* X_GetGroupingCapabilities = nullptr;

  // OrbeluneAppCDS checks this before it starts its threads, because its dispatcher compares
  // against the entries without testing each one for null.
  bool Complete() const;

 private:
  CDSHelper();
  ~CDSHelper();
};
