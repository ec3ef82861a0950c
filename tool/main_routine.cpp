// SPDX-License-Identifier: MIT
// The dialogue and the owner of every resource: read buffer, archive handle,
// file handle. Each is released in reverse order on every path.
#include "tool/main_routine.h"

#include "archive/archive_library.h"
#include "platform/console.h"
#include "platform/keystroke.h"
#include "platform/memory.h"
#include "tool/transfer.h"

namespace {

constexpr unsigned kMaxNameChars = 259;
constexpr uint32_t kLocaleEnglish = 0x409;

// Reads a name; a read that finds no word leaves the buffer as it was. The
// repeat for an empty name (a word starting with a NUL byte) ends with the
// input, so an ended input can never keep the program waiting.
void read_name(char* name) {
  read_word(name, kMaxNameChars);
  while (name[0] == '\0' && read_word(name, kMaxNameChars)) {
  }
}

}  // namespace

int main_routine() {
  char archive_name[kNameBufferSize] = "patch_rt.mpq";
  char file_name[kNameBufferSize] = "arr\\units.dat";
  ArchiveHandle archive = nullptr;
  ArchiveFileHandle file = nullptr;

  print_text("Vantorel, written by the Vantorel developers\r\n");
  print_text("This simple console application demonstrates how to extract a file from an\r\n");
  print_text("MPQ archive using the Storm.dll API.\r\n");
  print_text("\r\n");

  char* read_buffer = static_cast<char*>(obtain_memory(kReadBufferSize));
  if (read_buffer == nullptr) {
    print_text("Fatal Error: Cannot allocate a read buffer of ");
    print_number(kReadBufferSize);
    print_text(" bytes!\r\n");
  } else {
    print_text("Enter name of MPQ archive to extract file from: ");
    read_name(archive_name);
    print_text("\r\nEnter name of file to extract from MPQ: ");
    read_name(file_name);

    archive_set_locale(kLocaleEnglish);
    print_text("\r\nSetting language code to English...\r\n");

    if (archive_open(archive_name, 0, 0, &archive) == 0) {
      print_text("Error: Cannot open archive ");
      print_text(archive_name);
      print_text("!\r\n");
    } else {
      print_text("Opening archive ");
      print_text(archive_name);
      print_text("...\r\n");

      if (archive_open_file(archive, file_name, 0, &file) == 0) {
        print_text("Error: File ");
        print_text(file_name);
        print_text(" does not exist in archive ");
        print_text(archive_name);
        print_text("!\r\n");
      } else {
        print_text("Opening file ");
        print_text(file_name);
        print_text(" in archive...\r\n");

        transfer(file_name, file, read_buffer);

        archive_close_file(file);
        print_text("Closing file ");
        print_text(file_name);
        print_text(" in archive...\r\n");
      }

      archive_close(archive);
      print_text("Closing archive ");
      print_text(archive_name);
      print_text("...\r\n");
    }
    release_memory(read_buffer);
  }

  print_text("\r\nPress any key to continue...\r\n");
  flush_output();
  _getch();
  return 0;
}
