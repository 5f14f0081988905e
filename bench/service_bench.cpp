// SPDX-License-Identifier: Apache-2.0
// Service mode at the bus's pace: on a private dbus-daemon, requests per second
// of "RunCommand true" beside the bus daemon's own GetId from the same client,
// once with 100 requests in flight and once one at a time, and their ratio
// (RunCommand's rate over GetId's).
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
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "tarnwick_settings.h"

extern char **environ;

namespace {

constexpr unsigned kInFlight = 100;  // requests a pipelined client keeps outstanding

// Returns the first executable match, or an empty string. The system folders are appended because
// a user's PATH may lack the sbin ones. An empty PATH entry is skipped: in "/a::/b" the middle
// piece has end equal to start.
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
  // These hold pointers into arg0, args_copy and env_text, so they are filled only once those
  // strings are all in place; a vector that grew afterwards would move its strings and leave the
  // pointers dangling.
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
  // posix_spawn returns an error number instead of setting errno, and pid is not to be relied on
  // then, so it is put back to -1, the value stop() ignores.
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  // A pid of -1 stands for a process that never started. It must not reach kill(), where -1 means
  // every process the caller may signal and 0 means its own process group.
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  // Waiting reaps the child, so it has really ended before the caller goes on to the next step.
  waitpid(pid, nullptr, 0);
}

// Tries done every 20 ms for about 10 seconds. The deadline is looked at only after a failed try,
// so the condition is tested at least once.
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
  // Marking the connection as a bus client makes sd-bus send the Hello that a message bus expects
  // first. It has to be set before the start. On failure sd_bus_unref frees the object and returns
  // null, which is what the caller gets.
  if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0)
    return sd_bus_unref(bus);
  return bus;
}

// A failed call counts as "not owned", so wait_until simply asks again. The reply is still null
// then, which the unref accepts.
bool name_owned(sd_bus *bus, const char *name) {
  sd_bus_message *reply = nullptr;
  // sd-bus stores a "b" value in an int, not in a C++ bool.
  int has = 0;
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameHasOwner", nullptr, &reply, "s", name);
  if (r >= 0) sd_bus_message_read(reply, "b", &has);
  sd_bus_message_unref(reply);
  return has != 0;
}

// The floor: a bare sd-bus service that answers the same request with
// {"result": 0} and does nothing else, so the cost of the bus's extra hop
// shows apart from the service's own.
constexpr const char kFloorName[] = "org.tarnwick.BenchFloor";

int floor_request(sd_bus_message *call, void *, sd_bus_error *) {
  sd_bus_message *reply = nullptr;
  int r = sd_bus_message_new_method_return(call, &reply);
  // The "x" type takes 64 bits from the variable arguments, so the zero must be an int64_t; a
  // plain 0 would pass an int.
  if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 1, "result", "x", int64_t{0});
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  // A positive result tells sd-bus that the call has been handled; a negative one makes it answer
  // with an error.
  return r < 0 ? r : 1;
}

const sd_bus_vtable kFloorVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Request", "a{sv}", "a{sv}", floor_request, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

// Runs in the forked child and never returns to the constructor that forked it. The object is
// registered before the name is requested, so whoever sees the name owned can already call
// Request. Leaving through _exit keeps the child from running the parent's static destructors.
[[noreturn]] void floor_service(const std::string &address) {
  sd_bus *bus = connect(address);
  if (!bus ||
      sd_bus_add_object_vtable(bus, nullptr, settings::kServicePath, settings::kServiceInterface, kFloorVtable,
                               nullptr) < 0 ||
      sd_bus_request_name(bus, kFloorName, 0) < 0)
    _exit(1);
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    // Sleeps only when nothing was left to process; a positive result goes straight round to the
    // next message.
    if (r == 0) r = sd_bus_wait(bus, UINT64_MAX);
    if (r < 0) _exit(0);
  }
}

// A private bus with "tarnwick -R" and the floor on it, and one client connection.
struct Rig {
  std::string dir;
  pid_t daemon = -1;
  pid_t service = -1;
  pid_t floor = -1;
  sd_bus *client = nullptr;
  std::string error;

  // On failure it sets error and returns instead of throwing, so the object counts as constructed
  // and the destructor still stops whatever had started. The bus socket has to exist before the
  // service and the floor are launched, as both connect to it.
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
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // written out before the daemon reads it.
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
    // TARNWICK_BENCH_PROGRAM measures another build of the program instead.
    const char *program = getenv("TARNWICK_BENCH_PROGRAM");
    // An empty variable counts as unset.
    service = spawn(program && *program ? program : TARNWICK_BIN, {"-R"}, env);
    // Forked before the client connects, so the child does not inherit that connection.
    floor = fork();
    if (floor == 0) floor_service(address);
    client = connect(address);
    if (service < 0 || floor < 0 || !client ||
        !wait_until([&] { return name_owned(client, settings::kServiceName) && name_owned(client, kFloorName); }))
      error = "the services did not start";
  }

  // Goes against the order of starting: the client first, then the two services, then the bus they
  // use, and last the folder that holds its socket. A null client and pids of -1 are accepted, so
  // a partly built rig is cleared the same way.
  ~Rig() {
    sd_bus_flush_close_unref(client);
    stop(service);
    stop(floor);
    stop(daemon);
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

// Built by the first benchmark that asks for it and shared by the later ones, so the processes
// start once and are stopped at normal exit.
Rig &rig() {
  static Rig r;
  return r;
}

using NewCall = int (*)(sd_bus *bus, sd_bus_message **call);

// The bus daemon answers this itself, so a call costs two messages; a Request is passed on to a
// service and its answer passed back, which makes four.
int new_get_id(sd_bus *bus, sd_bus_message **call) {
  return sd_bus_message_new_method_call(bus, call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "GetId");
}

// The floor and the program get the same message, differing only in destination, so a difference
// in their rates comes from the service. The body is a dictionary of two entries: kMsgId holds a
// string, and kMsgArgs holds a dictionary of its own with the single entry "command".
int new_request(sd_bus *bus, sd_bus_message **call, const char *destination) {
  int r = sd_bus_message_new_method_call(bus, call, destination, settings::kServicePath, settings::kServiceInterface,
                                         "Request");
  if (r >= 0)
    r = sd_bus_message_append(*call, "a{sv}", 2, "kMsgId", "s", "RunCommand", "kMsgArgs", "a{sv}", 1, "command",
                              "s", "true");
  return r;
}

int new_run_command(sd_bus *bus, sd_bus_message **call) { return new_request(bus, call, settings::kServiceName); }
int new_floor_request(sd_bus *bus, sd_bus_message **call) { return new_request(bus, call, kFloorName); }

// Tallies for one block. in_flight plus completed is the number of calls queued so far, and failed
// is the part of completed that came back as errors.
struct Pipeline {
  unsigned in_flight = 0;
  unsigned completed = 0;
  unsigned failed = 0;
};

// An error reply, a timeout included, counts as completed too; otherwise the block would wait for
// it without end.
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
  // A timeout of 0 means the library's default. With no slot asked for, sd-bus keeps the callback
  // until the reply comes.
  if (r >= 0) r = sd_bus_call_async(bus, nullptr, call, on_reply, pipeline, 0);
  sd_bus_message_unref(call);
  // Counting after the call is early enough, because on_reply runs only from within
  // sd_bus_process.
  if (r >= 0) pipeline->in_flight++;
  return r;
}

// Runs the bus until at least one more reply has come in.
int await_reply(sd_bus *bus, Pipeline *pipeline) {
  unsigned before = pipeline->completed;
  // sd_bus_process may do work that completes no request, so the loop watches the counter and not
  // the return value.
  while (pipeline->completed == before) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return r;
    if (r == 0 && (r = sd_bus_wait(bus, UINT64_MAX)) < 0) return r;
  }
  return 0;
}

using Clock = std::chrono::steady_clock;

// Runs count requests with kInFlight kept outstanding; the seconds they took, or -1.
double pipelined_block(sd_bus *bus, NewCall new_call, unsigned count) {
  Pipeline pipeline;
  unsigned sent = 0;
  auto start = Clock::now();
  while (pipeline.completed < count) {
    // Tops the window up. With count 2000, the first pass sends 100, then each reply makes room
    // for another until all 2000 are sent, and the last replies are awaited with nothing new going
    // out.
    while (pipeline.in_flight < kInFlight && sent < count) {
      if (send_async(bus, new_call, &pipeline) < 0) return -1;
      sent++;
    }
    if (await_reply(bus, &pipeline) < 0) return -1;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  // One failed request voids the block, as an error may take less time than a real answer.
  return pipeline.failed ? -1 : seconds;
}

// Runs count requests, each waiting for its reply; the seconds they took, or -1.
double one_at_a_time_block(sd_bus *bus, NewCall new_call, unsigned count) {
  auto start = Clock::now();
  for (unsigned i = 0; i < count; i++) {
    sd_bus_message *call = nullptr, *reply = nullptr;
    int q = new_call(bus, &call);
    // sd_bus_call also returns a negative value for an error reply, so a refused request ends the
    // block with -1.
    if (q >= 0) q = sd_bus_call(bus, call, 0, nullptr, &reply);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    if (q < 0) return -1;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using Block = double (*)(sd_bus *bus, NewCall new_call, unsigned count);

// Each iteration runs a block of GetId, one of the floor's Request and one of
// "RunCommand true", so that all three see the same machine. Counters: the
// three rates, RunCommand's over GetId's ("ratio") and over the floor's.
void interleaved(benchmark::State &state, Block block, unsigned count) {
  // Fetched before the timed loop, so starting the daemon and services is not measured.
  Rig &r = rig();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  double bus_seconds = 0, floor_seconds = 0, service_seconds = 0;
  for (auto _ : state) {
    double b = block(r.client, new_get_id, count);
    double f = block(r.client, new_floor_request, count);
    double s = block(r.client, new_run_command, count);
    if (b < 0 || f < 0 || s < 0) return state.SkipWithError("a request failed");
    bus_seconds += b;
    floor_seconds += f;
    service_seconds += s;
  }
  double requests = static_cast<double>(state.iterations()) * count;
  state.counters["GetId_per_s"] = requests / bus_seconds;
  state.counters["floor_per_s"] = requests / floor_seconds;
  state.counters["RunCommand_per_s"] = requests / service_seconds;
  // All three kinds ran the same number of requests, so the ratio of rates is the inverse ratio of
  // times: 2000 GetId in 0.1 s and 2000 RunCommand in 0.4 s give 20000 and 5000 per second, a
  // ratio of 0.25.
  state.counters["ratio"] = bus_seconds / service_seconds;
  state.counters["ratio_to_floor"] = floor_seconds / service_seconds;
}

void BM_Pipelined(benchmark::State &state) { interleaved(state, pipelined_block, 2000); }
void BM_OneAtATime(benchmark::State &state) { interleaved(state, one_at_a_time_block, 200); }

// Real time is used because the work is done in other processes while this one mostly waits; its
// own CPU time would miss that.
BENCHMARK(BM_Pipelined)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneAtATime)->MinTime(3.0)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
