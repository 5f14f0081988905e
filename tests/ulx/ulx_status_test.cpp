// SPDX-License-Identifier: Apache-2.0
// The system status report and the ACL and SCO captures, as a user reads them on the streams and in the files.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/alarm_signal.h"
#include "support/process.h"
#include "support/scoped_wait_limit.h"
#include "support/unsafe_paths.h"
#include "tarnwick_settings.h"
#include "transport/uart.h"
#include "ulx/ulx_status.h"
#include "ulx_fixture.h"

using testsupport::run_line;
using ulxtest::concat;

namespace {

constexpr const char kDefaultReport[] =
    "pktlen 61\n"
    "CHIP is: BGA\n"
    "SW Version (Major):          08\n"
    "SW Version (Internal):       20\n"
    "Chip Revision:               20\n"
    "Chip mode:                   01\n"
    "ROOT Clock:                  0100\n"
    "Slow Clock used:             01\n"
    "Process Type:                02\n"
    "ODP proccess:                03\n"
    "Deep Sleep Mode:             00\n"
    "Whitening Mode:              00\n"
    "CDC Mode:                    00\n"
    "Hopping Mode:                00\n"
    "HCI UART Baud Rate:          0001c200\n"
    "Temperature Index:           04\n"
    "Detected Temperature:        19\n"
    "FREF/TCXO Clock:             0026\n"
    "PLL Sharing Running Mode:    00\n"
    "RF Type:                     00\n"
    "RTL Version:                 0102\n"
    "FPGA User Code:              0000c0de\n"
    "MAC bin id:                  4d414301\n"
    "PHY bin id:                  50485901\n"
    "Bluetooth Address:           00:11:22:33:44:55\n";

using UlxStatus = ulxtest::UlxFixture;

// The default BGA answer of 61 bytes gives the whole report, then the address Read BD_ADDR gives.
TEST_F(UlxStatus, LongReportOfTheDefaultBga) {
  log_capture_begin();
  auto r = run_line("ulx -U");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kDefaultReport);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(log_capture_end(),
            "info Tarnwick: Default ULX BGA SW version: 8.32, chip revision: 32, chip mode=1\n");
  EXPECT_EQ(sim.commands(), (std::vector<uint16_t>{0xFE1F, 0x1009}));
  EXPECT_EQ(ulx_version.major, 8);
}

// An answer of 60 bytes stops after "ODP proccess:" and still prints the address.
TEST_F(UlxStatus, ShortAnswerStopsAfterOdp) {
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::Short, .keep = 60});
  auto r = run_line("ulx -U");
  EXPECT_EQ(r.status, 0);
  std::string report = kDefaultReport;
  std::string expected = "pktlen 60\n" + report.substr(report.find("CHIP"), report.find("Deep") - report.find("CHIP")) +
                         "Bluetooth Address:           00:11:22:33:44:55\n";
  EXPECT_EQ(r.out, expected);
}

struct LayoutCase {
  const char *what;
  SimUlxVersion version;
  const char *head;  // the report up to and including "Chip Revision:"
};

// The variant lines and the revision's place follow the version's layout.
TEST_F(UlxStatus, VariantLinesByLayout) {
  const LayoutCase cases[] = {
      {"1.11 with revision 0x20 at P[3]", {.major = 1, .minor = 11, .three_numbers = true, .internal_minor = 5,
                                           .revision = 0x20},
       "pktlen 61\nCHIP is: BGA\n"
       "SW Version (Major):          01\n"
       "SW Version (Internal):       0b\n"
       "Chip Revision:               20\n"},
      {"8.32 with 0x20 at P[2]", {.major = 8, .minor = 32, .revision = 0x20},
       "pktlen 61\nCHIP is: BGA\n"
       "SW Version (Major):          08\n"
       "SW Version (Internal):       20\n"
       "Chip Revision:               20\n"},
      {"FPGA, two numbers: the internal minor is the revision", {.major = 1, .minor = 2, .revision = 0xFF},
       "pktlen 61\nCHIP is: FPGA\n"
       "SW Version (Major):          01\n"
       "SW Version (Internal):       02\n"
       "SW Version (Internal minor): ff\n"
       "Chip Revision:               ff\n"},
      {"NUVA, three numbers", {.major = 2, .minor = 0, .three_numbers = true, .internal_minor = 9, .revision = 0x0F},
       "pktlen 61\nCHIP is: NUVA\n"
       "SW Version (Major):          02\n"
       "SW Version (Internal):       00\n"
       "Chip Revision:               0f\n"},
      {"an unnamed revision: no CHIP line", {.major = 2, .minor = 1, .three_numbers = true, .internal_minor = 7,
                                             .revision = 0x10},
       "pktlen 61\n"
       "SW Version (Major):          02\n"
       "SW Version (Internal):       01\n"
       "SW Version (Internal minor): 07\n"
       "Chip Revision:               10\n"},
  };
  for (const LayoutCase &c : cases) {
    SCOPED_TRACE(c.what);
    sim_ulx_set_version(sim, c.version);
    auto r = run_line("ulx -U");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, strlen(c.head)), c.head);
    // The bin ids sit after the revision wherever it is.
    EXPECT_NE(r.out.find("MAC bin id:                  4d414301\nPHY bin id:                  50485901\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ulx_version.major, c.version.major);
    EXPECT_EQ(ulx_version.minor, c.version.minor);
  }
}

// A Command Complete that does not fit fails the report with 65535 after its length line.
TEST_F(UlxStatus, WrongAnswerFails) {
  sim.add_rule({.opcode = 0xFE1F, .action = SimAction::WrongOpcode, .other_opcode = 0xFE20});
  log_capture_begin();
  auto r = run_line("ulx -U");
  EXPECT_EQ(log_capture_end(),
            "error Tarnwick: EVNT: Invalid opcode Got:[0xe 0x3d 0x1 0x20 0xfe 0x0], waiting for [0xfe1f] !\n");
  EXPECT_EQ(r.status, 65535);
  EXPECT_EQ(r.out, "pktlen 61\n");
  EXPECT_EQ(r.err, "ulx returned 65535\n");
}

// A controller that goes away mid-report ends it with 65535 instead of a hang.
TEST_F(UlxStatus, LineClosingEndsTheReport) {
  struct Case {
    const char *what;
    uint16_t opcode;
  } cases[] = {{"before the version answer", 0xFE1F}, {"before the address", 0x1009}};
  // Each case closes a line of its own. The lines are kept to the end: a
  // terminal number freed by a line that closed under its host and taken again
  // at once can make the kernel refuse the new terminal's open.
  std::vector<std::unique_ptr<Sim>> lines;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    lines.push_back(std::make_unique<Sim>("ulx"));
    Sim &line = *lines.back();
    ASSERT_EQ(line.start(), 0);
    transport.ops.close(transport.handle);
    ASSERT_EQ(uart_open(line.path().c_str(), 115200), 0);
    line.add_rule({.opcode = c.opcode, .action = SimAction::CloseLine});
    auto r = run_line("ulx -U");
    EXPECT_EQ(r.status, 65535);
    EXPECT_EQ(r.out.find("Bluetooth Address:"), std::string::npos) << r.out;
    EXPECT_FALSE(line.line_open());
  }
}

// Captures read a descriptor standing in for the UART, filled before they start.
class UlxCapture : public ulxtest::UlxFixture {
 protected:
  void SetUp() override {
    ulxtest::UlxFixture::SetUp();
    capture_dir = root.dir().make_dir(std::string(settings::kCaptureDir).substr(1));
    ASSERT_EQ(pipe(line), 0);
    transport.ops.close(transport.handle);
    transport_bind("UART - pipe", line[0], kUartOps);
  }
  void TearDown() override {
    if (line[1] >= 0) close(line[1]);
    ulxtest::UlxFixture::TearDown();
  }
  void feed(const SimBytes &bytes) { ASSERT_EQ(write(line[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void hang_up() {
    close(line[1]);
    line[1] = -1;
  }
  // Bytes fed that the capture has not read yet.
  int unread() {
    int count = -1;
    return ioctl(line[0], FIONREAD, &count) == 0 ? count : -1;
  }
  // Runs a capture that should end by itself; if it still waits after a few
  // seconds the line is hung up, so that the test ends all the same and says so.
  testsupport::LineRun run_or_hang_up(const char *command) {
    std::mutex lock;
    std::condition_variable ended;
    bool done = false, hung_up = false;
    std::thread backstop([&] {
      std::unique_lock<std::mutex> guard(lock);
      if (!ended.wait_for(guard, std::chrono::seconds(5), [&] { return done; })) {
        hang_up();
        hung_up = true;
      }
    });
    testsupport::LineRun r = run_line(command);
    {
      std::lock_guard<std::mutex> guard(lock);
      done = true;
    }
    ended.notify_all();
    backstop.join();
    EXPECT_FALSE(hung_up) << command << " went on waiting";
    return r;
  }
  std::string file(const char *name) { return testsupport::read_file(capture_dir + "/" + name); }

  std::string capture_dir;
  int line[2] = {-1, -1};
};

// ACL header 01 20 03 00: length 3, each byte reported, the file gets the values in decimal run together.
TEST_F(UlxCapture, AclPacketIntoTheFile) {
  feed({0x02, 0x01, 0x20, 0x03, 0x00, 0x07, 0xFF, 0x2A});
  auto r = run_line("ulx -c");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "ACL data header 4 bytes=0x1, 0x20, 0x3, 0x0\n"
            "ACL data length=3\n"
            "Data 0 = 0x7\n"
            "Data 1 = 0xff\n"
            "Data 2 = 0x2a\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(file("acl_data.txt"), "725542");
}

// A longer payload than the 960-byte buffer is read in pieces and all of it reaches the file.
TEST_F(UlxCapture, AclLongerThanTheBuffer) {
  SimBytes payload(1500);
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<uint8_t>(i % 10);
  std::thread writer([&] { feed(sim_h4_acl(0x0001, payload)); });
  auto r = run_line("ulx -c");
  writer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("ACL data length=1500\n"), std::string::npos);
  EXPECT_NE(r.err.find("Data 1499 = 0x9\n"), std::string::npos);
  std::string digits;
  for (uint8_t b : payload) digits += std::to_string(b);
  EXPECT_EQ(file("acl_data.txt"), digits);
}

// No ACL packet: the first byte is reported; a line gone before any byte reports 0. The file is left empty.
TEST_F(UlxCapture, NoAclData) {
  feed({0x04});
  auto event = run_line("ulx -c");
  EXPECT_EQ(event.status, 0);
  EXPECT_EQ(event.err, "No ACL data, first byte=4\n");
  hang_up();
  auto gone = run_line("ulx -c");
  EXPECT_EQ(gone.err, "No ACL data, first byte=0\n");
  EXPECT_EQ(file("acl_data.txt"), "");
}

// An ACL packet cut by a line that goes away is written as far as it came, and said so.
TEST_F(UlxCapture, AclCutShort) {
  feed({0x02, 0x01, 0x20, 0x04, 0x00, 0x01, 0x02});
  hang_up();
  auto r = run_line("ulx -c");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "ACL data header 4 bytes=0x1, 0x20, 0x4, 0x0\n"
            "ACL data length=4\n"
            "Data 0 = 0x1\n"
            "Data 1 = 0x2\n"
            "ACL data cut short: 2 of 4 bytes\n");
  EXPECT_EQ(file("acl_data.txt"), "12");
}

// A capture file that cannot be created is an error, and nothing is read.
TEST_F(UlxCapture, FileThatCannotBeCreated) {
  std::filesystem::remove_all(capture_dir);
  feed({0x02});
  for (const char *line : {"ulx -c", "ulx -s"}) {
    SCOPED_TRACE(line);
    auto r = run_line(line);
    EXPECT_EQ(r.status, 1);
    std::string file = line[5] == 'c' ? "acl_data.txt" : "sco_data.txt";
    EXPECT_EQ(r.err, "Unable to create " + capture_dir + "/" + file + ": No such file or directory\nulx returned 1\n");
  }
  uint8_t left = 0;
  EXPECT_EQ(read(line[0], &left, 1), 1);
  EXPECT_EQ(left, 0x02);
}

// A capture path that is a link, a FIFO, a file of another user or a second
// link of a file is an error: nothing there is emptied or written, nothing is read.
TEST_F(UlxCapture, UnsafeCapturePathIsRefused) {
  // A byte per run that would end that capture at once, were it read.
  struct Capture {
    const char *line;
    const char *file;
    uint8_t ending;
  };
  const Capture captures[] = {{"ulx -c", "acl_data.txt", 0x04}, {"ulx -s", "sco_data.txt", 0x02}};
  SimBytes fed;
  for (const Capture &capture : captures) {
    std::string path = capture_dir + "/" + capture.file;
    for (const testsupport::UnsafePath &row : testsupport::kUnsafePaths) {
      SCOPED_TRACE(std::string(capture.line) + ", " + row.kind);
      std::filesystem::remove_all(capture_dir);
      std::filesystem::create_directory(capture_dir);
      row.make(capture_dir, path);
      auto before = testsupport::snapshot(capture_dir);
      feed({capture.ending});
      fed.push_back(capture.ending);
      auto r = run_line(capture.line);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err, "Unable to create " + path + ": " + row.reason + "\nulx returned 1\n");
      EXPECT_EQ(testsupport::snapshot(capture_dir), before);
    }
  }
  SimBytes left(fed.size() + 1);
  fcntl(line[0], F_SETFL, O_NONBLOCK);  // a capture that read them leaves nothing to wait for
  EXPECT_EQ(read(line[0], left.data(), left.size()), static_cast<ssize_t>(fed.size()));
  left.resize(fed.size());
  EXPECT_EQ(left, fed);
}

// A capture file is made 0600 whatever the umask; an old capture of ours is emptied first.
TEST_F(UlxCapture, NewFileIsPrivateAndAnOldOneIsEmptied) {
  std::string path = capture_dir + "/acl_data.txt";
  feed({0x02, 0x01, 0x20, 0x01, 0x00, 0x07});
  mode_t old_mask = umask(0);
  auto r = run_line("ulx -c");
  umask(old_mask);
  EXPECT_EQ(r.status, 0);
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(file("acl_data.txt"), "7");
  testsupport::write_mode(path, "an older and longer capture", 0600);
  feed({0x02, 0x01, 0x20, 0x01, 0x00, 0x09});
  EXPECT_EQ(run_line("ulx -c").status, 0);
  EXPECT_EQ(file("acl_data.txt"), "9");
}

// SCO data goes raw into the file; an event of length 0 gives one line; type 0x02 ends with status 0.
TEST_F(UlxCapture, ScoStream) {
  feed(concat({sim_h4_event(0x0E, {}), sim_h4_sco(0x0101, {0x11, 0x22, 0x33}), sim_h4_event(0xFF, {0xAB, 0x01}),
               sim_h4_sco(0x0101, {}), sim_h4_sco(0x0101, {0x44}), SimBytes{0x02, 0x99}}));
  auto r = run_line("ulx -s");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "header=0x4\n"
            "Event opcode=0xe, length=0\n"
            "header=0x3\n"
            "count = 1, length=3\n"
            "header=0x4\n"
            "Event opcode=0xff, length=2\n"
            "R: 0xab\n"
            "R: 0x01\n"
            "header=0x3\n"
            "count = 2, length=0\n"
            "header=0x3\n"
            "count = 3, length=1\n"
            "header=0x2\n"
            "No H4 data, first byte=2, finish reading\n");
  EXPECT_EQ(file("sco_data.txt"), std::string("\x11\x22\x33\x44", 4));
}

// Type 0x02 first: only its header line and the end line, status 0, an empty file.
TEST_F(UlxCapture, ScoStartingWithAcl) {
  feed({0x02});
  auto r = run_line("ulx -s");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "header=0x2\nNo H4 data, first byte=2, finish reading\n");
  EXPECT_EQ(file("sco_data.txt"), "");
}

// The read calls this thread has made so far (the read of the count itself not included).
long thread_reads() {
  int fd = open("/proc/thread-self/io", O_RDONLY);
  char text[512] = {};
  ssize_t n = fd >= 0 ? read(fd, text, sizeof text - 1) : -1;
  if (fd >= 0) close(fd);
  const char *at = n > 0 ? strstr(text, "syscr: ") : nullptr;
  return at ? atol(at + 7) : -1;
}

// A field still incomplete after 29 999 read calls, and one more, ends the capture with status 1.
TEST_F(UlxCapture, ScoFieldLimit) {
  if (thread_reads() < 0) GTEST_SKIP() << "no per-thread I/O accounting";
  int flags = fcntl(line[0], F_GETFL);
  ASSERT_EQ(fcntl(line[0], F_SETFL, flags | O_NONBLOCK), 0);
  feed(concat({sim_h4_sco(0x0101, {0x55}), SimBytes{0x03, 0x01, 0x01, 0x05, 0xAA, 0xBB}}));
  int status = 0;
  std::string err = testsupport::capture_stderr([&] {
    long before = thread_reads();
    status = ulx_capture_sco();
    long reads = thread_reads() - before - 1;
    // One call per byte: the first type byte, the first packet's four, the second's
    // type and header, then the payload's limit of calls (its two bytes among them)
    // and one more. The UART's reader takes all that was fed with its first read of
    // the line and hands it out from there; each call after that reads the line.
    const long calls = 1 + 4 + 1 + 3 + 29999 + 1;
    const long from_the_buffer = 1 + 4 + 1 + 3 + 2;
    EXPECT_EQ(reads, 1 + calls - from_the_buffer);
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "header=0x3\ncount = 1, length=1\nheader=0x3\n");
  EXPECT_EQ(file("sco_data.txt"), "\x55");
}

// A line that is gone before the first SCO byte ends the wait with an error instead of spinning.
TEST_F(UlxCapture, ScoLineGoneBeforeAnyData) {
  hang_up();
  auto r = run_line("ulx -s");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Lost the controller while waiting for SCO data.\nulx returned 1\n");
}

// How each wait of a capture ends: what was fed before the wait, and what
// the capture shows when Ctrl-C ends it and when the wait limit does ({limit}
// stands for the limit's line).
struct CaptureWait {
  const char *what;
  const char *command;
  SimBytes fed;
  int status;
  std::string interrupted;
  std::string limited;
};

const CaptureWait kCaptureWaits[] = {
    {"SCO, before any byte", "ulx -s", {}, 1, "Lost the controller while waiting for SCO data.\nulx returned 1\n",
     "{limit}ulx returned 1\n"},
    {"SCO, in a packet's header", "ulx -s", {0x03, 0x01}, 1, "header=0x3\nulx returned 1\n",
     "header=0x3\n{limit}ulx returned 1\n"},
    {"ACL, before any byte", "ulx -c", {}, 0, "No ACL data, first byte=0\n", "{limit}No ACL data, first byte=0\n"},
    {"ACL, in the header", "ulx -c", {0x02, 0x01, 0x20}, 0,
     "ACL data header 4 bytes=0x1, 0x20, 0x0, 0x0\nACL data cut short: 2 of 4 bytes\n",
     "{limit}ACL data header 4 bytes=0x1, 0x20, 0x0, 0x0\nACL data cut short: 2 of 4 bytes\n"},
};

std::string with_limit_line(const std::string &text, const std::string &limit_line) {
  std::string out = text;
  for (size_t at = out.find("{limit}"); at != std::string::npos; at = out.find("{limit}", at))
    out.replace(at, 7, limit_line);
  return out;
}

// Ctrl-C ends each wait of a capture as a line that went away does, also
// once a packet has begun: the same lines and status.
TEST_F(UlxCapture, InterruptEndsEachWait) {
  for (const CaptureWait &c : kCaptureWaits) {
    SCOPED_TRACE(c.what);
    feed(c.fed);
    // Once the capture has taken what was fed, it waits for more.
    testsupport::AlarmSignal ctrl_c(testsupport::raise_interrupt_on_signal);
    ctrl_c.from([this] { return unread() == 0; }, 20);
    testsupport::LineRun r = run_or_hang_up(c.command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.interrupted);
    if (line[1] < 0) break;  // hung up: the next case has no line
  }
}

// Under the wait limit each wait of a capture ends within it, with the limit's line.
TEST_F(UlxCapture, WaitLimitEndsEachWait) {
  constexpr int kLimitMs = 150;
  testsupport::ScopedWaitLimit limit(std::to_string(kLimitMs));
  for (const CaptureWait &c : kCaptureWaits) {
    SCOPED_TRACE(c.what);
    feed(c.fed);
    auto start = std::chrono::steady_clock::now();
    testsupport::LineRun r = run_or_hang_up(c.command);
    auto took = std::chrono::steady_clock::now() - start;
    std::string what = c.command[5] == 's' ? "SCO data" : "ACL data";
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, with_limit_line(c.limited, "No " + what + " within 150 ms: check power, speed and RTS/CTS.\n"));
    EXPECT_LT(took, std::chrono::milliseconds(kLimitMs + 1000));
    if (line[1] < 0) break;
  }
}

// Whether a thread is blocked in read(2) right now.
bool blocked_in_read(pid_t tid) {
  std::string text = testsupport::read_file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  return text.rfind(std::to_string(SYS_read) + " ", 0) == 0;
}

// On the simulator's UART, bytes that arrived before the capture are discarded; the packet after it is captured.
TEST_F(UlxStatus, AclCaptureFlushesTheLineFirst) {
  root.dir().make_dir(std::string(settings::kCaptureDir).substr(1));
  sim.send(sim_h4_event(0x0E, {0x01}));
  while (sim.host_pending() == 0) std::this_thread::yield();
  std::atomic<pid_t> tid{0};
  testsupport::LineRun r;
  std::thread capture([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    r = run_line("ulx -c");
  });
  while (tid == 0 || !blocked_in_read(tid)) std::this_thread::yield();
  sim.send(sim_h4_acl(0x0002, {0x05}));
  capture.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "ACL data header 4 bytes=0x2, 0x0, 0x1, 0x0\nACL data length=1\nData 0 = 0x5\n");
  EXPECT_EQ(testsupport::read_file(ulx_capture_path("acl_data.txt")), "5");
}

}  // namespace
