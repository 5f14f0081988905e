// SPDX-License-Identifier: Apache-2.0
#include "board/builtin_scripts.h"
#include "identify/catalogue_builtin.h"

// Scripts by boot variant A, B, C, D; every row has the same init and
// deep-sleep scripts.
constinit const BuiltinScripts builtin_scripts[kBootVariantCount] = {
    {builtin_boot_script_a, builtin_init_script, builtin_deepsleep_script},
    {builtin_boot_script_b, builtin_init_script, builtin_deepsleep_script},
    {builtin_boot_script_c, builtin_init_script, builtin_deepsleep_script},
    {builtin_boot_script_d, builtin_init_script, builtin_deepsleep_script},
};

char boot_variant_letter(BootVariant variant) { return static_cast<char>('A' + static_cast<int>(variant)); }
