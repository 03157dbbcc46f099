// The value classes: constructor values, text setters, clones.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "mediaserver/Brannock.h"

TEST(ValueTypes, ConstructorValues) {
  ClientInfo c;
  EXPECT_EQ(c.getAccessibility(), ACCESS_DENIED);
  // An OR of integers is zero only when every operand is zero, so one check covers all five
  // values; the sums of other fields below use the same trick.
  EXPECT_EQ(c.getIpaddrA() | c.getIpaddrB() | c.getIpaddrC() | c.getIpaddrD() | c.getPort(), 0);
  EXPECT_EQ(c.getMacAddress(), nullptr);
  EXPECT_EQ(c.getUserAgentName(), nullptr);
  EXPECT_EQ(c.getNickname(), nullptr);
  UploadInfo u;
  EXPECT_EQ(u.getMediaType(), MEDIA_TYPE_NONE);
  EXPECT_EQ(u.getUploadState(), UPLOAD_COMPLETED);
  EXPECT_EQ(u.getUploadSize() | u.getTotalSize(), 0);
  EXPECT_EQ(MediaInfo().getMediaType(), MEDIA_TYPE_NONE);
  EXPECT_EQ(SearchCriteria().getMediaType(), MEDIA_TYPE_NONE);
  SortCriteria s;
  EXPECT_EQ(s.getOrder(), 1);
  EXPECT_EQ(s.getCap(), 5);
  ScanningInfo sc;
  EXPECT_EQ(sc.getScanningState(), SCANNING_IDLE);
  EXPECT_EQ(sc.getScanCount() | sc.getTotalFileNumber(), 0);
  EXPECT_EQ(sc.getFolderPath(), nullptr);
}

// Every text setter of every class: "" and null store null, a text is copied.
TEST(ValueTypes, TextSettersCopyAndClear) {
  ClientInfo c;
  UploadInfo u;
  MediaInfo m;
  ScanningInfo sc;
  SearchCriteria q;
  // Pairs a setter with its getter behind one signature, so a single loop can run the same checks
  // on members of different classes.
  struct Field {
    std::function<void(const char16_t*)> set;
    std::function<const char16_t*()> get;
  };
  // The lambdas capture the five objects by reference, so those objects must be declared before
  // the table and outlive it.
  const Field fields[] = {
      {[&](const char16_t* t) { c.setMacAddress(t); }, [&] { return c.getMacAddress(); }},
      {[&](const char16_t* t) { c.setUserAgentName(t); }, [&] { return c.getUserAgentName(); }},
      {[&](const char16_t* t) { c.setNickname(t); }, [&] { return c.getNickname(); }},
      {[&](const char16_t* t) { u.setFilepath(t); }, [&] { return u.getFilepath(); }},
      {[&](const char16_t* t) { u.setCpName(t); }, [&] { return u.getCpName(); }},
      {[&](const char16_t* t) { u.setObjectId(t); }, [&] { return u.getObjectId(); }},
      {[&](const char16_t* t) { u.setCpType(t); }, [&] { return u.getCpType(); }},
      {[&](const char16_t* t) { m.setFilepath(t); }, [&] { return m.getFilepath(); }},
      {[&](const char16_t* t) { sc.setFolderPath(t); }, [&] { return sc.getFolderPath(); }},
      {[&](const char16_t* t) { q.setTitle(t); }, [&] { return q.getTitle(); }},
      {[&](const char16_t* t) { q.setAlbum(t); }, [&] { return q.getAlbum(); }},
      {[&](const char16_t* t) { q.setArtist(t); }, [&] { return q.getArtist(); }},
      {[&](const char16_t* t) { q.setGenre(t); }, [&] { return q.getGenre(); }},
  };
  for (const Field& f : fields) {
    // Declared inside the loop because the test overwrites its first character; each field needs a
    // fresh "abc".
    char16_t text[] = u"abc";
    f.set(text);
    text[0] = u'x';  // the object holds its own copy
    // ASSERT stops here on null, since building a string from a null pointer on the next line
    // would be undefined.
    ASSERT_NE(f.get(), nullptr);
    EXPECT_EQ(std::u16string(f.get()), u"abc");
    f.set(u"");
    EXPECT_EQ(f.get(), nullptr);
    // The empty text has already cleared the field, so it is filled again; otherwise the null case
    // would pass without the setter doing anything.
    f.set(u"again");
    f.set(nullptr);
    EXPECT_EQ(f.get(), nullptr);
  }
}

TEST(ValueTypes, ClonesAreIndependent) {
  ClientInfo c;
  // Cloning before any text is set checks that a null text stays null in the copy. The unique_ptr
  // deletes the clone, which the caller owns.
  std::unique_ptr<ClientInfo> empty(c.clone());
  EXPECT_EQ(empty->getMacAddress(), nullptr);
  c.setMacAddress(u"00-11-22-33-44-55");
  c.setIpaddrD(9);
  c.setAccessibility(ACCESS_ALLOWED);
  std::unique_ptr<ClientInfo> copy(c.clone());
  // Changing the source after cloning exposes shared storage: a copy that only took the pointer
  // could not reliably keep the old address text.
  c.setMacAddress(u"AA-AA-AA-AA-AA-AA");
  EXPECT_EQ(std::u16string(copy->getMacAddress()), u"00-11-22-33-44-55");
  // Compares pointers, not characters: the two objects must hold separate buffers.
  EXPECT_NE(copy->getMacAddress(), c.getMacAddress());
  EXPECT_EQ(copy->getIpaddrD(), 9);
  EXPECT_EQ(copy->getAccessibility(), ACCESS_ALLOWED);

  UploadInfo u;
  u.setFilepath(u"/a");
  u.setCpName(u"cp");
  u.setResourceID(12);
  u.setTotalSize(100);
  std::unique_ptr<UploadInfo> uc(u.clone());
  // Clearing the source, unlike replacing its text, checks that the clone does not depend on
  // storage the source may give up.
  u.setFilepath(nullptr);
  EXPECT_EQ(std::u16string(uc->getFilepath()), u"/a");
  EXPECT_EQ(std::u16string(uc->getCpName()), u"cp");
  // A text that was never set stays null in the clone, even beside two texts that were.
  EXPECT_EQ(uc->getObjectId(), nullptr);
  EXPECT_EQ(uc->getResourceID(), 12);
  EXPECT_EQ(uc->getTotalSize(), 100);

  ScanningInfo s;
  s.setFolderPath(u"/f");
  s.setScanCount(3);
  std::unique_ptr<ScanningInfo> sc(s.clone());
  s.setFolderPath(u"/g");
  EXPECT_EQ(std::u16string(sc->getFolderPath()), u"/f");
  EXPECT_EQ(sc->getScanCount(), 3);

  MediaInfo m;
  m.setFilepath(u"/m");
  m.setMediaType(MEDIA_TYPE_VIDEO);
  std::unique_ptr<MediaInfo> mc(m.clone());
  // Clears the source through the empty text this time; the clone has to keep "/m".
  m.setFilepath(u"");
  EXPECT_EQ(std::u16string(mc->getFilepath()), u"/m");
  EXPECT_EQ(mc->getMediaType(), MEDIA_TYPE_VIDEO);
}
