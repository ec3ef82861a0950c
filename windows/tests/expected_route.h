// SPDX-License-Identifier: MIT
// The route the Windows test program was told to expect (windows_test_main.cpp);
// empty when none was given.
#pragma once

#include <optional>

#include "archive/archive_route.h"

extern std::optional<ArchiveRoute> g_expected_route;
