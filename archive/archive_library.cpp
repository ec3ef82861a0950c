// The door to the seven operations. On Windows a Storm.dll at hand serves
// them by ordinal with its own calling convention; otherwise, and on every
// other platform, the built-in reader does (builtin_library.h).
#include "archive/archive_library.h"

#include "archive/archive_route.h"
#include "archive/builtin_library.h"

#ifdef _WIN32

#include <windows.h>

namespace {

// The library's signatures; WINAPI is __stdcall on 32-bit and nothing on 64-bit.
using SetLocaleFn = uint32_t(WINAPI*)(uint32_t);
using OpenArchiveFn = int(WINAPI*)(const char*, uint32_t, uint32_t, ArchiveHandle*);
using OpenFileFn = int(WINAPI*)(ArchiveHandle, const char*, uint32_t, ArchiveFileHandle*);
using FileSizeFn = uint32_t(WINAPI*)(ArchiveFileHandle, uint32_t*);
using ReadFileFn = int(WINAPI*)(ArchiveFileHandle, void*, uint32_t, uint32_t*, void*);
using CloseFileFn = int(WINAPI*)(ArchiveFileHandle);
using CloseArchiveFn = int(WINAPI*)(ArchiveHandle);

struct StormDllOperations {
  SetLocaleFn set_locale = nullptr;
  OpenArchiveFn open_archive = nullptr;
  OpenFileFn open_file = nullptr;
  FileSizeFn file_size = nullptr;
  ReadFileFn read_file = nullptr;
  CloseFileFn close_file = nullptr;
  CloseArchiveFn close_archive = nullptr;
};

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
bool load(StormDllOperations& library) {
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

// Null when the built-in reader serves.
const StormDllOperations* storm() {
  static StormDllOperations library;
  static const bool loaded = load(library);
  return loaded ? &library : nullptr;
}

}  // namespace

ArchiveRoute archive_route() { return storm() != nullptr ? ArchiveRoute::library_dll : ArchiveRoute::builtin_reader; }

uint32_t archive_set_locale(uint32_t locale) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->set_locale(locale) : builtin_set_locale(locale);
}

int archive_open(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->open_archive(archive_name, priority, flags, archive)
                      : builtin_open(archive_name, priority, flags, archive);
}

int archive_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->open_file(archive, file_name, scope, file)
                      : builtin_open_file(archive, file_name, scope, file);
}

uint32_t archive_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->file_size(file, size_high) : builtin_file_size(file, size_high);
}

int archive_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                      void* overlapped) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->read_file(file, buffer, bytes_wanted, bytes_read, overlapped)
                      : builtin_read_file(file, buffer, bytes_wanted, bytes_read, overlapped);
}

int archive_close_file(ArchiveFileHandle file) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->close_file(file) : builtin_close_file(file);
}

int archive_close(ArchiveHandle archive) {
  const StormDllOperations* s = storm();
  return s != nullptr ? s->close_archive(archive) : builtin_close(archive);
}

#else

ArchiveRoute archive_route() { return ArchiveRoute::builtin_reader; }

uint32_t archive_set_locale(uint32_t locale) { return builtin_set_locale(locale); }

int archive_open(const char* archive_name, uint32_t priority, uint32_t flags, ArchiveHandle* archive) {
  return builtin_open(archive_name, priority, flags, archive);
}

int archive_open_file(ArchiveHandle archive, const char* file_name, uint32_t scope, ArchiveFileHandle* file) {
  return builtin_open_file(archive, file_name, scope, file);
}

uint32_t archive_file_size(ArchiveFileHandle file, uint32_t* size_high) {
  return builtin_file_size(file, size_high);
}

int archive_read_file(ArchiveFileHandle file, void* buffer, uint32_t bytes_wanted, uint32_t* bytes_read,
                      void* overlapped) {
  return builtin_read_file(file, buffer, bytes_wanted, bytes_read, overlapped);
}

int archive_close_file(ArchiveFileHandle file) { return builtin_close_file(file); }

int archive_close(ArchiveHandle archive) { return builtin_close(archive); }

#endif
