// bench_floor: the floors the benchmark compares the tool with. Each does
// the least work that the same output needs, with the libraries called
// directly: packed bytes read in large sequential pieces (no per-sector
// reads), every sector decoded straight into one 4 MiB output buffer, that
// buffer written whole.
//
//   bench_floor zlib|bzip2|dynamite SECTORS ARCHIVE OUT
//       SECTORS is the .sectors file bench_generate wrote for ARCHIVE.
//   bench_floor tables ARCHIVE HASH_OFFSET HASH_ENTRIES BLOCK_OFFSET BLOCK_ENTRIES
//       reads and decrypts the hash and block tables once.
#include <bzlib.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "mpq/crypto.h"

#ifdef VANTOREL_BENCH_DYNAMITE
// A C library whose header has no C++ guard of its own.
extern "C" {
#include <libdynamite.h>
}
#endif

namespace {

constexpr size_t kOutputBuffer = 4u << 20;
constexpr size_t kInputPiece = 1u << 20;
constexpr size_t kTablePiece = 64u << 10;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

uint32_t u32_at(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void read_exactly(int fd, uint64_t offset, uint8_t* out, size_t size) {
  while (size > 0) {
    const ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
    if (got <= 0) fail("short read");
    out += got;
    offset += static_cast<uint64_t>(got);
    size -= static_cast<size_t>(got);
  }
}

void write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put <= 0) fail("write failed");
    data += put;
    size -= static_cast<size_t>(put);
  }
}

struct SectorFile {
  uint64_t data_offset = 0;
  uint32_t file_size = 0;
  uint32_t sector_size = 0;
  std::vector<uint32_t> table;  // one more entry than sectors
};

SectorFile read_sector_file(const char* path) {
  const int fd = open(path, O_RDONLY);
  if (fd < 0) fail(std::string("cannot open ") + path);
  uint8_t head[20];
  read_exactly(fd, 0, head, sizeof head);
  SectorFile s;
  s.data_offset = u32_at(head) | uint64_t{u32_at(head + 4)} << 32;
  s.file_size = u32_at(head + 8);
  s.sector_size = u32_at(head + 12);
  std::vector<uint8_t> bytes(size_t{u32_at(head + 16)} * 4);
  read_exactly(fd, sizeof head, bytes.data(), bytes.size());
  close(fd);
  for (size_t i = 0; i < bytes.size(); i += 4) s.table.push_back(u32_at(&bytes[i]));
  return s;
}

// Hands out each sector's packed bytes from large sequential reads.
class PackedStream {
 public:
  PackedStream(int fd, uint64_t begin, uint64_t end, size_t largest)
      : fd_(fd), next_(begin), end_(end), buffer_(kInputPiece + largest) {}

  const uint8_t* take(size_t length) {
    if (filled_ - used_ < length) {
      std::memmove(buffer_.data(), buffer_.data() + used_, filled_ - used_);
      filled_ -= used_;
      used_ = 0;
      const size_t room = std::min<uint64_t>(buffer_.size() - filled_, end_ - next_);
      read_exactly(fd_, next_, buffer_.data() + filled_, room);
      next_ += room;
      filled_ += room;
      if (filled_ < length) fail("packed data ends early");
    }
    const uint8_t* p = buffer_.data() + used_;
    used_ += length;
    return p;
  }

 private:
  int fd_;
  uint64_t next_;
  uint64_t end_;
  std::vector<uint8_t> buffer_;
  size_t filled_ = 0;
  size_t used_ = 0;
};

#ifdef VANTOREL_BENCH_DYNAMITE
struct DynamiteIo {
  const uint8_t* in;
  size_t in_left;
  uint8_t* out;
  size_t out_left;
};

size_t dynamite_read(void* buffer, size_t size, void* cookie) {
  auto& io = *static_cast<DynamiteIo*>(cookie);
  const size_t n = std::min(size, io.in_left);
  std::memcpy(buffer, io.in, n);
  io.in += n;
  io.in_left -= n;
  return n;
}

size_t dynamite_write(void* buffer, size_t size, void* cookie) {
  auto& io = *static_cast<DynamiteIo*>(cookie);
  if (size > io.out_left) return 0;
  std::memcpy(io.out, buffer, size);
  io.out += size;
  io.out_left -= size;
  return size;
}
#endif

// One decoder per kind; each sector is its own stream, as in the archive.
class SectorCodec {
 public:
  explicit SectorCodec(const std::string& kind) : kind_(kind) {
    if (kind_ == "zlib") {
      if (inflateInit(&zlib_) != Z_OK) fail("inflateInit");
    } else if (kind_ == "dynamite") {
#ifndef VANTOREL_BENCH_DYNAMITE
      fail("built without libdynamite");
#endif
    } else if (kind_ != "bzip2") {
      fail("unknown kind " + kind_);
    }
  }
  ~SectorCodec() {
    if (kind_ == "zlib") inflateEnd(&zlib_);
  }

  void decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    if (kind_ == "zlib") {
      if (in[0] != 0x02) fail("not a zlib sector");
      inflateReset(&zlib_);
      zlib_.next_in = const_cast<Bytef*>(in + 1);
      zlib_.avail_in = static_cast<uInt>(in_size - 1);
      zlib_.next_out = out;
      zlib_.avail_out = static_cast<uInt>(out_size);
      if (inflate(&zlib_, Z_FINISH) != Z_STREAM_END || zlib_.avail_out != 0) fail("zlib sector");
    } else if (kind_ == "bzip2") {
      if (in[0] != 0x10) fail("not a bzip2 sector");
      bz_stream s{};
      if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) fail("BZ2_bzDecompressInit");
      s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in + 1));
      s.avail_in = static_cast<unsigned>(in_size - 1);
      s.next_out = reinterpret_cast<char*>(out);
      s.avail_out = static_cast<unsigned>(out_size);
      const int rc = BZ2_bzDecompress(&s);
      BZ2_bzDecompressEnd(&s);
      if (rc != BZ_STREAM_END || s.avail_out != 0) fail("bzip2 sector");
    } else {
#ifdef VANTOREL_BENCH_DYNAMITE
      DynamiteIo io{in, in_size, out, out_size};
      if (dynamite_explode(dynamite_read, dynamite_write, &io) != DYNAMITE_SUCCESS || io.out_left != 0)
        fail("PKWARE sector");
#endif
    }
  }

 private:
  std::string kind_;
  z_stream zlib_{};
};

int sectors(const std::string& kind, const char* sector_path, const char* archive_path, const char* out_path) {
  const SectorFile layout = read_sector_file(sector_path);
  const size_t count = layout.table.size() - 1;
  size_t largest = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max<size_t>(largest, layout.table[i + 1] - layout.table[i]);

  const int in_fd = open(archive_path, O_RDONLY);
  if (in_fd < 0) fail(std::string("cannot open ") + archive_path);
  const int out_fd = open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0) fail(std::string("cannot create ") + out_path);

  SectorCodec codec(kind);
  PackedStream packed(in_fd, layout.data_offset + layout.table.front(), layout.data_offset + layout.table.back(),
                      largest);
  std::vector<uint8_t> output(kOutputBuffer);
  size_t filled = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t length = std::min<uint64_t>(layout.sector_size, layout.file_size - uint64_t{i} * layout.sector_size);
    if (filled + length > output.size()) {
      write_all(out_fd, output.data(), filled);
      filled = 0;
    }
    const size_t stored = layout.table[i + 1] - layout.table[i];
    const uint8_t* in = packed.take(stored);
    if (stored == length) {
      std::memcpy(output.data() + filled, in, length);  // kept raw: compression did not pay
    } else {
      codec.decode(in, stored, output.data() + filled, length);
    }
    filled += length;
  }
  write_all(out_fd, output.data(), filled);
  close(out_fd);
  close(in_fd);
  return 0;
}

// Streams one encrypted table through a decryptor in cache-sized pieces;
// one word of each piece goes into the printed result, so the work stays
// observable at no cost of its own.
uint32_t decrypt_table(int fd, uint64_t offset, uint64_t entries, uint32_t key) {
  std::vector<uint8_t> piece(kTablePiece);
  mpq::Decryptor decryptor(key);
  uint32_t mix = 0;
  for (uint64_t left = entries * 16; left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    read_exactly(fd, offset, piece.data(), n);
    decryptor.run(std::span<uint8_t>(piece.data(), n));
    mix ^= u32_at(&piece[n - 4]);
    offset += n;
    left -= n;
  }
  return mix;
}

uint64_t number(const char* text) {
  char* end = nullptr;
  const unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0') fail(std::string("not a number: ") + text);
  return value;
}

int tables(char** argv) {
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) fail(std::string("cannot open ") + argv[2]);
  uint32_t mix = decrypt_table(fd, number(argv[3]), number(argv[4]), mpq::kHashTableKey);
  mix ^= decrypt_table(fd, number(argv[5]), number(argv[6]), mpq::kBlockTableKey);
  close(fd);
  std::printf("%08x\n", mix);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "zlib" || mode == "bzip2" || mode == "dynamite") && argc == 5)
      return sectors(mode, argv[2], argv[3], argv[4]);
    if (mode == "tables" && argc == 7) return tables(argv);
    std::fprintf(stderr,
                 "usage: bench_floor zlib|bzip2|dynamite SECTORS ARCHIVE OUT\n"
                 "       bench_floor tables ARCHIVE HASH_OFFSET HASH_ENTRIES BLOCK_OFFSET BLOCK_ENTRIES\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_floor: %s\n", error.what());
    return 1;
  }
}
