/*
 * Carries the program from its command line to its exit code. RunProgram initialises COM, collects
 * the options as text, checks and converts them into JobSettings, and runs the job inside an
 * exception scope. The logger is set while options are still being read, so the checks that follow
 * can report to it. Priority classes are looked up in one table, both to accept an option and to
 * apply it to the threads.
 */
#include "Program.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "ComRuntime.h"
#include "Text.h"

namespace qvt {

namespace {

constexpr const char* kProgramFn = "wmain";

// A decimal number with an optional sign; nothing else, within the given range.
std::optional<int64_t> ParseDecimal(const std::string& text, int64_t min, int64_t max) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Rejects empty text and a lone sign, which the digit loop would otherwise accept as 0.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
    // Stopping here keeps a long digit string from overflowing the 64-bit value. The ranges the
    // callers pass all lie below this bound.
    if (value > (int64_t{1} << 32)) return std::nullopt;
  }
  value = negative ? -value : value;
  if (value < min || value > max) return std::nullopt;
  return value;
}

// "-clientport": a leading minus negates the value modulo 65536.
std::optional<uint16_t> ParseClientPort(const std::string& text) {
  const auto v = ParseDecimal(text, -65535, 65535);
  if (!v) return std::nullopt;
  // "-1" gives 65535 and "-65535" gives 1.
  return static_cast<uint16_t>(*v < 0 ? 65536 + *v : *v);
}

// Raw option text, converted later in MakeSettings. An empty timeout selects the default there,
// whereas the client port and play time need the default "0", because empty text fails their
// conversion.
struct Options {
  std::string host_ip, host_port, timeout;
  std::string client_port = "0", playtime = "0";
  bool service_15 = false;
  std::string priority_class;
};

// Reads name/value pairs; false when a name has no value left.
bool ReadOptions(const std::vector<std::string>& args, Options& o, ProcessState& state) {
  size_t i = 1;
  while (i < args.size()) {
    // Only the name is matched without regard to case. An unknown name is skipped together with
    // its value.
    const std::string name = AsciiLower(args[i++]);
    // Whatever follows a name is its value, even another option name: in "-hostip -hostport 5" the
    // host becomes "-hostport", and "5" is then a name without a value, so reading fails.
    if (i >= args.size()) return false;
    const std::string& value = args[i++];
    if (name == "-hostip") {
      o.host_ip = value;
    } else if (name == "-hostport") {
      o.host_port = value;
    } else if (name == "-clientport") {
      o.client_port = value;
    } else if (name == "-timeout") {
      o.timeout = value;
    } else if (name == "-playtime") {
      o.playtime = value;
    } else if (name == "-logpath") {
      // Takes effect at once, so a priority class rejected earlier on the command line is not
      // written to this log.
      state.logger = std::make_shared<CLogger>(value);
    } else if (name == "-serviceversion") {
      if (value == "15") o.service_15 = true;
    } else if (name == "-priorityclass") {
      // A rejected value does not stop the program; the class stays empty or keeps the value
      // accepted before it.
      if (PriorityClassOf(value)) {
        o.priority_class = value;
      } else {
        QVT_LOG(state.logger, kError, kProgramFn) << "invalid param: priorityclass= " << value;
      }
    }
  }
  return true;
}

// Checks and converts the options the job needs; false after logging why.
bool MakeSettings(const Options& o, ProcessState& state, JobSettings& s) {
  if (o.host_ip.empty() || o.host_port.empty()) {
    QVT_LOG(state.logger, kError, kProgramFn) << "invalid command parameter";
    return false;
  }
  // On success inet_pton has already stored the address, in network byte order, in the settings;
  // the remaining fields are filled further down.
  if (std::count(o.host_ip.begin(), o.host_ip.end(), '.') != 3 ||
      ::inet_pton(AF_INET, o.host_ip.c_str(), &s.endpoint.address) != 1) {
    QVT_LOG(state.logger, kError, kProgramFn) << "invalid IP address";
    return false;
  }
  if (!o.priority_class.empty()) QVT_LOG(state.logger, kInfo, kProgramFn) << "priority class= " << o.priority_class;
  QVT_LOG(state.logger, kInfo, kProgramFn) << (o.service_15 ? "service version= 1.5" : "service version= 1.0");
  const auto port = ParseDecimal(o.host_port, 0, 65535);
  const auto client_port = ParseClientPort(o.client_port);
  const auto timeout =
      o.timeout.empty() ? std::optional<int64_t>(20000) : ParseDecimal(o.timeout, INT32_MIN, INT32_MAX);
  const auto playtime = ParseDecimal(o.playtime, INT32_MIN, INT32_MAX);
  // All four numbers are converted before this test, so a single bad one leaves every numeric
  // setting at its default.
  if (!port || !client_port || !timeout || !playtime) {
    QVT_LOG(state.logger, kError, kProgramFn) << "invalid command parameter";
    return false;
  }
  s.endpoint.port = static_cast<uint16_t>(*port);
  s.client_port = *client_port;
  s.timeout_ms = static_cast<int32_t>(*timeout);
  s.playtime = static_cast<int32_t>(*playtime);
  s.service_15 = o.service_15;
  s.priority_class = o.priority_class;
  QVT_LOG(state.logger, kInfo, kProgramFn) << "-hostip: " << o.host_ip;
  QVT_LOG(state.logger, kInfo, kProgramFn) << "-hostport: " << o.host_port;
  if (s.client_port > 0) QVT_LOG(state.logger, kInfo, kProgramFn) << "-clientport: " << s.client_port;
  QVT_LOG(state.logger, kInfo, kProgramFn) << "-timeout: " << s.timeout_ms;
  QVT_LOG(state.logger, kInfo, kProgramFn) << "-playtime: " << s.playtime;
  return true;
}

// Returns the code unchanged so that RunProgram can return the call itself.
int32_t Close(ProcessState& state, int32_t code) {
  com::CoUninitialize();
  QVT_LOG(state.logger, kInfo, kProgramFn) << " program close";
  return code;
}

}  // namespace

std::optional<uint32_t> PriorityClassOf(const std::string& value) {
  static const std::map<std::string, uint32_t> table{{"0", 0x40}, {"1", 0x4000}, {"2", 0x20}};
  // The match is on the exact text, so "01" or " 1" selects nothing.
  const auto it = table.find(value);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Linux has no priority classes: the class becomes a nice value for every thread (idle 19,
// below normal 10, normal 0) and "highest" two steps less for the main thread. Lowering a nice
// value may need privileges; a refusal leaves the priority as it was.
void ApplyPriorityClass(const std::string& value) {
  const auto cls = PriorityClassOf(value);
  if (!cls) return;
  const int nice = *cls == 0x40 ? 19 : *cls == 0x4000 ? 10 : 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      const int tid = std::atoi(entry->d_name);
      // The entries "." and ".." convert to 0 and are skipped here. On Linux a nice value belongs
      // to a thread, so each one is set in turn; threads started later inherit the value of the
      // thread that creates them.
      if (tid > 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);
    }
    ::closedir(tasks);
  }
  // Must follow the loop, which would otherwise overwrite it: "0" leaves the calling thread at 17
  // and the others at 19, "1" gives 8 and 10. Since gettid names the caller, call this from the
  // main thread.
  if (value == "0" || value == "1") {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice - 2);
  }
}

int32_t RunProgram(const std::vector<std::string>& args, ProcessState& state, JobEnvironment& env) {
  com::CoInitialize();
  Options options;
  if (!ReadOptions(args, options, state)) {
    *env.err << "invalid command parameter\n";
    return -1;
  }
  JobSettings settings;
  // MakeSettings has already logged the reason, so nothing more is printed.
  if (!MakeSettings(options, state, settings)) return -1;

  // The scope covers the job alone. An exception from it is printed, logged and turned into -1
  // through the same close as a normal end that asks for one.
  try {
    const JobOutcome outcome = RunJob(settings, state, env);
    return outcome.close ? Close(state, outcome.exit_code) : outcome.exit_code;
  } catch (const std::exception& e) {
    *env.err << e.what() << "\n";
    QVT_LOG(state.logger, kFatal, kProgramFn) << " " << e.what();
    return Close(state, -1);
  }
}

}  // namespace qvt
