// Every presenter operation that the calling modules use, named as they name it: this binary
// only links when the contract header and the library provide all of them.
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "presenter/Veltroy.h"

// A member-function pointer cannot be cast to a data pointer portably, so each operation's
// address is kept as its bytes.
template <class F>
std::string Bytes(F f) {
  // The length is that of the pointer itself and differs by kind: under the Itanium C++ ABI on a
  // 64-bit target, a pointer to a free or static function takes 8 bytes and one to a non-static
  // member takes 16. The string gets its full length first because memcpy does not grow it.
  std::string out(sizeof f, '\0');
  // Zero bytes are ordinary content here: the length was fixed by the constructor, so comparing
  // two results covers every byte of the pointers.
  std::memcpy(&out[0], &f, sizeof f);
  return out;
}
// Taking the address uses the function without calling it, so nothing runs; a function declared
// but not defined compiles and then fails at the link. F is deduced from &x, so this form works
// only for a name with a single overload, and it accepts whatever signature that one has.
#define OP(x) Bytes(&x)
// The cast picks the overload whose type is exactly T, so a changed parameter or return type stops
// the compilation. Commas within the parentheses of a parameter list do not split macro arguments:
// int (V::*)(const char*, int*) arrives as one T.
#define OPT(T, x) Bytes(static_cast<T>(&x))

// The compiler checks the names, the linker checks the definitions, and only the comparison of the
// collected bytes is left for the run. No Veltroy instance is made.
TEST(PresenterContract, EveryCalledOperationExists) {
  using V = Veltroy;
  // Turning each pointer into a std::string lets one array hold static, member and free functions
  // of unrelated types. An overloaded operation needs an OPT entry for each signature in use, as
  // GetObjectPropID has one taking const char* and one taking int.
  const std::string ops[] = {
      OP(V::GetInstance), OP(V::BeginWrite), OP(V::EndWrite), OP(V::RefreshDBInfo),
      OP(V::GetServerStatus), OP(V::GetSUID), OP(V::GetServiceResetToken),
      OP(V::SetMediaUpdateID), OP(V::ResetObjectXMLAll), OP(V::GetUID), OP(V::GenerateOID),
      OP(V::GetOldID), OP(V::AddNewID), OP(V::GetOldFilepath), OP(V::GetClass),
      OP(V::AddPropInfo), OP(V::GetPropInfoList), OP(V::GetNSList), OP(V::GetPropInfoIDByName),
      OP(V::GetPropInfo), OP(V::AddProv), OP(V::GetProvIDByName), OP(V::GetProvByID),
      OP(V::AddRes), OP(V::GetResByID), OP(V::GetResIDByURL), OP(V::GetResListByProvider),
      OP(V::GetResListByParentResourceAndType), OP(V::GetParentResID),
      OP(V::GetResPropertyWithResID), OP(V::CheckResExistance), OP(V::DelResByID),
      OP(V::RequestPathEvent), OP(V::AddObj), OP(V::CreateBasicContainer),
      OP(V::SetObjCategory), OP(V::GetContainerWithCategory), OP(V::GetContainerList),
      OP(V::GetORIDByOID), OP(V::GetParentORIDByORID), OP(V::SetParentObject),
      OP(V::GetObjListByRes),
      OPT(int (V::*)(const char*, int*), V::GetObjectPropID),
      OPT(int (V::*)(int, int*), V::GetObjectPropID),
      OPT(int (V::*)(const char*, int*), V::GetObjectResID),
      OPT(int (V::*)(int, int*), V::GetObjectResID),
      OPT(int (V::*)(const char*, int*), V::GetObjectFolderID),
      OPT(int (V::*)(int, int*), V::GetObjectFolderID),
      OP(V::GetObjectRestricted),
      OPT(int (V::*)(const char16_t*), V::GetFolderIDWithFullpath),
      OPT(int (V::*)(const char*), V::GetFolderIDWithFullpath),
      OP(V::DelObjByORID), OP(V::DelContentsByURL), OP(V::DelContentsByResID),
      OP(V::DelContentsByFolderpath), OP(V::IncChildCount), OP(V::IncClassCount),
      OP(V::UpdateObject), OP(V::AddNewProperty), OP(V::GetPropList), OP(V::GetPropValue),
      OP(V::ModProp), OP(V::DelPropertyByPropertyInfoID), OP(V::GetPropertyValueListGroupBy),
      OP(V::SetPlayCount), OP(V::SetPlayTime), OP(V::SetPreference),
      OP(V::BrowseDirectChildrenXML), OP(V::BrowseMetadataXML), OP(V::SearchXML),
      OP(V::GetSemanticList),
      OPT(int (V::*)(const char*, const char*, QLMObject**), V::BrowseMetadata),
      OPT(int (V::*)(int, const char*, QLMObject**), V::BrowseMetadata),
      OP(V::Mirst_Container_Create),
      OPT(int (V::*)(const char*), V::Mirst_Container_GetChildCount),
      OPT(int (V::*)(int), V::Mirst_Container_GetChildCount),
      OP(V::Mirst_Container_GetRIDByOID), OP(V::Mirst_Container_GetRIDwithTitle),
      OP(V::Mirst_Container_GetMaxRID), OP(V::Mirst_Container_GetOID),
      OP(V::Mirst_Container_GetParentRIDByORID), OP(V::Mirst_Container_DelByRID),
      OP(V::Mirst_Item_CreateSkeleton), OP(V::Mirst_Item_UpdateCategory),
      OP(V::Mirst_Item_GetParentRIDByRID), OP(V::Mirst_Item_DelOneCategory),
      OP(V::Mirst_Item_GetRID), OP(V::Mirst_Item_GetIndexFromRID),
      OP(V::Mirst_Item_GetOIDFromIndex),
      OP(V::findClient), OP(V::addClient), OP(V::changeIPAddress), OP(V::changeUserAgent),
      OP(V::changeAccessability), OP(V::removeClient), OP(V::allowAllClient),
      OP(V::denyAllClient), OP(V::getAllClient), OP(V::getAllAllowedClient),
      OP(V::getAllDeniedClient), OP(V::getAllowedClientNumber), OP(V::setDefaultAllowed),
      OP(V::AddFolder), OP(V::ChangeFolder), OP(V::DelFolder), OP(V::getFolderList),
      OP(V::setUploadFolder), OP(V::getUploadFolder),
      OP(V::SetFriendlyName), OP(V::GetFriendlyName), OP(V::SetUDN), OP(V::GetUDN),
      OP(V::SetXalDeviceID), OP(V::GetXalDeviceID), OP(V::GetXALDeviceID),
      OP(V::RegisterCreateObserver), OP(V::UnregisterCreateObserver),
      OP(V::RegisterDeleteObserver), OP(V::UnregisterDeleteObserver),
      OP(V::RegisterUpdateObserver), OP(V::UnregisterUpdateObserver),
      OP(V::RegisterUserDefinedObserver), OP(V::UnregisterUserDefinedObserver),
      OP(V::RegisterPathRequestObserver), OP(V::UnregisterPathRequestObserver),
      OP(V::PublishUserDefinedEvent), OP(V::PublishUpdateEvent), OP(V::PublishWritePathEvent),
      OP(V::GetWritePathEventRegistered),
      OP(V::QLMStringSprintf),
      OPT(char* (*)(int), V::QLMIntSprintf),
      OP(V::qlmupstr), OP(V::ConvertUnicodeToUtf8), OP(V::ConvertUtf8ToUnicode),
      OP(V::CheckDateType), OP(V::ConvertGMTToTime), OP(V::SetLangCollateFuction),
      OP(QLMLinkedList::freeThis), OP(QLMLinkedList::setIntValue), OP(QLMLinkedList::setStrValue),
      OP(QLMObject::freeThis), OP(Property::freeThis),
      OPT(Property* (*)(Property*, int, int), Property::GetProperty),
      OP(PropertyInfo::freeThis), OP(PropertyInfoList::freeThis), OP(NamespaceList::freeThis),
      OP(Res::SetType), OP(Res::SetResourceURL), OP(Res::freeThis), OP(QLMProvider::freeThis),
      OP(CPInfo::getAccessibility), OP(CPInfo::freeThis),
      OP(QLMStringCreate), OP(QLMStringConcat), OP(QLMStringFree),
      OP(QLMFileUtil::getExtension),
      OPT(int (*)(const char*, int64_t*, uint64_t*), QLMFileUtil::getFileStat),
      OP(GetMimeTypeFromProtocolInfo), OP(BrowseArgOUT::GetRetXML),
      OP(QLMSearchCriteria::getTitle), OP(QLMSearchCriteria::getMediaType),
      OP(QLMSortCriteria::getOrder), OP(QLMSortCriteria::getCap),
  };
  // Entries with equal bytes collapse into one, and reading the whole array here gives every
  // address a use at run time.
  std::set<std::string> distinct(std::begin(ops), std::end(ops));
  // The array has 163 entries and at least 151 must differ, so up to 12 may coincide before this
  // fails. Removing operations from the list means lowering the bound with it.
  EXPECT_GT(distinct.size(), 150u);
}
