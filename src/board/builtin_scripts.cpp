// SPDX-License-Identifier: Apache-2.0
#include "board/builtin_scripts.h"

#include "base/command_runner.h"

namespace {

// Holds the command lines of the built-in scripts and runs them one by one through the command
// runner. One table ties a boot variant's letter to its lines and its function, so callers can go
// from a letter to either, or from a function back to its lines. Restart recovery reads the boot
// lines as text to learn which baud rates to try, so editing a speed command here changes that
// search too.
#define BCM_SLEEP_MODE "bcm -s 0x01,0x00,0x00,0x01,0x01,0x00,0x01,0x00,0x00,0x00,0x00,0x01"

constexpr const char *kInitLines[] = {"quit"};

constexpr const char *kDeepSleepLines[] = {
    "device -D -S", "wake on", "hci reset", BCM_SLEEP_MODE, "wake off", "quit",
};

// The trailing blanks of some "msleep 200 " lines are part of the scripts.
constexpr const char *kBootLinesA[] = {
    "device -D",   "wake on",     "power off",        "msleep 100",  "power on",
    "msleep 100",  "hci reset",   "bcm -B",           "msleep 200 ", "bcm -W",
    "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B",      "msleep 200 ",
    "bcm -A",      "bcm -N",      BCM_SLEEP_MODE,     "msleep 200",  "quit",
};

// A with "bcm -Q" added before the sleep mode line.
constexpr const char *kBootLinesB[] = {
    "device -D",   "wake on",     "power off",        "msleep 100",  "power on",
    "msleep 100",  "hci reset",   "bcm -B",           "msleep 200 ", "bcm -W",
    "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B",      "msleep 200 ",
    "bcm -A",      "bcm -N",      "bcm -Q",           BCM_SLEEP_MODE, "msleep 200",
    "quit",
};

// B with a second controller reset after the speed is back.
constexpr const char *kBootLinesC[] = {
    "device -D",   "wake on",     "power off",        "msleep 100",  "power on",
    "msleep 100",  "hci reset",   "bcm -B",           "msleep 200 ", "bcm -W",
    "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B",      "msleep 200 ",
    "hci reset",   "bcm -A",      "bcm -N",           "bcm -Q",      BCM_SLEEP_MODE,
    "msleep 200",  "quit",
};

// B at a fixed 1500000 baud, with the regulatory table after the calibration.
constexpr const char *kBootLinesD[] = {
    "device -D",   "wake on",     "power off",        "msleep 100",  "power on",
    "msleep 100",  "hci reset",   "bcm -b 1500000",   "msleep 200 ", "bcm -W",
    "msleep 200 ", "device -s 115200", "msleep 200 ", "bcm -B",      "msleep 200 ",
    "bcm -A",      "bcm -N",      "bcm -Q",           "bcm -x",      BCM_SLEEP_MODE,
    "msleep 200",  "quit",
};

#undef BCM_SLEEP_MODE

struct BootScriptRow {
  char letter;
  // A view of one of the static arrays above, valid for the whole run; nothing is copied or freed.
  ScriptLines lines;
  BuiltinScript script;
};

const BootScriptRow kBootVariants[] = {
    {'A', kBootLinesA, builtin_boot_script_a},
    {'B', kBootLinesB, builtin_boot_script_b},
    {'C', kBootLinesC, builtin_boot_script_c},
    {'D', kBootLinesD, builtin_boot_script_d},
};

// Letters match exactly, so 'a' finds nothing.
const BootScriptRow *find_variant(char letter) {
  for (const BootScriptRow &variant : kBootVariants)
    if (variant.letter == letter) return &variant;
  return nullptr;
}

}  // namespace

ScriptLines builtin_init_lines() { return kInitLines; }
ScriptLines builtin_deepsleep_lines() { return kDeepSleepLines; }

ScriptLines builtin_boot_lines(char variant) {
  const BootScriptRow *found = find_variant(variant);
  return found ? found->lines : ScriptLines{};
}

int run_builtin_lines(ScriptLines lines) {
  for (const char *line : lines) {
    int status = command_runner_run(line, nullptr);
    // A failure skips the rest, a closing "quit" included, and its status becomes the script's
    // result; an empty list gives 0.
    if (status != 0) return status;
  }
  return 0;
}

int run_script_lines(ScriptLines lines) { return run_builtin_lines(lines); }

// The row argument goes unused: these scripts run fixed lines, unlike the board file ones, which
// look their lines up by it.
int builtin_init_script(const FirmwareEntry *) { return run_builtin_lines(kInitLines); }
int builtin_deepsleep_script(const FirmwareEntry *) { return run_builtin_lines(kDeepSleepLines); }
int builtin_boot_script_a(const FirmwareEntry *) { return run_builtin_lines(kBootLinesA); }
int builtin_boot_script_b(const FirmwareEntry *) { return run_builtin_lines(kBootLinesB); }
int builtin_boot_script_c(const FirmwareEntry *) { return run_builtin_lines(kBootLinesC); }
int builtin_boot_script_d(const FirmwareEntry *) { return run_builtin_lines(kBootLinesD); }

// Matches by function address. A board file's own boot function is not in the table and would give
// an empty list, so board_row_boot_lines handles it before asking here.
ScriptLines builtin_boot_lines_of(BuiltinScript script) {
  for (const BootScriptRow &variant : kBootVariants)
    if (variant.script == script) return variant.lines;
  return {};
}

// Null for an unknown letter is what makes board file registration reject the file.
BuiltinScript builtin_boot_script(char variant) {
  const BootScriptRow *found = find_variant(variant);
  return found ? found->script : nullptr;
}
