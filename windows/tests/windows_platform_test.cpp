// SPDX-License-Identifier: MIT
// The platform layer on Windows: shared inputs opened with share mode "read"
// keep the tool's output (share mode 0) off the same file, positioned reads
// give exact bytes, and only disk files open as inputs.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/output_file.h"
#include "platform/shared_input.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A fresh folder under the temporary folder, removed with what it holds.
class TempFolder {
 public:
  TempFolder() {
    char base[MAX_PATH + 1];
    const DWORD length = GetTempPathA(sizeof base, base);
    // GetTempPathA returns a path that ends in a backslash, and its length without the NUL, so the
    // name can follow directly. The process id keeps concurrent runs apart and the counter keeps
    // folders within one run apart: the second folder of process 1234 is vantorel-platform-1234-2.
    path_ = std::string(base, length) + "vantorel-platform-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++count_);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  // RemoveDirectoryA removes only an empty folder, so the files go first. Only paths handed out by
  // file() are deleted, and handles to them must be closed by then.
  ~TempFolder() {
    for (const std::string& file : files_) DeleteFileA(file.c_str());
    RemoveDirectoryA(path_.c_str());
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // Only records the path for the destructor; the caller creates the file. A path whose file never
  // appears is harmless, since a failed deletion is ignored.
  std::string file(const std::string& name) {
    files_.push_back(path_ + "\\" + name);
    return files_.back();
  }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
  std::vector<std::string> files_;
};

// The multiplier is odd, so the values repeat only after 256 bytes (3, 10, 17, and at index 37 the
// sum 262 wraps to 6). Data read from a slightly wrong offset therefore does not match.
Bytes pattern(size_t size) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

bool write_whole(const std::string& path, const Bytes& bytes) {
  const HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
  CloseHandle(file);
  return ok && written == bytes.size();
}

// An empty result can mean a refused open, a failed read or a file of no bytes.
Bytes read_whole(const std::string& path) {
  SharedInput input;
  if (!open_shared_input(path.c_str(), input)) return {};
  Bytes bytes(static_cast<size_t>(input.size));
  const bool ok = read_shared_input(input, 0, bytes.data(), bytes.size());
  close_shared_input(input);
  return ok ? bytes : Bytes{};
}

// Same access, share mode and disposition as transfer() uses, so a refusal here is the one the
// tool's output would meet.
HANDLE create_output(const std::string& path) {
  return CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
}

TEST(SharedInput, KeepsTheOutputOffAnOpenInput) {
  TempFolder folder;
  const std::string path = folder.file("archive.mpq");
  const Bytes contents = pattern(3000);
  ASSERT_TRUE(write_whole(path, contents));

  SharedInput input;
  ASSERT_TRUE(open_shared_input(path.c_str(), input));
  EXPECT_EQ(input.size, contents.size());
  const HANDLE refused = create_output(path);
  EXPECT_EQ(refused, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (refused != INVALID_HANDLE_VALUE) CloseHandle(refused);
  // Other readers are welcome while it is open.
  SharedInput second;
  EXPECT_TRUE(open_shared_input(path.c_str(), second));
  close_shared_input(second);
  close_shared_input(input);
  EXPECT_EQ(read_whole(path), contents) << "the refused output must not have truncated the input";

  // Closed, it may be replaced.
  const HANDLE output = create_output(path);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  CloseHandle(output);
  EXPECT_EQ(read_whole(path), Bytes{});
}

TEST(SharedInput, KeepsTheOutputOffEveryOneOfManyOpenInputs) {
  constexpr int kInputs = 70;
  TempFolder folder;
  std::vector<std::string> paths;
  std::vector<SharedInput> inputs(kInputs);
  for (int i = 0; i < kInputs; ++i) {
    paths.push_back(folder.file("archive" + std::to_string(i + 1) + ".mpq"));
    ASSERT_TRUE(write_whole(paths.back(), pattern(100 + i)));
    ASSERT_TRUE(open_shared_input(paths.back().c_str(), inputs[i])) << "input " << i + 1;
  }
  // Numbers count from 1, indexes from 0: number 65 is paths[64], written with 164 bytes. The
  // picks are the first input, the one just past 64, and the last.
  for (const int number : {1, 65, 70}) {
    const HANDLE refused = create_output(paths[number - 1]);
    EXPECT_EQ(refused, INVALID_HANDLE_VALUE) << number;
    if (refused != INVALID_HANDLE_VALUE) CloseHandle(refused);
  }
  for (SharedInput& input : inputs) close_shared_input(input);
  for (const int number : {1, 65, 70}) {
    EXPECT_EQ(read_whole(paths[number - 1]), pattern(100 + number - 1)) << number;
  }
}

TEST(SharedInput, AnOpenOutputCannotBeOpenedAsInput) {
  TempFolder folder;
  const std::string path = folder.file("busy.bin");
  const HANDLE output = create_output(path);
  ASSERT_NE(output, INVALID_HANDLE_VALUE);
  SharedInput input;
  // Share mode 0 on the output shuts out readers too, until the CloseHandle below.
  EXPECT_FALSE(open_shared_input(path.c_str(), input));
  CloseHandle(output);
  EXPECT_TRUE(open_shared_input(path.c_str(), input));
  close_shared_input(input);
}

TEST(SharedInput, PositionedReads) {
  TempFolder folder;
  const std::string path = folder.file("data.bin");
  const Bytes contents = pattern(10000);
  ASSERT_TRUE(write_whole(path, contents));
  SharedInput input;
  ASSERT_TRUE(open_shared_input(path.c_str(), input));

  struct Case {
    const char* what;
    uint64_t offset;
    uint64_t length;
    bool ok;
  };
  // Offset 10000 with length 0 still lies within the file; 10001 does not, even for no bytes. In
  // the last case 16 + (UINT64_MAX - 8) wraps to 7, so a plain offset + length <= size test would
  // wrongly accept it.
  const Case cases[] = {
      {"from the start", 0, 16, true},
      {"in the middle", 4321, 100, true},
      {"up to the very end", 9990, 10, true},
      {"nothing at the end", 10000, 0, true},
      {"one byte past the end", 9990, 11, false},
      {"offset past the end", 10001, 0, false},
      {"length that wraps around", 16, UINT64_MAX - 8, false},
  };
  for (const Case& c : cases) {
    // Cases that must fail get a one-byte buffer, since a refused read has to stop before copying
    // anything. The 0xEE filler makes a read that claims success without filling the buffer show
    // up in the comparison.
    Bytes out(c.ok ? static_cast<size_t>(c.length) : 1, 0xEE);
    EXPECT_EQ(read_shared_input(input, c.offset, out.data(), c.length), c.ok) << c.what;
    if (c.ok) {
      EXPECT_TRUE(std::equal(out.begin(), out.end(), contents.begin() + static_cast<ptrdiff_t>(c.offset))) << c.what;
    }
  }
  close_shared_input(input);
  Bytes out(4);
  EXPECT_FALSE(read_shared_input(input, 0, out.data(), out.size())) << "a closed input reads nothing";
}

TEST(SharedInput, OnlyDiskFilesOpen) {
  TempFolder folder;
  struct Case {
    const char* what;
    std::string path;
  };
  // NUL and CONIN$ are names CreateFileA can open, so a successful open alone does not prove a
  // disk file.
  const Case cases[] = {
      {"missing file", folder.path() + "\\absent.mpq"},
      {"folder", folder.path()},
      {"character device", "NUL"},
      {"console", "CONIN$"},
      {"empty name", ""},
  };
  for (const Case& c : cases) {
    SharedInput input;
    EXPECT_FALSE(open_shared_input(c.path.c_str(), input)) << c.what;
    EXPECT_EQ(input.handle, nullptr) << c.what;
  }
}

TEST(OutputFile, DeleteRemovesIt) {
  TempFolder folder;
  const std::string path = folder.file("gone.bin");
  ASSERT_TRUE(write_whole(path, pattern(10)));
  EXPECT_NE(DeleteFileA(path.c_str()), 0);
  // write_whole closed its handle, so the deletion need not wait for it; the destructor's second
  // attempt just fails.
  EXPECT_EQ(GetFileAttributesA(path.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
