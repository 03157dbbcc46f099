// The file CreateObject claims in a watched upload folder is an upload's from the moment it
// exists: the folder provider, which meets it then, must find it named by the upload's resource
// and leave it alone. A file it met unnamed was indexed as its own, and that item's stale size
// later made it delete the kept upload after the phone had its 200.
//
// fanotify holds the creating open() until the test has looked at the store, so the moment the
// file appears is observed without a race.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <presenter/Veltroy.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "UploadCreate.h"

namespace {

std::string Photo(const std::string& title) {
  return "<DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
         "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
         "<item id=\"\" parentID=\"DLNA.ORG_AnyContainer\" restricted=\"0\"><dc:title>" +
         title +
         "</dc:title><upnp:class>object.item.imageItem.photo</upnp:class>"
         "<res protocolInfo=\"http-get:*:image/jpeg:*\" size=\"10\"/></item></DIDL-Lite>";
}

std::string PathOfFd(int fd) {
  char buf[PATH_MAX];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class UploadClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dmstransfer-claim-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    up = dir + "/up";
    ASSERT_EQ(mkdir(up.c_str(), 0755), 0);
    // A file of the user's own under the name the title gives.
    std::ofstream(up + "/snap.jpeg") << "mine";
    Veltroy::SetDatabasePath((dir + "/presenter.db").c_str());
    v = Veltroy::GetInstance();
    const std::u16string wide(up.begin(), up.end());  // a path of ASCII
    for (int type : {0, 1, 2, 5}) v->setUploadFolder(type, wide.c_str());
    // Permission events need CAP_SYS_ADMIN, which the whole-server tests have as well.
    fan = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY);
    if (fan < 0) GTEST_SKIP() << "fanotify: " << std::strerror(errno);
    ASSERT_EQ(fanotify_mark(fan, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_EVENT_ON_CHILD, AT_FDCWD, up.c_str()), 0)
        << std::strerror(errno);
  }
  void TearDown() override {
    if (fan >= 0) close(fan);  // lets any open still held go on
    Veltroy::DestroyInstance();
    (void)std::system(("rm -rf '" + dir + "'").c_str());
  }

  std::string dir, up;
  Veltroy* v = nullptr;
  int fan = -1;
};

TEST_F(UploadClaim, FileAppearsAlreadyNamedByTheUpload) {
  // The user's file keeps its name: the upload takes the next one, and the name it passed over is
  // left to whoever indexes that file.
  auto created = std::async(std::launch::async, [] {
    dmstransfer::CreatedObject out;
    const int rc = dmstransfer::CreateUploadObject("DLNA.ORG_AnyContainer", Photo("snap"), "10.0.0.2",
                                                   "http://10.0.0.1:9000", &out);
    return std::make_pair(rc, out);
  });
  // The claim's open: the file exists and its creator waits for our answer.
  pollfd ready{fan, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30000), 1);
  fanotify_event_metadata event{};
  ASSERT_EQ(read(fan, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  ASSERT_GE(event.fd, 0);
  const std::string path = PathOfFd(event.fd);
  EXPECT_EQ(path, up + "/snap_1.jpeg");
  int res = -1;
  EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, path.c_str(), &res), QLM_OK);
  EXPECT_EQ(v->CheckResExistance((up + "/snap.jpeg").c_str()), QLM_NOT_FOUND);
  const fanotify_response allow{event.fd, FAN_ALLOW};
  ASSERT_EQ(write(fan, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
  close(event.fd);

  const auto [rc, out] = created.get();
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(out.filePath, path);
  int after = -1;
  EXPECT_EQ(v->GetResIDByURL(v->fileProviderId, path.c_str(), &after), QLM_OK);
  EXPECT_EQ(after, res);  // the resource the item shows is the one that named the file
  EXPECT_EQ(v->CheckResExistance((up + "/snap.jpeg").c_str()), QLM_NOT_FOUND);
}

// A creation that fails after its claim undoes it: no empty file and no row stays behind, as
// neither the start-up clean-up nor the stale-upload pass knows an upload that never became one.
// Here the object's id is taken meanwhile (a row the store already holds), so its insert fails.
TEST_F(UploadClaim, FailedCreationLeavesNoClaimBehind) {
  auto created = std::async(std::launch::async, [] {
    dmstransfer::CreatedObject out;
    return dmstransfer::CreateUploadObject("DLNA.ORG_AnyContainer", Photo("lost"), "10.0.0.2", "http://10.0.0.1:9000",
                                           &out);
  });
  pollfd ready{fan, POLLIN, 0};
  ASSERT_EQ(poll(&ready, 1, 30000), 1) << "the claim never opened its file";
  fanotify_event_metadata event{};
  ASSERT_EQ(read(fan, &event, sizeof event), static_cast<ssize_t>(sizeof event));
  ASSERT_GE(event.fd, 0);
  const std::string path = PathOfFd(event.fd);
  // The id the creation takes next is the one after this.
  const std::string taken = std::to_string(v->GetUID() + 1);
  QLMObject parent("0", 0, nullptr, nullptr, nullptr, -1, 0);
  QLMObject* squatter = new QLMObject(taken.c_str(), 0, nullptr, nullptr, &parent, -1, 0);
  parent.child = squatter;
  ASSERT_EQ(v->AddObj(squatter, 0, 0), 0);
  parent.child = nullptr;
  squatter->freeThis();
  const fanotify_response allow{event.fd, FAN_ALLOW};
  ASSERT_EQ(write(fan, &allow, sizeof allow), static_cast<ssize_t>(sizeof allow));
  close(event.fd);

  ASSERT_EQ(created.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the creation never ended";
  EXPECT_NE(created.get(), 0);
  struct stat st {};
  EXPECT_NE(stat(path.c_str(), &st), 0) << path << " stayed";
  EXPECT_EQ(v->CheckResExistance(path.c_str()), QLM_NOT_FOUND) << "a resource still names " << path;
}

}  // namespace
