// SPDX-License-Identifier: Apache-2.0
// Every real device tree of the shared fixtures, laid out as the kernel's live
// tree: what the getters, the UART lookup and the control lines make of it.
// The expected values are what dtc shows of each blob.
#include <gtest/gtest.h>


#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>

#include "base/log.h"
#include "base/sha1.h"
#include "platform/board_files.h"
#include "platform/board_lines.h"
#include "platform/device_info.h"
#include "platform/devicetree.h"
#include "platform/live_tree.h"
#include "platform/registry.h"
#include "platform/registry_internal.h"
#include "support/fixtures.h"
#include "support/in_process.h"
#include "support/fake_gpio_chip.h"
#include "support/live_tree_fixture.h"
#include "support/process.h"

namespace {

using testsupport::ScopedEnv;

// The expected outcome of one line lookup. A row writes {} for a line its tree does not have,
// which makes controller null. The test then expects board_line_find() to return false and looks
// at neither offset nor polarity.
struct Line {
  const char *controller;  // null: the node has no such property
  uint32_t offset;
  bool active_low;
};

// One row of expectations for one blob. Fields are filled by position, and fields left out are
// zeroed: a row that stops after a null bluetooth, such as rk3399-evb, has speed 0, three absent
// lines, autobaud false and a null pcm.
struct Board {
  // The blob's file name without ".dtb". It also becomes the test's name through board_name(), so
  // two rows must still differ once their punctuation has turned into underscores.
  const char *dtb;
  // Not a key for the row: the three gw73xx rows share one text, and so do the two khadas,vim3
  // rows. The test hashes this text and compares it with the product hash read from the tree.
  const char *compatible;  // the root's first
  // The UART's path is derived from this by cutting the last component, so the node must be a
  // direct child of its serial port.
  const char *bluetooth;   // the node's path, null for the trees without one
  // Compared directly with what bt_transport_speed() returns. That getter answers 0 for speeds
  // below 115200, so a tree with a slower max-speed would need 0 here rather than its stored
  // value.
  uint32_t speed;          // max-speed, 0 when absent
  // The order matters because the rows fill these by position. The rk3566-pinenote row, for
  // example, has no shutdown line, an active-low reset at offset 20 and a wakeup line at offset
  // 18.
  Line shutdown, reset, wakeup;
  // False in each row. The case where the property is present is covered by
  // OwnPropertiesFirstThenTheBindings, which writes it into a tree.
  bool autobaud;
  const char *pcm;  // brcm,bt-pcm-int-params in hex, or null
};

// A board whose lines sit on one controller needs one chip, and one whose lines sit on two needs
// two. The rows hold both kinds: rk3399-khadas-edge-v uses gpio@ff780000 for both of its lines,
// while rk3399-leez-p710 uses gpio@ff720000 and gpio@ff780000.
const Board kBoards[] = {
    {"bcm2711-rpi-4-b", "raspberrypi,4-model-b", "/soc/serial@7e201000/bluetooth", 2000000, {"/soc/firmware/gpio", 0, false}, {}, {}, false, nullptr},
    {"bcm2711-rpi-cm4-io", "raspberrypi,4-compute-module", "/soc/serial@7e201000/bluetooth", 2000000, {"/soc/firmware/gpio", 0, false}, {}, {}, false, nullptr},
    {"bcm2837-rpi-3-b-plus", "raspberrypi,3-model-b-plus", "/soc/serial@7e201000/bluetooth", 2000000, {"/soc/firmware/gpio", 0, false}, {}, {}, false, nullptr},
    {"bcm2837-rpi-3-b", "raspberrypi,3-model-b", "/soc/serial@7e201000/bluetooth", 2000000, {"/soc/firmware/gpio", 0, false}, {}, {}, false, nullptr},
    {"bcm2837-rpi-cm3-io3", "raspberrypi,3-compute-module", nullptr},
    {"imx8mm-phyboard-polis-rdk", "phytec,imx8mm-phyboard-polis-rdk", "/soc@0/bus@30800000/spba-bus@30800000/serial@30890000/bluetooth", 2000000, {"/soc@0/bus@30000000/gpio@30210000", 6, false}, {}, {"/soc@0/bus@30000000/gpio@30210000", 8, false}, false, nullptr},
    {"imx8mm-venice-gw73xx-0x-imx219", "gw,imx8mm-gw73xx-0x", "/soc@0/bus@30800000/spba-bus@30800000/serial@30880000/bluetooth", 0, {"/soc@0/bus@30000000/gpio@30200000", 3, false}, {}, {}, false, nullptr},
    {"imx8mm-venice-gw73xx-0x-rs422", "gw,imx8mm-gw73xx-0x", "/soc@0/bus@30800000/spba-bus@30800000/serial@30880000/bluetooth", 0, {"/soc@0/bus@30000000/gpio@30200000", 3, false}, {}, {}, false, nullptr},
    {"imx8mm-venice-gw73xx-0x", "gw,imx8mm-gw73xx-0x", "/soc@0/bus@30800000/spba-bus@30800000/serial@30880000/bluetooth", 0, {"/soc@0/bus@30000000/gpio@30200000", 3, false}, {}, {}, false, nullptr},
    {"imx8mn-beacon-kit", "beacon,imx8mn-beacon-kit", "/soc@0/bus@30800000/spba-bus@30800000/serial@30860000/bluetooth", 4000000, {"/soc@0/bus@30000000/gpio@30210000", 6, false}, {}, {"/soc@0/bus@30000000/gpio@30210000", 7, false}, false, nullptr},
    {"imx8mn-bsh-smm-s2pro", "bsh,imx8mn-bsh-smm-s2pro", "/soc@0/bus@30800000/spba-bus@30800000/serial@30880000/bluetooth", 3000000, {"/soc@0/bus@30000000/gpio@30200000", 15, false}, {}, {"/soc@0/bus@30000000/gpio@30200000", 18, false}, false, nullptr},
    {"imx8mp-venice-gw74xx", "gateworks,imx8mp-gw74xx", "/soc@0/bus@30800000/serial@30880000/bluetooth", 0, {"/soc@0/bus@30000000/gpio@30220000", 8, false}, {}, {}, false, nullptr},
    {"meson-axg-s400", "amlogic,s400", "/soc/bus@ffd00000/serial@24000/bluetooth", 0, {"/soc/bus@ff634000/pinctrl@480/bank@480", 68, false}, {}, {}, false, nullptr},
    {"meson-g12a-sei510", "seirobotics,sei510", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"meson-g12b-a311d-khadas-vim3", "khadas,vim3", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"meson-g12b-gtking-pro", "azw,gtking", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"meson-g12b-s922x-khadas-vim3", "khadas,vim3", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"meson-gxbb-kii-pro", "videostrong,kii-pro", "/soc/bus@c1100000/serial@84c0/bluetooth", 0, {}, {}, {}, false, nullptr},
    {"meson-gxbb-odroidc2", "hardkernel,odroid-c2", nullptr},
    {"meson-gxbb-vega-s95-meta", "tronsmart,vega-s95-meta", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 112, false}, {}, {}, false, nullptr},
    {"meson-gxbb-vega-s95-telos", "tronsmart,vega-s95-telos", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 112, false}, {}, {}, false, nullptr},
    {"meson-gxbb-wetek-play2", "wetek,play2", "/soc/bus@c1100000/serial@84c0/bluetooth", 0, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 112, false}, {}, {}, false, nullptr},
    {"meson-gxl-s905d-vero4k-plus", "osmc,vero4k-plus", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 96, false}, {}, {}, false, nullptr},
    {"meson-gxl-s905x-p212", "amlogic,p212", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 96, false}, {}, {}, false, nullptr},
    {"meson-gxm-khadas-vim2", "khadas,vim2", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 96, false}, {}, {}, false, nullptr},
    {"meson-gxm-minix-neo-u9h", "minix,neo-u9h", "/soc/bus@c1100000/serial@84c0/bluetooth", 2000000, {"/soc/bus@c8834000/pinctrl@4b0/bank@4b0", 96, false}, {}, {}, false, nullptr},
    {"meson-sm1-h96-max", "haochuangyi,h96-max", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"meson-sm1-sei610", "seirobotics,sei610", "/soc/bus@ffd00000/serial@24000/bluetooth", 2000000, {"/soc/bus@ff600000/bus@34400/pinctrl@40/bank@40", 82, false}, {}, {}, false, nullptr},
    {"rk3399-eaidk-610", "openailab,eaidk-610", "/serial@ff180000/bluetooth", 1500000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-evb", "rockchip,rk3399-evb", nullptr},
    {"rk3399-hugsun-x99", "hugsun,x99", "/serial@ff180000/bluetooth", 4000000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-khadas-edge-v", "khadas,edge-v", "/serial@ff180000/bluetooth", 4000000, {"/pinctrl/gpio@ff780000", 27, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-leez-p710", "leez,p710", "/serial@ff180000/bluetooth", 0, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-nanopi-m4", "friendlyarm,nanopi-m4", "/serial@ff180000/bluetooth", 4000000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-nanopi-neo4", "friendlyarm,nanopi-neo4", "/serial@ff180000/bluetooth", 4000000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-nanopi-r4s", "friendlyarm,nanopi-r4s", "/serial@ff180000/bluetooth", 4000000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 26, false}, false, nullptr},
    {"rk3399-pinebook-pro", "pine64,pinebook-pro", "/serial@ff180000/bluetooth", 1500000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 27, false}, false, nullptr},
    {"rk3399-rock-pi-4b-plus", "radxa,rockpi4b-plus", "/serial@ff180000/bluetooth", 1500000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 27, false}, false, nullptr},
    {"rk3399-rock-pi-4c", "radxa,rockpi4c", "/serial@ff180000/bluetooth", 1500000, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 27, false}, false, nullptr},
    {"rk3399-rockpro64-v2", "pine64,rockpro64-v2.0", "/serial@ff180000/bluetooth", 0, {"/pinctrl/gpio@ff720000", 9, false}, {}, {"/pinctrl/gpio@ff780000", 27, false}, false, nullptr},
    {"rk3566-pinenote-v1.1", "pine64,pinenote-v1.1", "/serial@fe650000/bluetooth", 0, {}, {"/pinctrl/gpio@fdd60000", 20, true}, {"/pinctrl/gpio@fdd60000", 18, false}, false, nullptr},
    {"rk3566-quartz64-a", "pine64,quartz64-a", "/serial@fe650000/bluetooth", 3000000, {"/pinctrl/gpio@fe750000", 15, false}, {}, {"/pinctrl/gpio@fe750000", 16, false}, false, nullptr},
    {"rk3566-roc-pc", "firefly,rk3566-roc-pc", "/serial@fe650000/bluetooth", 0, {"/pinctrl/gpio@fe750000", 15, false}, {}, {"/pinctrl/gpio@fe750000", 17, false}, false, nullptr},
    {"rk3566-soquartz-cm4", "pine64,soquartz-cm4io", "/serial@fe650000/bluetooth", 0, {"/pinctrl/gpio@fe750000", 15, false}, {}, {"/pinctrl/gpio@fe750000", 17, false}, false, nullptr},
    {"sun50i-a64-bananapi-m64", "sinovoip,bananapi-m64", "/soc/serial@1c28400/bluetooth", 0, {"/soc/pinctrl@1f02c00", 4, false}, {}, {"/soc/pinctrl@1f02c00", 6, false}, false, nullptr},
    {"sun50i-h5-bananapi-m2-plus-v1.2", "bananapi,bpi-m2-plus-v1.2", "/soc/serial@1c28400/bluetooth", 1500000, {"/soc/pinctrl@1c20800", 204, false}, {}, {"/soc/pinctrl@1c20800", 205, false}, false, nullptr},
    {"sun50i-h5-emlid-neutis-n5-devboard", "emlid,neutis-n5-devboard", "/soc/serial@1c28400/bluetooth", 0, {"/soc/pinctrl@1c20800", 68, false}, {}, {"/soc/pinctrl@1f02c00", 7, false}, false, nullptr},
    {"sun50i-h6-orangepi-lite2", "xunlong,orangepi-lite2", "/soc/serial@5000400/bluetooth", 1500000, {"/soc/pinctrl@7022000", 36, false}, {}, {"/soc/pinctrl@7022000", 34, false}, false, nullptr},
    {"tegra210-smaug", "google,smaug-rev8", "/serial@70006300/bluetooth", 4000000, {"/gpio@6000d000", 60, false}, {}, {"/gpio@6000d000", 59, false}, false, "0102000101"},
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the same namespace as Board. Without it a failure would show the struct as raw bytes,
// pointers included.
void PrintTo(const Board &board, std::ostream *os) { *os << board.dtb; }

std::string hex(const std::array<uint8_t, kSha1Bytes> &digest) { return hex_text(digest.data(), digest.size()); }

// Gives each test a directory of its own and points TARNWICK_ROOT at it. A test calls lay_out()
// first and then edits single properties of the tree, so the edits of one test are not seen by the
// next.
class LiveTree : public ::testing::Test {
 protected:
  // Lays the fixture out under the root; false (with the test failed or skipped) when it cannot.
  void lay_out(const char *dtb) {
    std::string path = testsupport::shared_dtb_dir() + "/" + dtb + ".dtb";
    REQUIRE_SHARED_FIXTURE(path);
    std::string error = testsupport::lay_out_dtb(path, root.path());
    // The helper reports failure as text, and an empty text means success. ASSERT_EQ leaves with a
    // plain return, which is why this method is void and cannot hand back a result itself.
    ASSERT_EQ(error, "");
    // Reached only when the tree is in place. A failed assertion above ends lay_out() but not the
    // test that called it, so each caller has to check this flag and return, or it would run on
    // against an empty root.
    laid_out = true;
  }

  // Declared before env because members are initialised in declaration order and env reads
  // root.path(). Destruction runs the other way round, so env goes first.
  testsupport::TempDir root;
  // BT_BAUDRATE beats the node in bt_transport_speed(), so a value inherited from the shell that
  // starts the tests would hide the speeds read from the tree.
  ScopedEnv env{{{"TARNWICK_ROOT", root.path()}}, {"BT_BAUDRATE"}};
  bool laid_out = false;
};

}  // namespace

// Runs once for each row of kBoards and holds no state. The test body makes its own root and
// environment, so no row sees another row's links or properties.
class FixtureTree : public ::testing::TestWithParam<Board> {};

// GoogleTest accepts only letters, digits and underscores in a parameter's name, and the names
// must be unique. "rk3566-pinenote-v1.1" becomes "rk3566_pinenote_v1_1".
std::string board_name(const ::testing::TestParamInfo<Board> &info) {
  std::string name = info.param.dtb;
  // The cast in the test below matters because isalnum() is undefined for negative values, which a
  // plain char can hold.
  for (char &c : name)
    if (!isalnum(static_cast<unsigned char>(c))) c = '_';
  return name;
}

// Each tree gives its bluetooth node, speed, lines (chip, offset, polarity) and UART, or the not-found answers.
TEST_P(FixtureTree, GettersLinesAndUart) {
  const Board &board = GetParam();
  {
    // The root and the environment belong to this block, so the environment is put back when the
    // block ends, also on the early return for trees without a bluetooth node.
    testsupport::TempDir tree_root;
    ScopedEnv here({{"TARNWICK_ROOT", tree_root.path()}}, {"BT_BAUDRATE"});
    std::string path = testsupport::shared_dtb_dir() + "/" + board.dtb + ".dtb";
    REQUIRE_SHARED_FIXTURE(path);
    ASSERT_EQ(testsupport::lay_out_dtb(path, tree_root.path()), "");

    // The product hash names the board by its compatible text.
    std::vector<uint8_t> hash;
    ASSERT_TRUE(device_info_product_hash(&hash));
    // A root's compatible property is a list of NUL-terminated texts. The hash covers the first
    // text alone, without its terminator, and that is what sha1() is given here.
    EXPECT_EQ(hex_text(hash.data(), hash.size()), hex(sha1(board.compatible)));

    std::string node;
    uint8_t address[6] = {1, 2, 3, 4, 5, 6};
    uint8_t *blob = nullptr;
    // Seven is a marker. A getter that answers not found must leave the length as it was, which
    // the branch below checks.
    uint16_t length = 7;
    // A tree without the node is a valid result: each getter gives its own not-found answer and
    // the line lookup returns false. The return then skips the checks that need a node path.
    if (!board.bluetooth) {
      EXPECT_FALSE(bt_tree_node(&node));
      EXPECT_EQ(bt_transport_speed(), 0u);
      EXPECT_EQ(bt_local_address(address), kDeviceTreeNotFound);
      EXPECT_EQ(bt_tx_calibration(&blob, &length), kDeviceTreeNotFound);
      EXPECT_EQ(length, 7);
      EXPECT_FALSE(bt_requires_autobaud_mode());
      GpioLineRef line_ref;
      EXPECT_FALSE(board_line_find(BoardLine::Shutdown, &line_ref));
      return;
    }
    ASSERT_TRUE(bt_tree_node(&node));
    // bt_tree_node() gives a directory under the root, not a tree path. live_tree_node_name()
    // turns it into the path as the blob names it, which is the form the table uses.
    EXPECT_EQ(live_tree_node_name(node), board.bluetooth);
    EXPECT_EQ(bt_transport_speed(), board.speed);
    EXPECT_EQ(bt_local_address(address), kDeviceTreeNotFound);  // none of them fills one in
    EXPECT_EQ(bt_requires_autobaud_mode(), board.autobaud);
    uint8_t pcm[5] = {};
    if (board.pcm) {
      ASSERT_EQ(bt_pcm_int_params(pcm), kDeviceTreeFound);
      EXPECT_EQ(hex_text(pcm, sizeof pcm), board.pcm);
    } else {
      // The tree has no such property here, so the answer is not found and not five zero bytes.
      // Only the tegra210-smaug row takes the other branch.
      EXPECT_EQ(bt_pcm_int_params(pcm), kDeviceTreeNotFound);
    }

    // Each controller is a chip of its own, numbered in the order met.
    std::vector<std::string> chips;
    // Traced for rk3399-eaidk-610: shutdown's gpio@ff720000 becomes gpiochip0, reset has no
    // controller and is passed over, and wakeup's gpio@ff780000 becomes gpiochip1.
    for (const Line *line : {&board.shutdown, &board.reset, &board.wakeup}) {
      if (!line->controller) continue;
      // chips holds std::string, so this compares text and not pointers. Two lines on the same
      // controller must share a chip, as on rk3566-pinenote; linking it twice would give one
      // controller two numbers.
      if (std::find(chips.begin(), chips.end(), line->controller) != chips.end()) continue;
      chips.push_back(line->controller);
      // The controller has just been pushed, so its index is size() - 1. The first one becomes
      // gpiochip0.
      testsupport::link_gpio_chip(tree_root.path(), "gpiochip" + std::to_string(chips.size() - 1), line->controller);
    }
    const std::pair<BoardLine, const Line *> lines[] = {
        {BoardLine::Shutdown, &board.shutdown}, {BoardLine::Reset, &board.reset}, {BoardLine::DeviceWakeup, &board.wakeup}};
    for (const auto &[which, want] : lines) {
      SCOPED_TRACE(board_line_key(which));
      GpioLineRef line_ref;
      // Presence is checked in both directions: a line in the table must be found, and one given
      // as {} must not be. The assertion ends the test on a mismatch, because line_ref would mean
      // nothing after it.
      ASSERT_EQ(board_line_find(which, &line_ref), want->controller != nullptr);
      if (!want->controller) continue;
      // The search cannot come up empty, since the loop above stored the controller of each of
      // these three lines that has one. The index is therefore the chip's number.
      size_t chip = std::find(chips.begin(), chips.end(), want->controller) - chips.begin();
      EXPECT_EQ(live_tree_node_name(line_ref.controller), want->controller);
      EXPECT_EQ(line_ref.chip_path, tree_root.path() + "/dev/gpiochip" + std::to_string(chip));
      EXPECT_EQ(line_ref.offset, want->offset);
      EXPECT_EQ(line_ref.active_low, want->active_low);
      // The origin is the text that log lines use to say where a line came from. For the Pi 4's
      // shutdown line it reads "shutdown-gpios of the device tree's
      // /soc/serial@7e201000/bluetooth".
      EXPECT_EQ(line_ref.origin, std::string(board_line_key(which)) + "-gpios of the device tree's " + board.bluetooth);
    }

    // The UART is the tty whose device's of_node is the node's parent.
    std::string port = std::string(board.bluetooth).substr(0, std::string(board.bluetooth).rfind('/'));
    LiveTreeUart uart;
    // With no tty linked yet the lookup has to fail, although the node and its parent exist. This
    // shows that the name found below comes from the link and not from the tree alone.
    EXPECT_FALSE(live_tree_uart(node, &uart));
    // Linked before the right one and with a lower number, so a lookup that took the first tty it
    // met would answer ttyS0 and fail the last check.
    testsupport::link_tty(tree_root.path(), "ttyS0", "/");  // another device's tty
    testsupport::link_tty(tree_root.path(), "ttyS3", port);
    ASSERT_TRUE(live_tree_uart(node, &uart));
    EXPECT_EQ(uart.tty, "ttyS3");
  }
}

// A further blob needs only a row in kBoards; its test and the test's name follow from the row.
INSTANTIATE_TEST_SUITE_P(Dtb, FixtureTree, ::testing::ValuesIn(kBoards), board_name);

namespace {

// Must match the bluetooth path in the bcm2711-rpi-4-b row, the tree that the tests using it lay
// out. kPi4Port is the same path without its last component.
constexpr const char *kPi4Node = "/soc/serial@7e201000/bluetooth";
constexpr const char *kPi4Port = "/soc/serial@7e201000";

// In the live tree a node is a directory and a property is a file holding the raw bytes. Writing
// an existing name replaces its value. Nothing is added to the bytes: a text value has to bring
// its own NUL, and a property that only needs to be present is written empty.
void write_property(const testsupport::TempDir &root, const std::string &node, const std::string &name,
                    const std::string &bytes) {
  root.write("sys/firmware/devicetree/base" + node + "/" + name, bytes);
}

// Builds one 32-bit cell, most significant byte first, as device trees store numbers. cell(115200)
// is 0x0001C200 and gives the bytes 00 01 C2 00. The braces build a string of exactly four
// characters, so zero bytes are kept.
std::string cell(uint32_t value) {
  return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
          static_cast<char>(value)};
}

}  // namespace

// The program's own properties come first; the binding's stand in, in their byte order; the log says which gave what.
TEST_F(LiveTree, OwnPropertiesFirstThenTheBindings) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  const testsupport::TempDir &r = root;

  log_capture_begin();
  EXPECT_EQ(bt_transport_speed(), 2000000u);
  // The 2000000 is the tree's own max-speed, as no transport-speed has been written yet. The
  // second line is there because the value came from the binding's property.
  EXPECT_EQ(log_capture_end(),
            "debug Tarnwick: DeviceTree speed = 2000000\n"
            "info Tarnwick: Bluetooth speed from max-speed of the device tree's /soc/serial@7e201000/bluetooth\n");
  // Now both properties are present and transport-speed wins over max-speed. Its bytes are
  // big-endian like any cell, whereas the same property given as "hex" in a registry file is read
  // in host order.
  write_property(r, kPi4Node, "transport-speed", cell(3000000));
  EXPECT_EQ(bt_transport_speed(), 3000000u);
  // The max-speed of 2000000 is still in the tree, but a transport-speed that is present and too
  // slow does not fall back to it.
  write_property(r, kPi4Node, "transport-speed", cell(115199));  // too slow: no speed at all
  EXPECT_EQ(bt_transport_speed(), 0u);

  // local-bd-address is stored least significant byte first; the getter gives the written order.
  uint8_t address[6] = {};
  write_property(r, kPi4Node, "local-bd-address", std::string("\x66\x55\x44\x33\x22\x11", 6));
  log_capture_begin();
  ASSERT_EQ(bt_local_address(address), kDeviceTreeFound);
  EXPECT_EQ(hex_text(address, 6), "112233445566");
  EXPECT_EQ(log_capture_end(),
            "info Tarnwick: Bluetooth address from local-bd-address of the device tree's /soc/serial@7e201000/bluetooth\n");
  write_property(r, kPi4Node, "local-bd-address", std::string(6, '\0'));  // not filled in by the boot loader
  // The address buffer still holds the good address from before, so a fresh one filled with nines
  // is used to show that nothing is written when the answer is not found.
  uint8_t untouched[6] = {9, 9, 9, 9, 9, 9};
  EXPECT_EQ(bt_local_address(untouched), kDeviceTreeNotFound);
  EXPECT_EQ(hex_text(untouched, 6), "090909090909");
  // This property is stored in the written order, so its bytes are not reversed. It is used while
  // local-bd-address is still there as zeros. The length has to be given because the fifth byte is
  // zero and would end the text after four bytes.
  write_property(r, kPi4Node, "local-mac-address", std::string("\x02\x46\x57\x4b\x00\x01", 6));
  ASSERT_EQ(bt_local_address(address), kDeviceTreeFound);
  EXPECT_EQ(hex_text(address, 6), "0246574b0001");

  EXPECT_FALSE(bt_requires_autobaud_mode());
  // The presence of the property is its value, so an empty file switches it on.
  write_property(r, kPi4Node, "brcm,requires-autobaud-mode", "");
  EXPECT_TRUE(bt_requires_autobaud_mode());

  // Calibration data is taken as stored.
  write_property(r, kPi4Node, "bluetooth-rx-calibration", "\x01\x02\x03");
  uint8_t *blob = nullptr;
  uint16_t length = 0;
  // On success the getter hands over a buffer that the caller owns and has to release with free(),
  // as done below.
  ASSERT_EQ(bt_rx_calibration(&blob, &length), kDeviceTreeFound);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), length), "\x01\x02\x03");
  free(blob);
}

// A disabled bluetooth node is taken only where no node is enabled and its
// UART is (user space attaches the controller), and the log says so once; a
// registry file that describes one wins over the tree.
TEST_F(LiveTree, DisabledNodesAndRegistryFiles) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  std::string node;
  // The explicit length of nine keeps the NUL that a text property carries in the tree. Without it
  // the string would be built from the eight letters alone.
  write_property(root, kPi4Node, "status", std::string("disabled\0", 9));
  log_capture_begin();
  EXPECT_TRUE(bt_tree_node(&node));
  EXPECT_EQ(bt_transport_speed(), 2000000u);
  // Both calls above depend on the node, yet the line about taking a disabled one is expected
  // once. The comparison is with the whole log, so a second copy would fail.
  EXPECT_EQ(log_capture_end(),
            "info Tarnwick: Taking the disabled node /soc/serial@7e201000/bluetooth: no bluetooth node is enabled, "
            "and its UART /soc/serial@7e201000 is enabled\n"
            "debug Tarnwick: DeviceTree speed = 2000000\n"
            "info Tarnwick: Bluetooth speed from max-speed of the device tree's /soc/serial@7e201000/bluetooth\n");
  EXPECT_EQ(testsupport::live_node(root.path(), kPi4Node), node);
  // With the UART disabled as well, the node no longer counts, and the speed is 0 although
  // max-speed is still stored.
  write_property(root, kPi4Port, "status", std::string("disabled\0", 9));
  EXPECT_FALSE(bt_tree_node(&node));
  EXPECT_EQ(bt_transport_speed(), 0u);
  // The UART is still disabled here. Its state matters only for a disabled node: one that is
  // enabled itself is taken regardless.
  write_property(root, kPi4Node, "status", std::string("okay\0", 5));
  EXPECT_TRUE(bt_tree_node(&node));

  root.write("etc/tarnwick/registry/board.json",
             R"({"entries": [{"name": "bluetooth", "properties": {"transport-speed": {"u32": 921600}}}]})");
  // The registry file replaces the tree as a whole and not property by property. It gives only a
  // speed, and the tree's shutdown-gpios is not used to fill the gap, so the line lookup below
  // returns false.
  EXPECT_FALSE(bt_tree_node(&node));
  EXPECT_EQ(bt_transport_speed(), 921600u);
  GpioLineRef line_ref;
  EXPECT_FALSE(board_line_find(BoardLine::Shutdown, &line_ref));
}

namespace {

// Sixteen letters and the terminating NUL make 17 bytes. The count is needed because a string
// built from the literal alone would stop before the NUL.
const std::string kCompatible("brcm,bcm43438-bt\0", 17);
const std::string kDisabled("disabled\0", 9);

}  // namespace

// Node choice follows the kernel's order (depth first, children in the order
// the blob holds them, not by name) and takes only devices: a pin group
// named bluetooth has no compatible. Each row: the nodes in blob order, the
// node chosen (empty: none).
TEST_F(LiveTree, NodeChoiceFollowsTheKernelsOrderAndTakesOnlyDevices) {
  struct Row {
    const char *what;
    // The order of this list is the order in the blob, which is what most rows are about. Sorting
    // it would change what they test. A parent is listed before its children.
    std::vector<testsupport::BlobNode> nodes;
    const char *chosen;
  };
  // An enabled device is looked for first, and a disabled one is considered only if there is none.
  // In the sixth row serial@3/bluetooth comes first but its UART is disabled, so
  // serial@2/bluetooth is chosen. In the second row serial@2 comes before serial@1 because the
  // blob has it first, although names would sort the other way.
  const Row kRows[] = {
      {"a pin group before the UART's node (byte order would take it)",
       {{"/", {}}, {"/pinctrl", {}}, {"/pinctrl/bluetooth", {}}, {"/serial@ff180000", {}},
        {"/serial@ff180000/bluetooth", {{"compatible", kCompatible}}}},
       "/serial@ff180000/bluetooth"},
      {"the blob's order, not the names'",
       {{"/", {}}, {"/serial@2", {}}, {"/serial@2/bluetooth", {{"compatible", kCompatible}}}, {"/serial@1", {}},
        {"/serial@1/bluetooth", {{"compatible", kCompatible}}}},
       "/serial@2/bluetooth"},
      {"depth first: a deeper node of an earlier branch first",
       {{"/", {}}, {"/soc", {}}, {"/soc/serial@9", {}}, {"/soc/serial@9/bluetooth", {{"compatible", kCompatible}}},
        {"/serial@0", {}}, {"/serial@0/bluetooth", {{"compatible", kCompatible}}}},
       "/soc/serial@9/bluetooth"},
      {"an enabled node wins over an earlier disabled one",
       {{"/", {}}, {"/serial@1", {}}, {"/serial@1/bluetooth", {{"compatible", kCompatible}, {"status", kDisabled}}},
        {"/serial@2", {}}, {"/serial@2/bluetooth", {{"compatible", kCompatible}}}},
       "/serial@2/bluetooth"},
      {"a disabled node under a disabled UART is none",
       {{"/", {}}, {"/serial@1", {{"status", kDisabled}}},
        {"/serial@1/bluetooth", {{"compatible", kCompatible}, {"status", kDisabled}}}},
       ""},
      {"the first disabled node whose UART is enabled",
       {{"/", {}}, {"/serial@3", {{"status", kDisabled}}},
        {"/serial@3/bluetooth", {{"compatible", kCompatible}, {"status", kDisabled}}}, {"/serial@2", {}},
        {"/serial@2/bluetooth", {{"compatible", kCompatible}, {"status", kDisabled}}}},
       "/serial@2/bluetooth"},
      {"only pin groups",
       {{"/", {}}, {"/pinctrl", {}}, {"/pinctrl/bluetooth", {}}},
       ""},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.what);
    // Each row gets a new root, so the nodes of one blob do not mix with those of the row before.
    testsupport::TempDir r;
    ScopedEnv scoped{{{"TARNWICK_ROOT", r.path()}}, {}};
    ASSERT_EQ(testsupport::lay_out_blob(testsupport::make_blob(row.nodes), row.what, r.path()), "");
    // Called once the new tree is in place and before the lookup, so that nothing remembered from
    // the previous row's root can answer for this one.
    live_tree_reset();
    std::string node;
    bool found = live_tree_find_node("bluetooth", &node);
    // When nothing is found, node is not looked at and an empty text stands in for it, which
    // matches the empty chosen of the rows that expect no node.
    EXPECT_EQ(found ? live_tree_node_name(node) : std::string(), row.chosen);
  }
}

// A property of the tree that cannot be used gets one line naming the node,
// the property, what is wrong and what is used instead, and no line that
// says it was used.
TEST_F(LiveTree, UnusablePropertiesAreNamedWithWhatIsUsedInstead) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  const std::string kLine = "error Tarnwick: Device tree /soc/serial@7e201000/bluetooth: ";
  // use runs with the bad value in place and checks the getter's answer, while said is the whole
  // log expected from that one call. A line claiming that the property was used would therefore
  // fail the comparison.
  struct Row {
    const char *property;
    std::string bytes;
    std::function<void()> use;
    std::string said;
  };
  // Gives the UART's node a phandle, so that a shutdown-gpios property can point at a node that
  // exists but is no GPIO controller. 0x7778 is left without a node for the other case; the log
  // prints it in decimal, 30584.
  write_property(root, kPi4Port, "phandle", cell(0x7777));
  // The bytes 1E 84 80 are 2000000 with its leading zero byte dropped, so the value is one byte
  // short of a cell. It is refused before any speed is logged. The 9600 of the next row is a whole
  // cell, so its debug line comes first and the error follows. In both rows the getter returns 0,
  // and the 2400000 appears only in the message.
  const Row kRows[] = {
      {"max-speed", std::string("\x1E\x84\x80", 3), [] { EXPECT_EQ(bt_transport_speed(), 0u); },
       kLine + "max-speed is 3 bytes, not 4 (one 32-bit cell); speed 2400000 is used instead\n"},
      {"max-speed", cell(9600), [] { EXPECT_EQ(bt_transport_speed(), 0u); },
       "debug Tarnwick: DeviceTree speed = 9600\n" + kLine +
           "max-speed 9600 is below 115200, the slowest speed taken from a board; speed 2400000 is used instead\n"},
      {"brcm,bt-pcm-int-params", std::string("\x01\x02\x00\x01", 4),
       [] {
         uint8_t params[5];
         EXPECT_EQ(bt_pcm_int_params(params), kDeviceTreeNotFound);
       },
       kLine + "brcm,bt-pcm-int-params is 4 bytes, not 5; the built-in PCM parameters are used\n"},
      {"local-bd-address", std::string("\x66\x55\x44\x33\x22", 5),
       [] {
         uint8_t address[6];
         EXPECT_EQ(bt_local_address(address), kDeviceTreeNotFound);
       },
       kLine + "local-bd-address is 5 bytes, not 6; no address is taken from the device tree\n"},
      {"shutdown-gpios", cell(0x7777) + cell(45) + cell(0),
       [] {
         GpioLineRef line_ref;
         EXPECT_FALSE(board_line_find(BoardLine::Shutdown, &line_ref));
       },
       kLine + "shutdown-gpios names /soc/serial@7e201000, which is no GPIO controller; the line is not taken from "
               "the device tree\n"},
      {"shutdown-gpios", cell(0x7778) + cell(45) + cell(0),
       [] {
         GpioLineRef line_ref;
         EXPECT_FALSE(board_line_find(BoardLine::Shutdown, &line_ref));
       },
       kLine + "shutdown-gpios names phandle 30584, which no node has; the line is not taken from the device tree\n"},
  };
  for (const Row &row : kRows) {
    SCOPED_TRACE(row.said);
    // Keeps the property's original bytes, so that a row leaves the tree as it found it and the
    // next one meets a single unusable property.
    std::vector<uint8_t> kept;
    std::string node = testsupport::live_node(root.path(), kPi4Node);
    bool had = live_tree_property(node, row.property, &kept);
    write_property(root, kPi4Node, row.property, row.bytes);
    // Started after the write and stopped right after use(), so the log holds only what the getter
    // says about this row.
    log_capture_begin();
    row.use();
    EXPECT_EQ(log_capture_end(), row.said);
    // The tree's own max-speed and shutdown-gpios are written back. A property the tree did not
    // have, such as brcm,bt-pcm-int-params, is removed instead, because an empty file would still
    // count as present.
    if (had) write_property(root, kPi4Node, row.property, std::string(kept.begin(), kept.end()));
    else std::filesystem::remove(node + "/" + row.property);
  }
}

// device -D opens the tree's tty; BT_UART still wins; where the kernel's driver holds the port it says how on.
TEST_F(LiveTree, DefaultUartFromTheTree) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  // BT_UART has to be unset because it wins over the port found in the tree, and one from the
  // caller's environment would decide the result.
  testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_UART"}};

  // The serial bus holds the port, with the kernel's driver bound or not: no
  // tty either way, and the two ways that work are named.
  for (const char *driver : {"", "hci_uart_bcm"}) {
    SCOPED_TRACE(driver);
    // Each driver case has a root of its own. The test's main root stays without a serial device,
    // which the tty part further down relies on.
    testsupport::TempDir held_root;
    ASSERT_EQ(testsupport::lay_out_dtb(testsupport::shared_dtb_dir() + "/bcm2711-rpi-4-b.dtb", held_root.path()), "");
    testsupport::link_serdev(held_root.path(), "serial0-0", kPi4Node, driver);
    testsupport::RunOptions here{.env = {{"TARNWICK_ROOT", held_root.path()}}, .unset_env = {"BT_UART"}};
    auto held = testsupport::run_tarnwick_in_process({"-c", "device -D"}, here);
    // Without a tty for the node's UART the command goes on to /dev/ttyBT0 under the root, so the
    // explanation is an addition on stderr and does not replace the attempt to open.
    EXPECT_EQ(held.result.out, "Opening " + held_root.path() + "/dev/ttyBT0 @ 115200 baud.\n");
    // An empty driver name stands for a serial device with nothing bound and gives "no driver
    // bound"; the other case gives "bound to hci_uart_bcm". The rest of the message is the same
    // for both.
    std::string holder = *driver ? std::string("bound to ") + driver : "no driver bound";
    EXPECT_NE(held.result.err.find("The kernel's serial bus holds the UART of /soc/serial@7e201000/bluetooth as "
                                   "serial0-0 (" + holder + "), so the port has no tty. Two ways work: let the "
                                   "kernel's driver bring the controller up (modprobe hci_uart) and use Tarnwick "
                                   "through it, which then takes hci-user:N and mgmt:N by itself; or give the node "
                                   "status \"disabled\" in the device tree, so that the UART is a tty for Tarnwick\n"),
              std::string::npos)
        << held.result.err;
    EXPECT_EQ(held.result.err.find("unbind"), std::string::npos);
  }

  testsupport::link_tty(root.path(), "ttyAMA0", kPi4Port);
  write_property(root, kPi4Node, "brcm,requires-autobaud-mode", "");
  auto tty = testsupport::run_tarnwick_in_process({"-c", "device -D"}, options);
  EXPECT_NE(tty.log.find("info Tarnwick: The controller starts in autobaud mode: run autobaud once the line is open\n"),
            std::string::npos)
      << tty.log;
  EXPECT_EQ(tty.result.out, "Opening " + root.path() + "/dev/ttyAMA0 @ 115200 baud.\n");
  EXPECT_NE(tty.log.find("info Tarnwick: Bluetooth UART " + root.path() +
                         "/dev/ttyAMA0, the port of the device tree's /soc/serial@7e201000/bluetooth\n"),
            std::string::npos)
      << tty.log;

  // The link for ttyAMA0 is still in place, so this result shows that BT_UART comes first. The
  // name is now in both env and unset_env, and the run relies on the value set in env winning.
  options.env["BT_UART"] = root.path() + "/dev/other";
  auto chosen = testsupport::run_tarnwick_in_process({"-c", "device -D"}, options);
  EXPECT_EQ(chosen.result.out, "Opening " + root.path() + "/dev/other @ 115200 baud.\n");
}

namespace {

// The driver endpoint the registry gives a service, empty when it has none.
std::string driver_of(const char *service) {
  // The entry returned here has to be given back with registry_release(). The null return comes
  // before that, as there is nothing to release.
  RegistryEntry *entry = registry_find_service(service);
  if (!entry) return {};
  // Copied into a string of its own before the release, since the entry and the tree it points to
  // must not be used afterwards.
  std::string driver = entry->tree->nodes[entry->index].driver;
  registry_release(entry);
  return driver;
}

}  // namespace

// With no registry file, the controller the kernel's driver made of the
// tree's node (its serial device's bluetooth/hciN) is reached through the
// kernel, and one log line says so; a registry file that describes the board,
// or a serial device without a controller, leaves the registry as it is.
TEST_F(LiveTree, TheKernelsControllerOfTheNodeIsUsedByItself) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  testsupport::link_serdev(root.path(), "serial0-0", kPi4Node, "hci_uart_bcm");
  // A serial device with a bound driver is not enough. Until the driver has made a controller
  // there is no hci number to build an endpoint from.
  EXPECT_EQ(driver_of("KolvaBTHci"), "");
  EXPECT_EQ(driver_of("KolvaBTMgmt"), "");

  // The number in the controller's name is carried over: hci1 gives hci-user:1 and mgmt:1. A
  // number other than 0 shows that it is read and not assumed.
  testsupport::add_serdev_controller(root.path(), "serial0-0", "hci1");
  log_capture_begin();
  EXPECT_EQ(driver_of("KolvaBTHci"), "hci-user:1");
  EXPECT_EQ(driver_of("KolvaBTMgmt"), "mgmt:1");
  // The capture spans both lookups, and the line is expected once for the two of them.
  EXPECT_EQ(log_capture_end(),
            "info Tarnwick: The kernel's driver hci_uart_bcm holds the controller of /soc/serial@7e201000/bluetooth "
            "as hci1: using hci-user:1 and mgmt:1\n");

  // Naming the bluetooth entry is enough, even with no properties: the board then counts as
  // described by the file, and the kernel's controller is no longer offered.
  root.write("etc/tarnwick/registry/board.json", R"({"entries": [{"name": "bluetooth", "properties": {}}]})");
  EXPECT_EQ(driver_of("KolvaBTHci"), "");
  root.write("etc/tarnwick/registry/board.json",
             R"({"entries": [{"name": "KolvaBTMgmt", "driver": "unix:/run/tarnwick/hcid.sock"}]})");
  EXPECT_EQ(driver_of("KolvaBTMgmt"), "unix:/run/tarnwick/hcid.sock");
  // The file now gives a driver for KolvaBTMgmt only. KolvaBTHci stays empty and is not filled in
  // from hci1, so the two services never end up on different sources.
  EXPECT_EQ(driver_of("KolvaBTHci"), "");
}

// device -D says what it found of the tree's UART once; device -d <path> opens the path and says nothing of the tree's port.
TEST_F(LiveTree, DefaultUartIsToldOnceAndOnlyForDashD) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}}, .unset_env = {"BT_UART"}};
  // Counts the matches instead of only finding one, because a message printed twice is what this
  // test is meant to catch.
  auto count = [](const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
  };
  const std::string no_tty = "error Tarnwick: No tty for the UART of the device tree's /soc/serial@7e201000/bluetooth\n";
  const std::string held = "holds the UART of /soc/serial@7e201000/bluetooth";
  const std::string found = "info Tarnwick: Bluetooth UART " + root.path() + "/dev/ttyAMA0, the port of the device tree's";
  const std::string autobaud = "info Tarnwick: The controller starts in autobaud mode";
  // No tty of this name is linked anywhere, so a mention of the tree's port in a run with -d could
  // only come from the default lookup.
  const std::string named = root.path() + "/dev/ttyOther";
  // Present from the start, so that the last pair of runs can show the autobaud hint with -D and
  // its absence with -d.
  write_property(root, kPi4Node, "brcm,requires-autobaud-mode", "");

  // No tty and no serial device: the port is not there at all.
  auto bare = testsupport::run_tarnwick_in_process({"-c", "device -D"}, options);
  EXPECT_EQ(count(bare.log, no_tty), 1u) << bare.log;
  // The same root and the same state as the run before, with only the option changed. Each of the
  // three stages below is such a pair.
  auto bare_named = testsupport::run_tarnwick_in_process({"-c", "device -d " + named}, options);
  EXPECT_EQ(count(bare_named.log, no_tty), 0u) << bare_named.log;

  // The kernel's driver holds the port.
  testsupport::link_serdev(root.path(), "serial0-0", kPi4Node, "hci_uart_bcm");
  auto kernel = testsupport::run_tarnwick_in_process({"-c", "device -D"}, options);
  // The message goes to stderr and to the log, once in each, so the two are counted separately.
  EXPECT_EQ(count(kernel.result.err, held), 1u) << kernel.result.err;
  EXPECT_EQ(count(kernel.log, held), 1u) << kernel.log;
  auto kernel_named = testsupport::run_tarnwick_in_process({"-c", "device -d " + named}, options);
  EXPECT_EQ(kernel_named.result.out, "Opening " + named + " @ 115200 baud.\n");
  EXPECT_EQ(count(kernel_named.result.err, held), 0u) << kernel_named.result.err;
  EXPECT_EQ(count(kernel_named.log, held), 0u) << kernel_named.log;

  // A tty: its name and the autobaud hint, each once.
  testsupport::link_tty(root.path(), "ttyAMA0", kPi4Port);
  // The serial device linked for the stage before is still there. The stages build on one root in
  // this order, and once the port has a tty, that tty is reported.
  auto tty = testsupport::run_tarnwick_in_process({"-c", "device -D"}, options);
  EXPECT_EQ(count(tty.log, found), 1u) << tty.log;
  EXPECT_EQ(count(tty.log, autobaud), 1u) << tty.log;
  auto tty_named = testsupport::run_tarnwick_in_process({"-c", "device -d " + named}, options);
  EXPECT_EQ(count(tty_named.log, found), 0u) << tty_named.log;
  EXPECT_EQ(count(tty_named.log, autobaud), 0u) << tty_named.log;
}

// Without its node the power-off line is the tree's GPIO line: the same commands and statuses; a line
// that cannot be driven is logged and never said to be off, and fails under TARNWICK_STRICT=1.
TEST_F(LiveTree, PowerLineFromTheTree) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  testsupport::RunOptions options{.env = {{"TARNWICK_ROOT", root.path()}}};
  struct Case {
    const char *name;
    bool chip_linked;
    bool chip_is_a_file;  // no kernel here: a plain file stands where the chip's device would be
    const char *expected_log;
  };
  // The numbers are Linux errno values: 19 is ENODEV, for a controller with no chip linked to it,
  // and 25 is ENOTTY, which a plain file answers to a GPIO request. Only the first case also says
  // which line had no chip.
  const Case cases[] = {
      {"no chip for the controller", false, false,
       "error Tarnwick: Power-off line: no GPIO chip found for shutdown-gpios of the device tree's "
       "/soc/serial@7e201000/bluetooth\n"
       "error Tarnwick: tarnwick: reg on failed: error 19\n"},
      {"chip is no device", true, true, "error Tarnwick: tarnwick: reg on failed: error 25\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the chip link of the case before, so that each case starts from what its own flags ask
    // for.
    std::filesystem::remove_all(root.path() + "/sys/bus/gpio");
    if (c.chip_linked) testsupport::link_gpio_chip(root.path(), "gpiochip1", "/soc/firmware/gpio");
    if (c.chip_is_a_file) root.write("dev/gpiochip1", "");
    for (bool strict : {false, true}) {
      SCOPED_TRACE(strict ? "strict" : "default");
      testsupport::RunOptions run_options = options;
      if (strict) run_options.env["TARNWICK_STRICT"] = "1";
      auto run = testsupport::run_tarnwick_in_process({"-c", "power off"}, run_options);
      // Strict mode changes only the status and the line on stderr. The log checks below are the
      // same in both modes.
      EXPECT_EQ(run.result.status, strict ? 1 : 0);
      EXPECT_EQ(run.result.err, strict ? "power returned 1\n" : "");
      EXPECT_NE(run.log.find(c.expected_log), std::string::npos) << run.log;
      EXPECT_EQ(run.log.find("bluetooth power is now OFF"), std::string::npos) << run.log;
    }
  }

  // The expander's chip present: its line 0 (shutdown-gpios = <&expgpio 0 GPIO_ACTIVE_HIGH>) is held low while off.
  std::filesystem::remove_all(root.path() + "/dev/gpiochip1");
  {
    // Takes the place of the plain file removed just above. The link from the tree's controller to
    // gpiochip1, made by the last case, is still there and leads the program to this chip.
    testsupport::FakeGpioChip chip(root.path() + "/dev/gpiochip1", "raspberrypi-exp-gpio", {"BT_ON", "WL_ON"});
    // Both commands go into one run because the line stays held between them: "power on" can only
    // drive and free what "power off" requested.
    auto run = testsupport::run_tarnwick_in_process({"-c", "power off\npower on"}, options);
    EXPECT_EQ(run.result.status, 0);
    EXPECT_NE(run.log.find("info Tarnwick: bluetooth power is now OFF\n"), std::string::npos) << run.log;
    EXPECT_EQ(chip.events(), (std::vector<std::string>{"request 0 output = 0", "set 0 = 1", "free 0"}));
  }

  // The node stays the first choice where it exists.
  root.write("dev/btpoweroff", "");
  // The fake chip went away with the block above, so going through the GPIO line would now log an
  // error. A log without one shows that the node was used.
  auto node = testsupport::run_tarnwick_in_process({"-c", "power off"}, options);
  EXPECT_EQ(node.log.find("error"), std::string::npos) << node.log;
  EXPECT_NE(node.log.find("info Tarnwick: bluetooth power is now OFF\n"), std::string::npos) << node.log;
}

// Board files: the shipped rows read back, a bad file is named, and a board file's named line comes before the tree's.
TEST_F(LiveTree, BoardFiles) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  // Copying a directory creates the target itself but not its parents, so etc/tarnwick has to
  // exist first.
  std::filesystem::create_directories(root.path() + "/etc/tarnwick");
  std::filesystem::copy(std::string(TARNWICK_SOURCE_DIR) + "/data/boards", root.path() + "/etc/tarnwick/boards",
                        std::filesystem::copy_options::recursive);
  // Well-formed JSON that lacks a required key. It must cost only this one file: the shipped
  // boards are still loaded, and this one is not among the keys checked below.
  root.write("etc/tarnwick/boards/zz-broken.json", R"({"board": "x", "chip": "BCM"})");
  log_capture_begin();
  std::vector<BoardFile> boards = board_files_load(true);
  std::string log = log_capture_end();
  EXPECT_EQ(log, "error Tarnwick: Board file " + root.path() +
                     "/etc/tarnwick/boards/zz-broken.json ignored: \"firmware\" is missing\n");
  std::vector<std::string> keys;
  for (const BoardFile &board : boards) {
    keys.push_back(board.board);
    // The product hash is the one sha1sum gives for the key.
    auto r = testsupport::run_program("/bin/sh", {"-c", "printf %s \"$0\" | sha1sum", board.board});
    // sha1sum prints the digest, two spaces and "-" for standard input. printf %s adds no newline
    // to the key, so exactly the key's text is hashed.
    EXPECT_EQ(board.product_hash + "  -\n", r.out);
    EXPECT_EQ(board.chip, "BCM");
    EXPECT_TRUE(board.boot.present);
  }
  // The order is part of the check, and it is not the order of the keys: sorted by key,
  // raspberrypi,3-model-b would come before its -plus neighbour.
  EXPECT_EQ(keys, (std::vector<std::string>{"raspberrypi,3-model-b-plus", "raspberrypi,3-model-b",
                                            "raspberrypi,4-compute-module", "raspberrypi,4-model-b"}));

  BoardFile current;
  ASSERT_TRUE(board_file_current(&current));
  EXPECT_EQ(current.board, "raspberrypi,4-model-b");
  GpioLineRef line_ref;
  ASSERT_TRUE(board_line_find(BoardLine::Shutdown, &line_ref));
  // With only the shipped files in place the line still comes from the tree. That makes the change
  // below the effect of the new file.
  EXPECT_EQ(line_ref.origin, "shutdown-gpios of the device tree's /soc/serial@7e201000/bluetooth");
  root.write("etc/tarnwick/boards/00-mine.json",
             R"({"board": "raspberrypi,4-model-b", "chip": "BCM", "firmware": "BCM4345C0.hcd",
                 "lines": {"shutdown": {"chip": "raspberrypi-exp-gpio", "line": "BT_ON"}}})");
  // The new file is for a board that a shipped file also describes. Its line is expected to win
  // over both that file and the tree.
  ASSERT_TRUE(board_line_find(BoardLine::Shutdown, &line_ref));
  EXPECT_EQ(line_ref.origin, "line \"BT_ON\" of GPIO chip \"raspberrypi-exp-gpio\" in " + root.path() +
                             "/etc/tarnwick/boards/00-mine.json");
  // A named line whose chip cannot be found still counts as found, with an empty path. The failure
  // belongs to the moment the line is driven; answering false would make it look as if the board
  // had no such line.
  EXPECT_EQ(line_ref.chip_path, "");  // no such chip on this machine
  // Neither the new file nor the tree's node names a reset line, so this lookup returns false,
  // unlike the one above.
  EXPECT_FALSE(board_line_find(BoardLine::Reset, &line_ref));
}

// The installed program reads the board files shipped beside it (<prefix>/share/tarnwick/boards), whatever the prefix.
TEST_F(LiveTree, ShippedBoardFilesBesideTheProgram) {
  lay_out("bcm2711-rpi-4-b");
  if (!laid_out) return;
  testsupport::TempDir prefix;
  std::filesystem::create_directories(prefix.path() + "/bin");
  std::filesystem::create_directories(prefix.path() + "/share/tarnwick");
  // The program has to be run from a copy inside the prefix, because the board files are looked
  // for relative to where the program itself is.
  std::filesystem::copy_file(TARNWICK_BIN, prefix.path() + "/bin/tarnwick");
  std::filesystem::copy(std::string(TARNWICK_SOURCE_DIR) + "/data/boards", prefix.path() + "/share/tarnwick/boards",
                        std::filesystem::copy_options::recursive);
  // A real process is started here instead of an in-process run, since the result depends on the
  // executable's own path. TARNWICK_LOG sends the log to stderr, where the check below reads it.
  // Only the tree was laid out under the root, with no board files.
  auto r = testsupport::run_program(prefix.path() + "/bin/tarnwick", {"-c", "bcm -v"},
                                    {.env = {{"TARNWICK_ROOT", root.path()}, {"TARNWICK_LOG", "stderr"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Default firmware is BCM4345C0.hcd\nChipset is (none)\n") << r.err;
  // The path in the line proves which copy of the board file was read, and the product hash in it
  // is the SHA-1 of the text "raspberrypi,4-model-b".
  EXPECT_NE(r.err.find("info Tarnwick: Board raspberrypi,4-model-b from " + prefix.path() +
                       "/share/tarnwick/boards/raspberrypi-4-model-b.json: product hash "
                       "e70cd9e91fdb668b181d1b32ee1f606159c413b6, chip BCM, vendor ALL, firmware BCM4345C0.hcd\n"),
            std::string::npos)
      << r.err;
}
