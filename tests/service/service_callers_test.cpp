// SPDX-License-Identifier: Apache-2.0
// Access decisions are kept per caller connection: one credentials question
// per connection, forgotten when the connection leaves, within a bound.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "service/bus_fixture.h"
#include "service/service_callers.h"

using servicetest::Background;
using servicetest::ServiceBus;

namespace {

// Stands in for the bus daemon: answers from a table and notes each question.
struct FakeBus {
  std::map<std::string, CallerDecision> answers;
  std::vector<std::string> asked;
  int error = 0;  // a -errno every question fails with
};

int fake_lookup(const char *sender, void *context, CallerDecision *decision) {
  auto *bus = static_cast<FakeBus *>(context);
  bus->asked.emplace_back(sender);
  if (bus->error) return bus->error;
  auto found = bus->answers.find(sender);
  *decision = found == bus->answers.end() ? CallerDecision{true, 1000} : found->second;
  return 0;
}

class CallerTable : public ::testing::Test {
 protected:
  void SetUp() override { service_callers_clear(); }
  void TearDown() override { service_callers_clear(); }

  CallerDecision decide(const std::string &sender) {
    CallerDecision decision;
    EXPECT_EQ(service_caller_decision(sender.c_str(), fake_lookup, &bus_, &decision), 0) << sender;
    return decision;
  }
  int asked(const std::string &sender) const {
    int n = 0;
    for (const std::string &name : bus_.asked) n += name == sender;
    return n;
  }
  static std::string name(int i) { return ":1." + std::to_string(i); }

  FakeBus bus_;
};

}  // namespace

// Refused and allowed callers alike are asked about once; each new name is asked about afresh.
TEST_F(CallerTable, EachNameIsAskedAboutOnce) {
  bus_.answers[":1.7"] = {false, 65534};
  bus_.answers[":1.8"] = {true, 0};
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    CallerDecision refused = decide(":1.7");
    EXPECT_FALSE(refused.allowed);
    EXPECT_EQ(refused.uid, 65534u);
    CallerDecision root = decide(":1.8");
    EXPECT_TRUE(root.allowed);
    EXPECT_EQ(root.uid, 0u);
  }
  EXPECT_EQ(bus_.asked, (std::vector<std::string>{":1.7", ":1.8"}));
  decide(":1.9");
  EXPECT_EQ(asked(":1.9"), 1);
}

// A question the bus could not answer is not kept: the caller is refused now and asked about again.
TEST_F(CallerTable, FailedQuestionIsNotKept) {
  bus_.error = -ECONNRESET;
  CallerDecision decision;
  EXPECT_EQ(service_caller_decision(":1.3", fake_lookup, &bus_, &decision), -ECONNRESET);
  EXPECT_EQ(service_callers_count(), 0u);
  bus_.error = 0;
  EXPECT_TRUE(decide(":1.3").allowed);
  EXPECT_EQ(asked(":1.3"), 2);
}

// Many connections keep the table at its bound; the least recently used name is the one dropped.
TEST_F(CallerTable, BoundDropsTheLeastRecentlyUsed) {
  for (int i = 0; i < static_cast<int>(kCallerTableLimit); i++) decide(name(i));
  EXPECT_EQ(service_callers_count(), kCallerTableLimit);
  decide(name(0));  // now the most recent; name(1) is the oldest
  decide("new");
  EXPECT_EQ(service_callers_count(), kCallerTableLimit);
  decide(name(0));
  EXPECT_EQ(asked(name(0)), 1);
  decide(name(1));
  EXPECT_EQ(asked(name(1)), 2);

  for (int i = 0; i < 3 * static_cast<int>(kCallerTableLimit); i++) decide(name(10000 + i));
  EXPECT_EQ(service_callers_count(), kCallerTableLimit);
}

// A departed name is dropped and a name never seen is no trouble.
TEST_F(CallerTable, ForgottenNameIsDropped) {
  decide(":1.1");
  decide(":1.2");
  service_callers_forget(":1.1");
  service_callers_forget(":1.99");
  EXPECT_EQ(service_callers_count(), 1u);
  decide(":1.1");
  decide(":1.2");
  EXPECT_EQ(asked(":1.1"), 2);
  EXPECT_EQ(asked(":1.2"), 1);
}

namespace {

// The bus daemon's NameOwnerChanged reaches the table through service_callers_watch.
class CallerTableOnBus : public ServiceBus {
 protected:
  void SetUp() override {
    service_callers_clear();
    ServiceBus::SetUp();
  }
  void TearDown() override {
    service_callers_clear();
    ServiceBus::TearDown();
  }
};

}  // namespace

// A connection that leaves the bus loses its entry; one still connected keeps its own.
TEST_F(CallerTableOnBus, DepartedConnectionIsForgotten) {
  sd_bus *watcher = client_bus();
  sd_bus *leaving = client_bus();
  sd_bus *staying = client_bus();
  ASSERT_TRUE(watcher && leaving && staying);
  ASSERT_GE(service_callers_watch(watcher), 0);
  std::string leaving_name, staying_name;
  const char *unique = nullptr;
  ASSERT_GE(sd_bus_get_unique_name(leaving, &unique), 0);
  leaving_name = unique;
  ASSERT_GE(sd_bus_get_unique_name(staying, &unique), 0);
  staying_name = unique;

  FakeBus fake;
  CallerDecision decision;
  ASSERT_EQ(service_caller_decision(leaving_name.c_str(), fake_lookup, &fake, &decision), 0);
  ASSERT_EQ(service_caller_decision(staying_name.c_str(), fake_lookup, &fake, &decision), 0);
  ASSERT_EQ(service_callers_count(), 2u);

  sd_bus_flush_close_unref(leaving);
  bool dropped = wait_until([&] {
    while (sd_bus_process(watcher, nullptr) > 0) {
    }
    return service_callers_count() == 1;
  });
  EXPECT_TRUE(dropped) << "the departure of " << leaving_name << " was not seen";
  ASSERT_EQ(service_caller_decision(staying_name.c_str(), fake_lookup, &fake, &decision), 0);
  EXPECT_EQ(fake.asked, (std::vector<std::string>{leaving_name, staying_name}));
  sd_bus_flush_close_unref(staying);
  sd_bus_flush_close_unref(watcher);
}

namespace {

// Who a caller process runs as; without root only the test's own user can call.
struct Identity {
  const char *label;
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
};

// What one caller connection saw: its unique name and each call's outcome
// ("ok" or the D-Bus error name).
struct CallerRun {
  std::string unique_name;
  std::vector<std::string> outcomes;
};

// Makes calls requests on one connection, in a child process as who (or as
// the test's own user when who is null).
CallerRun call_on_one_connection(const std::string &address, const Identity *who, int calls) {
  int channel[2];
  if (pipe(channel) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    close(channel[0]);
    if (who && (setgroups(who->groups.size(), who->groups.data()) != 0 || setresgid(who->gid, who->gid, who->gid) != 0 ||
                setresuid(who->uid, who->uid, who->uid) != 0))
      _exit(2);
    sd_bus *bus = nullptr;
    const char *unique = nullptr;
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0 || sd_bus_get_unique_name(bus, &unique) < 0)
      _exit(3);
    std::string report = std::string(unique) + "\n";
    for (int i = 0; i < calls; i++) {
      sd_bus_error error = SD_BUS_ERROR_NULL;
      sd_bus_message *reply = nullptr;
      int r = sd_bus_call_method(bus, settings::kServiceName, settings::kServicePath, settings::kServiceInterface,
                                 "Request", &error, &reply, "a{sv}", 2, "kMsgId", "s", "RunCommand", "kMsgArgs",
                                 "a{sv}", 1, "command", "s", "echo x");
      report += r >= 0 ? "ok" : (error.name ? error.name : "failed");
      report += "\n";
      sd_bus_error_free(&error);
      sd_bus_message_unref(reply);
    }
    sd_bus_flush_close_unref(bus);
    if (write(channel[1], report.data(), report.size()) != static_cast<ssize_t>(report.size())) _exit(4);
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  close(channel[0]);
  waitpid(pid, nullptr, 0);
  CallerRun run;
  std::istringstream lines(text);
  std::getline(lines, run.unique_name);
  for (std::string line; std::getline(lines, line);) run.outcomes.push_back(line);
  return run;
}

// busctl monitor, an independent observer of every message on the bus.
class CredentialsCalls : public ServiceBus {
 protected:
  void start_monitor() {
    monitor_ = std::make_unique<Background>(
        testsupport::find_program("busctl"),
        std::vector<std::string>{"--address=" + address_, "monitor", "--json=short"}, std::map<std::string, std::string>{},
        dir_.path() + "/monitor.out", dir_.path() + "/monitor.err");
    ASSERT_TRUE(wait_until([&] {
      return testsupport::read_file(dir_.path() + "/monitor.err").find("Monitoring") != std::string::npos;
    })) << testsupport::read_file(dir_.path() + "/monitor.err");
  }

  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(testsupport::read_file(dir_.path() + "/monitor.out"));
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json message = nlohmann::json::parse(line, nullptr, false);
      if (!message.is_discarded()) out.push_back(std::move(message));
    }
    return out;
  }

  // Waits until the monitor has seen the connection leave, which the bus
  // routes after everything the connection caused.
  int credentials_calls_about(const std::string &unique_name) {
    auto is_departure = [&](const nlohmann::json &m) {
      return m.value("member", "") == "NameOwnerChanged" &&
             m["payload"]["data"] == nlohmann::json::array({unique_name, unique_name, ""});
    };
    EXPECT_TRUE(wait_until([&] {
      for (const nlohmann::json &m : messages())
        if (is_departure(m)) return true;
      return false;
    })) << "the monitor did not see " << unique_name << " leave";
    int count = 0;
    for (const nlohmann::json &m : messages())
      count += m.value("type", "") == "method_call" && m.value("member", "") == "GetConnectionCredentials" &&
               m["payload"]["data"] == nlohmann::json::array({unique_name});
    return count;
  }

  void TearDown() override {
    monitor_.reset();
    ServiceBus::TearDown();
  }

  std::unique_ptr<Background> monitor_;
};

}  // namespace

// Refused or allowed, a connection's later requests are decided without asking the bus again, and a
// new connection is asked about afresh.
TEST_F(CredentialsCalls, OneQuestionPerConnection) {
  struct Row {
    Identity who;
    bool as_self;  // the test's own user, when not root
    const char *outcome;
  };
  std::vector<Row> rows;
  if (geteuid() == 0) {
    group *nogroup = getgrgid(65534);
    ASSERT_NE(nogroup, nullptr);
    extra_env_["TARNWICK_ALLOWED_GROUP"] = nogroup->gr_name;
    rows = {
        {{"outsider", 65534, 65533, {}}, false, "org.freedesktop.DBus.Error.AccessDenied"},
        {{"member", 65534, 65533, {65534}}, false, "ok"},
        {{"outsider again", 65534, 65533, {}}, false, "org.freedesktop.DBus.Error.AccessDenied"},
        {{"root", 0, 0, {}}, false, "ok"},
    };
  } else {
    group *own = getgrgid(getegid());
    ASSERT_NE(own, nullptr);
    extra_env_["TARNWICK_ALLOWED_GROUP"] = own->gr_name;
    rows = {{{"own user", 0, 0, {}}, true, "ok"}, {{"own user, new connection", 0, 0, {}}, true, "ok"}};
  }
  ASSERT_NO_FATAL_FAILURE(start_service());
  ASSERT_NO_FATAL_FAILURE(start_monitor());
  for (const Row &row : rows) {
    SCOPED_TRACE(row.who.label);
    CallerRun run = call_on_one_connection(address_, row.as_self ? nullptr : &row.who, 3);
    ASSERT_FALSE(run.unique_name.empty());
    EXPECT_EQ(run.outcomes, (std::vector<std::string>(3, row.outcome)));
    EXPECT_EQ(credentials_calls_about(run.unique_name), 1);
  }
  // The refused calls ran nothing; the allowed ones ran their echo.
  std::string err = testsupport::read_file(service_err());
  size_t echoes = 0;
  for (size_t at = err.find(" x\n"); at != std::string::npos; at = err.find(" x\n", at + 1)) echoes++;
  size_t allowed_rows = 0;
  for (const Row &row : rows) allowed_rows += std::string(row.outcome) == "ok";
  EXPECT_EQ(echoes, 3 * allowed_rows) << err;
}
