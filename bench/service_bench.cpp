// Service mode at the bus's pace: on a private dbus-daemon, requests per second
// of "RunCommand true" beside the bus daemon's own GetId from the same client,
// once with 100 requests in flight and once one at a time. The ratios of the
// two are printed after the table.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "tarnwick_settings.h"

extern char **environ;

namespace {

constexpr unsigned kInFlight = 100;  // requests a pipelined client keeps outstanding

std::string find_program(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// Starts program with args and the extra environment; output to /dev/null.
pid_t spawn(const std::string &program, const std::vector<std::string> &args,
            const std::vector<std::string> &extra_env) {
  std::vector<std::string> env_text = extra_env;
  for (char **e = environ; *e; e++) env_text.emplace_back(*e);  // earlier entries win in getenv
  std::vector<char *> argv, envp;
  std::string arg0 = program;
  argv.push_back(arg0.data());
  std::vector<std::string> args_copy = args;
  for (std::string &a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

template <typename Predicate>
bool wait_until(Predicate done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

sd_bus *connect(const std::string &address) {
  sd_bus *bus = nullptr;
  if (sd_bus_new(&bus) < 0) return nullptr;
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
    return sd_bus_unref(bus);
  return bus;
}

bool name_owned(sd_bus *bus) {
  sd_bus_message *reply = nullptr;
  int has = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", settings::kServiceName);
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  return has != 0;
}

// A private bus with "tarnwick -R" on it, and one client connection.
struct Rig {
  std::string dir;
  pid_t daemon = -1;
  pid_t service = -1;
  sd_bus *client = nullptr;
  std::string error;

  Rig() {
    char pattern[] = "/tmp/tarnwick-service-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      error = "no temporary directory";
      return;
    }
    dir = pattern;
    std::string daemon_program = find_program("dbus-daemon");
    if (daemon_program.empty()) {
      error = "needs dbus-daemon (Debian package dbus-daemon)";
      return;
    }
    std::string address = "unix:path=" + dir + "/bus";
    std::ofstream(dir + "/bus.conf") << "<busconfig>\n  <type>session</type>\n  <listen>" << address
                                     << "</listen>\n  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
                                        "    <allow user=\"*\"/>\n    <allow own=\"*\"/>\n"
                                        "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
                                        "  </policy>\n</busconfig>\n";
    daemon = spawn(daemon_program, {"--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile"}, {});
    if (daemon < 0 || !wait_until([&] { return std::filesystem::exists(dir + "/bus"); })) {
      error = "dbus-daemon did not start";
      return;
    }
    std::vector<std::string> env = {"TARNWICK_BUS_ADDRESS=" + address, "TARNWICK_ROOT=" + dir, "TARNWICK_LOG="};
    // Without root the benchmark's own user calls: admit it through its own group.
    if (geteuid() != 0)
      if (group *own = getgrgid(getegid())) env.push_back(std::string("TARNWICK_ALLOWED_GROUP=") + own->gr_name);
    service = spawn(TARNWICK_BIN, {"-R"}, env);
    client = connect(address);
    if (service < 0 || !client || !wait_until([&] { return name_owned(client); })) error = "the service did not start";
  }

  ~Rig() {
    sd_bus_flush_close_unref(client);
    stop(service);
    stop(daemon);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

Rig &rig() {
  static Rig r;
  return r;
}

using NewCall = int (*)(sd_bus *bus, sd_bus_message **call);

int new_get_id(sd_bus *bus, sd_bus_message **call) {
  return sd_bus_message_new_method_call(bus, call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId");
}

int new_run_command(sd_bus *bus, sd_bus_message **call) {
  int r = sd_bus_message_new_method_call(bus, call, settings::kServiceName, settings::kServicePath,
                                         settings::kServiceInterface, "Request");
  if (r >= 0)
    r = sd_bus_message_append(*call, "a{sv}", 2, "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", 1, "command",
                              "s", "true");
  return r;
}

struct Pipeline {
  unsigned in_flight = 0;
  unsigned completed = 0;
  unsigned failed = 0;
};

int on_reply(sd_bus_message *reply, void *data, sd_bus_error *) {
  auto *pipeline = static_cast<Pipeline *>(data);
  pipeline->in_flight--;
  pipeline->completed++;
  if (sd_bus_message_is_method_error(reply, nullptr)) pipeline->failed++;
  return 0;
}

int send_async(sd_bus *bus, NewCall new_call, Pipeline *pipeline) {
  sd_bus_message *call = nullptr;
  int r = new_call(bus, &call);
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, on_reply, pipeline, 0);
  sd_bus_message_unref(call);
  if (r >= 0) pipeline->in_flight++;
  return r;
}

// Runs the bus until at least one more reply has come in.
int await_reply(sd_bus *bus, Pipeline *pipeline) {
  unsigned before = pipeline->completed;
  while (pipeline->completed == before) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0) return r;
  }
  return 0;
}

// One iteration is one answered request, with kInFlight kept outstanding.
void pipelined(benchmark::State &state, NewCall new_call) {
  Rig &r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  Pipeline pipeline;
  for (auto _ : state) {
    while (pipeline.in_flight < kInFlight)
      if (send_async(r.client, new_call, &pipeline) < 0) return state.SkipWithError("send failed");
    if (await_reply(r.client, &pipeline) < 0) return state.SkipWithError("bus failed");
  }
  while (pipeline.in_flight > 0)
    if (await_reply(r.client, &pipeline) < 0) return state.SkipWithError("bus failed");
  if (pipeline.failed) state.SkipWithError("error replies");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void one_at_a_time(benchmark::State &state, NewCall new_call) {
  Rig &r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    sd_bus_message *call = nullptr, *reply = nullptr;
    int q = new_call(r.client, &call);
    if (q >= 0) q = sd_bus_call(r.client, call, 0, nullptr, &reply);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    if (q < 0) return state.SkipWithError("call failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_PipelinedGetId(benchmark::State &state) { pipelined(state, new_get_id); }
void BM_PipelinedRunCommandTrue(benchmark::State &state) { pipelined(state, new_run_command); }
void BM_OneAtATimeGetId(benchmark::State &state) { one_at_a_time(state, new_get_id); }
void BM_OneAtATimeRunCommandTrue(benchmark::State &state) { one_at_a_time(state, new_run_command); }

BENCHMARK(BM_PipelinedGetId)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_PipelinedRunCommandTrue)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneAtATimeGetId)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_OneAtATimeRunCommandTrue)->MinTime(2.0)->UseRealTime();

// The console table, plus the requests per second of each run kept for the ratios.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rates;
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      auto found = run.counters.find("items_per_second");
      if (!run.error_occurred && found != run.counters.end()) rates[run.run_name.function_name] = found->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

void print_ratio(const RateReporter &reporter, const char *label, const std::string &service, const std::string &bus) {
  auto s = reporter.rates.find(service);
  auto b = reporter.rates.find(bus);
  if (s == reporter.rates.end() || b == reporter.rates.end() || b->second <= 0) return;
  printf("%s: RunCommand true %.0f/s, GetId %.0f/s, ratio %.2fx\n", label, s->second, b->second,
         s->second / b->second);
}

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_ratio(reporter, "100 in flight", "BM_PipelinedRunCommandTrue", "BM_PipelinedGetId");
  print_ratio(reporter, "one at a time", "BM_OneAtATimeRunCommandTrue", "BM_OneAtATimeGetId");
  benchmark::Shutdown();
  return 0;
}
