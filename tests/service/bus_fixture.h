// SPDX-License-Identifier: Apache-2.0
// A private dbus-daemon with "tarnwick -R" on it, and clients to call it.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <systemd/sd-bus.h>

#include "support/process.h"
#include "tarnwick_settings.h"
#include "support/fixtures.h"

namespace servicetest {

// How often a wait for a process or the bus looks again: a short step, so that
// starting and stopping the daemon and the service costs little; not a limit.
constexpr std::chrono::milliseconds kPollInterval{2};

inline bool have_program(const char *name) { return !testsupport::find_program(name).empty(); }

// A child process with its output in files; killed at the end unless it ended.
class Background {
 public:
  Background(const std::string &program, const std::vector<std::string> &args,
             const std::map<std::string, std::string> &env, const std::string &out_path,
             const std::string &err_path) {
    const testsupport::ChildExec child(program, args, env);
    pid_ = fork();
    if (pid_ == 0) {
      int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int in = open("/dev/null", O_RDONLY);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      child.run();
    }
  }
  ~Background() { stop(); }
  Background(const Background &) = delete;
  Background &operator=(const Background &) = delete;

  bool running() {
    if (pid_ <= 0) return false;
    int raw = 0;
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == 0) return true;
    if (r == pid_) record(raw);
    return false;
  }

  // Exit status once ended (128 + signal), or nullopt after timeout_ms.
  std::optional<int> wait_exit(int timeout_ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(kPollInterval);
    }
    return status_;
  }

  void stop() {
    if (!running()) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(5000)) {
      kill(pid_, SIGKILL);
      wait_exit(5000);
    }
  }

  pid_t pid() const { return pid_; }

 private:
  void record(int raw) {
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    pid_ = -1;
  }
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What a client saw: the reply dictionary as JSON, or the D-Bus error.
struct CallResult {
  bool ok = false;
  nlohmann::json reply;  // {"result": 0, "output": "..."}
  std::string error;     // the client's error text
  int status = -1;
};

// True once something listens on the Unix socket at path: the daemon makes
// the file before it listens, and a connect in between is refused.
inline bool socket_listens(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  bool up = connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
  close(fd);
  return up;
}

class ServiceBus : public ::testing::Test {
 protected:
  void SetUp() override { start_daemon(); }

  void start_daemon() {
    REQUIRE_PROGRAM("dbus-daemon", "dbus-daemon");
    REQUIRE_PROGRAM("busctl", "systemd");
    // Reachable by the unprivileged callers of the access tests.
    chmod(dir_.path().c_str(), 0755);
    socket_ = dir_.path() + "/bus";
    address_ = "unix:path=" + socket_;
    dir_.write("bus.conf", bus_config());
    daemon_ = std::make_unique<Background>(
        testsupport::find_program("dbus-daemon"),
        std::vector<std::string>{"--config-file=" + dir_.path() + "/bus.conf", "--nofork", "--nopidfile"},
        std::map<std::string, std::string>{}, dir_.path() + "/daemon.out", dir_.path() + "/daemon.err");
    ASSERT_TRUE(wait_until([&] { return socket_listens(socket_); })) << "dbus-daemon did not start";
    root_ = dir_.make_dir("root");
  }

  void TearDown() override {
    service_.reset();
    daemon_.reset();
  }

  std::string bus_config() const {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>" + address_ + "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow user=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "    <allow send_destination=\"*\"/>\n"
           "    <allow receive_sender=\"*\"/>\n"
           "  </policy>\n" +
           (policy_include_.empty() ? std::string() : "  <include>" + policy_include_ + "</include>\n") +
           "</busconfig>\n";
  }

  template <typename Predicate>
  static bool wait_until(Predicate done, int timeout_ms = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(kPollInterval);
    }
    return true;
  }

  std::map<std::string, std::string> service_env() const {
    std::map<std::string, std::string> env = {
        {"TARNWICK_BUS_ADDRESS", address_},
        {"TARNWICK_LOG", log_path()},
        {"TARNWICK_ROOT", root_},
    };
    // Without root the test's own user calls: admit it through its own group.
    if (geteuid() != 0)
      if (group *own = getgrgid(getegid())) env["TARNWICK_ALLOWED_GROUP"] = own->gr_name;
    for (const auto &[name, value] : extra_env_) env[name] = value;
    return env;
  }

  bool name_owned() const {
    sd_bus *bus = client_bus();
    if (!bus) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message *reply = nullptr;
    int has = 0;
    int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", settings::kServiceName);
    if (r >= 0) sd_bus_message_read(reply, "b", &has);
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return has != 0;
  }

  // Starts "tarnwick -R" and waits until it owns its name.
  void start_service() {
    service_ = std::make_unique<Background>(TARNWICK_BIN, std::vector<std::string>{"-R"}, service_env(),
                                            service_out(), service_err());
    ASSERT_TRUE(wait_until([&] { return name_owned() || !service_->running(); }));
    ASSERT_TRUE(service_->running()) << testsupport::read_file(service_err());
    // It logs once it has its name; a test that reads the log from here on sees no start-up line.
    if (!extra_env_.count("TARNWICK_LOG")) {
      ASSERT_TRUE(wait_until([&] { return log().find(" Serving ") != std::string::npos; })) << log();
    }
  }

  sd_bus *client_bus() const {
    sd_bus *bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    if (sd_bus_set_address(bus, address_.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
        sd_bus_start(bus) < 0)
      return sd_bus_unref(bus);
    return bus;
  }

  // busctl call with the given request (busctl's own argument syntax) and
  // the JSON reply decoded into a flat dictionary.
  CallResult busctl_request(const std::vector<std::string> &request, const std::vector<std::string> &prefix = {}) {
    std::vector<std::string> args = prefix;
    std::string busctl = testsupport::find_program("busctl");
    std::string program = busctl;
    if (!prefix.empty()) {
      program = prefix[0];
      args.erase(args.begin());
      args.push_back(busctl);
    }
    for (const char *a : {"--json=short", "--timeout=60"}) args.push_back(a);
    args.push_back("--address=" + address_);
    for (const char *a : {"call", settings::kServiceName, settings::kServicePath, settings::kServiceInterface,
                          "Request", "a{sv}"})
      args.push_back(a);
    args.insert(args.end(), request.begin(), request.end());
    testsupport::RunOptions options;
    options.timeout_ms = 60000;
    testsupport::RunResult run = testsupport::run_program(program, args, options);
    CallResult result;
    result.status = run.status;
    if (run.status != 0) {
      result.error = run.err;
      return result;
    }
    nlohmann::json parsed = nlohmann::json::parse(run.out, nullptr, false);
    if (parsed.is_discarded() || parsed["type"] != "a{sv}") {
      result.error = "unparsable reply: " + run.out;
      return result;
    }
    result.ok = true;
    result.reply = nlohmann::json::object();
    for (auto &[key, value] : parsed["data"][0].items()) result.reply[key] = value["data"];
    return result;
  }

  // The usual request: kMsgId with one text argument.
  CallResult request_text(const std::string &id, const std::string &key, const std::string &text) {
    return busctl_request({"2", "kMsgId", "s", id, "kMsgArgs", "a{sv}", "1", key, "s", text});
  }

  // Sends a Request with one text argument on bus and returns without waiting for the reply.
  static bool send_request_text(sd_bus *bus, const char *id, const char *key, const std::string &text) {
    sd_bus_message *call = nullptr;
    bool sent = sd_bus_message_new_method_call(bus, &call, settings::kServiceName, settings::kServicePath,
                                               settings::kServiceInterface, "Request") >= 0 &&
                sd_bus_message_append(call, "a{sv}", 2, "kMsgId", "s", id, "kMsgArgs", "a{sv}", 1, key, "s",
                                      text.c_str()) >= 0 &&
                sd_bus_send(bus, call, nullptr) >= 0 && sd_bus_flush(bus) >= 0;
    sd_bus_message_unref(call);
    return sent;
  }

  std::string log_path() const { return dir_.path() + "/tarnwick.log"; }
  std::string service_out() const { return dir_.path() + "/service.out"; }
  std::string service_err() const { return dir_.path() + "/service.err"; }
  std::string log() const { return testsupport::read_file(log_path()); }

  testsupport::TempDir dir_;
  std::string socket_;
  std::string address_;
  std::string root_;
  std::map<std::string, std::string> extra_env_;
  std::string policy_include_;  // a policy file the daemon reads after its own rules
  std::unique_ptr<Background> daemon_;
  std::unique_ptr<Background> service_;
};

}  // namespace servicetest
