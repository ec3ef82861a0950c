// SPDX-License-Identifier: MIT
// The Windows test program's entry: GoogleTest's own options, plus
// --expect-route=library_dll or --expect-route=builtin_reader, which says what
// the program's folder holds, so the route test knows which answer is right.
#include <gtest/gtest.h>

#include <cstring>

#include "windows/tests/expected_route.h"

std::optional<ArchiveRoute> g_expected_route;

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  constexpr char kOption[] = "--expect-route=";
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], kOption, sizeof kOption - 1) != 0) continue;
    const char* value = argv[i] + sizeof kOption - 1;
    if (std::strcmp(value, "library_dll") == 0) {
      g_expected_route = ArchiveRoute::library_dll;
    } else if (std::strcmp(value, "builtin_reader") == 0) {
      g_expected_route = ArchiveRoute::builtin_reader;
    } else {
      std::fprintf(stderr, "unknown route: %s\n", value);
      return 2;
    }
  }
  return RUN_ALL_TESTS();
}
