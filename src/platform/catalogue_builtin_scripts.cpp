#include "platform/catalogue_builtin.h"

// Scripts by boot variant A, B, C, D; filled in as the default scripts are
// built in. A row without a script of a kind has none to run.
constinit const BuiltinScripts builtin_scripts[kBootVariantCount] = {
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr},
};

char boot_variant_letter(BootVariant variant) { return static_cast<char>('A' + static_cast<int>(variant)); }
