// Description documents into the model: embedded devices, DLNA elements, SCPDs, look-ups,
// editing one element and writing the file back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vxl/upnp/UPnPModel.h>

#include "upnp_test_util.h"

using upnptest::N;
using upnptest::Take;
using upnptest::TempDir;
using upnptest::W;

namespace {

// The sample packs many shapes into one document: an escaped ampersand, prefixed elements, an
// empty vendor element beside nested ones, a service type without ":service:", and a device within
// a device. Tests below rely on its exact text. One of them cuts out the second service by
// searching for its literal markup, so reword the two together.
const char* kDevice = R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0" xmlns:dlna="urn:schemas-dlna-org:device-1-0">
<specVersion><major>1</major><minor>5</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>
<dlna:X_DLNACAP>av-upload</dlna:X_DLNACAP>
<dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>
<friendlyName>Tom &amp; Jerry</friendlyName>
<manufacturer>M</manufacturer><manufacturerURL>http://m/</manufacturerURL>
<UDN>uuid:1234</UDN>
<vendorGroup><empty/><vendorA>va</vendorA><inner><vendorB>vb</vendorB></inner></vendorGroup>
<iconList><icon><mimetype>image/png</mimetype><width>48</width><height>48</height><depth>24</depth><url>/i.png</url></icon></iconList>
<serviceList>
<service><serviceType>urn:schemas-upnp-org:service:ContentDirectory:1</serviceType><serviceId>urn:upnp-org:serviceId:ContentDirectory</serviceId><SCPDURL>/cd.xml</SCPDURL><controlURL>/cd/c</controlURL><eventSubURL>/cd/e</eventSubURL><extra>x</extra></service>
<service><serviceType>bogus</serviceType><serviceId>b</serviceId></service>
</serviceList>
<deviceList>
<device><deviceType>urn:x:device:Outer:1</deviceType><serialNumber>S1</serialNumber>
<deviceList><device><deviceType>urn:x:device:Inner:1</deviceType></device></deviceList>
<serviceList><service><serviceType>urn:x:service:Sub:2</serviceType></service></serviceList>
</device>
</deviceList>
</device>
</root>)";

// This text is irregular on purpose: a direction spelled "Input", an argument without a direction,
// an action and a variable without children, a maximum that is not a number, and a sendEvents
// attribute that comes second. Each oddity has its own expectation below.
const char* kScpd = R"(<scpd><specVersion><major>1</major></specVersion>
<actionList>
<action><name>Browse</name><argumentList>
<argument><name>ObjectID</name><direction>Input</direction><relatedStateVariable>A</relatedStateVariable></argument>
<argument><name>Result</name><direction>out</direction><retval/></argument>
<argument><name>None</name></argument>
</argumentList></action>
<action/>
</actionList>
<serviceStateTable>
<stateVariable sendEvents="yes"><name>SystemUpdateID</name><dataType>ui4</dataType><defaultValue>7</defaultValue></stateVariable>
<stateVariable other="1" sendEvents="yes"><name>Second</name>
<allowedValueRange><minimum>-5</minimum><maximum>x</maximum><step>2</step></allowedValueRange>
<allowedValueList><allowedValue>A</allowedValue><allowedValue>B</allowedValue></allowedValueList></stateVariable>
<stateVariable sendEvents="no"/>
</serviceStateTable></scpd>)";

// Counts from 0 along the node chain, so 1 gives the second service. There is no end check: i must
// be below the list's count.
UPnPService* ServiceAt(UPnPDevice& d, int i) {
  VXLListNode* n = d.GetServiceList()->GetHeadNode();
  while (i-- > 0) n = n->next;
  return static_cast<UPnPService*>(n->data);
}

}  // namespace

// Parses from a string with mode 0, so no folder is needed and no SCPD is read. The look-ups
// afterwards all work on that one parsed device.
TEST(Description, DeviceFieldsDlnaElementsAndEmbeddedDevices) {
  UPnPDevice d(nullptr);
  ASSERT_EQ(d.ParseDeviceDescFile(W(kDevice).get(), 0), 0);
  // The entity is decoded on the way out: the document holds "&amp;", the getter gives a plain
  // "&".
  EXPECT_EQ(Take(d.GetFriendlyName()), "Tom & Jerry");
  EXPECT_EQ(Take(d.GetDLNACap()), "av-upload");
  // The prefix is part of the look-up name, and the same value is also reachable through its own
  // getter.
  EXPECT_EQ(Take(d.GetDescFieldValue(u"dlna:X_DLNACAP")), "av-upload");
  EXPECT_EQ(Take(d.GetDescFieldValue(u"dlna:X_DLNADOC")), "DMS-1.50");
  // vendorA sits one level inside vendorGroup and vendorB two, yet both are found by their bare
  // names. The empty element in front of them does not end the walk.
  EXPECT_EQ(Take(d.GetDescFieldValue(u"vendorA")), "va");
  EXPECT_EQ(Take(d.GetDescFieldValue(u"vendorB")), "vb");
  // specVersion stands outside the device element, so fields are collected from there as well.
  EXPECT_EQ(Take(d.GetDescFieldValue(u"minor")), "5");
  EXPECT_EQ(Take(d.GetDescFieldValue(u"major")), "1");
  // An element the document lacks gives null, not an empty string.
  EXPECT_EQ(d.GetDescFieldValue(u"URLBase"), nullptr);
  EXPECT_EQ(Take(d.GetManufacturer()), "M");
  EXPECT_EQ(Take(d.GetManufacturerURL()), "http://m/");
  EXPECT_EQ(Take(d.GetDeviceTypeWithoutVersion()), "urn:schemas-upnp-org:device:MediaServer");
  // The list is flat: the root has only Outer as a direct child, but Inner, nested inside Outer,
  // is counted here too.
  ASSERT_EQ(d.GetEmbeddedDeviceList()->GetCount(), 2);
  // The innermost device comes first, so the order is not that of the opening tags in the
  // document.
  auto* inner = static_cast<UPnPDevice*>(d.GetEmbeddedDeviceList()->GetFirst());
  auto* outer = static_cast<UPnPDevice*>(d.GetEmbeddedDeviceList()->GetLast());
  EXPECT_EQ(Take(inner->GetDeviceType()), "urn:x:device:Inner:1");
  EXPECT_EQ(Take(outer->GetSerialNumber()), "S1");
  // Outer's service stays with Outer. The root's own count below is still 2.
  EXPECT_EQ(outer->GetServiceList()->GetCount(), 1);
  // The match ignores case and accepts a part of the type: "device:inner" is found in
  // "urn:x:device:Inner:1".
  EXPECT_EQ(d.HasEmbeddedDeviceOfType(W("device:inner").get()), 1);
  ASSERT_EQ(d.GetServiceList()->GetCount(), 2);
  UPnPService* cd = ServiceAt(d, 0);
  // The type is stored split: "...:service:ContentDirectory:1" becomes the type without ":1", the
  // name "ContentDirectory" and the version "1".
  EXPECT_EQ(Take(cd->GetServiceType()), "urn:schemas-upnp-org:service:ContentDirectory");
  EXPECT_EQ(Take(cd->GetServiceName()), "ContentDirectory");
  EXPECT_EQ(Take(cd->GetServiceVersion()), "1");
  // Only the unknown element "extra" lands in this list; the five standard children of the service
  // do not.
  EXPECT_EQ(cd->GetDescFieldList()->GetCount(), 1);
  EXPECT_EQ(ServiceAt(d, 1)->ServiceTypeRef(), nullptr);  // no ":service:": left unset
  EXPECT_EQ(d.FindServiceByType(W("contentdirectory").get()), cd);
  // Case handling in the id look-up depends on the text: the upper-case URN start matches, while
  // the bare name matches only in its exact case.
  EXPECT_EQ(d.FindServiceById(W("URN:UPNP-ORG").get()), cd);
  EXPECT_EQ(d.FindServiceById(W("ContentDirectory").get()), cd);
  EXPECT_EQ(d.FindServiceById(W("contentdirectory").get()), nullptr);
  EXPECT_EQ(d.FindServiceByEventSubURL(W("/cd/e").get()), cd);
  // The full type with its version is accepted here, although the service keeps the two apart.
  EXPECT_EQ(d.HasServiceType(W("urn:schemas-upnp-org:service:ContentDirectory:1").get()), 1);
  // The caller owns both the list and its icons, so the test frees them at the end.
  VXLLinkedList* icons = d.GetDeviceIconList();
  ASSERT_EQ(icons->GetCount(), 1);
  EXPECT_EQ(N(static_cast<UPnPIcon*>(icons->GetFirst())->URLRef()), "/i.png");
  // Nodes hold void pointers, so the callback must cast each one back before deleting it. Clearing
  // comes before the list itself is deleted.
  icons->Clear([](void* p) { delete static_cast<UPnPIcon*>(p); });
  delete icons;
}

TEST(Description, ServiceDescriptionActionsArgumentsAndVariables) {
  UPnPService s;
  ASSERT_EQ(s.ParseServiceDescFile(W(kScpd).get()), 0);
  ASSERT_EQ(s.GetActionList()->GetCount(), 1);  // the childless action is skipped
  // Part of the name in any case is enough: "brow" finds "Browse".
  UPnPAction* browse = s.FindAction(W("brow").get());
  ASSERT_NE(browse, nullptr);
  // Arguments keep document order, which is what lets the test reach them by position.
  VXLListNode* a = browse->GetArgumentList()->GetHeadNode();
  auto* objectId = static_cast<UPnPArgument*>(a->data);
  auto* result = static_cast<UPnPArgument*>(a->next->data);
  auto* none = static_cast<UPnPArgument*>(a->next->next->data);
  // "Input" counts as input, which is 1. Both "out" and a missing direction give 0, so 0 alone
  // does not show that a direction was given.
  EXPECT_EQ(objectId->GetDirection(), 1);
  EXPECT_EQ(Take(objectId->GetRelatedStateVariable()), "A");
  EXPECT_EQ(result->GetDirection(), 0);
  // An empty retval element is still recorded; its presence is what counts.
  EXPECT_NE(result->GetRetVal(), nullptr);
  EXPECT_EQ(none->GetDirection(), 0);
  ASSERT_EQ(s.GetStateVariableList()->GetCount(), 2);  // the childless variable is dropped
  StateVariable* id = s.FindStateVariable(W("systemupdateid").get());
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->GetSendEvents(), 1);
  // A default value from the document already marks the variable as changed, before any call to
  // SetValue.
  EXPECT_EQ(id->IsValueChanged(), 1);
  EXPECT_EQ(Take(id->GetValue()), "7");
  StateVariable* second = s.FindStateVariable(W("Second").get());
  EXPECT_EQ(second->GetSendEvents(), 0);  // sendEvents was not its first attribute
  EXPECT_EQ(second->GetMinimum(), -5);
  // The maximum "x" is not a number and reads as 0, which leaves it above the minimum of -5 only
  // by chance.
  EXPECT_EQ(second->GetMaximum(), 0);
  EXPECT_EQ(second->GetStep(), 2);
  EXPECT_EQ(second->GetAllowedValueList()->GetCount(), 2);
  // The allowed values are A and B, but SetValue does not enforce them: "outside" is stored as
  // given.
  second->SetValue(W("outside").get());
  EXPECT_EQ(Take(second->GetValue()), "outside");
  // A second parse appends again.
  ASSERT_EQ(s.ParseServiceDescFile(W(kScpd).get()), 0);
  EXPECT_EQ(s.GetActionList()->GetCount(), 2);
  // Setting 0 reads back as 1. In UPnP eventing, key 0 belongs to the initial event message, and a
  // counter that wraps goes on from 1.
  s.SetEventKey(0);
  EXPECT_EQ(s.GetEventKey(), 1);
}

// Both parsers share these codes: 2 when there is no text to parse, 1 when the text is broken or
// lacks the expected content, and 8 when it holds no root element.
TEST(Description, ParseResultCodes) {
  UPnPService s;
  EXPECT_EQ(s.ParseServiceDescFile(nullptr), 2);
  EXPECT_EQ(s.ParseServiceDescFile(W("<a").get()), 1);
  EXPECT_EQ(s.ParseServiceDescFile(W("<?xml version='1.0'?>").get()), 8);
  // Well-formed XML is not enough: an empty scpd element fails with 1 as well.
  EXPECT_EQ(s.ParseServiceDescFile(W("<scpd/>").get()), 1);
  UPnPDevice d(nullptr);
  // Null text makes the device read its own file, but this one was constructed without a path.
  EXPECT_EQ(d.ParseDeviceDescFile(nullptr, 0), 2);
  EXPECT_EQ(d.ParseDeviceDescFile(W("<root>").get(), 0), 1);
  EXPECT_EQ(d.ParseDeviceDescFile(W("<!-- -->").get(), 0), 8);
}

// The constructor path may name a folder, where DeviceDescription.xml is read, or the description
// file itself. Null text selects this reading from disk.
TEST(Description, OwnDescriptionFromFolderAndFromFile) {
  TempDir dir;
  dir.Write("DeviceDescription.xml", kDevice);
  dir.Write("ContentDirectory_1.xml", kScpd);
  UPnPDevice folder(W(dir.path()).get());
  // Mode 1 reads the SCPD of every service; the second service has no name, so it fails.
  EXPECT_EQ(folder.ParseDeviceDescFile(nullptr, 1), 1);

  // Removes the nameless service so that mode 1 can succeed. If the literal no longer matched the
  // sample, find would return npos and replace would throw.
  const std::string oneService = std::string(kDevice).replace(
      std::string(kDevice).find("<service><serviceType>bogus"),
      std::string("<service><serviceType>bogus</serviceType><serviceId>b</serviceId></service>").size(), "");
  dir.Write("Desc.xml", oneService);
  dir.Write("ContentDirectory1.xml", kScpd);
  UPnPDevice file(W(dir.path() + "/Desc.xml").get());
  ASSERT_EQ(file.ParseDeviceDescFile(nullptr, 1), 0);
  UPnPService* cd = ServiceAt(file, 0);
  EXPECT_EQ(cd->GetActionList()->GetCount(), 1);
  // Served by path: the description URL gives the device document, an SCPDURL the SCPD.
  file.SetDescURL(W("/desc").get());
  // The served text equals the file byte for byte, so it is not rebuilt from the model.
  EXPECT_EQ(Take(file.GetDescription(W("/desc").get())), oneService);
  EXPECT_EQ(Take(file.GetDescription(W("/cd.xml").get())), kScpd);
  EXPECT_EQ(file.GetDescription(W("/other").get()), nullptr);
  EXPECT_EQ(file.GetDescriptionSize(W("/cd.xml").get()), static_cast<int>(std::string(kScpd).size()));
}

// The third argument picks a service by its type; null edits without such a choice. All edits run
// on one device, and a single store and read-back then checks them together.
TEST(Description, EditingAnElementAndWritingBack) {
  TempDir dir;
  dir.Write("DeviceDescription.xml",
            "<root><device><friendlyName>Old</friendlyName><UDN></UDN>"
            "<service><SCPDURL>a</SCPDURL></service><service><serviceType>urn:k:2</serviceType>"
            "<SCPDURL>b</SCPDURL></service></device></root>");
  UPnPDevice d(W(dir.path()).get());
  EXPECT_EQ(d.ModifyPropertyofDeviceDescFile(W("FRIENDLYNAME").get(), W("New &amp; <x>").get(), nullptr), 0);
  EXPECT_EQ(d.ModifyPropertyofDeviceDescFile(W("UDN").get(), W("uuid:9").get(), nullptr), 0);
  EXPECT_EQ(d.ModifyPropertyofDeviceDescFile(W("SCPDURL").get(), W("/s2").get(), W("urn:k:2").get()), 0);
  // An unknown element name still returns 0 and changes nothing, whereas an unknown service type
  // below returns 1.
  EXPECT_EQ(d.ModifyPropertyofDeviceDescFile(W("missing").get(), W("x").get(), nullptr), 0);
  EXPECT_EQ(d.ModifyPropertyofDeviceDescFile(W("UDN").get(), W("x").get(), W("nowhere").get()), 1);
  EXPECT_EQ(d.StoreDeviceDescriptionIntoTheFile(), 0);
  // Already escaped text stays as it is; raw markup is escaped.
  EXPECT_EQ(dir.Read("DeviceDescription.xml"),
            "<root><device><friendlyName>New &amp; &lt;x&gt;</friendlyName><UDN>uuid:9</UDN>"
            "<service><SCPDURL>a</SCPDURL></service><service><serviceType>urn:k:2</serviceType>"
            "<SCPDURL>/s2</SCPDURL></service></device></root>");
  // Mode 0444 denies writing to an ordinary user, so the store must report 10.
  chmod((dir.path() + "/DeviceDescription.xml").c_str(), 0444);
  EXPECT_EQ(d.StoreDeviceDescriptionIntoTheFile(), 10);
}

TEST(Description, ModelLookupsAndAccessors) {
  UPnPDevice d(nullptr);
  d.SetFriendlyName(W("a &amp; b").get());
  // The setter takes escaped text and the getter decodes it, just as for a parsed document.
  EXPECT_EQ(Take(d.GetFriendlyName()), "a & b");
  d.SetDeviceType(W("noversion").get());
  // Without a colon there is no version to cut off, and the result is null, not the whole text.
  EXPECT_EQ(d.GetDeviceTypeWithoutVersion(), nullptr);
  EXPECT_EQ(d.GetDescURL(), nullptr);
  // An unset UDN reads as an empty string, unlike the unset description URL above, which is null.
  EXPECT_EQ(Take(d.GetUDN()), "");
}

// Two limits are at work: one on how deep the field walk follows, which only loses the deep field,
// and one on the reader, which fails the whole parse.
TEST(Description, DeepNestingOfAFetchedDescriptionIsBounded) {
  // nested(2) wraps b as <a><a><b>x</b></a></a>. The shallow d always follows, to show whether the
  // walk resumes.
  auto nested = [](int depth) {
    std::string fields = "<root><device><deviceType>t</deviceType>";
    for (int i = 0; i < depth; ++i) fields += "<a>";
    fields += "<b>x</b>";
    for (int i = 0; i < depth; ++i) fields += "</a>";
    return fields + "<c><d>y</d></c></device></root>";
  };
  UPnPDevice d(nullptr);
  ASSERT_EQ(d.ParseDeviceDescFile(W(nested(100)).get(), 0), 0);
  EXPECT_EQ(d.GetDescFieldValue(u"b"), nullptr);    // too deep: not followed
  EXPECT_EQ(Take(d.GetDescFieldValue(u"d")), "y");  // the walk goes on after it
  UPnPDevice deeper(nullptr);
  EXPECT_EQ(deeper.ParseDeviceDescFile(W(nested(5000)).get(), 0), 1);  // past the reader's bound
  std::string devices = "<root><device><deviceList>";
  // Each round adds two levels, a device and its list, so 100 rounds nest 200 elements. This fails
  // the parse, while 100 plain elements above did not.
  for (int i = 0; i < 100; ++i) devices += "<device><deviceList>";
  for (int i = 0; i < 100; ++i) devices += "</deviceList></device>";
  devices += "</deviceList></device></root>";
  UPnPDevice e(nullptr);
  EXPECT_EQ(e.ParseDeviceDescFile(W(devices).get(), 0), 1);
}
