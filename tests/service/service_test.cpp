// SPDX-License-Identifier: Apache-2.0
// Service mode answers real D-Bus clients on a private bus.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "service/bus_fixture.h"

using servicetest::CallResult;
using servicetest::ServiceBus;

namespace {

bool has_key(const CallResult &call, const char *key) { return call.reply.contains(key); }

}  // namespace

// "RunCommand" runs lines until one fails and returns the texts the handlers produced.
TEST_F(ServiceBus, RunCommandRepliesWithStatusAndCapturedOutput) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    const char *commands;
    int result;
    const char *output;  // null: no "output" key
  };
  const Case cases[] = {
      {"echo a b\nfalse\necho c", 1, "a b \n"},
      {"nosuch\necho x", 0, "x \n"},
      {"", 1, nullptr},
      {"\n\n\n", 1, nullptr},
      {"echo a\n\n\necho b", 0, "a \nb \n"},
      {"true", 0, nullptr},
      {"false\necho never", 1, nullptr},
      {"# comment\necho after", 0, "after \n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.commands);
    CallResult call = request_text("RunCommand", "command", c.commands);
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["result"], c.result);
    if (c.output) {
      EXPECT_EQ(call.reply.value("output", "<none>"), c.output);
    } else {
      EXPECT_FALSE(has_key(call, "output")) << call.reply.dump();
    }
    EXPECT_FALSE(has_key(call, "manufacturer"));
  }
}

// "quit" in a request closes the device, the next line runs and the service keeps serving.
TEST_F(ServiceBus, QuitDoesNotEndTheService) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult call = request_text("RunCommand", "command", "echo before\nquit\necho after\nexit\necho last");
  ASSERT_TRUE(call.ok) << call.error;
  EXPECT_EQ(call.reply["result"], 0);
  EXPECT_EQ(call.reply["output"], "before \nafter \nlast \n");
  EXPECT_TRUE(service_->running());
  CallResult again = request_text("RunCommand", "command", "echo still");
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_EQ(again.reply["output"], "still \n");
}

// "RunExternalScript" replies with the script runner's status and runs every line.
TEST_F(ServiceBus, RunExternalScriptRepliesWithScriptStatus) {
  // In a script directory, so that a caller other than root may run it too.
  std::string script = dir_.write("root/etc/tarnwick/lines.script", "false\necho one\nnosuch\n");
  std::string absent = root_ + "/etc/tarnwick/absent.script";
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult missing = request_text("RunExternalScript", "script", absent);
  ASSERT_TRUE(missing.ok) << missing.error;
  EXPECT_EQ(missing.reply["result"], 3);
  CallResult ran = request_text("RunExternalScript", "script", script);
  ASSERT_TRUE(ran.ok) << ran.error;
  EXPECT_EQ(ran.reply["result"], 0);
  EXPECT_FALSE(has_key(ran, "output"));

  std::string err = testsupport::read_file(service_err());
  if (geteuid() == 0) {
    EXPECT_NE(err.find("Unable to open file " + absent + ".\n"), std::string::npos) << err;
  } else {
    // Callers other than root learn why from the log.
    EXPECT_NE(log().find("RunExternalScript refused for uid " + std::to_string(geteuid()) + ": " + absent +
                         ": No such file or directory\n"),
              std::string::npos)
        << log();
  }
  EXPECT_NE(err.find("Running " + script + ".\n"), std::string::npos) << err;
  EXPECT_NE(err.find("false returned 1\n"), std::string::npos) << err;
  EXPECT_NE(err.find("nosuch - unknown command.\n"), std::string::npos) << err;
}

// A sequence name other than the three exact ones runs nothing, yet carries all three keys.
TEST_F(ServiceBus, RunBuiltinScriptWithUnknownNameRepliesResultOne) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (const char *name : {"Boot", "boots", "", "BOOT"}) {
    SCOPED_TRACE(name);
    CallResult call = request_text("RunBuiltinScript", "script", name);
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["result"], 1);
    EXPECT_EQ(call.reply["manufacturer"], -1);
    EXPECT_EQ(call.reply["firmware"], "");
    EXPECT_FALSE(has_key(call, "output"));
  }
  EXPECT_EQ(log().find("No WiFi"), std::string::npos) << log();
}

// A missing, mistyped or absent parameter gives result 1 and the parameter's log line.
TEST_F(ServiceBus, ParameterErrorsReplyResultOneWithTheirLogLine) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    const char *label;
    std::vector<std::string> request;
    const char *log_line;
    bool platform_keys;
  };
  const Case cases[] = {
      {"command missing", {"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "script", "s", "echo x"},
       "error Tarnwick: Could not find script param\n", false},
      {"no kMsgArgs", {"1", "kMsgId", "s", "RunExternalScript"}, "error Tarnwick: Could not find script param\n",
       false},
      {"kMsgArgs not a dictionary", {"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "s", "echo x"},
       "error Tarnwick: Could not find script param\n", false},
      {"command not text", {"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "i", "7"},
       "info Tarnwick: Param is not a string\n", false},
      {"script not text", {"2", "kMsgId", "s", "RunExternalScript", "kMsgArgs", "a{sv}", "1", "script", "b", "true"},
       "debug Tarnwick: Param is not a string\n", false},
      {"sequence not text",
       {"2", "kMsgId", "s", "RunBuiltinScript", "kMsgArgs", "a{sv}", "1", "script", "as", "1", "boot"},
       "debug Tarnwick: Param is not a string\n", true},
      {"sequence missing", {"1", "kMsgId", "s", "RunBuiltinScript"}, "error Tarnwick: Could not find script param\n",
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    size_t before = log().size();
    CallResult call = busctl_request(c.request);
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["result"], 1);
    EXPECT_EQ(has_key(call, "manufacturer"), c.platform_keys);
    EXPECT_EQ(has_key(call, "firmware"), c.platform_keys);
    EXPECT_FALSE(has_key(call, "output"));
    // The parameter's message comes first; identification may log after it.
    EXPECT_EQ(log().substr(before, strlen(c.log_line)), c.log_line) << log().substr(before);
  }
}

// A request without a usable kMsgId gets a D-Bus error naming the problem, and nothing runs.
TEST_F(ServiceBus, MissingOrUnknownRequestIdIsAnErrorReply) {
  std::string script = dir_.write("marker.script", "echo ran\n");
  ASSERT_NO_FATAL_FAILURE(start_service());
  struct Case {
    const char *label;
    std::vector<std::string> request;
    const char *message;
  };
  const Case cases[] = {
      {"no id", {"1", "kMsgArgs", "a{sv}", "1", "script", "s", script}, "Request has no text \"kMsgId\""},
      {"id not text", {"2", "kMsgId", "u", "1", "kMsgArgs", "a{sv}", "1", "script", "s", script},
       "Request has no text \"kMsgId\""},
      {"unknown id", {"2", "kMsgId", "s", "RunExternal", "kMsgArgs", "a{sv}", "1", "script", "s", script},
       "Unknown \"kMsgId\" \"RunExternal\""},
      {"empty dictionary", {"0"}, "Request has no text \"kMsgId\""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    CallResult call = busctl_request(c.request);
    EXPECT_FALSE(call.ok);
    EXPECT_NE(call.error.find(c.message), std::string::npos) << call.error;
  }
  EXPECT_EQ(testsupport::read_file(service_err()).find("Running"), std::string::npos);
  EXPECT_TRUE(service_->running());
}

// gdbus, a second independent client, sees the same reply dictionary.
TEST_F(ServiceBus, GdbusClientGetsTheReplyDictionary) {
  REQUIRE_PROGRAM("gdbus", "libglib2.0-bin");
  ASSERT_NO_FATAL_FAILURE(start_service());
  testsupport::RunResult run = testsupport::run_program(
      testsupport::find_program("gdbus"),
      {"call", "-a", address_, "-d", settings::kServiceName, "-o", settings::kServicePath, "-m",
       std::string(settings::kServiceInterface) + ".Request",
       "{'kMsgId': <'RunCommand'>, 'kMsgArgs': <{'command': <'echo a b\nfalse\necho c'>}>}"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "({'result': <int64 1>, 'output': <'a b \\n'>},)\n");
}

namespace {

// The elements of the interface named name in an introspection document, one
// line each: the tag and its attributes sorted, comments and layout left out.
std::string interface_elements(const std::string &xml, const std::string &name) {
  std::string body = std::regex_replace(xml, std::regex("<!--[\\s\\S]*?-->"), "");
  std::smatch found;
  std::regex element("<interface\\s+name=\"" + std::regex_replace(name, std::regex("\\."), "\\.") +
                     "\"\\s*>([\\s\\S]*?)</interface>");
  if (!std::regex_search(body, found, element)) return "";
  std::string inner = found[1], lines;
  std::regex tag("<(/?)([A-Za-z]+)([^>]*?)(/?)>"), attribute("([A-Za-z]+)=\"([^\"]*)\"");
  for (auto t = std::sregex_iterator(inner.begin(), inner.end(), tag); t != std::sregex_iterator(); ++t) {
    std::string attributes = (*t)[3];
    std::vector<std::string> pairs;
    for (auto a = std::sregex_iterator(attributes.begin(), attributes.end(), attribute); a != std::sregex_iterator();
         ++a)
      pairs.push_back((*a)[1].str() + "=" + (*a)[2].str());
    std::sort(pairs.begin(), pairs.end());
    lines += (*t)[1].str() + (*t)[2].str();
    for (const std::string &pair : pairs) lines += " " + pair;
    lines += (*t)[4].str() + "\n";
  }
  return lines;
}

}  // namespace

// The interface description that is installed is the interface the running
// service introspects as: its one method, the argument names, types and directions.
TEST_F(ServiceBus, InterfaceDescriptionIsTheServicesOwn) {
  std::string bin = TARNWICK_BIN;
  std::string described = testsupport::read_file(bin.substr(0, bin.rfind('/')) + "/data/dbus/" +
                                                 settings::kServiceInterface + ".xml");
  ASSERT_FALSE(described.empty()) << "the build made no interface description";
  ASSERT_NO_FATAL_FAILURE(start_service());
  testsupport::RunResult run = testsupport::run_program(
      testsupport::find_program("busctl"), {"--address=" + address_, "introspect", "--xml-interface",
                                            settings::kServiceName, settings::kServicePath});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string ours = interface_elements(described, settings::kServiceInterface);
  EXPECT_EQ(ours,
            "method name=Request\n"
            "arg direction=in name=request type=a{sv}/\n"
            "arg direction=out name=reply type=a{sv}/\n"
            "/method\n");
  EXPECT_EQ(ours, interface_elements(run.out, settings::kServiceInterface)) << run.out;
}

// The service's name is taken and the bus reachable, or the process ends with status 4.
TEST_F(ServiceBus, ListenerFailuresEndWithStatusFour) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  testsupport::RunOptions taken;
  taken.env = service_env();
  testsupport::RunResult second = testsupport::run_tarnwick({"-R"}, taken);
  EXPECT_EQ(second.status, 4);
  EXPECT_NE(second.err.find(settings::kServiceName), std::string::npos) << second.err;

  testsupport::RunOptions nobus;
  nobus.env = service_env();
  nobus.env["TARNWICK_BUS_ADDRESS"] = "unix:path=" + dir_.path() + "/no-such-bus";
  testsupport::RunResult lonely = testsupport::run_tarnwick({"-R"}, nobus);
  EXPECT_EQ(lonely.status, 4);
  EXPECT_NE(lonely.err.find("cannot connect to the D-Bus bus"), std::string::npos) << lonely.err;
}

// A request that outlives the time limit ends the process with status 1 and no reply.
TEST_F(ServiceBus, WatchdogEndsARequestThatRunsTooLong) {
  extra_env_["TARNWICK_SERVICE_TIMEOUT_MS"] = "150";
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult call = request_text("RunCommand", "command", "msleep 20000\necho late");
  EXPECT_FALSE(call.ok);
  std::optional<int> status = service_->wait_exit(10000);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  EXPECT_NE(log().find("error Tarnwick: Tarnwick timed out! Exiting...\n"), std::string::npos) << log();
  EXPECT_EQ(testsupport::read_file(service_err()).find("late"), std::string::npos);
}

// The watchdog ends the process even while the main thread is stuck writing the log: a sink
// on standard error, a FIFO that nobody reads, fills up under a request that logs line after
// line. (A log file is never a FIFO: the program refuses one as TARNWICK_LOG.)
TEST_F(ServiceBus, WatchdogEndsTheProcessWhileTheLogIsStuck) {
  std::string fifo = service_err();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Held open so that the service can open its standard error; never read.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  extra_env_["TARNWICK_LOG"] = "stderr";
  extra_env_["TARNWICK_SERVICE_TIMEOUT_MS"] = "200";
  ASSERT_NO_FATAL_FAILURE(start_service());

  // Each line logs "bluetooth power is now ON": far more than the pipe holds.
  std::string commands;
  for (int i = 0; i < 5000; i++) commands += "power on\n";
  sd_bus *bus = client_bus();
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(send_request_text(bus, "RunCommand", "command", commands));

  std::optional<int> status = service_->wait_exit(15000);
  std::string logged;
  char buffer[4096];
  for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) logged.append(buffer, static_cast<size_t>(n));
  close(reader);
  sd_bus_flush_close_unref(bus);
  ASSERT_TRUE(status.has_value()) << "still running 15 s after a 200 ms limit";
  EXPECT_EQ(*status, 1);
  const std::string line = "info Tarnwick: bluetooth power is now ON\n";
  EXPECT_NE(logged.find(line), std::string::npos) << logged.size();
  EXPECT_LT(logged.size(), 5000 * line.size()) << "the request logged everything: the sink never filled";
}

// Each request gets the whole limit: two requests that together outlast it both succeed.
TEST_F(ServiceBus, WatchdogIsRearmedForEachRequest) {
  extra_env_["TARNWICK_SERVICE_TIMEOUT_MS"] = "400";
  ASSERT_NO_FATAL_FAILURE(start_service());
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    CallResult call = request_text("RunCommand", "command", "msleep 250\necho done");
    ASSERT_TRUE(call.ok) << call.error;
    EXPECT_EQ(call.reply["output"], "done \n");
  }
  EXPECT_TRUE(service_->running());
  EXPECT_EQ(log().find("timed out"), std::string::npos);
}

// A peer that sends a request and goes away causes no log message; serving goes on.
TEST_F(ServiceBus, PeerThatDisconnectsMidRequestIsIgnored) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  size_t before = log().size();
  sd_bus *bus = client_bus();
  ASSERT_NE(bus, nullptr);
  ASSERT_TRUE(send_request_text(bus, "RunCommand", "command", "echo started\nmsleep 150\necho gone"));
  // Leave once the request is being worked on.
  ASSERT_TRUE(wait_until([&] { return testsupport::read_file(service_err()).find(" started\n") != std::string::npos; }));
  sd_bus_flush_close_unref(bus);

  CallResult next = request_text("RunCommand", "command", "echo next");
  ASSERT_TRUE(next.ok) << next.error;
  EXPECT_EQ(next.reply["output"], "next \n");
  EXPECT_EQ(log().substr(before), "");
  EXPECT_NE(testsupport::read_file(service_err()).find(" gone\n"), std::string::npos);
}

// Only root and members of the allowed group may call; anyone else is refused and nothing runs.
TEST_F(ServiceBus, CallersOutsideTheAllowedGroupAreRefused) {
  // In a script directory, where callers other than root may run scripts.
  std::string script = dir_.write("root/etc/tarnwick/marker.script", "echo ran\n");
  std::vector<std::string> request = {"2", "kMsgId", "s", "RunExternalScript", "kMsgArgs", "a{sv}",
                                      "1", "script", "s", script};
  std::vector<std::string> outsider, member;
  if (geteuid() == 0) {
    REQUIRE_PROGRAM("setpriv", "util-linux");
    group *nogroup = getgrgid(65534);
    ASSERT_NE(nogroup, nullptr);
    extra_env_["TARNWICK_ALLOWED_GROUP"] = nogroup->gr_name;
    std::string setpriv = testsupport::find_program("setpriv");
    outsider = {setpriv, "--reuid", "65534", "--regid", "65533", "--clear-groups"};
    member = {setpriv, "--reuid", "65534", "--regid", "65533", "--groups", "65534"};
  } else {
    // Not root: the test's own user is the caller, outside or inside the group.
    group *own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    extra_env_["TARNWICK_ALLOWED_GROUP"] = "tarnwick-no-such-group";
    ASSERT_NO_FATAL_FAILURE(start_service());
    CallResult refused = busctl_request(request);
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.error.find("Access denied"), std::string::npos) << refused.error;
    service_.reset();
    extra_env_["TARNWICK_ALLOWED_GROUP"] = own->gr_name;
    ASSERT_NO_FATAL_FAILURE(start_service());
    CallResult allowed = busctl_request(request);
    ASSERT_TRUE(allowed.ok) << allowed.error;
    EXPECT_EQ(testsupport::read_file(service_err()), "Running " + script + ".\n ran\n");
    return;
  }
  ASSERT_NO_FATAL_FAILURE(start_service());
  CallResult refused = busctl_request(request, outsider);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Access denied"), std::string::npos) << refused.error;
  EXPECT_EQ(testsupport::read_file(service_err()), "");

  CallResult allowed = busctl_request(request, member);
  ASSERT_TRUE(allowed.ok) << allowed.error;
  EXPECT_EQ(allowed.reply["result"], 0);
  CallResult as_root = busctl_request(request);
  ASSERT_TRUE(as_root.ok) << as_root.error;
  std::string ran = "Running " + script + ".\n ran\n";
  EXPECT_EQ(testsupport::read_file(service_err()), ran + ran);
}

namespace {

// The bus daemon reads the installed policy file as the system bus would.
class ServiceBusWithPolicy : public ServiceBus {
 protected:
  void SetUp() override {
    std::string bin = TARNWICK_BIN;
    policy_include_ = bin.substr(0, bin.rfind('/')) + "/data/dbus/" + settings::kServiceName + ".conf";
    REQUIRE_INPUT(testsupport::file_exists(policy_include_), "no policy file at " + policy_include_);
    if (geteuid() != 0) GTEST_SKIP() << "needs root to call as another user";
    REQUIRE_PROGRAM("setpriv", "util-linux");
    if (!getgrnam(settings::kAllowedGroup)) GTEST_SKIP() << "no group " << settings::kAllowedGroup;
    start_daemon();
  }
};

}  // namespace

// The shipped policy lets root and the allowed group call the service, and the bus refuses anyone else.
TEST_F(ServiceBusWithPolicy, PolicyAdmitsRootAndTheGroupOnly) {
  ASSERT_NO_FATAL_FAILURE(start_service());
  std::string setpriv = testsupport::find_program("setpriv");
  std::string gid = std::to_string(getgrnam(settings::kAllowedGroup)->gr_gid);
  std::vector<std::string> request = {"2", "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", "1", "command", "s",
                                      "echo hello"};

  CallResult outsider =
      busctl_request(request, {setpriv, "--reuid", "65534", "--regid", "65534", "--clear-groups"});
  EXPECT_FALSE(outsider.ok);
  EXPECT_NE(outsider.error.find("Access denied"), std::string::npos) << outsider.error;

  CallResult member = busctl_request(request, {setpriv, "--reuid", "65534", "--regid", "65534", "--groups", gid});
  ASSERT_TRUE(member.ok) << member.error;
  EXPECT_EQ(member.reply["output"], "hello \n");

  CallResult root = busctl_request(request);
  ASSERT_TRUE(root.ok) << root.error;
  EXPECT_EQ(root.reply["output"], "hello \n");
  EXPECT_EQ(testsupport::read_file(service_err()), " hello\n hello\n");
}
