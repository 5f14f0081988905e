// SPDX-License-Identifier: Apache-2.0
// tarnwick-hcid bridging the driver's pipes to a controller, and tarnwick
// reaching that controller with the driver form of device, as on a board.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "bcm/hcd_fixtures.h"
#include "base/numbers.h"
#include "identify/catalogue.h"
#include "platform/driver_pipes.h"
#include "platform/registry.h"
#include "service/bus_fixture.h"
#include "sim/sim.h"
#include "support/btsnoop_file.h"
#include "support/driver_server.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/other_user.h"
#include "support/process.h"
#include "support/sim_btvirt.h"
#include "support/sample_board.h"
#include "support/unsafe_paths.h"

using testsupport::RunResult;

namespace {

const char kEntry[] = "etc/tarnwick/registry/50-kolvabt-hci.json";
const char kSocket[] = "run/tarnwick/kolvabt-hci.sock";
const char kWaiting[] = "default kolvabt_hci: kolvabt_hci_connect: Couldn't find KolvaBTHci service, waiting for first match\n";

template <typename Ready>
bool wait_until(Ready ready) {
  // A guard against a hang, not a timing check.
  for (int i = 0; i < 1000; i++) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

size_t count_of(const std::string &text, const std::string &needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

using Bytes = std::vector<uint8_t>;

// A client of tarnwick-hcid that frames its calls by hand (README "The unix:
// framing"), apart from the program's own client.
class RawClient {
 public:
  explicit RawClient(const std::string &path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool connected() const { return fd_ >= 0; }

  bool send_body(const Bytes &body) {
    Bytes frame;
    append_le32(&frame, static_cast<uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return fd_ >= 0 && send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
  }
  // The next reply body; false when the driver hung up or sent nothing for 10 s (a guard, not a timing check).
  bool receive(Bytes *body) {
    uint8_t prefix[4];
    if (!read_exactly(prefix, 4)) return false;
    body->assign(get_le32(prefix), 0);
    return read_exactly(body->data(), body->size());
  }
  // True when the driver closed the connection.
  bool hung_up() {
    uint8_t byte;
    return !read_exactly(&byte, 1) && ended_;
  }

  bool open() {
    Bytes body, reply;
    append_le32(&body, 1);
    append_le32(&body, 0);
    return send_body(body) && receive(&reply) && reply == Bytes{0, 0, 0, 0};
  }
  // A call with one pipe descriptor (none for selectors 0 and 1) and its one segment; the reply's
  // return code, and the bytes of a from-driver segment in *from_driver.
  uint32_t call(uint32_t selector, Bytes *from_driver = nullptr, const Bytes &h4 = {}) {
    Bytes structure(kPipeDescriptorSize, 0);
    bool pipes = selector == kKolvaBTHciWrite || selector == kKolvaBTHciRead;
    bool writing = selector == kKolvaBTHciWrite;
    if (pipes)
      pipe_descriptor_put(structure.data(), {writing ? kPipeHostToController : kPipeEvents, 1,
                                             writing ? kPipeHostToControllerSlot : kPipeEventsSlot, 0});
    else
      structure.clear();
    Bytes body;
    for (uint32_t v : {2u, selector, 0u, static_cast<uint32_t>(structure.size()), 0u,
                       pipes ? static_cast<uint32_t>(kPipeResultSize) : 0u, pipes ? 1u : 0u})
      append_le32(&body, v);
    body.insert(body.end(), structure.begin(), structure.end());
    if (writing) {
      Bytes packet(kPipePacketHeader, 0);
      pipe_packet_header_put(packet.data(), static_cast<uint16_t>(h4.size()), sequence_++);
      packet.insert(packet.end(), h4.begin(), h4.end());
      body.push_back(0);
      append_le32(&body, static_cast<uint32_t>(packet.size()));
      body.insert(body.end(), packet.begin(), packet.end());
    } else if (pipes) {
      body.push_back(1);
      append_le32(&body, kPipeEventsSlot);
    }
    Bytes reply;
    if (!send_body(body) || !receive(&reply) || reply.size() < 16) return kDriverIoError;
    size_t at = 16 + get_le32(reply.data() + 8);
    if (from_driver && get_le32(reply.data() + 12) == 1 && reply.size() >= at + 4)
      from_driver->assign(reply.begin() + static_cast<long>(at + 4), reply.end());
    return get_le32(reply.data());
  }

 private:
  bool read_exactly(uint8_t *out, size_t length) {
    while (length > 0) {
      pollfd p = {fd_, POLLIN, 0};
      if (fd_ < 0 || poll(&p, 1, 10000) != 1) return false;
      ssize_t n = read(fd_, out, length);
      if (n <= 0) {
        ended_ = n == 0 || errno == ECONNRESET;
        return false;
      }
      out += n;
      length -= static_cast<size_t>(n);
    }
    return true;
  }
  int fd_ = -1;
  bool ended_ = false;
  uint8_t sequence_ = 0;
};

const Bytes kResetCommand = {0x01, 0x03, 0x0C, 0x00};
const Bytes kResetComplete = {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00};

// A Reset answered whole, then the first bytes of another event that never ends.
SimRule answer_then_cut_event() {
  SimBytes before(kResetComplete.begin(), kResetComplete.end());
  before.insert(before.end(), {0x04, 0x0E, 0x04, 0x01});
  return {.opcode = 0x0C03, .before = before, .action = SimAction::Silent};
}

// A private root whose registry has a management driver, so that device
// takes its driver form; the management driver is served in-process.
class HcidBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    root.make_dir("run");
    mgmt = std::make_unique<testsupport::DriverServer>(root.path() + "/run/mgmt.sock");
    mgmt->answer(0, {});
    mgmt->answer(1, {});
    root.write("etc/tarnwick/registry/10-mgmt.json",
               R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/mgmt.sock"}]})");
  }
  void TearDown() override {
    hcid.reset();
    mgmt.reset();
  }
  // Starts the driver on line; true once it has registered. A shell runs
  // setup first (umask, ulimit) where one is given.
  bool start_hcid(const std::string &line, const std::string &setup = "") {
    std::string program = TARNWICK_HCID_BIN;
    std::vector<std::string> args = {"--line", line};
    if (!setup.empty()) {
      args.insert(args.begin(), {"-c", setup + " && exec \"$0\" \"$@\"", program});
      program = "/bin/sh";
    }
    hcid = std::make_unique<servicetest::Background>(program, args,
                                                     std::map<std::string, std::string>{{"TARNWICK_ROOT", root.path()}},
                                                     root.path() + "/hcid.out", root.path() + "/hcid.err");
    return wait_until([&] { return testsupport::file_exists(root.path() + "/" + kEntry) || !hcid->running(); }) &&
           hcid->running();
  }
  RunResult tarnwick(const std::vector<std::string> &args) {
    return testsupport::run_tarnwick(
        args, {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log_path()}}, .unset_env = {"BT_BAUDRATE"}});
  }
  // The same start-up in this process, so that its waits are recorded instead of slept.
  RunResult in_process(const std::vector<std::string> &args) {
    testsupport::RunOptions options = {.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_BAUDRATE"}};
    return testsupport::run_tarnwick_in_process(args, options).result;
  }
  // Stops the driver: status 0, its registry entry and socket gone.
  void expect_stop_unregisters() {
    hcid->stop();
    EXPECT_EQ(hcid->wait_exit(10000), 0);
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kSocket));
  }
  std::string log_path() const { return root.path() + "/log.txt"; }
  std::string hcid_err() const { return testsupport::read_file(root.path() + "/hcid.err"); }

  testsupport::TempDir root;
  std::unique_ptr<testsupport::DriverServer> mgmt;
  std::unique_ptr<servicetest::Background> hcid;
};

// The standard identification reads through the driver print what they print over a UART.
TEST_F(HcidBridge, HciInfoMatchesTheUart) {
  Sim sim;
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();

  RunResult driver = tarnwick({"-c", "device -D\nhci info\ndevice"});
  EXPECT_EQ(driver.status, 0);
  // The driver form's device alone prints its usage, not the name.
  EXPECT_EQ(driver.err,
            "device - Pick a device\n-D           - Open the default device.\n-C           - Close the default device.\n\n");
  std::string log = testsupport::read_file(log_path());
  EXPECT_NE(log.find("default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n"), std::string::npos) << log;

  // The same controller over its UART, with the driver and the management driver gone.
  hcid.reset();
  std::filesystem::remove(root.path() + "/etc/tarnwick/registry/10-mgmt.json");
  RunResult uart = tarnwick({"-c", "device -d " + sim.path() + "\nhci info"});
  ASSERT_EQ(uart.status, 0);
  std::string info = uart.out.substr(uart.out.find('\n') + 1);  // after "Opening ..."
  EXPECT_NE(info.find("Radio Manufacturer:            Broadcom\n"), std::string::npos) << info;
  EXPECT_EQ(driver.out, info);
}

// A trace of the driver transport holds each pipe packet whole, both ways, as on a UART.
TEST_F(HcidBridge, TraceHoldsThePipePackets) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  const std::string trace = root.path() + "/driver.snoop";
  RunResult r = testsupport::run_tarnwick({"-c", "device -D\nhci reset"},
                                          {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_BTSNOOP", trace}},
                                           .unset_env = {"BT_BAUDRATE"}});
  ASSERT_EQ(r.status, 0) << r.err;
  testsupport::SnoopFile file = testsupport::read_snoop(trace);
  ASSERT_TRUE(file.valid);
  std::vector<std::pair<bool, SimBytes>> got;
  for (const testsupport::SnoopRecord &record : file.records) got.emplace_back(record.received(), record.bytes);
  const std::vector<std::pair<bool, SimBytes>> want = {
      {false, {0x01, 0x03, 0x0C, 0x00}},
      {true, {0x04, 0x0E, 0x04, 0x01, 0x03, 0x0C, 0x00}},
  };
  EXPECT_EQ(got, want);
}

// Opening before the driver has registered waits for it: one waiting line, then the whole command runs.
TEST_F(HcidBridge, OpenWaitsForTheDriverToRegister) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  servicetest::Background program(TARNWICK_BIN, {"-c", "device -D\nhci reset"},
                                  {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", log_path()}},
                                  root.path() + "/tarnwick.out", root.path() + "/tarnwick.err");
  ASSERT_TRUE(wait_until([&] { return testsupport::read_file(log_path()).find(kWaiting) != std::string::npos; }));
  EXPECT_TRUE(program.running());
  EXPECT_TRUE(sim.received().empty());
  // A registry change that names no such driver does not end the wait.
  root.write("etc/tarnwick/registry/20-other.json", R"({"entries": [{"name": "KolvaBTOther"}]})");

  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  EXPECT_EQ(program.wait_exit(20000), 0);
  std::string log = testsupport::read_file(log_path());
  EXPECT_EQ(count_of(log, kWaiting), 1u) << log;
  EXPECT_NE(log.find(std::string(kWaiting) +
                     "default kolvabt_hci: DeviceFoundCB: releasing waiting thread\n"
                     "default kolvabt_hci: kolvabt_hci_connect: Service KolvaBTHci connected!\n"
                     "default kolvabt_hci: kolvabt_hci_open: Service KolvaBTHci opened!\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(testsupport::read_file(root.path() + "/tarnwick.out"), "Issued HCI Reset\n");
  EXPECT_EQ(sim.commands(), std::vector<uint16_t>{0x0C03});
}

const FirmwareEntry *fenwick_row() {
  for (int i = 0; const FirmwareEntry *e = catalogue_row(i); i++)
    if (std::string(e->file_name) == "BCM4350C5_3.3.408.1571_fenwick_OS_MUR_20151207.hcd") return e;
  return nullptr;
}

// A Broadcom download goes through write_raw, one pipe packet per record, and reaches the controller whole.
TEST_F(HcidBridge, BroadcomDownloadThroughTheDriver) {
  const FirmwareEntry *row = fenwick_row();
  ASSERT_NE(row, nullptr);
  std::vector<std::string> files = {
      bcmtest::write_bytes(root.path() + "/fenwick.hcd",
                           bcmtest::Bytes(row->image_data, row->image_data + row->image_length))};
  // A real patch too where the shared files are (always under CI).
  const std::string real = testsupport::shared_hcd_dir() + "/BCM4345C0.hcd";
  if (testsupport::file_exists(real) || testsupport::fixtures_required()) files.push_back(real);
  for (const std::string &file : files) {
    SCOPED_TRACE(file);
    Sim sim("broadcom");
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
    RunResult r = in_process({"-c", "device -D\nbcm -w " + file});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("returned"), std::string::npos) << r.err;
    EXPECT_EQ(sim.snapshot().values["firmware"], bcmtest::concat(bcmtest::expected_packets(bcmtest::load_bytes(file))));
    hcid.reset();
  }
}

// "-F boot" on the sample board whose registry names the driver brings the controller up through it.
TEST_F(HcidBridge, BootOnTheSampleBoard) {
  REQUIRE_SAMPLE_BOARD();
  std::string board = testsupport::sample_board_dir();
  std::filesystem::copy(board, root.path(), std::filesystem::copy_options::recursive |
                                                 std::filesystem::copy_options::skip_existing);
  for (const char *node : {"dev/btpoweroff", "dev/btreset", "dev/btwake"}) root.write(node, "");
  Sim sim("broadcom");
  sim.modify([](SimState &s) {
    s.manufacturer = 15;
    s.lmp_subversion = 0x6607;
  });
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();

  RunResult r = in_process({"-F", "boot"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("Lost the controller"), std::string::npos) << r.err;
  const FirmwareEntry *row = fenwick_row();
  ASSERT_NE(row, nullptr);
  bcmtest::Bytes image(row->image_data, row->image_data + row->image_length);
  SimState s = sim.snapshot();
  EXPECT_EQ(s.values["firmware"], bcmtest::concat(bcmtest::expected_packets(image)));
  EXPECT_EQ(s.values["sleep_mode"], (SimBytes{1, 0, 0, 1, 1, 0, 1, 0, 0, 0, 0, 1}));
  EXPECT_GE(s.resets, 1);
  // Power went through the management driver: off, then on.
  EXPECT_EQ(mgmt->selectors(), (std::vector<uint32_t>{1, 0}));
}

// The driver ends when its line goes away, and takes its registry entry and socket with it.
TEST_F(HcidBridge, LostLineEndsTheDriver) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  sim.stop();
  EXPECT_EQ(hcid->wait_exit(10000), 1);
  EXPECT_NE(hcid_err().find("tarnwick-hcid: lost the line " + sim.path() + "\n"), std::string::npos) << hcid_err();
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
  EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kSocket));
}

// SIGTERM ends the driver with status 0 and unregisters it; a waiting program then sees no driver.
TEST_F(HcidBridge, SigtermUnregisters) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  EXPECT_TRUE(testsupport::read_file(root.path() + "/" + kEntry).find("\"unix:/run/tarnwick/kolvabt-hci.sock\"") !=
              std::string::npos);
  expect_stop_unregisters();
}

// A driver that goes away while a read waits ends the command as a lost UART line does.
TEST_F(HcidBridge, DriverGoneDuringAReadEndsTheCommand) {
  Sim sim;
  sim.add_rule({.opcode = 0x0C03, .action = SimAction::CloseLine});
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  RunResult r = tarnwick({"-c", "device -D\nhci reset"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("Lost the controller while waiting for event 0x0E.\n"), std::string::npos) << r.err;
  EXPECT_EQ(hcid->wait_exit(10000), 1);
}

// Bridged to BlueZ's btvirt socket, an independent controller answers the same reads as over its pty.
TEST_F(HcidBridge, BridgesToBtvirt) {
  testsupport::BtvirtLine line;
  REQUIRE_INPUT(!line.program_missing(), line.problem());
  if (!line.problem().empty()) GTEST_SKIP() << line.problem();
  ASSERT_TRUE(start_hcid(testsupport::BtvirtLine::server_socket())) << hcid_err();
  RunResult driver = tarnwick({"-c", "device -D\nhci reset\nhci info"});
  EXPECT_EQ(driver.status, 0);
  EXPECT_EQ(driver.err, "");

  std::filesystem::remove(root.path() + "/etc/tarnwick/registry/10-mgmt.json");
  RunResult uart = tarnwick({"-c", "device -d " + line.path() + "\nhci reset\nhci info"});
  ASSERT_EQ(uart.status, 0);
  // Each connection to btvirt is a controller of its own, with its own address.
  auto without_address = [](std::string text) {
    size_t at = text.find("Bluetooth Address:");
    if (at != std::string::npos) text.erase(at, text.find('\n', at) - at + 1);
    return text;
  };
  std::string expected = without_address(uart.out.substr(uart.out.find('\n') + 1));
  EXPECT_NE(expected.find("Issued HCI Reset\nRadio Manufacturer:"), std::string::npos) << expected;
  EXPECT_EQ(without_address(driver.out), expected);
}

// Whatever umask it starts under, the driver's socket is 0660, its registry entry 0644 and the
// directories it makes 0755: under umask 000 no other user may drive the controller or repoint
// KolvaBTHci; under 077 the entry can still be read by every program that looks for it.
TEST_F(HcidBridge, ModesDoNotFollowTheUmask) {
  for (const char *mask : {"000", "077"}) {
    SCOPED_TRACE(std::string("umask ") + mask);
    std::filesystem::remove_all(root.path() + "/run/tarnwick");
    Sim sim;
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path(), std::string("umask ") + mask)) << hcid_err();
    auto mode = [&](const char *relative) {
      struct stat st {};
      return lstat((root.path() + "/" + relative).c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    };
    EXPECT_EQ(mode(kSocket), 0660);
    EXPECT_EQ(mode(kEntry), 0644);
    EXPECT_EQ(mode("run/tarnwick"), 0755);
    // Nothing but the entry was left in the registry directory.
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(root.path() + "/etc/tarnwick/registry"))
      names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"10-mgmt.json", "50-kolvabt-hci.json"}));
    hcid.reset();
  }
}

// An event the controller had begun when a session ended is forgotten: the next session's first
// answer arrives whole. Ending a session by closing (selector 1) and opening (0) on one connection,
// or by the program closing the device (the client goes away), both clear it.
TEST_F(HcidBridge, CutEventAtACloseDoesNotReachTheNextSession) {
  {
    SCOPED_TRACE("close and open on one connection");
    Sim sim;
    sim.add_rule(answer_then_cut_event());
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
    RawClient client(root.path() + "/" + kSocket);
    ASSERT_TRUE(client.open());
    for (int session = 0; session < 2; session++) {
      SCOPED_TRACE(session);
      Bytes packet;
      EXPECT_EQ(client.call(kKolvaBTHciOpen), kDriverSuccess);
      EXPECT_EQ(client.call(kKolvaBTHciWrite, nullptr, kResetCommand), kDriverSuccess);
      ASSERT_EQ(client.call(kKolvaBTHciRead, &packet), kDriverSuccess);
      ASSERT_GE(packet.size(), kPipePacketHeader);
      EXPECT_EQ(Bytes(packet.begin() + kPipePacketHeader, packet.end()), kResetComplete);
      EXPECT_EQ(client.call(kKolvaBTHciClose), kDriverSuccess);
    }
    hcid.reset();
  }
  {
    SCOPED_TRACE("the program closes the device and opens it again");
    Sim sim;
    sim.add_rule(answer_then_cut_event());
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
    // The limit only keeps a lost answer from hanging the test.
    RunResult r = testsupport::run_tarnwick({"-c", "device -D\nhci reset\ndevice -C\ndevice -D\nhci reset"},
                                            {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_WAIT_MS", "20000"}},
                                             .unset_env = {"BT_BAUDRATE"}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "Issued HCI Reset\nIssued HCI Reset\n");
    EXPECT_EQ(r.err.find("No answer"), std::string::npos) << r.err;
  }
}

// A 3 KB call asking for 600 from-driver segments of 1 MiB is refused before any room is made for
// them (here under a 256 MiB address-space limit): the client is dropped with one line, and the
// driver stays registered and serves the next client.
TEST_F(HcidBridge, ReadRoomBeyondTheSlotsIsRefusedBeforeItIsMade) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
#if defined(__SANITIZE_ADDRESS__)
  const std::string setup;  // the sanitizer's shadow memory does not fit an address-space limit
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  const std::string setup;
#else
  const std::string setup = "ulimit -v 262144";
#endif
#else
  const std::string setup = "ulimit -v 262144";
#endif
  ASSERT_TRUE(start_hcid(sim.path(), setup)) << hcid_err();
  Bytes body;
  for (uint32_t v : {2u, kKolvaBTHciRead, 0u, static_cast<uint32_t>(kPipeDescriptorSize), 0u,
                     static_cast<uint32_t>(kPipeResultSize), 600u})
    append_le32(&body, v);
  Bytes descriptor(kPipeDescriptorSize, 0);
  pipe_descriptor_put(descriptor.data(), {kPipeEvents, 1, kPipeEventsSlot, 0});
  body.insert(body.end(), descriptor.begin(), descriptor.end());
  for (int i = 0; i < 600; i++) {
    body.push_back(1);
    append_le32(&body, 1024 * 1024);
  }
  ASSERT_LT(body.size(), 3200u);
  {
    RawClient client(root.path() + "/" + kSocket);
    ASSERT_TRUE(client.open());
    ASSERT_TRUE(client.send_body(body));
    EXPECT_TRUE(client.hung_up());
  }
  EXPECT_TRUE(hcid->running()) << hcid_err();
  EXPECT_EQ(count_of(hcid_err(), "tarnwick-hcid: malformed request; dropping the client\n"), 1u) << hcid_err();
  EXPECT_TRUE(testsupport::file_exists(root.path() + "/" + kEntry));
  RunResult r = tarnwick({"-c", "device -D\nhci reset"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Issued HCI Reset\n");
}

// However the driver dies, its registry entry and socket go with it, so no program waits on a
// driver that is not there; the signal still ends it as it would have.
TEST_F(HcidBridge, FatalSignalUnregisters) {
  for (int signal_number : {SIGABRT, SIGSEGV}) {
    SCOPED_TRACE(strsignal(signal_number));
    Sim sim;
    ASSERT_EQ(sim.start(), 0);
    ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
    ASSERT_EQ(kill(hcid->pid(), signal_number), 0);
    std::optional<int> status = hcid->wait_exit(10000);
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kSocket));
    hcid.reset();
  }
}

// Runs a driver that is expected not to start; its status and standard error.
RunResult run_hcid(const std::string &root, const std::vector<std::string> &args) {
  return testsupport::run_program(TARNWICK_HCID_BIN, args, {.env = {{"TARNWICK_ROOT", root}}, .timeout_ms = 10000});
}

// The registry entry is written by the JSON library: a socket path with quotes and braces in it is
// one driver string, not entries of its own.
TEST_F(HcidBridge, SocketPathIsOneStringOfTheEntry) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  const std::string socket = R"(/run/b"}, {"name": "KolvaBTMgmt", "driver": "unix:/tmp/evil)";
  hcid = std::make_unique<servicetest::Background>(
      TARNWICK_HCID_BIN, std::vector<std::string>{"--line", sim.path(), "--socket", socket},
      std::map<std::string, std::string>{{"TARNWICK_ROOT", root.path()}}, root.path() + "/hcid.out",
      root.path() + "/hcid.err");
  ASSERT_TRUE(wait_until([&] { return testsupport::file_exists(root.path() + "/" + kEntry) || !hcid->running(); }));
  ASSERT_TRUE(hcid->running()) << hcid_err();
  nlohmann::json entry = nlohmann::json::parse(testsupport::read_file(root.path() + "/" + kEntry));
  ASSERT_EQ(entry["entries"].size(), 1u) << entry.dump();
  EXPECT_EQ(entry["entries"][0]["name"], "KolvaBTHci");
  EXPECT_EQ(entry["entries"][0]["driver"], "unix:" + socket);
  // The program sees the one driver, on that socket, and the management driver of its own registry.
  RunResult r = tarnwick({"-c", "device -D\nhci reset"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Issued HCI Reset\n");
  EXPECT_EQ(mgmt->selectors().size(), 0u);
}

// A socket path with control bytes, bytes that are not UTF-8, or too long for sun_path is refused
// with one line before anything is made.
TEST_F(HcidBridge, UnusableSocketPathIsRefused) {
  struct Case {
    std::string socket;
    std::string said;  // after "tarnwick-hcid: "
  };
  const std::string full = root.path() + "/run/";
  const Case cases[] = {
      {"/run/a\nb.sock", "socket path " + full + "a?b.sock holds control characters or bytes that are not UTF-8"},
      {"/run/a\x1b[2Kb.sock", "socket path " + full + "a?[2Kb.sock holds control characters or bytes that are not UTF-8"},
      {"/run/a\xff.sock", "socket path " + full + "a?.sock holds control characters or bytes that are not UTF-8"},
      {"/run/" + std::string(120, 'x'), "socket path " + full + std::string(120, 'x') + " is too long (at most 107 bytes)"},
  };
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  const auto before = testsupport::snapshot(root.path() + "/run");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.said);
    RunResult r = run_hcid(root.path(), {"--line", sim.path(), "--socket", c.socket});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnwick-hcid: " + c.said + "\n");
    EXPECT_EQ(testsupport::snapshot(root.path() + "/run"), before);
    EXPECT_FALSE(testsupport::file_exists(root.path() + "/" + kEntry));
  }
}

// One driver per socket: a second one on the same path says who serves it and exits 1, touching
// nothing of the first, which goes on serving and still unregisters when it ends.
TEST_F(HcidBridge, SecondDriverOnASocketIsRefused) {
  Sim sim, other;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_EQ(other.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  auto before = testsupport::snapshot(root.path() + "/run/tarnwick");
  std::string entry = testsupport::read_file(root.path() + "/" + kEntry);
  RunResult second = run_hcid(root.path(), {"--line", other.path()});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "tarnwick-hcid: " + root.path() + "/" + kSocket + " is served by process " +
                            std::to_string(hcid->pid()) + "\n");
  EXPECT_EQ(testsupport::snapshot(root.path() + "/run/tarnwick"), before);
  EXPECT_EQ(testsupport::read_file(root.path() + "/" + kEntry), entry);
  RunResult r = tarnwick({"-c", "device -D\nhci reset"});
  EXPECT_EQ(r.out, "Issued HCI Reset\n");
  expect_stop_unregisters();
}

// A driver that ends removes its socket and entry only while they are the ones it made: another
// file put in their place stays.
TEST_F(HcidBridge, EndingDriverLeavesFilesThatAreNotItsOwn) {
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  ASSERT_TRUE(start_hcid(sim.path())) << hcid_err();
  const std::string entry = root.path() + "/" + kEntry, socket = root.path() + "/" + kSocket;
  const std::string replacement = R"({"entries": [{"name": "KolvaBTHci", "driver": "unix:/run/elsewhere.sock"}]})";
  root.write("replacement.json", replacement);
  ASSERT_EQ(rename((root.path() + "/replacement.json").c_str(), entry.c_str()), 0);
  ASSERT_EQ(unlink(socket.c_str()), 0);
  testsupport::DriverServer stand_in(socket);
  hcid->stop();
  EXPECT_EQ(hcid->wait_exit(10000), 0);
  EXPECT_EQ(testsupport::read_file(entry), replacement);
  struct stat info;
  ASSERT_EQ(lstat(socket.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
}

// A user's links at run/tarnwick or etc/tarnwick/registry, or a root in a user's directory, lead
// the driver nowhere: it says which and exits 1, and root's directories the links point to keep
// what they held; a socket made before the refusal goes again.
TEST_F(HcidBridge, UsersLinksUnderTheRootAreNotFollowed) {
  REQUIRE_OTHER_USER();
  testsupport::TempDir base;
  ASSERT_EQ(chmod(base.path().c_str(), 0755), 0);
  const std::string root_run = base.make_dir("rootrun"), root_reg = base.make_dir("rootreg");
  base.write("rootrun/kolvabt-hci.sock", "root's file\n");
  base.write("rootreg/50-kolvabt-hci.json", R"({"entries": []})");
  chmod(root_run.c_str(), 0700);
  chmod(root_reg.c_str(), 0700);
  const std::string user = " is a symbolic link of another user (uid " + std::to_string(testsupport::kUnprivilegedUid) + ")";
  struct Case {
    const char *label;
    const char *user_script;  // run in the root's parent, as the user
    std::string said;         // after "tarnwick-hcid: "
  };
  const std::string fen = base.path() + "/fen";
  const Case cases[] = {
      {"the root is the user's", "mkdir -p fen/run && ln -s ../../rootrun fen/run/tarnwick",
       "cannot listen on " + fen + "/" + kSocket + ": the directory " + fen + " belongs to another user (uid " +
           std::to_string(testsupport::kUnprivilegedUid) + ")"},
      {"the user's link at run/tarnwick", "ln -s ../../rootrun fen/run/tarnwick",
       "cannot listen on " + fen + "/" + kSocket + ": " + fen + "/run/tarnwick" + user},
      {"the user's link at etc/tarnwick/registry", "ln -s ../../../rootreg fen/etc/tarnwick/registry",
       "cannot register as " + fen + "/" + kEntry + ": " + fen + "/etc/tarnwick/registry" + user},
  };
  Sim sim;
  ASSERT_EQ(sim.start(), 0);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(fen);
    if (std::string(c.label) != "the root is the user's") {
      // Root's root whose run/ and etc/tarnwick/ are sticky and open to all, as /tmp is.
      base.make_dir("fen/run");
      base.make_dir("fen/etc/tarnwick");
      chmod((fen + "/run").c_str(), 01777);
      chmod((fen + "/etc/tarnwick").c_str(), 01777);
    } else {
      chmod(base.path().c_str(), 01777);
    }
    std::string err;
    ASSERT_EQ(testsupport::run_as_unprivileged("cd '" + base.path() + "' && " + c.user_script, &err), 0) << err;
    chmod(base.path().c_str(), 0755);
    auto run_before = testsupport::snapshot(root_run), reg_before = testsupport::snapshot(root_reg);
    RunResult r = run_hcid(fen, {"--line", sim.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "tarnwick-hcid: " + c.said + "\n");
    EXPECT_EQ(testsupport::snapshot(root_run), run_before);
    EXPECT_EQ(testsupport::snapshot(root_reg), reg_before);
    EXPECT_FALSE(testsupport::file_exists(fen + "/" + kSocket) &&
                 std::filesystem::is_socket(std::filesystem::symlink_status(fen + "/" + kSocket)));
  }
  std::filesystem::remove_all(fen);
}

}  // namespace
