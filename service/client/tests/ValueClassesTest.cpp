// The value classes through the library's exports, and the proxy without a host.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "quenwick/Brannock.h"

namespace {

TEST(ValueClasses, InitialValuesAndTextCopies) {
  ClientInfo* c = getClientInfoInstance();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->getAccessibility(), ACCESS_DENIED);
  EXPECT_EQ(c->getMacAddress(), nullptr);
  EXPECT_EQ(c->getNickname(), nullptr);
  std::u16string mac = u"00-11";
  c->setMacAddress(mac.c_str());
  mac[0] = u'9';
  EXPECT_EQ(std::u16string(c->getMacAddress()), u"00-11");  // its own copy
  c->setMacAddress(u"");
  ASSERT_NE(c->getMacAddress(), nullptr);  // an empty copy, not null
  EXPECT_EQ(c->getMacAddress()[0], u'\0');
  c->setNickname(nullptr);
  EXPECT_EQ(c->getNickname(), nullptr);
  deleteClientInfoInstance(c);
  deleteClientInfoInstance(nullptr);

  ScanningInfo s;
  EXPECT_EQ(s.getScanningState(), SCANNING_IDLE);
  s.setFolderPath(u"");
  EXPECT_EQ(s.getFolderPath(), nullptr);  // empty leaves it null
  s.setFolderPath(u"/m");
  EXPECT_EQ(std::u16string(s.getFolderPath()), u"/m");

  UploadInfo u;
  EXPECT_EQ(u.getMediaType(), MEDIA_TYPE_NONE);
  EXPECT_EQ(u.getUploadState(), UPLOAD_COMPLETED);
  MediaInfo m;
  EXPECT_EQ(m.getMediaType(), MEDIA_TYPE_NONE);
}

// Without a host every operation fails at once with its failure result; refused arguments
// never reach the channel.
TEST(Proxy, WithoutHostGivesFailureResults) {
  Brannock* b = getBrannockInstance();
  EXPECT_EQ(b, getBrannockInstance());
  EXPECT_EQ(b->getAllowedClientCount(), -1);
  EXPECT_EQ(b->getScanningState(), SCANNING_IDLE);
  EXPECT_EQ(b->getDMSState(), DMS_STATE_STOPPED);
  EXPECT_EQ(b->start(), DMS_RET_FAILED);
  EXPECT_EQ(b->getFriendlyName(), nullptr);
  EXPECT_EQ(b->getShareFolderList(), nullptr);
  std::list<ClientInfo*>* clients = b->getClientList();
  ASSERT_NE(clients, nullptr);
  EXPECT_TRUE(clients->empty());
  delete clients;
  EXPECT_EQ(b->addShareFolder(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(b->setFriendlyName(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(b->addTag(u"/a", nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(b->allowClient(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(b->rescan(nullptr), DMS_RET_BAD_ARGUMENT);
  // A DMS listener is kept even when its registration request fails.
  struct L : DMSEventListener {
    void onStarted() override {}
    void onStopped() override {}
    void onFriendlyNameChanged(const char16_t*) override {}
  } l;
  EXPECT_EQ(b->addDMSEventListener(&l), DMS_RET_FAILED);
  EXPECT_EQ(b->dmsListener.load(), &l);
  deleteBrannockInstance();
}

// Standard output belongs to the application: what the library has to say goes to its log in the
// data folder.
TEST(Proxy, ItsMessagesGoToItsLogNotToStandardOutput) {
  char dir[] = "/tmp/quenwick-log-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const char* before = std::getenv("VXL_DATA_DIR");
  const std::string saved = before ? before : "";
  ::setenv("VXL_DATA_DIR", dir, 1);
  const std::string out = std::string(dir) + "/stdout";
  std::fflush(stdout);
  const int keep = ::dup(1);
  std::FILE* capture = std::fopen(out.c_str(), "w");
  ASSERT_NE(capture, nullptr);
  ::dup2(::fileno(capture), 1);
  Brannock* b = getBrannockInstance();
  EXPECT_EQ(b->addShareFolder(nullptr), DMS_RET_BAD_ARGUMENT);
  EXPECT_EQ(b->start(), DMS_RET_FAILED);  // no host: the request fails
  deleteBrannockInstance();
  std::fflush(stdout);
  ::dup2(keep, 1);
  ::close(keep);
  std::fclose(capture);
  if (before)
    ::setenv("VXL_DATA_DIR", saved.c_str(), 1);
  else
    ::unsetenv("VXL_DATA_DIR");
  auto read = [](const std::string& path) {
    std::ostringstream s;
    s << std::ifstream(path).rdbuf();
    return s.str();
  };
  EXPECT_EQ(read(out), "");
  const std::string log = read(std::string(dir) + "/Quenwick.log");
  EXPECT_NE(log.find("COREMGR :: ERROR addShareFolder folderPath is NULL\n"), std::string::npos) << log;
  EXPECT_NE(log.find("COREMGR :: ERROR start IPC_Send is Failed\n"), std::string::npos) << log;
  EXPECT_NE(log.find("IPC client stopped\n"), std::string::npos) << log;
  (void)std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
