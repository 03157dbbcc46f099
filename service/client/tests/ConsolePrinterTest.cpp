// The console's lines for the events it gets, on a clock the test sets.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Console.h"

namespace {

using namespace std::chrono_literals;
using Time = std::chrono::steady_clock::time_point;

// A printer writing to memory, on a clock that stands where the test puts it.
class Lines {
 public:
  explicit Lines(bool terminal = false)
      : file_(::open_memstream(&buf_, &size_)), printer_(file_, terminal, [this] { return now; }) {}
  ~Lines() {
    std::fclose(file_);
    std::free(buf_);
  }
  console::Printer& printer() { return printer_; }
  std::vector<std::string> all() {
    std::fflush(file_);
    // A terminal's progress line is rewritten in place: each rewrite counts as a line here.
    std::string text(buf_, size_);
    for (std::size_t at; (at = text.find("\r\033[K")) != std::string::npos;) text.replace(at, 4, "\n");
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
      if (!l.empty()) out.push_back(l);
    return out;
  }
  Time now{};

 private:
  char* buf_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* file_;
  console::Printer printer_;
};

void scan(console::Printer& p, bool started, const char16_t* folder, int count, int total) {
  ScanningInfo s;
  s.setFolderPath(folder);
  s.setScanCount(count);
  s.setTotalFileNumber(total);
  started ? p.onScanStarted(&s) : p.onScanProgressChanged(&s);
}

// The counts of the progress lines printed.
std::vector<int> progressCounts(const std::vector<std::string>& lines) {
  std::vector<int> counts;
  for (const std::string& l : lines) {
    int n = 0, total = 0;
    if (std::sscanf(l.c_str(), "[scan] %d of %d files", &n, &total) == 2) counts.push_back(n);
  }
  return counts;
}

TEST(ConsolePrinter, ProgressIsAFewLinesASecondAndNeverRunsBackwards) {
  for (bool terminal : {false, true}) {
    Lines out(terminal);
    auto& p = out.printer();
    scan(p, true, u"/old", 0, 50);
    scan(p, true, u"/media", 0, 1000);
    // One event a millisecond, each pair swapped as threads deliver them, and late ones of the
    // folder scanned before.
    for (int ms = 0; ms < 1000; ++ms) {
      out.now = Time{} + std::chrono::milliseconds(ms);
      scan(p, false, u"/media", (ms % 2 == 0 ? ms + 2 : ms), 1000);
      if (ms % 100 == 99) scan(p, false, u"/old", 50, 50);
    }
    out.now += 5s;
    scan(p, false, u"/media", 3, 1000);  // late and lower: not shown, however long since the last
    const std::vector<int> counts = progressCounts(out.all());
    EXPECT_EQ(counts, (std::vector<int>{2, 252, 502, 752})) << "terminal " << terminal;
  }
}

TEST(ConsolePrinter, UploadProgressSharesTheLimit) {
  Lines out;
  UploadInfo u;
  for (int i = 0; i < 100; ++i) {
    out.now = Time{} + std::chrono::milliseconds(10 * i);
    out.printer().onUploadProgressChanged(&u);
  }
  EXPECT_EQ(out.all().size(), 4u);
}

TEST(ConsolePrinter, DeviceAllowedBeforeItsFirstRequestIsNotSeenYet) {
  Lines out;
  ClientInfo* c = getClientInfoInstance();
  c->setMacAddress(u"D6-DC-30-F3-F6-DC");
  out.printer().onClientAllowed(c);
  c->setIpaddrA(10);
  c->setIpaddrD(2);
  out.printer().onClientInfoChanged(c);
  deleteClientInfoInstance(c);
  EXPECT_EQ(out.all(), (std::vector<std::string>{"[client] allowed: not seen yet (D6-DC-30-F3-F6-DC)",
                                                 "[client] changed: 10.0.0.2 (D6-DC-30-F3-F6-DC)"}));
}

// The server reports a change for every request whose port or user agent differs from the last;
// a line says only what a reader has not seen.
TEST(ConsolePrinter, ADeviceChangeIsOneLine) {
  Lines out;
  auto& p = out.printer();
  ClientInfo* c = getClientInfoInstance();
  c->setMacAddress(u"D6-DC-30-F3-F6-DC");
  c->setIpaddrA(10);
  c->setIpaddrD(2);
  const char16_t* stacks[] = {u"GUPnP/1.6", u"libupnp/1.14"};
  c->setUserAgentName(stacks[0]);
  p.onNewClientAccessed(c);
  for (int i = 1; i < 20; ++i) {
    c->setUserAgentName(stacks[i % 2]);
    c->setPort(40000 + i);
    p.onClientInfoChanged(c);
  }
  p.onClientAllowed(c);
  c->setPort(50000);
  p.onClientInfoChanged(c);  // nothing a line shows changed
  c->setIpaddrD(3);
  p.onClientInfoChanged(c);
  deleteClientInfoInstance(c);
  const std::vector<std::string> lines = out.all();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[1], "[client] changed: 10.0.0.2 (D6-DC-30-F3-F6-DC) \"libupnp/1.14\"");
  EXPECT_EQ(lines[2], "[client] allowed: 10.0.0.2 (D6-DC-30-F3-F6-DC) \"libupnp/1.14\"");
  EXPECT_EQ(lines[3], "[client] changed: 10.0.0.3 (D6-DC-30-F3-F6-DC) \"libupnp/1.14\"");
}

TEST(ConsolePrinter, NameIsTheOneTvsShow) {
  const struct {
    const char* given;
    const char* shown;
  } rows[] = {{"Den", "[PC]Den"}, {"[PC]Den", "[PC]Den"}, {"[pc]Den", "[PC][pc]Den"}, {"Den [PC]", "[PC]Den [PC]"}};
  for (const auto& r : rows) EXPECT_EQ(console::shownName(r.given), r.shown) << r.given;
  Lines out;
  out.printer().onFriendlyNameChanged(u"Den");
  EXPECT_EQ(out.all(), std::vector<std::string>{"[server] friendly name: [PC]Den"});
}

}  // namespace
