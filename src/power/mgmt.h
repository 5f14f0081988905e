// SPDX-License-Identifier: Apache-2.0
// The management driver lives with the driver connections; this path stays
// for the power code that names it.
#pragma once

#include "platform/mgmt.h"
