// CreateObject items: parsing, checks and the values an upload takes from them.
#include <gtest/gtest.h>

#include "dmstransfer/UploadObject.h"

using namespace dmstransfer;

namespace {

// Pastes both arguments into the document unescaped, so callers must pass well-formed XML. The
// dlna prefix is declared here because some cases add a dlna:dlnaManaged attribute.
std::string Item(const std::string& attrs, const std::string& children) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
         "xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\" xmlns:xal=\"urn:x\"><item id=\"\" parentID=\"U\" " +
         attrs + ">" + children + "</item></DIDL-Lite>";
}

// The escaped ampersand and the DLNA.ORG_OP parameter are deliberate: the first must come back
// decoded in the title, the second must be gone from the parsed protocolInfo.
const char* kSong =
    "<dc:title>Song &amp; Dance</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class>"
    "<dc:date>2026-12-14</dc:date><upnp:artist>Band</upnp:artist>"
    "<res protocolInfo=\"http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_OP=01\" size=\"1000\"/>";

}  // namespace

TEST(UploadObject, ParsesAnItem) {
  UPnPCDSObject o;
  ASSERT_EQ(ParseUPnPCDSObject(Item("restricted=\"0\"", kSong), &o), 0);
  EXPECT_EQ(o.title.value_or(""), "Song & Dance");
  EXPECT_EQ(o.upnpClass.value_or(""), "object.item.audioItem.musicTrack");
  // Of the fourth field only DLNA.ORG_PN survives parsing; the client's DLNA.ORG_OP=01 is dropped.
  // PublishedProtocolInfo then appends DLNA.ORG_CI=0 to what was kept.
  EXPECT_EQ(o.protocolInfo.value_or(""), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3");
  EXPECT_EQ(o.mimeType.value_or(""), "audio/mpeg");
  EXPECT_EQ(o.size.value_or(""), "1000");
  EXPECT_EQ(o.artist.value_or(""), "Band");
  EXPECT_EQ(PublishedProtocolInfo(o), "http-get:*:audio/mpeg:DLNA.ORG_PN=MP3;DLNA.ORG_CI=0");
  // The name is the decoded title plus the extension for audio/mpeg. An ampersand is allowed in a
  // file name, so it stays.
  EXPECT_EQ(UploadFileName(o), "Song & Dance.mp3");
  EXPECT_EQ(ResourceTypeForClass(*o.upnpClass), 1);

  // The SOAP argument may still be entity-escaped once.
  std::string escaped;
  // Every ampersand is escaped as well, so the title's &amp; turns into &amp;amp;. Undoing exactly
  // one level restores the original document, and the XML parse then yields the plain ampersand.
  for (char c : Item("restricted=\"1\"", kSong)) {
    if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else if (c == '"')
      escaped += "&quot;";
    else if (c == '&')
      escaped += "&amp;";
    else
      escaped += c;
  }
  ASSERT_EQ(ParseUPnPCDSObject(escaped, &o), 0);
  EXPECT_EQ(o.title.value_or(""), "Song & Dance");
}

TEST(UploadObject, RefusesBadItems) {
  // Each row goes through Item, and 712 is the refusal code. Of the dlnaManaged values tried, 1
  // and 4 pass while 2, 3 and 5 are refused. The object.container row has neither title nor res
  // and still parses, so those two are not demanded of it. In the last row the character
  // references decode to CR LF inside the MIME type, which must not get through.
  const struct {
    std::string attrs;
    std::string children;
    int rc;
  } cases[] = {
      {"", kSong, 712},  // no restricted attribute
      {"restricted=\"2\"", kSong, 712},
      {"restricted=\"0\" dlna:dlnaManaged=\"1\"", kSong, 0},
      {"restricted=\"0\" dlna:dlnaManaged=\"4\"", kSong, 0},
      {"restricted=\"0\" dlna:dlnaManaged=\"2\"", kSong, 712},
      {"restricted=\"0\" dlna:dlnaManaged=\"3\"", kSong, 712},
      {"restricted=\"0\" dlna:dlnaManaged=\"5\"", kSong, 712},
      {"restricted=\"0\"", "<dc:title/><res protocolInfo=\"http-get:*:a/b:*\"/>", 712},       // empty title
      {"restricted=\"0\"", "<dc:title>x</dc:title><res protocolInfo=\"http-get:*\"/>", 712},  // 1 ':'
      {"restricted=\"0\"", "<dc:title>x</dc:title>", 712},                                    // no res
      {"restricted=\"0\"", "<upnp:class>object.container</upnp:class>", 0},
      {"restricted=\"0\"", "<dc:title>x</dc:title><res protocolInfo=\"http-get:*:a/b&#13;&#10;X: y:*\"/>", 712},
  };
  for (const auto& c : cases) {
    UPnPCDSObject o;
    EXPECT_EQ(ParseUPnPCDSObject(Item(c.attrs, c.children), &o), c.rc) << c.attrs << c.children;
  }
  UPnPCDSObject o;
  // Empty text and an unclosed root give the same 712 as a well-formed item that breaks a rule.
  EXPECT_EQ(ParseUPnPCDSObject("", &o), 712);
  EXPECT_EQ(ParseUPnPCDSObject("<DIDL-Lite>", &o), 712);
  // Entities declared by the document are not expanded (no entity expansion attacks).
  ASSERT_EQ(ParseUPnPCDSObject("<!DOCTYPE x [<!ENTITY a \"b\">]><DIDL-Lite><item restricted=\"0\">"
                               "<dc:title>&a;</dc:title><res protocolInfo=\"a:b:c/d:e\"/></item></DIDL-Lite>",
                               &o),
            0);
  // The title holds the reference's own text, not the declared value "b". The parse succeeds with
  // protocolInfo "a:b:c/d:e", so its first field need not be http-get.
  EXPECT_EQ(o.title.value_or(""), "&a;");
  // Every prefix of a good item is refused or parsed, never read past its end.
  const std::string good = Item("restricted=\"0\"", kSong);
  // Results are ignored because either outcome is allowed. Each substr is a separate string that
  // ends at the cut.
  for (size_t cut = 0; cut < good.size(); ++cut) ParseUPnPCDSObject(good.substr(0, cut), &o);
}

// Two separate steps are checked: IsAcceptableTitle refuses a title outright, while SafeFileName
// rewrites a name and keeps going.
TEST(UploadObject, FileNamesStayInTheUploadFolder) {
  for (const char* t : {"", ".", "..", "a/b", "../x"}) EXPECT_FALSE(IsAcceptableTitle(t)) << t;
  // The explicit length 3 matters: built from the literal alone, the string would stop at the NUL
  // and be just "a".
  EXPECT_FALSE(IsAcceptableTitle(std::string("a\0b", 3)));
  EXPECT_TRUE(IsAcceptableTitle("holiday.jpg"));
  // Replacement is one for one: the six characters after "c", the control byte included, become
  // six underscores.
  EXPECT_EQ(SafeFileName("a:b*c?\"<>|\x01"), "a_b_c______");
  // A name made only of dots keeps them and gains a leading underscore.
  EXPECT_EQ(SafeFileName("..."), "_...");
}

TEST(UploadObject, ExtensionTable) {
  // The MIME type is looked up by its position between the colons, so "audio/mpeg:*", which lacks
  // the first two fields, gives no extension. An unknown type gives an empty string too, not a
  // default extension.
  const struct {
    const char* info;
    const char* ext;
  } cases[] = {{"http-get:*:audio/mpeg:*", ".mp3"},
               {"http-get:*:audio/x-aiff:*", ".aifc"},
               {"http-get:*:image/jpeg:*", ".jpeg"},
               {"http-get:*:video/mp4:*", ".mp4"},
               {"http-get:*:video/x-mkv:*", ".mkv"},
               {"http-get:*:text/plain:*", ".txt"},
               {"audio/mpeg:*", ""},
               {"http-get:*:x/unknown:*", ""}};
  for (const auto& c : cases) EXPECT_EQ(ExtensionForProtocolInfo(c.info), c.ext) << c.info;
  // Together with the musicTrack check above, these cover results 0 to 4; a bare object.item gets
  // 4.
  EXPECT_EQ(ResourceTypeForClass("object.item.imageItem.photo"), 0);
  EXPECT_EQ(ResourceTypeForClass("object.item.videoItem"), 2);
  EXPECT_EQ(ResourceTypeForClass("object.item.textItem"), 3);
  EXPECT_EQ(ResourceTypeForClass("object.item"), 4);
}
