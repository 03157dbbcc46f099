/*
 * Keeps two process-wide tables of ready-made wide strings, one with ConnectionManager names and
 * defaults, the other with ContentDirectory names. Each table is built on the first GetInstance
 * call and stays until DestroyInstance, with one mutex guarding both pointers. An entry that could
 * not be made is null, and Complete tells whether there are such gaps. The entry macros generate
 * the destructors and the completeness checks, and for CDSHelper the construction too. Callers get
 * bare pointers, so all use has to end before the table is destroyed.
 */
#include "DMSStrings.h"

#include <initializer_list>
#include <mutex>

namespace {

// Guards creating and deleting the tables, not reading their entries: once GetInstance has
// returned, the caller works without the lock.
std::mutex g_tablesMutex;
// Null before the first GetInstance and again after DestroyInstance, so a later GetInstance builds
// a new table.
DMSStrings* g_dmsStrings = nullptr;
CDSHelper* g_cdsHelper = nullptr;

// Exactly the order a control point expects; joined by "," without spaces.
constexpr const char16_t* kDefaultSourceProtocols[] = {
    u"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1",
    u"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_SM;DLNA.ORG_OP=01",
    u"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01",
    u"http-get:*:audio/mp4:DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01",
    u"http-get:*:audio/3gpp:DLNA.ORG_PN=AAC_ISO_320;DLNA.ORG_OP=01",
    u"http-get:*:audio/vnd.dlna.adts:DLNA.ORG_PN=AAC_ADTS_320;DLNA.ORG_OP=01",
    u"http-get:*:video/mp4:DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC_520;DLNA.ORG_OP=01",
    u"http-get:*:audio/mpeg:*",
    u"http-get:*:audio/x-ms-wma:*",
    u"http-get:*:audio/wav:*",
    u"http-get:*:audio/mp4:*",
    u"http-get:*:application/ogg:*",
    u"http-get:*:image/jpeg:*",
    u"http-get:*:image/gif:*",
    u"http-get:*:video/mpeg:*",
    u"http-get:*:video/x-msvideo:*",
    u"http-get:*:video/avi:*",
    u"http-get:*:video/MP4V-ES:*",
    u"http-get:*:video/x-ms-wmv:*",
};

// The ConnectionManager fault keeps its line breaks inside errorCode and errorDescription.
constexpr const char16_t* kCmsFaultTemplate =
    u"<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError</faultstring>\r\n<detail>\r\n"
    u"<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\r\n<errorCode>%d\r\n</errorCode>\r\n"
    u"<errorDescription>%s\r\n</errorDescription>\r\n</UPnPError>\r\n</detail>\r\n</s:Fault>";

// Makes one table entry, owned by the table. A string left without a buffer is deleted and
// reported as null, so a null test on the entry is enough and nobody has to look at the buffer as
// well.
VXLString* Make(const char16_t* text) {
  auto* s = new VXLString(text);
  if (s->GetBuffer() == nullptr) {
    delete s;
    return nullptr;
  }
  return s;
}

// One null entry makes the result false. The check stops at the first and does not tell which
// entry it was.
bool AllSet(std::initializer_list<const VXLString*> entries) {
  for (const VXLString* e : entries) {
    if (e == nullptr) {
      return false;
    }
  }
  return true;
}

}  // namespace

// clang-format off
#define DMS_ENTRIES(X)                                                                                               \
  X(GetProtocolInfo)                                                                                                 \
  X(GetCurrentConnectionIDs)                                                                                         \
  X(GetCurrentConnectionInfo)                                                                                        \
  X(PrepareForConnection)                                                                                            \
  X(ConnectionComplete)                                                                                              \
  X(Source)                                                                                                          \
  X(Sink) X(AVTransportID) X(RcsID) X(ConnectionIDs) X(ProtocolInfo) X(PeerConnectionManager) X(PeerConnectionID)    \
      X(Direction) X(Status) X(SourceProtocolInfo) X(SinkProtocolInfo) X(CurrentConnectionIDs) X(ConnectionStatusSV) \
          X(DirectionSV) X(ProtocolInfoSV) X(ConnectionManagerSV) X(ConnectionIDSV) X(AVTransportIDSV) X(RcsIDSV)    \
              X(DefaultSourceProtocolInfo) X(FaultTemplate)
// clang-format on

DMSStrings::DMSStrings()
    : GetProtocolInfo(Make(u"GetProtocolInfo")),
      GetCurrentConnectionIDs(Make(u"GetCurrentConnectionIDs")),
      GetCurrentConnectionInfo(Make(u"GetCurrentConnectionInfo")),
      PrepareForConnection(Make(u"PrepareForConnection")),
      ConnectionComplete(Make(u"ConnectionComplete")),
      Source(Make(u"Source")),
      Sink(Make(u"Sink")),
      AVTransportID(Make(u"AVTransportID")),
      RcsID(Make(u"RcsID")),
      ConnectionIDs(Make(u"ConnectionIDs")),
      ProtocolInfo(Make(u"ProtocolInfo")),
      PeerConnectionManager(Make(u"PeerConnectionManager")),
      PeerConnectionID(Make(u"PeerConnectionID")),
      Direction(Make(u"Direction")),
      Status(Make(u"Status")),
      SourceProtocolInfo(Make(u"SourceProtocolInfo")),
      SinkProtocolInfo(Make(u"SinkProtocolInfo")),
      CurrentConnectionIDs(Make(u"CurrentConnectionIDs")),
      ConnectionStatusSV(Make(u"A_ARG_TYPE_ConnectionStatus")),
      DirectionSV(Make(u"A_ARG_TYPE_Direction")),
      ProtocolInfoSV(Make(u"A_ARG_TYPE_ProtocolInfo")),
      ConnectionManagerSV(Make(u"A_ARG_TYPE_ConnectionManager")),
      ConnectionIDSV(Make(u"A_ARG_TYPE_ConnectionID")),
      AVTransportIDSV(Make(u"A_ARG_TYPE_AVTransportID")),
      RcsIDSV(Make(u"A_ARG_TYPE_RcsID")),
      DefaultSourceProtocolInfo(Make(u"")),
      FaultTemplate(Make(kCmsFaultTemplate)) {
  // The entry may be null like the others, and the rest of the table should still be built then,
  // so the list is filled in only if the string exists.
  if (DefaultSourceProtocolInfo != nullptr) {
    bool first = true;
    for (const char16_t* p : kDefaultSourceProtocols) {
      // The comma goes before each protocol but the first, so none leads or trails: 19 protocols
      // give 18 commas. No protocol text has a comma of its own, so splitting at commas gives back
      // the same 19.
      if (!first) {
        DefaultSourceProtocolInfo->Append(u",");
      }
      DefaultSourceProtocolInfo->Append(p);
      first = false;
    }
  }
}

// Also works on a table with gaps, since deleting a null pointer does nothing.
DMSStrings::~DMSStrings() {
// Turns the entry list into one delete per field. The constructor names its fields separately, so
// a new field has to be added both there and to DMS_ENTRIES; left out of the macro, it would
// neither be freed nor be seen by Complete.
#define DMS_DELETE(name) delete name;
  DMS_ENTRIES(DMS_DELETE)
#undef DMS_DELETE
}

// GetInstance hands the table out without calling this, so a caller that relies on every entry has
// to ask for itself.
bool DMSStrings::Complete() const {
// Expands to the field names, each followed by a comma; a braced list allows the one left at the
// end.
#define DMS_ITEM(name) name,
  return AllSet({DMS_ENTRIES(DMS_ITEM)});
#undef DMS_ITEM
}

DMSStrings* DMSStrings::GetInstance() {
  // Held over both the test and the creation, so two threads that come first at the same time get
  // the same table rather than one each.
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  if (g_dmsStrings == nullptr) {
    g_dmsStrings = new DMSStrings();
  }
  return g_dmsStrings;
}

// Returns 1 whether or not a table existed, so a second call does no harm. Pointers from earlier
// GetInstance calls, and the entries reached through them, are invalid afterwards.
int DMSStrings::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  delete g_dmsStrings;
  // Without this reset the next GetInstance would hand out the deleted table.
  g_dmsStrings = nullptr;
  return 1;
}

// Field name and text, in table order.
// clang-format off
#define CDS_ENTRIES(X)                                                                                                 \
  X(Browse, u"Browse")                                                                                                 \
  X(CreateObject, u"CreateObject")                                                                                     \
  X(CreateReference, u"CreateReference")                                                                               \
  X(DeleteResource, u"DeleteResource")                                                                                 \
  X(DestroyObject, u"DestroyObject")                                                                                   \
  X(ExportResource, u"ExportResource")                                                                                 \
  X(GetSearchCapabilities, u"GetSearchCapabilities") X(GetSortCapabilities, u"GetSortCapabilities")                    \
      X(GetSystemUpdateID, u"GetSystemUpdateID") X(GetTransferProgress, u"GetTransferProgress")                        \
          X(ImportResource, u"ImportResource") X(StopTransferResource, u"StopTransferResource")                        \
              X(X_GetFeatureList, u"X_GetFeatureList") X(GetFeatureList, u"GetFeatureList") X(                         \
                  GetServiceResetToken, u"GetServiceResetToken") X(Search, u"Search")                                  \
                  X(X_GetIndexFromRID, u"X_GetIndexFromRID") X(X_GetObjectIDfromIndex, u"X_GetObjectIDfromIndex") X(   \
                      CategoryType, u"CategoryType") X(RID, u"RID") X(Index, u"Index") X(ObjectID, u"ObjectID")        \
                      X(X_BACKUP_START, u"X_BACKUP_START") X(X_BACKUP_DONE, u"X_BACKUP_DONE") X(                       \
                          NumOfContents, u"NumOfContents") X(off, u"off") X(X_DOWNLOAD_START, u"X_DOWNLOAD_START")     \
                          X(X_DOWNLOAD_DONE, u"X_DOWNLOAD_DONE") X(X_WAKEUP_START, u"X_WAKEUP_START") X(               \
                              systemTime, u"systemTime") X(wakeupTime, u"wakeupTime") X(UpdateObject, u"UpdateObject") \
                              X(CurrentTagValue, u"CurrentTagValue") X(NewTagValue, u"NewTagValue")                    \
                                  X(X_SetBookmark, u"X_SetBookmark") X(SearchCapabilitiesSV, u"SearchCapabilities")    \
                                      X(SortCapabilitiesSV, u"SortCapabilities") X(SearchCaps, u"SearchCaps")          \
                                          X(SortCaps, u"SortCaps") X(Id, u"Id") X(PosSecond, u"PosSecond")             \
                                              X(X_GetLocusXmlUrl, u"X_GetLocusXmlUrl") X(ResetToken, u"ResetToken") X( \
                                                  X_GetSemanticList, u"X_GetSemanticList")                             \
                                                  X(X_GetSemanticQueryCapabilities, u"X_GetSemanticQueryCapabilities") \
                                                      X(X_SetPlayed, u"X_SetPlayed")                                   \
                                                          X(X_SetXALPreference, u"X_SetXALPreference")                 \
                                                              X(Preference, u"Preference")                             \
                                                                  X(X_GetTakeOutGroupNames, u"X_GetTakeOutGroupNames") \
                                                                      X(X_GetGroupingValues, u"X_GetGroupingValues")   \
                                                                          X(GroupingProperty, u"GroupingProperty")     \
                                                                              X(X_GetGroupingCapabilities,             \
                                                                                u"X_GetGroupingCapabilities")
// clang-format on

CDSHelper::CDSHelper() {
// Makes one assignment per entry. Field and text are given separately because they can differ:
// SearchCapabilitiesSV gets the text "SearchCapabilities", and SortCapabilitiesSV likewise drops
// its ending. A new entry in CDS_ENTRIES is thus built, freed and checked without further edits
// here, as long as the class declares the field.
#define CDS_INIT(name, text) name = Make(text);
  CDS_ENTRIES(CDS_INIT)
#undef CDS_INIT
}

CDSHelper::~CDSHelper() {
// The text is not used here, but the macro has to accept it because CDS_ENTRIES passes two
// arguments per entry.
#define CDS_DELETE(name, text) delete name;
  CDS_ENTRIES(CDS_DELETE)
#undef CDS_DELETE
}

// As in DMSStrings, this looks for null entries only; it does not compare the texts.
bool CDSHelper::Complete() const {
#define CDS_ITEM(name, text) name,
  return AllSet({CDS_ENTRIES(CDS_ITEM)});
#undef CDS_ITEM
}

// DMSAppInitialize calls this once ahead of use, so requests normally find the table built and pay
// only for the lock.
CDSHelper* CDSHelper::GetInstance() {
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  if (g_cdsHelper == nullptr) {
    g_cdsHelper = new CDSHelper();
  }
  return g_cdsHelper;
}

// DMSAppTerminate calls this after it has destroyed the SOAPAppGenerator instance. As with the
// other table, pointers handed out before are invalid from here on, and a repeated call just
// returns 1.
int CDSHelper::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_tablesMutex);
  delete g_cdsHelper;
  g_cdsHelper = nullptr;
  return 1;
}
