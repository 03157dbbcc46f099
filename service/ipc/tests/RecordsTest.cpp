/*
 * Pins the text archive form in which records travel as payloads. Records go through writeRecord
 * and are compared with expected strings built from H and W, so field order, spacing and the class
 * numbers are fixed byte by byte. A second test writes and reads back each record type, and the
 * rest give readRecord stale targets, false lengths and trailing text. The expected strings are
 * built without the code under test, which lets them catch a change made to writer and reader
 * alike.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "vxlipc/Payload.h"

using namespace vxlipc;

namespace {

// Archive header of the one Boost release both ends are built against.
const std::string H = "22 serialization::archive 18";

// A wide string in the payload form: unit count, one space, UTF-16LE bytes.
std::string W(const std::u16string& s) {
  // The count is in UTF-16 units, not bytes: "m1" gives "2 " and then four bytes, and a character
  // outside the basic plane counts as two.
  std::string out = std::to_string(s.size()) + " ";
  for (char16_t c : s) {
    // The low byte goes first, so U+4E2D becomes 2d 4e whatever the byte order of the machine.
    out.push_back(static_cast<char>(c & 0xff));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

// The nickname stays at its default, so the expected text holds an empty string between port and
// accessibility.
stDMS_ClientInfo client(uint32_t d, const std::u16string& mac) {
  stDMS_ClientInfo c;
  c.ipaddrA = 192;
  c.ipaddrB = 168;
  c.ipaddrC = 0;
  c.ipaddrD = d;
  c.macAddress = mac;
  c.userAgentName = u"TV";
  c.port = 8200;
  c.accessibility = 0;
  return c;
}

template <class R>
std::string payloadOf(const R& r) {
  auto p = writeRecord(r);
  // A failed write is reported here and yields an empty text, so the caller's comparison fails too
  // instead of reading an empty optional.
  EXPECT_TRUE(p.has_value());
  return p.value_or("");
}

}  // namespace

TEST(Records, GoldenPayloads) {
  stDMS_Response resp;
  resp.value = 1;
  stDMS_FriendlyName_Req_Res name{u"A#\n\0B"};
  // A literal passed as a pointer ends at its first zero unit, so the text is joined around an
  // explicit char16_t(0). It has 6 units and is written as "6 " and 12 bytes.
  name.friendlyName = std::u16string(u"A#\n", 3) + char16_t(0) + u"\u00e9\u4e2d";
  stDMS_UploadFolder_Set_Get upload;
  upload.mediaType = 2;
  upload.folderPath = u"C:\\Upload\\Video";
  // An empty list still writes its count and the number after it. With two folders the count 0
  // turns into 2 and the strings follow.
  stDMS_GetSharedFolderList emptyList;
  stDMS_GetSharedFolderList twoFolders;
  twoFolders.folderList = {u"/a", u"/b"};
  ClientInfoList three = {client(10, u"m1"), client(11, u"m2"), client(12, u"m3")};
  stDMS_ScanningInfo scan{1, 20, 5, u"/s"};
  stDMS_UploadInfo up{u"/f", 4, 100, 200, u"cp", u"o1", u"t", 1};
  stDMS_MediaInfo media{u"/m", 4};
  stDMS_SetPreferenceArg pref{u"/p", 3};
  stDMS_AddDelTagArg tag{u"/p", u"x"};
  stDMS_RescanFolder_Req_Res rescan{u"/r", 0};
  stDMS_changeShareFoldere_Req_Res change{u"/o", u"/n"};
  // An empty string is written as "0 " and the next field brings its own space, so two spaces
  // stand between the nickname's 0 and the last number.
  const std::string ci = "192 168 0 10 " + W(u"m1") + " " + W(u"TV") + " 8200 " + W(u"") + " 0";
  // In the client list the three zeros after the count 3 appear once; the second and third client
  // follow with their fields alone. A writer that repeated them for each entry would break the
  // format.
  struct Case {
    const char* name;
    std::string got;
    std::string expect;
  } cases[] = {
      {"Response", payloadOf(resp), H + " 0 0 1"},
      {"FriendlyName", payloadOf(name), H + " 0 0 " + W(name.friendlyName)},
      {"DeviceUDN", payloadOf(stDMS_DeviceUDN_Req_Res{u"uuid:1"}), H + " 0 0 " + W(u"uuid:1")},
      {"DeviceID", payloadOf(stDMS_DeviceID_Req_Res{u""}), H + " 0 0 0 "},
      {"UploadFolder", payloadOf(upload), H + " 0 0 2 " + W(u"C:\\Upload\\Video")},
      {"ClientInfo", payloadOf(client(10, u"m1")), H + " 0 0 " + ci},
      {"ClientInfoList", payloadOf(three),
       H + " 0 0 3 0 0 0 " + ci + " " + "192 168 0 11 " + W(u"m2") + " " + W(u"TV") + " 8200 " + W(u"") + " 0 " +
           "192 168 0 12 " + W(u"m3") + " " + W(u"TV") + " 8200 " + W(u"") + " 0"},
      {"SetPlayed", payloadOf(stDMS_SetPlayedArg{u"/p"}), H + " 0 0 " + W(u"/p")},
      {"SetPreference", payloadOf(pref), H + " 0 0 " + W(u"/p") + " 3"},
      {"AddDelTag", payloadOf(tag), H + " 0 0 " + W(u"/p") + " " + W(u"x")},
      {"SharedFolderPath", payloadOf(stDMS_SharedFolderPathArg{u"/d"}), H + " 0 0 " + W(u"/d")},
      {"SharedFolderList empty", payloadOf(emptyList), H + " 0 0 0 0 0 0"},
      {"SharedFolderList", payloadOf(twoFolders), H + " 0 0 0 0 2 0 " + W(u"/a") + " " + W(u"/b")},
      {"RescanFolder", payloadOf(rescan), H + " 0 0 " + W(u"/r") + " 0"},
      {"ScanningInfo", payloadOf(scan), H + " 0 0 1 20 5 " + W(u"/s")},
      {"UploadInfo", payloadOf(up),
       H + " 0 0 " + W(u"/f") + " 4 100 200 " + W(u"cp") + " " + W(u"o1") + " " + W(u"t") + " 1"},
      {"MediaInfo", payloadOf(media), H + " 0 0 " + W(u"/m") + " 4"},
      {"changeShareFolder", payloadOf(change), H + " 0 0 " + W(u"/o") + " " + W(u"/n")},
      {"ScanningFolder", payloadOf(stDMS_ScanningFolder_Req_Res{u"/q"}), H + " 0 0 " + W(u"/q")},
  };
  // std::string compares by length, so the zero bytes inside wide strings take part in the
  // comparison.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expect) << c.name;
}

TEST(Records, RoundTrip) {
  // Each entry writes a record, reads it into a fresh one and compares field by field.
  const std::u16string odd = std::u16string(u"#\n", 2) + char16_t(0) + u"\u00e9\U0001F600";
  // The std::function hides the record type, which lets checks for different records share one
  // vector.
  std::vector<std::pair<const char*, std::function<bool()>>> cases;
  auto add = [&](const char* name, auto record, auto same) {
    // Record and comparison are captured by copy because the check runs in the loop at the end,
    // after the arguments of add are gone.
    cases.emplace_back(name, [record, same] {
      // decltype names the declared type without const, so back can be written although the
      // captured copy is constant in here.
      decltype(record) back;
      auto p = writeRecord(record);
      // The order matters: p is dereferenced only after a successful write, and back is compared
      // only after a successful read.
      return p && readRecord(*p, back) && same(record, back);
    });
  };
  add("Response", stDMS_Response{-5}, [](auto& a, auto& b) { return a.value == b.value; });
  add("FriendlyName", stDMS_FriendlyName_Req_Res{odd},
      [](auto& a, auto& b) { return a.friendlyName == b.friendlyName; });
  add("DeviceUDN", stDMS_DeviceUDN_Req_Res{odd}, [](auto& a, auto& b) { return a.deviceUDN == b.deviceUDN; });
  add("DeviceID", stDMS_DeviceID_Req_Res{odd}, [](auto& a, auto& b) { return a.deviceID == b.deviceID; });
  add("UploadFolder", stDMS_UploadFolder_Set_Get{4, odd},
      [](auto& a, auto& b) { return a.mediaType == b.mediaType && a.folderPath == b.folderPath; });
  auto sameClient = [](const stDMS_ClientInfo& a, const stDMS_ClientInfo& b) {
    return a.ipaddrA == b.ipaddrA && a.ipaddrD == b.ipaddrD && a.macAddress == b.macAddress &&
           a.userAgentName == b.userAgentName && a.port == b.port && a.nickname == b.nickname &&
           a.accessibility == b.accessibility;
  };
  stDMS_ClientInfo c = client(255, odd);
  c.nickname = odd;
  add("ClientInfo", c, sameClient);
  add("ClientInfoList", ClientInfoList{client(1, u"a"), c}, [sameClient](auto& a, auto& b) {
    // The size is compared first, because front and back of an empty list are undefined. With two
    // entries these reach both of them.
    return a.size() == b.size() && sameClient(a.front(), b.front()) && sameClient(a.back(), b.back());
  });
  add("SetPlayed", stDMS_SetPlayedArg{odd}, [](auto& a, auto& b) { return a.filepath == b.filepath; });
  add("SetPreference", stDMS_SetPreferenceArg{odd, 7},
      [](auto& a, auto& b) { return a.filepath == b.filepath && a.preference == b.preference; });
  add("AddDelTag", stDMS_AddDelTagArg{odd, u"t"},
      [](auto& a, auto& b) { return a.filepath == b.filepath && a.tag == b.tag; });
  add("SharedFolderPath", stDMS_SharedFolderPathArg{odd},
      [](auto& a, auto& b) { return a.folderPath == b.folderPath; });
  // The empty string in the middle checks that a length of 0 does not shift the entry behind it.
  add("SharedFolderList", stDMS_GetSharedFolderList{{odd, u"", u"/x"}},
      [](auto& a, auto& b) { return a.folderList == b.folderList; });
  add("RescanFolder", stDMS_RescanFolder_Req_Res{odd, 0},
      [](auto& a, auto& b) { return a.folderPath == b.folderPath && a.result == b.result; });
  add("ScanningInfo", stDMS_ScanningInfo{2, 9, 8, odd}, [](auto& a, auto& b) {
    return a.scanningState == b.scanningState && a.totalFileNumber == b.totalFileNumber && a.scanCount == b.scanCount &&
           a.folderPath == b.folderPath;
  });
  // The sizes cover a negative number and the largest signed 32-bit value.
  add("UploadInfo", stDMS_UploadInfo{odd, 4, -1, 2147483647, u"c", u"o", u"t", 3}, [](auto& a, auto& b) {
    return a.filepath == b.filepath && a.mediaType == b.mediaType && a.uploadSize == b.uploadSize &&
           a.totalSize == b.totalSize && a.cpName == b.cpName && a.objectId == b.objectId && a.cpType == b.cpType &&
           a.uploadState == b.uploadState;
  });
  add("MediaInfo", stDMS_MediaInfo{odd, 4},
      [](auto& a, auto& b) { return a.filepath == b.filepath && a.mediaType == b.mediaType; });
  add("changeShareFolder", stDMS_changeShareFoldere_Req_Res{odd, u"/n"},
      [](auto& a, auto& b) { return a.oldFolderPath == b.oldFolderPath && a.newFolderPath == b.newFolderPath; });
  add("ScanningFolder", stDMS_ScanningFolder_Req_Res{odd},
      [](auto& a, auto& b) { return a.folderPath == b.folderPath; });
  // Guards against a record type being dropped from the list; a new add call has to raise this
  // number.
  ASSERT_EQ(cases.size(), 18u);
  for (auto& [name, check] : cases) EXPECT_TRUE(check()) << name;
}

TEST(Records, EmptyListReadReplacesOldEntries) {
  stDMS_GetSharedFolderList back;
  // A count of 0 must clear the list. A reader that merely appended would leave "stale" in place.
  back.folderList = {u"stale"};
  ASSERT_TRUE(readRecord(payloadOf(stDMS_GetSharedFolderList{}), back));
  EXPECT_TRUE(back.folderList.empty());
}

TEST(Records, HostilePayloadsFailWithoutAllocating) {
  // Lengths have to be checked against the bytes left before memory is taken: 4000000000 units
  // would ask for 8 GB. In "2 abc" two units need four bytes and three are there.
  struct Case {
    const char* name;
    std::string payload;
  } cases[] = {
      {"not an archive", std::string(187, ' ') + "0#1234#1f5#1"},
      {"signature length beyond payload", "333333333333 serialization::archive 18 0 0 1"},
      {"string length beyond payload", H + " 0 0 4000000000 ab"},
      {"string one unit short", H + " 0 0 2 abc"},
      {"list count beyond payload", H + " 0 0 0 0 4000000000 0 1 a"},
      {"client list count beyond payload", H + " 0 0 99999999999 0"},
      {"non-number", H + " 0 0 x"},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    stDMS_GetSharedFolderList list;
    stDMS_FriendlyName_Req_Res name;
    ClientInfoList clients;
    stDMS_Response resp;
    // One refusal is enough here, since a text that is broken for one record can be valid for
    // another: the bad folder list reads as a Response of value 0. The checks after the loop
    // therefore pair a payload with its own type.
    EXPECT_FALSE(readRecord(c.payload, list) && readRecord(c.payload, name) && readRecord(c.payload, clients) &&
                 readRecord(c.payload, resp))
        << c.name;
  }
  stDMS_FriendlyName_Req_Res name;
  EXPECT_FALSE(readRecord(H + " 0 0 4000000000 ab", name));
  stDMS_GetSharedFolderList list;
  EXPECT_FALSE(readRecord(H + " 0 0 0 0 4000000000 0 1 a", list));
  ClientInfoList clients;
  EXPECT_FALSE(readRecord(H + " 0 0 4000000000 0", clients));
}

TEST(Records, TrailingTextIsIgnored) {
  stDMS_Response r;
  // Reading ends with the last field of the record, so what follows the 7 is not looked at.
  ASSERT_TRUE(readRecord(H + " 0 0 7 junk after", r));
  EXPECT_EQ(r.value, 7);
}
