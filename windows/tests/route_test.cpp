// SPDX-License-Identifier: MIT
// Which implementation serves the seven operations: the Storm.dll laid
// beside this program (when the run says one is there) or the built-in
// reader; and our Storm.dll exports by ordinal only.
#include <gtest/gtest.h>

#include <windows.h>

#include "archive/archive_library.h"
#include "archive/archive_route.h"
#include "windows/tests/expected_route.h"

namespace {

const char* name_of(ArchiveRoute route) {
  return route == ArchiveRoute::library_dll ? "library_dll" : "builtin_reader";
}

TEST(Route, IsTheOneThisFolderCallsFor) {
  if (!g_expected_route) GTEST_SKIP() << "no --expect-route given";
  EXPECT_STREQ(name_of(archive_route()), name_of(*g_expected_route));
}

// Asking twice changes nothing: the choice is made once per process.
TEST(Route, IsDecidedOnce) {
  const ArchiveRoute first = archive_route();
  archive_set_locale(0x409);
  EXPECT_EQ(archive_route(), first);
}

TEST(Route, StormDllHasOrdinalsButNoNames) {
  if (archive_route() != ArchiveRoute::library_dll) GTEST_SKIP() << "no Storm.dll in use";
  const HMODULE module = GetModuleHandleA("Storm.dll");
  ASSERT_NE(module, nullptr);
  const struct {
    const char* what;
    const char* name;
  } names[] = {
      {"close archive", "builtin_close"}, {"close file", "builtin_close_file"},
      {"file size", "builtin_file_size"}, {"open archive", "builtin_open"},
      {"open file", "builtin_open_file"}, {"read file", "builtin_read_file"},
      {"set locale", "builtin_set_locale"},
  };
  for (const auto& n : names) EXPECT_EQ(GetProcAddress(module, n.name), nullptr) << n.what;
  for (const uint32_t ordinal : {kOrdinalCloseArchive, kOrdinalCloseFile, kOrdinalFileSize, kOrdinalOpenArchive,
                                 kOrdinalOpenFile, kOrdinalReadFile, kOrdinalSetLocale}) {
    EXPECT_NE(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), nullptr) << ordinal;
  }
}

}  // namespace
