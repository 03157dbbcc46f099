/*
 * Pins the texts and lifetime of two string singletons. Both tests require Complete before they
 * read any member, and destroy the instance at the end.
 */
#include <gtest/gtest.h>

#include "dmsapp/DMSStrings.h"

namespace {

int Count(const VXLString* s, char16_t c) {
  int n = 0;
  for (int i = 0; i < s->GetLength(); ++i) {
    n += s->GetBuffer()[i] == c ? 1 : 0;
  }
  return n;
}

TEST(DMSStrings, DefaultSourceListAndFaultTemplate) {
  DMSStrings* t = DMSStrings::GetInstance();
  ASSERT_TRUE(t->Complete());
  const VXLString* list = t->DefaultSourceProtocolInfo;
  EXPECT_EQ(list->GetLength(), 750);
  // Commas separate the entries, so 18 of them mean 19 entries.
  EXPECT_EQ(Count(list, u','), 18);
  EXPECT_EQ(list->Find(u" "), -1);
  EXPECT_EQ(list->Find(u"http-get:*:image/jpeg:DLNA.ORG_PN=JPEG_TN;DLNA.ORG_OP=01;DLNA.ORG_CI=1,"), 0);
  // The comma and the 27 characters after it make 28, so this entry must be the last; a failed
  // find (-1) would give 751.
  EXPECT_EQ(list->GetLength() - list->Find(u",http-get:*:video/x-ms-wmv:*"), 28);
  EXPECT_GE(t->FaultTemplate->Find(u"<errorCode>%d\r\n</errorCode>"), 0);
  EXPECT_GE(t->FaultTemplate->Find(u"<errorDescription>%s\r\n</errorDescription>"), 0);
  EXPECT_EQ(t->ConnectionStatusSV->Compare(u"A_ARG_TYPE_ConnectionStatus"), 0);
  EXPECT_EQ(DMSStrings::DestroyInstance(), 1);
  // Destroying again with no instance left still returns 1.
  EXPECT_EQ(DMSStrings::DestroyInstance(), 1);
}

TEST(CDSHelper, NamesAsControlPointsSendThem) {
  CDSHelper* t = CDSHelper::GetInstance();
  ASSERT_TRUE(t->Complete());
  EXPECT_EQ(t->X_GetObjectIDfromIndex->Compare(u"X_GetObjectIDfromIndex"), 0);
  EXPECT_EQ(t->SearchCapabilitiesSV->Compare(u"SearchCapabilities"), 0);
  EXPECT_EQ(t->off->Compare(u"off"), 0);
  EXPECT_EQ(t->X_GetGroupingCapabilities->Compare(u"X_GetGroupingCapabilities"), 0);
  EXPECT_EQ(CDSHelper::GetInstance(), t);
  EXPECT_EQ(CDSHelper::DestroyInstance(), 1);
}

}  // namespace
