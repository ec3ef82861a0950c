// SPDX-License-Identifier: MIT
// bench_floor: the floors the benchmark compares the tool with. Each does
// the least work that the same output needs, with the libraries called
// directly: packed bytes read in large sequential pieces (no per-sector
// reads), every sector decoded straight into one 4 MiB output buffer, that
// buffer written whole.
//
//   bench_floor KIND SECTORS ARCHIVE OUT
//       SECTORS is the .sectors file bench_generate wrote for ARCHIVE.
//       KIND is a decoder called directly: zlib, deflate (libdeflate),
//       bzip2, lzma (liblzma), dynamite or blast (zlib's contrib decoder,
//       built from ../shared/peers/blast) on PKWARE sectors; or the tool's
//       own decoder in this lean loop: vantorel-pkware, vantorel-zlib,
//       vantorel-bzip2, vantorel-lzma; or none, which reads the packed
//       bytes and writes the output without decoding (the I/O alone).
//   bench_floor alone OURS PEER SECTORS ARCHIVE ROUNDS
//       both decoders alone, in memory: every packed sector read in first,
//       the two checked to agree, then each decodes all of them in turn,
//       ROUNDS times interleaved; prints the median thread CPU seconds of
//       each and the median of the rounds' own ratios ("OURS PEER RATIO").
//   bench_floor decrypt ARCHIVE DATA_OFFSET FILE_SIZE SECTOR_SIZE KEY OUT
//       an encrypted stored file: 4 MiB read, decrypted sector by sector in
//       place, written.
//   bench_floor tables ARCHIVE HASH_OFFSET HASH_ENTRIES BLOCK_OFFSET BLOCK_ENTRIES
//       reads and decrypts the hash and block tables once.
//   bench_floor het_bet ARCHIVE HET_OFFSET HET_SIZE BET_OFFSET BET_SIZE
//       reads, decrypts and (when compressed) inflates the HET and BET tables.
#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <lzma.h>
#include <time.h>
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

#include "base/byte_order.h"
#include "codec/bzip2_decode.h"
#include "codec/libdeflate_decode.h"
#include "codec/lzma_decode.h"
#include "codec/pkware_explode.h"
#include "mpq/common/crypto.h"

#ifdef VANTOREL_BENCH_BLAST
// A C decoder whose header has no C++ guard of its own.
extern "C" {
#include "blast.h"
}
#endif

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
  s.data_offset = base::load_u64le(head);
  s.file_size = base::load_u32le(head + 8);
  s.sector_size = base::load_u32le(head + 12);
  std::vector<uint8_t> bytes(size_t{base::load_u32le(head + 16)} * 4);
  read_exactly(fd, sizeof head, bytes.data(), bytes.size());
  close(fd);
  for (size_t i = 0; i < bytes.size(); i += 4) s.table.push_back(base::load_u32le(&bytes[i]));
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

#ifdef VANTOREL_BENCH_BLAST
struct BlastIo {
  unsigned char* in;
  unsigned in_size;
  uint8_t* out;
  size_t out_left;
};

unsigned blast_read(void* how, unsigned char** buffer) {
  auto& io = *static_cast<BlastIo*>(how);
  *buffer = io.in;
  const unsigned n = io.in_size;
  io.in_size = 0;
  return n;
}

int blast_write(void* how, unsigned char* buffer, unsigned size) {
  auto& io = *static_cast<BlastIo*>(how);
  if (size > io.out_left) return 1;
  std::memcpy(io.out, buffer, size);
  io.out += size;
  io.out_left -= size;
  return 0;
}
#endif

// One decoder per kind; each sector is its own stream, as in the archive.
// The kind is read once, so no sector pays for comparing names.
class SectorCodec {
 public:
  explicit SectorCodec(const std::string& name) : kind_(kind_named(name)) {
    if (kind_ == Kind::zlib) {
      if (inflateInit(&zlib_) != Z_OK) fail("inflateInit");
    } else if (kind_ == Kind::deflate) {
      deflate_ = libdeflate_alloc_decompressor();
      if (deflate_ == nullptr) fail("libdeflate_alloc_decompressor");
    }
  }
  ~SectorCodec() {
    if (kind_ == Kind::zlib) inflateEnd(&zlib_);
    if (deflate_ != nullptr) libdeflate_free_decompressor(deflate_);
  }
  SectorCodec(const SectorCodec&) = delete;
  SectorCodec& operator=(const SectorCodec&) = delete;

  void decode(const uint8_t* in, size_t in_size, uint8_t* out, size_t out_size) {
    const std::span<uint8_t> output(out, out_size);
    switch (kind_) {
      case Kind::none: return;
      case Kind::blast: return blast_sector(std::span(in, in_size), output);
      case Kind::dynamite: return dynamite_sector(std::span(in, in_size), output);
      case Kind::vantorel_pkware:
        return check(codec::pkware_explode(std::span(in, in_size), output, produced_), out_size);
      default: break;
    }
    if (in_size < 1) fail("empty sector");
    const std::span<const uint8_t> payload(in + 1, in_size - 1);
    switch (kind_) {
      case Kind::zlib:
      case Kind::deflate:
      case Kind::vantorel_zlib: expect_method(in, 0x02); break;
      case Kind::bzip2:
      case Kind::vantorel_bzip2: expect_method(in, 0x10); break;
      default: expect_method(in, 0x12); break;
    }
    switch (kind_) {
      case Kind::zlib: return inflate_sector(payload, output);
      case Kind::deflate: return deflate_sector(payload, output);
      case Kind::vantorel_zlib: return check(ours_zlib_.decode(payload, output, produced_), out_size);
      case Kind::bzip2: return bunzip_sector(payload, output);
      case Kind::vantorel_bzip2: return check(ours_bzip2_.decode(payload, output, produced_), out_size);
      case Kind::lzma: return unlzma_sector(payload, output);
      default: return check(ours_lzma_.decode(payload, output, produced_), out_size);
    }
  }

 private:
  enum class Kind {
    zlib, deflate, bzip2, lzma, dynamite, blast, none,
    vantorel_pkware, vantorel_zlib, vantorel_bzip2, vantorel_lzma
  };

  static Kind kind_named(const std::string& name) {
    static const std::pair<const char*, Kind> kNames[] = {
        {"zlib", Kind::zlib}, {"deflate", Kind::deflate}, {"bzip2", Kind::bzip2}, {"lzma", Kind::lzma},
        {"dynamite", Kind::dynamite}, {"blast", Kind::blast}, {"none", Kind::none},
        {"vantorel-pkware", Kind::vantorel_pkware}, {"vantorel-zlib", Kind::vantorel_zlib},
        {"vantorel-bzip2", Kind::vantorel_bzip2}, {"vantorel-lzma", Kind::vantorel_lzma}};
    for (const auto& [text, kind] : kNames) {
      if (name == text) {
#ifndef VANTOREL_BENCH_BLAST
        if (kind == Kind::blast) fail("built without blast");
#endif
#ifndef VANTOREL_BENCH_DYNAMITE
        if (kind == Kind::dynamite) fail("built without libdynamite");
#endif
        return kind;
      }
    }
    fail("unknown kind " + name);
  }

  static void expect_method(const uint8_t* in, uint8_t expected) {
    if (in[0] != expected) fail("not a sector of the method asked for");
  }

  void check(codec::DecodeStatus status, size_t out_size) const {
    if (status != codec::DecodeStatus::ok || produced_ != out_size) fail("sector (ours)");
  }

  static void blast_sector([[maybe_unused]] std::span<const uint8_t> in, [[maybe_unused]] std::span<uint8_t> out) {
#ifdef VANTOREL_BENCH_BLAST
    BlastIo io{const_cast<unsigned char*>(in.data()), static_cast<unsigned>(in.size()), out.data(), out.size()};
    if (blast(blast_read, &io, blast_write, &io, nullptr, nullptr) != 0 || io.out_left != 0) {
      fail("PKWARE sector (blast)");
    }
#endif
  }

  static void dynamite_sector([[maybe_unused]] std::span<const uint8_t> in, [[maybe_unused]] std::span<uint8_t> out) {
#ifdef VANTOREL_BENCH_DYNAMITE
    DynamiteIo io{in.data(), in.size(), out.data(), out.size()};
    if (dynamite_explode(dynamite_read, dynamite_write, &io) != DYNAMITE_SUCCESS || io.out_left != 0)
      fail("PKWARE sector");
#endif
  }

  void inflate_sector(std::span<const uint8_t> in, std::span<uint8_t> out) {
    inflateReset(&zlib_);
    zlib_.next_in = const_cast<Bytef*>(in.data());
    zlib_.avail_in = static_cast<uInt>(in.size());
    zlib_.next_out = out.data();
    zlib_.avail_out = static_cast<uInt>(out.size());
    if (inflate(&zlib_, Z_FINISH) != Z_STREAM_END || zlib_.avail_out != 0) fail("zlib sector");
  }

  // The exact length known, as in the archive: no count asked back.
  void deflate_sector(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (libdeflate_zlib_decompress(deflate_, in.data(), in.size(), out.data(), out.size(), nullptr) !=
        LIBDEFLATE_SUCCESS)
      fail("zlib sector (libdeflate)");
  }

  static void bunzip_sector(std::span<const uint8_t> in, std::span<uint8_t> out) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) fail("BZ2_bzDecompressInit");
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    s.avail_in = static_cast<unsigned>(in.size());
    s.next_out = reinterpret_cast<char*>(out.data());
    s.avail_out = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzDecompress(&s);
    BZ2_bzDecompressEnd(&s);
    if (rc != BZ_STREAM_END || s.avail_out != 0) fail("bzip2 sector");
  }

  // A filter byte of 0 (plain LZMA), then the classic .lzma format, which
  // liblzma's own .lzma decoder reads as it stands.
  static void unlzma_sector(std::span<const uint8_t> in, std::span<uint8_t> out) {
    if (in.empty() || in[0] != 0) fail("not plain LZMA");
    lzma_stream s = LZMA_STREAM_INIT;
    if (lzma_alone_decoder(&s, UINT64_MAX) != LZMA_OK) fail("lzma_alone_decoder");
    s.next_in = in.data() + 1;
    s.avail_in = in.size() - 1;
    s.next_out = out.data();
    s.avail_out = out.size();
    const lzma_ret rc = lzma_code(&s, LZMA_FINISH);
    lzma_end(&s);
    if ((rc != LZMA_STREAM_END && rc != LZMA_OK) || s.avail_out != 0) fail("LZMA sector");
  }

  Kind kind_;
  z_stream zlib_{};
  libdeflate_decompressor* deflate_ = nullptr;
  codec::LibdeflateDecoder ours_zlib_;
  codec::Bzip2Decoder ours_bzip2_;
  codec::LzmaDecoder ours_lzma_;
  size_t produced_ = 0;
};

// The length each sector unpacks to.
size_t sector_length(const SectorFile& layout, size_t i) {
  return std::min<uint64_t>(layout.sector_size, layout.file_size - uint64_t{i} * layout.sector_size);
}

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
    const size_t length = sector_length(layout, i);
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

double thread_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every sector of `packed` (the sector table's bytes, in memory) through one
// decoder into the same 4 MiB buffer the floors use, wrapping when full.
void decode_all(SectorCodec& codec, const SectorFile& layout, const std::vector<uint8_t>& packed,
                std::vector<uint8_t>& output) {
  size_t filled = 0;
  for (size_t i = 0; i + 1 < layout.table.size(); ++i) {
    const size_t length = sector_length(layout, i);
    if (filled + length > output.size()) filled = 0;
    const size_t stored = layout.table[i + 1] - layout.table[i];
    const uint8_t* in = packed.data() + (layout.table[i] - layout.table.front());
    if (stored == length) {
      std::memcpy(output.data() + filled, in, length);
    } else {
      codec.decode(in, stored, output.data() + filled, length);
    }
    filled += length;
  }
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int alone(const std::string& ours_kind, const std::string& peer_kind, const char* sector_path,
          const char* archive_path, size_t rounds) {
  const SectorFile layout = read_sector_file(sector_path);
  const int fd = open(archive_path, O_RDONLY);
  if (fd < 0) fail(std::string("cannot open ") + archive_path);
  std::vector<uint8_t> packed(layout.table.back() - layout.table.front());
  read_exactly(fd, layout.data_offset + layout.table.front(), packed.data(), packed.size());
  close(fd);

  SectorCodec ours(ours_kind);
  SectorCodec peer(peer_kind);
  // Both must give the same bytes, sector by sector, before either is timed.
  std::vector<uint8_t> ours_out(layout.sector_size);
  std::vector<uint8_t> peer_out(layout.sector_size);
  for (size_t i = 0; i + 1 < layout.table.size(); ++i) {
    const size_t length = sector_length(layout, i);
    const size_t stored = layout.table[i + 1] - layout.table[i];
    if (stored == length) continue;
    const uint8_t* in = packed.data() + (layout.table[i] - layout.table.front());
    ours.decode(in, stored, ours_out.data(), length);
    peer.decode(in, stored, peer_out.data(), length);
    if (std::memcmp(ours_out.data(), peer_out.data(), length) != 0) fail("the decoders disagree");
  }

  std::vector<uint8_t> output(kOutputBuffer);
  std::vector<double> ours_times;
  std::vector<double> peer_times;
  std::vector<double> ratios;
  const auto timed = [&](SectorCodec& codec) {
    const double start = thread_seconds();
    decode_all(codec, layout, packed, output);
    return thread_seconds() - start;
  };
  // Every other round the peer goes first, so neither always finds the
  // caches as the other left them.
  for (size_t round = 0; round < rounds; ++round) {
    double ours_time = 0;
    double peer_time = 0;
    if (round % 2 == 0) {
      ours_time = timed(ours);
      peer_time = timed(peer);
    } else {
      peer_time = timed(peer);
      ours_time = timed(ours);
    }
    ours_times.push_back(ours_time);
    peer_times.push_back(peer_time);
    ratios.push_back(ours_time / peer_time);
  }
  std::printf("%.6f %.6f %.6f\n", median_of(ours_times), median_of(peer_times), median_of(ratios));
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
    mix ^= base::load_u32le(&piece[n - 4]);
    offset += n;
    left -= n;
  }
  return mix;
}

// A buffer on a page boundary, as the tool's read buffer is.
struct PageBuffer {
  explicit PageBuffer(size_t size) : data(static_cast<uint8_t*>(std::aligned_alloc(4096, size))) {
    if (data == nullptr) fail("out of memory");
  }
  ~PageBuffer() { std::free(data); }
  uint8_t* data;
};

uint64_t number(const char* text);

int decrypt_stored(char** argv) {
  const uint64_t data_offset = number(argv[3]);
  const uint64_t file_size = number(argv[4]);
  const size_t sector_size = number(argv[5]);
  const uint32_t key = static_cast<uint32_t>(number(argv[6]));
  if (sector_size == 0 || kOutputBuffer % sector_size != 0) fail("sector size must divide 4 MiB");
  const int in_fd = open(argv[2], O_RDONLY);
  if (in_fd < 0) fail(std::string("cannot open ") + argv[2]);
  const int out_fd = open(argv[7], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out_fd < 0) fail(std::string("cannot create ") + argv[7]);
  PageBuffer buffer(kOutputBuffer);
  uint32_t sector = 0;
  for (uint64_t done = 0; done < file_size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kOutputBuffer, file_size - done));
    read_exactly(in_fd, data_offset + done, buffer.data, n);
    for (size_t at = 0; at < n; at += sector_size, ++sector) {
      mpq::decrypt_block(std::span<uint8_t>(buffer.data + at, std::min(sector_size, n - at)), key + sector);
    }
    write_all(out_fd, buffer.data, n);
    done += n;
  }
  close(out_fd);
  close(in_fd);
  return 0;
}

// One HET or BET table: the 12-byte envelope, the payload decrypted, and
// inflated when stored shorter than its size (a method byte, then zlib).
uint32_t het_bet_table(int fd, uint64_t offset, uint64_t stored_size, uint32_t key) {
  std::vector<uint8_t> stored(static_cast<size_t>(stored_size));
  read_exactly(fd, offset, stored.data(), stored.size());
  if (stored.size() < 12) fail("table too short");
  const uint32_t payload_size = base::load_u32le(&stored[8]);
  std::span<uint8_t> payload(stored.data() + 12, stored.size() - 12);
  mpq::decrypt_block(payload.first(payload.size() & ~size_t{3}), key);
  if (payload.size() >= payload_size) return base::load_u32le(payload.data() + payload_size - 4);
  if (payload.empty() || payload[0] != 0x02) fail("table not zlib");
  std::vector<uint8_t> plain(payload_size);
  uLongf length = payload_size;
  if (uncompress(plain.data(), &length, payload.data() + 1, static_cast<uLong>(payload.size() - 1)) != Z_OK ||
      length != payload_size)
    fail("table does not inflate");
  return base::load_u32le(&plain[payload_size - 4]);
}

int het_bet(char** argv) {
  const int fd = open(argv[2], O_RDONLY);
  if (fd < 0) fail(std::string("cannot open ") + argv[2]);
  uint32_t mix = het_bet_table(fd, number(argv[3]), number(argv[4]), mpq::kHashTableKey);
  mix ^= het_bet_table(fd, number(argv[5]), number(argv[6]), mpq::kBlockTableKey);
  close(fd);
  std::printf("%08x\n", mix);
  return 0;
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
    if (mode == "alone" && argc == 7) return alone(argv[2], argv[3], argv[4], argv[5], number(argv[6]));
    if (argc == 5 && mode != "decrypt" && mode != "tables" && mode != "het_bet")
      return sectors(mode, argv[2], argv[3], argv[4]);
    if (mode == "decrypt" && argc == 8) return decrypt_stored(argv);
    if (mode == "tables" && argc == 7) return tables(argv);
    if (mode == "het_bet" && argc == 7) return het_bet(argv);
    std::fprintf(stderr,
                 "usage: bench_floor KIND SECTORS ARCHIVE OUT\n"
                 "       bench_floor alone OURS PEER SECTORS ARCHIVE ROUNDS\n"
                 "       bench_floor decrypt ARCHIVE DATA_OFFSET FILE_SIZE SECTOR_SIZE KEY OUT\n"
                 "       bench_floor tables ARCHIVE HASH_OFFSET HASH_ENTRIES BLOCK_OFFSET BLOCK_ENTRIES\n"
                 "       bench_floor het_bet ARCHIVE HET_OFFSET HET_SIZE BET_OFFSET BET_SIZE\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_floor: %s\n", error.what());
    return 1;
  }
}
