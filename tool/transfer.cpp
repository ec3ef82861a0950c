// SPDX-License-Identifier: MIT
// The chunked copy from the archived file to the output file. Owns the output
// file and the failure flag; the output of a failed read, write or close is
// emptied and deleted, and a delete that fails says so.
#include "tool/transfer.h"

#include "platform/console.h"
#include "platform/output_file.h"

namespace {

// The file name with every backslash turned into an underscore.
void make_output_name(const char* file_name, char* output_name) {
  unsigned i = 0;
  for (; i + 1 < kNameBufferSize && file_name[i] != '\0'; ++i) {
    output_name[i] = file_name[i] == '\\' ? '_' : file_name[i];
  }
  output_name[i] = '\0';
}

void print_write_error(const char* output_name) {
  print_text("Error: An error occurred while writing to file ");
  print_text(output_name);
  print_text("\r\n");
}

}  // namespace

void transfer(const char* file_name, ArchiveFileHandle file, char* read_buffer) {
  char output_name[kNameBufferSize];
  uint32_t read_count = 0;
  DWORD written_count = 0;
  int failed = 0;

  make_output_name(file_name, output_name);
  HANDLE output = CreateFileA(output_name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (output == INVALID_HANDLE_VALUE) {
    print_text("Error: Cannot open file ");
    print_text(output_name);
    print_text(" on hard drive\r\n");
    return;
  }
  print_text("Opening output file ");
  print_text(output_name);
  print_text("...\r\n");

  const uint32_t size = archive_file_size(file, nullptr);
  if (size == kFileSizeFailure) {
    print_text("Error: Cannot retrieve size of file ");
    print_text(file_name);
    print_text(". The archive is probably corrupted\r\n");
  } else {
    print_text("File ");
    print_text(file_name);
    print_text(" is ");
    print_number(size);
    print_text(" bytes...\r\n");

    uint32_t remaining = size;
    while (remaining != 0 && failed == 0) {
      const uint32_t chunk = remaining >= kReadBufferSize ? kReadBufferSize : remaining;
      if (archive_read_file(file, read_buffer, chunk, &read_count, nullptr) != 0 && read_count != 0) {
        // Fewer bytes than were read is a failed write as well: Wine reports a
        // disk that filled up during the write as a success with a short count.
        if (WriteFile(output, read_buffer, read_count, &written_count, nullptr) == 0 ||
            written_count != read_count) {
          print_write_error(output_name);
          failed = 1;
        }
      } else {
        print_text("Error: An error occurred while reading from the archive\r\n");
        failed = 1;
      }
      print_text("Reading/writing ");
      print_number(read_count);
      print_text(" bytes...\r\n");
      remaining -= read_count;
    }
  }

  // Cut to nothing through the handle while it is open, so that no partial
  // bytes stay under the name even if the delete below fails.
  if (failed != 0 && SetFilePointer(output, 0, nullptr, FILE_BEGIN) == 0) SetEndOfFile(output);
  // A close can lose what the writes handed over (NFS, a quota): a failed write.
  if (CloseHandle(output) == 0 && failed == 0) {
    print_write_error(output_name);
    failed = 1;
  }
  print_text("Closing output file ");
  print_text(output_name);
  print_text("...\r\n");
  if (failed != 0) {
    if (DeleteFileA(output_name) != 0) {
      print_text("Deleting output file ");
      print_text(output_name);
      print_text("...\r\n");
    } else {
      print_text("Error: Cannot delete output file ");
      print_text(output_name);
      print_text("\r\n");
    }
  }
}
