// SPDX-License-Identifier: MIT
// The door to the seven operations. On Windows a Storm.dll at hand serves
// them by ordinal with its own calling convention; otherwise, and on every
// other platform, the built-in reader does (builtin_library.h). Both are one
// table of entry points, so each operation is forwarded once.
#include "archive/archive_library.h"

#include "archive/archive_route.h"
#include "archive/builtin_library.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

#ifdef _WIN32

template <typename Fn>
bool resolve(HMODULE module, uint32_t ordinal, Fn& fn) {
  const FARPROC address = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
  // Through void*: FARPROC and the real signature are different function types.
  fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(address));
  return fn != nullptr;
}

// The program's folder and the system folder only: a Storm.dll planted in
// the current folder is never loaded. Kept loaded for the process's life,
// since handles it gave out may be in use until the end.
bool load(ArchiveOperations& library) {
  const HMODULE module =
      LoadLibraryExA("Storm.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) return false;
  const bool complete = resolve(module, kOrdinalSetLocale, library.set_locale) &&
                        resolve(module, kOrdinalOpenArchive, library.open_archive) &&
                        resolve(module, kOrdinalOpenFile, library.open_file) &&
                        resolve(module, kOrdinalFileSize, library.file_size) &&
                        resolve(module, kOrdinalReadFile, library.read_file) &&
                        resolve(module, kOrdinalCloseFile, library.close_file) &&
                        resolve(module, kOrdinalCloseArchive, library.close_archive);
  // A library without all seven is not the one the tool was written for:
  // none of it is used, so handles never cross between two implementations.
  if (!complete) FreeLibrary(module);
  return complete;
}

// The Storm.dll's operations, decided at the first call; null when there is none.
const ArchiveOperations* library_operations() {
  static ArchiveOperations library{};
  static const bool loaded = load(library);
  return loaded ? &library : nullptr;
}

#else

// Only Windows looks for a library.
const ArchiveOperations* library_operations() { return nullptr; }

#endif

const ArchiveOperations& operations() {
  const ArchiveOperations* library = library_operations();
  return library != nullptr ? *library : kBuiltinOperations;
}

}  // namespace

ArchiveRoute archive_route() {
  return library_operations() != nullptr ? ArchiveRoute::library_dll : ArchiveRoute::builtin_reader;
}

uint32_t archive_set_locale(uint32_t locale) { return operations().set_locale(locale); }

int archive_open(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive) {
  return operations().open_archive(archive_name, priority, flags, archive);
}

int archive_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file) {
  return operations().open_file(archive, file_name, scope, file);
}

uint32_t archive_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  return operations().file_size(file, size_high);
}

int archive_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                      void* overlapped) {
  return operations().read_file(file, buffer, bytes_wanted, bytes_read, overlapped);
}

int archive_close_file(ArchiveFileHandle file) { return operations().close_file(file); }

int archive_close(ArchiveHandle archive) { return operations().close_archive(archive); }
