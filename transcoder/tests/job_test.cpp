// Whole jobs, from JOBQUERY to TRXBYE, against the scripted job server and engine.
#include <gtest/gtest.h>

#include "SeekListener.h"
#include "job_harness.h"
#include "StatusCode.h"

namespace qvt::test {
namespace {

using Verbs = std::vector<std::string>;
using JS = vxl::testing::JobServer;

// The whole message is compared, including the number in it. This one belongs to a query whose
// answer does not come in time, the next one to a late answer to a status message.
const std::string kStreamTimeout180 =
    "throw: stream\ncaller: wmain\ncode path: Velmora\nthrow line: 180\ndescription: timeout";
const std::string kStreamTimeout334 =
    "throw: stream\ncaller: wmain\ncode path: Velmora\nthrow line: 334\ndescription: timeout";

// Builds the expected status message with the zpf classes. The tests using it check which job,
// duration and progress are sent, not the wire format itself.
std::string StatusRaw(const std::string& job_id, double duration, uint32_t progress) {
  zpf::StatusRequest r(job_id, duration);
  r.SetProgress(progress);
  return r.Header() + r.Body();
}

TEST(Job, ServiceVersion10FromQueryToGoodbye) {
  JobHarness h;
  // Times are in units of 100 ns, so 54000000000 divided by 10000000 gives the 5400 s seen in the
  // status messages.
  h.engine.duration = 54000000000;  // 5400 s
  // 540 of 5400 s is the 10 percent expected below. Round 2 sets neither a position nor bitrates,
  // so the figures of round 1 still stand there.
  h.engine.rounds[1].position = 540;
  h.engine.rounds[1].bitrates = {{0, 1000000}, {1, 2500000}};
  h.engine.rounds[2].events = {EosEvent};
  EXPECT_EQ(h.RunLogged(), 0);

  const auto requests = h.Requests();
  // Each round sends one status before its events are handled, so the end of the stream in round 2
  // comes after the second JOBSTATUS.
  ASSERT_EQ(h.Verbs(), (Verbs{"JOBQUERY", "JOBSTATUS", "JOBSTATUS", "JOBREPORT", "TRXBYE"}));
  EXPECT_EQ(requests[0].raw, "JOBQUERY ZPF/1.0\r\n\r\n");
  EXPECT_EQ(requests[1].raw, StatusRaw("job-7", 5400, 10));
  EXPECT_EQ(requests[2].raw, StatusRaw("job-7", 5400, 10));
  EXPECT_EQ(requests[3].raw, zpf::BuildRequestWithBody("JOBREPORT", Report("job-7", 0, "Ok")));
  EXPECT_EQ(requests[4].raw, "TRXBYE ZPF/1.0\r\n\r\n");

  // The clock moves on one second in each wait, which gives 00:00 and then 00:01. Bitrates are
  // printed in thousands, so 2500000 becomes 2500Kbps.
  EXPECT_EQ(h.out.str(),
            "duration: 5400sec\n"
            "\r00:00 (10%) [0]1000Kbps  [1]2500Kbps  \r"
            "\r00:01 (10%) [0]1000Kbps  [1]2500Kbps  \r"
            "Event: EosEvent\n");
  EXPECT_EQ(h.err.str(), "");
  // The list is filled when the job destroys its engine, so it is complete only after the run has
  // returned.
  EXPECT_EQ(h.calls, (Verbs{"SetProfile", "Initialize", "Run", "Close"}));

  const auto wmain = h.LogMessages("wmain");
  // The order matters here: the query's socket is closed before the profile is loaded, and the
  // goodbye opens a connection of its own after the engine is gone.
  const Verbs expected_head{"service version= 1.0",
                            "-hostip: 127.0.0.1",
                            "-hostport: " + std::to_string(h.server->Port()),
                            "-timeout: 20000",
                            "-playtime: 0",
                            "connecting  until 20000ms",
                            "connected!!!",
                            "sending JOBQUERY",
                            "receiving JOBQUERY",
                            " read XML " + std::to_string(kProfile.size()) + " bytes",
                            kProfile,
                            " socket close",
                            " load profile XML",
                            " initialize transcoder",
                            " duration: 5400sec",
                            " start to transcode",
                            " Event: EosEvent",
                            "destroy transcoder",
                            "connecting until 20000ms",
                            " sending TRXBYE",
                            " socket close",
                            " program close"};
  EXPECT_EQ(wmain, expected_head);
  EXPECT_EQ(h.LogMessages("SendResult"), (Verbs{" construct result", "connecting until 20000ms", " error desc: Ok",
                                                " sending JOBREPORT", " socket close"}));
}

TEST(Job, ServiceVersion15ReportsEveryEventAndRunsOnAfterTheEnd) {
  JobHarness h;
  h.engine.duration = 10000000;
  h.engine.rounds[1].events = {EosEvent};
  h.engine.rounds[3].events = {AbortEvent};
  EXPECT_EQ(h.Run({"-serviceversion", "15"}), 0);
  // Round 1 sends a status and the report of the end event, round 2 a status, round 3 a status and
  // the report of the abort. The final report and the goodbye follow.
  EXPECT_EQ(h.Verbs(), (Verbs{"JOBQUERY", "JOBSTATUS", "JOBREPORT", "JOBSTATUS", "JOBSTATUS", "JOBREPORT", "JOBREPORT",
                              "TRXBYE"}));
  const auto requests = h.Requests();
  EXPECT_EQ(requests[2].body, Report("job-7", 0, "Ok"));
  // An abort is a failure of the job, in the event's report and in the final one.
  EXPECT_EQ(requests[5].body, Report("job-7", NotWork, "NotWork"));
  EXPECT_EQ(requests[6].body, Report("job-7", NotWork, "NotWork"));
  EXPECT_EQ(h.out.str().find("Kbps"), std::string::npos);  // no per-output figures in 1.5
}

TEST(Job, AbortEventFailsTheJob) {
  JobHarness h;
  h.engine.rounds[1].events = {AbortEvent};
  EXPECT_EQ(h.Run({"-serviceversion", "1.5"}), 0);  // only "15" selects 1.5
  // Version 1.0 sends no report for the event itself, so the abort in round 1 leaves just one
  // report, the final one.
  EXPECT_EQ(h.Verbs(), (Verbs{"JOBQUERY", "JOBSTATUS", "JOBREPORT", "TRXBYE"}));
  EXPECT_EQ(h.Requests()[2].body, Report("job-7", NotWork, "NotWork"));
  EXPECT_NE(h.out.str().find("Event: AbortEvent\n"), std::string::npos);
}

// Jobs that got a profile and end with a report: what the report says.
TEST(Job, FailuresEndWithTheirReport) {
  // setup changes the fresh harness before the run. description is what the report must say and
  // err what the console must show; the two differ where a failure is reported without being
  // printed.
  struct Case {
    const char* name;
    std::function<void(JobHarness&)> setup;
    std::vector<std::string> args;
    std::string job_id;
    int32_t status;
    std::string description;
    std::string err;
  } cases[] = {
      {"bad profile",
       [](JobHarness& h) { h.server_script.profile = "<profile><job>"; },
       {},
       "not_assigned",
       Exception,
       "Exception",
       ""},
      {"no jobs",
       [](JobHarness& h) { h.server_script.profile = "<profile/>"; },
       {},
       "not_assigned",
       Exception,
       "invalid vector<T> subscript",
       "invalid vector<T> subscript\n"},
      {"initialize exception",
       [](JobHarness& h) {
         h.engine.initialize = Exception;
         // The text has to arrive in the report as UTF-8, with each accented letter as the bytes
         // C3 A9. The expected literal is split after the first one because the following "c"
         // would otherwise be read as part of the hex escape.
         h.engine.initialize_error = u"graph \u00e9chou\u00e9";
       },
       {},
       "job-7",
       Exception,
       "graph \xC3\xA9"
       "chou\xC3\xA9",
       ""},
      {"initialize failure",
       [](JobHarness& h) { h.engine.initialize = UnsupportedFormat; },
       {},
       "job-7",
       UnsupportedFormat,
       "UnsupportedFormat",
       ""},
      {"run refused",
       [](JobHarness& h) { h.engine.run = NotInitialized; },
       {},
       "job-7",
       NotInitialized,
       "NotInitialized",
       ""},
      {"run throws",
       [](JobHarness& h) { h.engine.run_throw = "graph refused to run"; },
       {},
       "job-7",
       Exception,
       "graph refused to run",
       "graph refused to run\n"},
      {"engine throws in a round",
       [](JobHarness& h) { h.engine.rounds[2].throw_text = "lost"; },
       {},
       "job-7",
       Exception,
       "lost",
       "lost\n"},
      {"late status reply",
       [](JobHarness& h) { h.server_script.silent_status_from = 2; },
       {"-timeout", "300"},
       "job-7",
       Exception,
       kStreamTimeout334,
       kStreamTimeout334 + "\n"},
      {"no data for 21 rounds",
       [](JobHarness& h) {
         // Both outputs give a rate of zero, and it stands for the later rounds too, so the
         // watchdog runs out. In the next case the engine gives no rates at all, and the job
         // passes 30 rounds undisturbed.
         h.engine.rounds[1].bitrates = {{0, 0}, {1, 0}};
       },
       {},
       "job-7",
       NotWork,
       "NotWork",
       ""},
      {"writers without a rate are not watched",
       [](JobHarness& h) { h.engine.rounds[30].events = {EosEvent}; },
       {},
       "job-7",
       Ok,
       "Ok",
       ""},
      {"partial initialise goes on and is reported",
       [](JobHarness& h) {
         // A missing video stream does not stop the job. The status goes to the console at once,
         // the rounds run as usual, and the final report carries it in place of Ok.
         h.engine.initialize = SourceHasNoVideo;
         h.engine.rounds[1].events = {EosEvent};
       },
       {},
       "job-7",
       SourceHasNoVideo,
       "SourceHasNoVideo",
       "SourceHasNoVideo\n"},
      {"the first partial result counts",
       [](JobHarness& h) {
         // Both partial results are printed, in the order they came up, but the report keeps the
         // one from initialize and is not overwritten by the one from run.
         h.engine.initialize = SourceHasNoAudio;
         h.engine.run = OperationNotCompleted;
         h.engine.rounds[1].events = {EosEvent};
       },
       {},
       "job-7",
       SourceHasNoAudio,
       "SourceHasNoAudio",
       "SourceHasNoAudio\nOperationNotCompleted\n"},
      {"partial run is reported",
       [](JobHarness& h) {
         h.engine.run = OperationNotCompleted;
         h.engine.rounds[1].events = {EosEvent};
       },
       {},
       "job-7",
       OperationNotCompleted,
       "OperationNotCompleted",
       "OperationNotCompleted\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    c.setup(h);
    // The exit code is 0 even for a failed job: once the failure has been reported to the server,
    // the program itself has ended in order.
    EXPECT_EQ(h.Run(c.args), 0);
    const auto requests = h.Requests();
    // The shortest of these jobs is a query, a report and a goodbye. The check also keeps the
    // index below from running under zero.
    ASSERT_GE(requests.size(), 3u);
    // The number of status messages differs from case to case, so the report is found from the
    // end, just before the goodbye.
    EXPECT_EQ(requests[requests.size() - 2].body, Report(c.job_id, c.status, c.description));
    EXPECT_EQ(h.err.str(), c.err);
  }
}

TEST(Job, WatchdogEndsOnTheTwentyFirstRoundWithoutData) {
  JobHarness h;
  // One output keeps its data flowing while the other stays at zero. A single stalled output is
  // enough to end the job.
  h.engine.rounds[1].bitrates = {{0, 1000}, {1, 0}};
  EXPECT_EQ(h.Run(), 0);
  size_t statuses = 0;
  // Each comparison adds 1 for a status message and 0 for anything else.
  for (const auto& v : h.Verbs()) statuses += v == "JOBSTATUS";
  // The twenty-first round still sends its status before the job is given up, hence 21 and not 20.
  EXPECT_EQ(statuses, 21u);
  EXPECT_EQ(h.Requests().back().verb, "TRXBYE");
}

// Jobs that end before a report: what the server saw and the exit code.
TEST(Job, QueryFailuresEndWithoutReport) {
  // An answer that never becomes a readable reply ends with -1 and the timeout text. A refusal, or
  // an answer whose body cannot be had in full, ends quietly with 0.
  struct Case {
    const char* name;
    JS::QueryReply reply;
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  } cases[] = {
      {"refused", JS::QueryReply::kRefuse, {}, 0, ""},
      {"junk", JS::QueryReply::kJunk, {}, -1, kStreamTimeout180 + "\n"},
      {"silent", JS::QueryReply::kSilent, {"-timeout", "300"}, -1, kStreamTimeout180 + "\n"},
      {"closed mid answer", JS::QueryReply::kCloseMidBody, {}, 0, ""},
      {"stalled mid answer", JS::QueryReply::kStallMidBody, {"-timeout", "300"}, 0, ""},
      {"unreasonable length", JS::QueryReply::kHugeLength, {}, 0, ""},
      // Read up to the most a message can hold, not until the (here: ten minute) deadline.
      {"flood", JS::QueryReply::kFlood, {"-timeout", "600000"}, -1, kStreamTimeout180 + "\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobHarness h;
    h.server_script.query = c.reply;
    EXPECT_EQ(h.RunLogged(c.args), c.exit_code);
    // No goodbye is sent in these cases, so the harness must not wait for one.
    EXPECT_EQ(h.Verbs(false), Verbs{"JOBQUERY"});
    EXPECT_EQ(h.err.str(), c.err);
    // The engine is made only once a profile has been loaded, so a failed query leaves no calls at
    // all.
    EXPECT_TRUE(h.calls.empty());
  }
  JobHarness refused;
  refused.server_script.query = JS::QueryReply::kRefuse;
  // The server's own code has to show up in the log, so a value other than success is scripted.
  refused.server_script.refuse_code = 503;
  refused.RunLogged();
  EXPECT_EQ(refused.LogMessages("wmain").back(), " receive code: 503");

  // A failure that escapes the job: the error console, a FATAL statement, then the program close.
  JobHarness junk;
  junk.server_script.query = JS::QueryReply::kJunk;
  EXPECT_EQ(junk.RunLogged(), -1);
  const auto junk_messages = junk.LogMessages("wmain");
  ASSERT_GE(junk_messages.size(), 2u);
  // The message has several lines, but the log is searched line by line for the caller's mark.
  // Only the first line carries that mark, which is why "throw: stream" is all that is found.
  EXPECT_EQ(junk_messages[junk_messages.size() - 2], " throw: stream");
  EXPECT_EQ(junk_messages.back(), " program close");

  JobHarness cut;
  cut.server_script.query = JS::QueryReply::kCloseMidBody;
  cut.RunLogged();
  const auto messages = cut.LogMessages("wmain");
  EXPECT_EQ(messages.back(), "XML load error");  // the message carries its own line feed
}

TEST(Job, NoServerMeansExitMinusOne) {
  JobHarness h;
  h.server = std::make_unique<JS>(h.server_script);
  // A real server is started just to get a port number, which must be read before the server is
  // destroyed.
  const std::string port = std::to_string(h.server->Port());
  h.server.reset();  // nothing listens there now
  // The arguments are put together by hand because Run would start a new server when it finds
  // none.
  std::vector<std::string> args{"Velmora", "-hostip", "127.0.0.1", "-hostport", port, "-logpath", h.log_path.string()};
  EXPECT_EQ(RunProgram(args, h.state, h.env), -1);
  EXPECT_EQ(h.LogMessages("wmain").back(), "Connection refused");
}

TEST(Job, ServerGoneMidJobFailsTheReport) {
  JobHarness h;
  // The engine is made after JOBQUERY: take the server away then.
  h.env.make_transcoder = [&h] {
    // The query has been answered by now, so the job gets its profile and the server is missing
    // only for the messages after it.
    h.server.reset();
    return std::make_unique<RecordedTranscoder>(h.engine, &h.calls);
  };
  // Here the report itself cannot be delivered, so the failure leaves the job and the exit code is
  // -1. The server is gone, so the harness cannot be asked for requests after this run.
  EXPECT_EQ(h.RunLogged(), -1);
  EXPECT_NE(h.err.str().find("Connection refused\n"), std::string::npos);
  EXPECT_EQ(h.LogMessages("wmain").back(), " program close");
  EXPECT_EQ(h.LogMessages("SendResult").back(), "Connection refused");
}

TEST(Job, PlayTimeStopsTheJob) {
  JobHarness h;
  EXPECT_EQ(h.Run({"-playtime", "3"}), 0);
  EXPECT_NE(h.out.str().find("\nstop\n"), std::string::npos);
  // Stop comes before Close: when the play time is over, the engine is stopped first and destroyed
  // afterwards.
  EXPECT_EQ(h.calls, (Verbs{"SetProfile", "Initialize", "Run", "Stop", "Close"}));
  // The clock gains one second in each round, so a play time of 3 gives three status messages.
  // With the query at index 0, the report is at index 4. Stopping this way counts as success.
  EXPECT_EQ(h.Requests()[4].body, Report("job-7", Ok, "Ok"));
}

TEST(Job, ProgramStopEventEndsTheJob) {
  JobHarness h;
  // The event is set inside the first wait, before the harness looks at the handles, so the same
  // wait already sees it and no second status is sent.
  h.on_wait = [&h](int) { compat::SetEvent(h.state.program_stop_event); };
  EXPECT_EQ(h.RunLogged(), 0);
  EXPECT_EQ(h.Verbs(), (Verbs{"JOBQUERY", "JOBSTATUS", "JOBREPORT", "TRXBYE"}));
  const auto messages = h.LogMessages("wmain");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "destroy transcoder"), messages.end());
}

TEST(Job, DurationZeroCountsAsOneSecond) {
  JobHarness h;
  // With the duration counted as one second, position 1 is 1 of 1, or 100 percent, and the
  // percentage never divides by zero.
  h.engine.rounds[1].position = 1;
  h.engine.rounds[2].events = {EosEvent};
  EXPECT_EQ(h.Run(), 0);
  EXPECT_EQ(h.Requests()[1].raw, StatusRaw("job-7", 1, 100));
  // A search from the back that may only start at position 0 tests whether the output begins with
  // this text.
  EXPECT_EQ(h.out.str().rfind("duration: 1sec\n", 0), 0u);
}

TEST(Job, SeekDuringTheJob) {
  JobHarness h;
  h.engine.hls = true;
  h.engine.rounds[2].events = {EosEvent};
  std::string reply;
  uint16_t port = 0;
  {
    // The acceptor is closed at the end of this block, which frees its port for the program's own
    // listener.
    SeekAcceptor probe(0);  // a free port for the listener
    port = probe.Port();
  }
  h.on_wait = [&](int round) {
    // Sent from inside the wait, while the job's loop stands still, so the listener has to answer
    // from its own thread. The reply is awaited here, so the seek is done before round 2 ends the
    // stream.
    if (round == 1) reply = vxl::testing::SendToSeekListener(port, vxl::testing::BuildSeekRequest(1500, 9000));
  };
  EXPECT_EQ(h.RunLogged({"-clientport", std::to_string(port)}), 0);
  EXPECT_EQ(reply, "ZPF/1.0 200 OK\r\n\r\n");
  // The engine is paused before the seek and resumed only after the sink has been reset to the new
  // port, so that no data from the old position reaches it. 1500 and 9000 are the two values of
  // the request.
  EXPECT_EQ(h.calls, (Verbs{"SetProfile", "Initialize", "Run", "Pause", "Seek 1500", "GetHlsInfo", "ResetSink 9000",
                            "Resume", "WaitSeek 60000", "Close"}));
  const auto messages = h.LogMessages("wmain");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "-clientport: " + std::to_string(port)), messages.end());
  EXPECT_NE(std::find(messages.begin(), messages.end(), "launch listen thread with port= " + std::to_string(port)),
            messages.end());
}

TEST(Job, ListenerPortInUseIsAnException) {
  // Stays open for the whole test, so the program cannot bind the same port.
  SeekAcceptor taken(0);
  JobHarness h;
  EXPECT_EQ(h.Run({"-clientport", std::to_string(taken.Port())}), 0);
  // No round has run yet, so the report follows the query directly at index 1. The job fails in
  // the usual way, with a report and exit code 0.
  const std::string report = h.Requests()[1].body;
  EXPECT_NE(report.find("<error_code>10000</error_code>"), std::string::npos);
  EXPECT_NE(report.find("Address already in use"), std::string::npos);
}

TEST(CommandLine, Checks) {
  // A bad command line shows either on the console or in the log, so each case fills in at most
  // one of err and logged. An empty logged means the log is not looked at.
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
    std::string logged;  // an ERROR or INFO message of wmain, when not empty
  } cases[] = {
      {{}, -1, "", ""},
      {{"-hostip", "10.0.0.1", "-hostport"}, -1, "invalid command parameter\n", ""},
      {{"-hostip", "localhost", "-hostport", "1"}, -1, "", "invalid IP address"},
      {{"-hostip", "1.2.3.256", "-hostport", "1"}, -1, "", "invalid IP address"},
      {{"-hostip", "1.2.3.4"}, -1, "", "invalid command parameter"},
      {{"-hostip", "1.2.3.4", "-hostport", "port"}, -1, "", "invalid command parameter"},
      {{"-hostip", "1.2.3.4", "-hostport", "1", "-timeout", "soon"}, -1, "", "invalid command parameter"},
      {{"-hostip", "1.2.3.4", "-hostport", "1", "-clientport", "70000"}, -1, "", "invalid command parameter"},
  };
  for (auto& c : cases) {
    JobHarness h;
    // The log path is given ahead of the options under test, so that their errors can be logged.
    // The first case drops it to run with the program name alone.
    std::vector<std::string> args{"Velmora", "-logpath", h.log_path.string()};
    if (c.args.empty()) args = {"Velmora"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunProgram(args, h.state, h.env), c.exit_code);
    EXPECT_EQ(h.err.str(), c.err);
    if (!c.logged.empty()) {
      EXPECT_EQ(h.LogMessages("wmain").back(), c.logged);
    }
    // A command line that is turned down must leave the normal output empty.
    EXPECT_EQ(h.out.str(), "");
  }
}

TEST(CommandLine, OptionsAndPriority) {
  JobHarness h;
  h.engine.rounds[1].events = {EosEvent};
  // This abort is what ends the run, since the end of the stream in round 1 does not. Without it
  // the job would go on.
  h.engine.rounds[2].events = {AbortEvent};  // 1.5 runs on after the end of the stream
  h.server = std::make_unique<JS>(h.server_script);
  // The list mixes upper and lower case in option names, repeats two options and adds an unknown
  // one with a value; the run must still go through.
  std::vector<std::string> args{"Velmora",
                                "-HOSTIP",
                                "127.0.0.1",
                                "-HostPort",
                                std::to_string(h.server->Port()),
                                "-logpath",
                                h.log_path.string(),
                                "-priorityclass",
                                "3",
                                "-priorityclass",
                                "2",
                                "-unknown",
                                "x",
                                "-clientport",
                                "-65535",
                                "-serviceversion",
                                "15",
                                "-serviceversion",
                                "10"};
  EXPECT_EQ(RunProgram(args, h.state, h.env), 0);
  // The option is given twice, but 3 is turned down with a message and never applied, so just the
  // 2 arrives.
  EXPECT_EQ(h.priorities, Verbs{"2"});
  const auto m = h.LogMessages("wmain");
  ASSERT_GE(m.size(), 5u);
  EXPECT_EQ(m[0], "invalid param: priorityclass= 3");
  EXPECT_EQ(m[1], "priority class= 2");
  EXPECT_EQ(m[2], "service version= 1.5");  // a later value other than "15" does not switch back
  // For -65535 this is 65536 minus 65535, which leaves 1.
  EXPECT_EQ(m[5], "-clientport: 1");        // a leading minus negates modulo 65536
  EXPECT_EQ(PriorityClassOf("0"), 0x40u);
  EXPECT_EQ(PriorityClassOf("1"), 0x4000u);
  EXPECT_EQ(PriorityClassOf("2"), 0x20u);
  // An unknown class gives an empty result, which the caller can tell from a real value.
  EXPECT_FALSE(PriorityClassOf("3"));
}

TEST(CommandLine, WithoutLogpathNothingIsWritten) {
  JobHarness h;
  h.engine.rounds[1].events = {EosEvent};
  EXPECT_EQ(h.Run(), 0);
  // The harness picks a path for every test, but only RunLogged hands it to the program. Run does
  // not, so no file may appear there.
  EXPECT_FALSE(std::filesystem::exists(h.log_path));
  EXPECT_FALSE(h.state.logger);
}

}  // namespace
}  // namespace qvt::test

namespace qvt::test {
namespace {

TEST(EngineScript, ReadsDirectivesAndRejectsJunk) {
  FakeScript s;
  std::string error;
  ASSERT_TRUE(
      ParseFakeScript("# job\ninitialize 10000 no graph here\nduration 50000000\nrun 105\nhls 0 208\n"
                      "round 2 position 3 bitrate 1 64000 event 1 event 2\nround 3 throw lost it\n",
                      s, error))
      << error;
  // A directive gives the status as a number: 10000 is Exception here, and 105 and 208 below are
  // OperationNotCompleted and OperationTimeOut. For initialize, the rest of the line is the error
  // text.
  EXPECT_EQ(s.initialize, Exception);
  EXPECT_EQ(s.initialize_error, u"no graph here");
  EXPECT_EQ(s.duration, 50000000);
  EXPECT_EQ(s.run, OperationNotCompleted);
  EXPECT_TRUE(s.hls);
  EXPECT_EQ(s.wait_seek, OperationTimeOut);
  EXPECT_EQ(s.rounds[2].position, 3);
  EXPECT_EQ(s.rounds[2].bitrates.at(1), 64000);
  // A field may be repeated within one round line, and the events are kept in the order they are
  // written.
  EXPECT_EQ(s.rounds[2].events, (std::vector<int32_t>{EosEvent, AbortEvent}));
  // The text after throw runs to the end of the line, blanks included.
  EXPECT_EQ(s.rounds[3].throw_text, "lost it");
  // One bad line of each kind: rounds count from 1, a round needs at least one field, and an
  // unknown field, a value that is no number or an unknown directive is refused.
  for (const char* bad : {"round 0 event 1", "round 1", "round 1 colour 3", "duration soon", "transcode 1"}) {
    FakeScript ignored;
    EXPECT_FALSE(ParseFakeScript(bad, ignored, error)) << bad;
    // The error names the line and repeats it in full, so a mistake in a longer script can be
    // found.
    EXPECT_EQ(error, std::string("engine script line 1: ") + bad);
  }
}

}  // namespace
}  // namespace qvt::test
