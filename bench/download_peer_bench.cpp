// SPDX-License-Identifier: Apache-2.0
// A whole download against its peers, as whole runs of each program: the
// program's `bcm -w` of BCM4345C0.hcd (323 records) to fast_controller
// beside, in the same run,
//   - hciattach's bcm43xx loader (Debian's bluez; as root only: it takes its
//     patch from /etc/firmware alone, so the benchmark gives itself a private
//     mount namespace where an overlay of /etc holds the fixture folder
//     there; it ends failing to set the HCI line discipline on the pty,
//     after the download), and
//   - floor_loader, the least any loader does (bench/floor_loader.c).
// Runs go in alternating pairs (the program first, then the peer first);
// each pair gives the ratio of wall time and of CPU time (user + system, of
// the child, from wait4), and the figures are the medians over the pairs.
//   build/bench/bench/download_peer_bench [pairs]     (default 21)
// TARNWICK_BENCH_PROGRAM measures another build of the program.
//
// Where the time goes (perf, strace -c, callgrind, runs of an empty file):
// per record the program makes the floor's calls (one write, one drain, one
// read) and the CPU they cost is the kernel's, some 5.5 us a record: the
// pty write queues the flip-buffer work on another CPU, and the read sleeps
// until the answer wakes it there again. The same runs pinned to one CPU
// cost 20-45% less, so much of that is the scheduler's, not the program's;
// user code is some 1,800 instructions a record, not measurable beside it.
// What the program spends over the floor is mostly before the first
// record: the dynamic loader's binding and the catalogue's constructors
// (three quarters of an empty file's 0.3 M instructions run before main),
// the page faults of a larger binary, and the Read Local Version that picks
// the minidriver's announcement. The floor itself costs some 0.85x
// hciattach.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char *kHciattach = "/usr/bin/hciattach";

struct Run {
  double wall_ms = 0;
  double cpu_ms = 0;
  int status = -1;
};

double now_ms() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

double ms_of(const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Runs argv with its output thrown away; wall time from fork to exit.
Run run(const std::vector<std::string> &args) {
  std::vector<char *> argv;
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  Run r;
  double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return r;
  r.wall_ms = now_ms() - start;
  r.cpu_ms = ms_of(usage.ru_utime) + ms_of(usage.ru_stime);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// fast_controller in the background; its terminal's path.
struct Controller {
  pid_t pid = -1;
  std::string pty;
  explicit Controller(const char *program) {
    int out[2];
    if (pipe(out) != 0) return;
    pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      execl(program, program, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(out[1]);
    char line[256] = {};
    ssize_t got = read(out[0], line, sizeof line - 1);
    close(out[0]);
    if (got > 0) pty.assign(line, strcspn(line, "\n"));
  }
  ~Controller() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// The fixture folder at /etc/firmware, seen by this process and its children only.
bool give_hciattach_its_folder(const std::string &hcd_dir, const std::string &work, std::string *why) {
  if (geteuid() != 0) return *why = "not root", false;
  if (access(kHciattach, X_OK) != 0) return *why = "no hciattach (Debian package bluez)", false;
  std::string upper = work + "/upper", scratch = work + "/work";
  mkdir(upper.c_str(), 0700);
  mkdir(scratch.c_str(), 0700);
  std::string options = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + scratch;
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("overlay", "/etc", "overlay", 0, options.c_str()) != 0 ||
      (mkdir("/etc/firmware", 0755) != 0 && errno != EEXIST) ||
      mount(hcd_dir.c_str(), "/etc/firmware", nullptr, MS_BIND, nullptr) != 0)
    return *why = std::string("no private /etc/firmware: ") + strerror(errno), false;
  return true;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Peer {
  const char *name;
  std::vector<std::string> args;
  bool (*ok)(int status);
  std::vector<double> wall, cpu, wall_ratio, cpu_ratio;
};

bool exited_zero(int status) { return status == 0; }
// hciattach fails only after the download, at the line discipline a pty lacks.
bool hciattach_done(int status) { return status == 0 || status == 1; }

}  // namespace

int main(int argc, char **argv) {
  int pairs = argc > 1 ? atoi(argv[1]) : 21;
  const char *program = getenv("TARNWICK_BENCH_PROGRAM") ? getenv("TARNWICK_BENCH_PROGRAM") : TARNWICK_BIN;
  std::string hcd_dir = std::string(TARNWICK_SHARED_DIR) + "/fixtures/hcd";
  std::string hcd = hcd_dir + "/BCM4345C0.hcd";
  if (access(hcd.c_str(), R_OK) != 0) {
    fprintf(stderr, "download_peer_bench: %s not found\n", hcd.c_str());
    return 1;
  }
  char work_template[] = "/tmp/tarnwick-peer-bench-XXXXXX";
  std::string work = mkdtemp(work_template);
  std::string root = work + "/root";
  mkdir(root.c_str(), 0700);
  setenv("TARNWICK_ROOT", root.c_str(), 1);

  std::string why;
  bool with_hciattach = give_hciattach_its_folder(hcd_dir, work, &why);
  Controller controller(TARNWICK_FAST_CONTROLLER_BIN);
  if (controller.pty.empty()) {
    fprintf(stderr, "download_peer_bench: fast_controller did not start\n");
    return 1;
  }
  std::vector<std::string> ours = {program, "-c", "device -d " + controller.pty + "\nbcm -w " + hcd};
  std::vector<Peer> peers;
  peers.push_back({"floor_loader", {TARNWICK_FLOOR_LOADER_BIN, controller.pty, hcd}, exited_zero, {}, {}, {}, {}});
  if (with_hciattach)
    peers.push_back({"hciattach bcm43xx",
                     {kHciattach, "-n", "-s", "115200", controller.pty, "bcm43xx", "115200", "noflow"},
                     hciattach_done, {}, {}, {}, {}});
  else
    printf("hciattach left out: %s\n", why.c_str());

  std::vector<double> our_wall, our_cpu;
  for (Peer &peer : peers) {
    for (int pair = 0; pair < pairs; pair++) {
      Run a, b;
      if (pair % 2 == 0) {
        a = run(ours);
        b = run(peer.args);
      } else {
        b = run(peer.args);
        a = run(ours);
      }
      if (a.status != 0 || !peer.ok(b.status)) {
        fprintf(stderr, "download_peer_bench: a run failed (program %d, %s %d)\n", a.status, peer.name, b.status);
        return 1;
      }
      our_wall.push_back(a.wall_ms);
      our_cpu.push_back(a.cpu_ms);
      peer.wall.push_back(b.wall_ms);
      peer.cpu.push_back(b.cpu_ms);
      peer.wall_ratio.push_back(a.wall_ms / b.wall_ms);
      peer.cpu_ratio.push_back(b.cpu_ms > 0 ? a.cpu_ms / b.cpu_ms : 0);
    }
  }
  printf("%d alternating pairs per peer; medians (ms):\n", pairs);
  printf("  %-20s wall %8.2f  cpu %6.2f\n", "tarnwick bcm -w", median(our_wall), median(our_cpu));
  for (const Peer &peer : peers)
    printf("  %-20s wall %8.2f  cpu %6.2f   ratio: wall %.2fx  cpu %.2fx\n", peer.name, median(peer.wall),
           median(peer.cpu), median(peer.wall_ratio), median(peer.cpu_ratio));
  if (with_hciattach) {
    umount2("/etc/firmware", MNT_DETACH);
    umount2("/etc", MNT_DETACH);
  }
  std::error_code ignored;
  std::filesystem::remove_all(work, ignored);
  return 0;
}
