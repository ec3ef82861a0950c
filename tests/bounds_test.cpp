// The reader's resource bounds against hostile archives: allocations are
// bounded by the archive's own size plus a fixed scratch cap, table walks by
// the table, source reads by what a file stores, sector shifts above 15 and
// offsets near 2^64 are refused cleanly. Allocations are counted by a
// replacement operator new in this binary.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "mpq/archive.h"
#include "mpq/byte_order.h"
#include "mpq/crypto.h"
#include "mpq/file_reader.h"
#include "tests/support/mpq_writer.h"

namespace {

// Live and peak bytes from operator new, with a size header per block.
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
std::atomic<uint64_t> g_largest{0};
constexpr size_t kHeader = 16;  // keeps the user pointer 16-byte aligned

void* counted_new(size_t size) {
  void* block = std::malloc(size + kHeader);
  if (block == nullptr) return nullptr;
  *static_cast<size_t*>(block) = size;
  const int64_t live = g_live += static_cast<int64_t>(size);
  for (int64_t peak = g_peak; live > peak && !g_peak.compare_exchange_weak(peak, live);) {
  }
  for (uint64_t largest = g_largest; size > largest && !g_largest.compare_exchange_weak(largest, size);) {
  }
  return static_cast<char*>(block) + kHeader;
}

void counted_delete(void* memory) {
  if (memory == nullptr) return;
  void* block = static_cast<char*>(memory) - kHeader;
  g_live -= static_cast<int64_t>(*static_cast<size_t*>(block));
  std::free(block);
}

}  // namespace

void* operator new(size_t size) {
  if (void* memory = counted_new(size)) return memory;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete(void* memory) noexcept { counted_delete(memory); }
void operator delete(void* memory, size_t) noexcept { counted_delete(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { counted_delete(memory); }

namespace {

using mpqtest::Bytes;
constexpr uint16_t kLocale = 0x409;
constexpr uint64_t kMiB = 1u << 20;

struct Usage {
  uint64_t peak = 0;     // most bytes live at once, above the start
  uint64_t largest = 0;  // the largest single allocation
};

// Opens the image (its copy into the source is made before counting) and
// reads every name in 4 KiB pieces, as the tool would.
Usage open_and_read(const Bytes& image, const std::vector<std::string>& names, mpq::Status& last) {
  auto source = std::make_unique<mpq::MemorySource>(image);
  std::vector<uint8_t> piece(4096);
  const int64_t start = g_live;
  g_peak = start;
  g_largest = 0;
  {
    std::shared_ptr<const mpq::Archive> archive;
    last = mpq::Archive::open(std::move(source), archive);
    for (const std::string& name : names) {
      if (last != mpq::Status::ok && archive == nullptr) break;
      mpq::FileEntry entry;
      last = archive->find_file(name, kLocale, entry);
      std::unique_ptr<mpq::FileReader> reader;
      if (last == mpq::Status::ok) last = mpq::FileReader::open(archive, entry, reader);
      for (size_t delivered = 1; last == mpq::Status::ok && delivered > 0;) last = reader->read(piece, delivered);
    }
  }
  return {static_cast<uint64_t>(g_peak - start), g_largest};
}

mpqtest::WriterFile file(const char* name, size_t size, uint8_t compression = 0, bool single_unit = false) {
  mpqtest::WriterFile f;
  f.name = name;
  f.data = Bytes(size, 'a');
  for (size_t i = 0; i < size; i += 7) f.data[i] = static_cast<uint8_t>(i);
  f.compression = compression;
  f.single_unit = single_unit;
  return f;
}

// Rewrites one u32 of a HET or BET payload (decrypted, patched, encrypted).
void patch_table_payload(Bytes& image, uint64_t envelope, uint32_t key, size_t field, uint32_t value) {
  const uint32_t size = mpq::load_u32le(&image[envelope + 8]);
  std::span<uint8_t> payload(&image[envelope + 12], size);
  mpq::decrypt_block(payload, key);
  mpq::store_u32le(&payload[field * 4], value);
  mpq::encrypt_block(payload, key);
}

struct HostileCase {
  const char* what;
  Bytes image;
  std::vector<std::string> names;
  mpq::Status want;       // the last outcome: open, lookup or read
  uint64_t scratch_cap;   // allowed above kPerArchiveByte * image size
};

// Every structure the reader allocates for (tables, sector tables, packed
// sectors, HET/BET payloads, stages) is at most a few times the archive.
constexpr uint64_t kPerArchiveByte = 8;
constexpr uint64_t kSmallScratch = 128 * 1024;  // header scan chunk, one table piece

std::vector<HostileCase> hostile_cases() {
  std::vector<HostileCase> cases;
  mpqtest::WriterOptions plain;
  plain.sector_shift = 0;
  {
    Bytes image = mpqtest::write_archive({file("a", 300)}, plain);
    mpqtest::put_u32(image, 0x18, 0x0FFFFFFF);  // 2^28 - 1 hash entries in a tiny file
    cases.push_back({"hash table of 2^28 entries", image, {"a", "b"}, mpq::Status::not_found, kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib)}, plain, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 0xFFFFFFFF);
    cases.push_back({"sector table claiming 4 GiB of sectors", image, {"a"}, mpq::Status::corrupt, kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib, true)}, plain, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 0xFFFFFFFF);
    // A single unit streams: its declared size costs nothing before its bytes decode.
    cases.push_back({"compressed single unit declaring 4 GiB", image, {"a"}, mpq::Status::corrupt,
                     kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib, true)}, plain, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 60 * kMiB);
    cases.push_back({"compressed single unit declaring 60 MiB", image, {"a"}, mpq::Status::corrupt,
                     kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib)}, plain, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::stored_size, 0xFFFFFFF0);
    cases.push_back({"stored size of 4 GiB", image, {"a"}, mpq::Status::not_found, kSmallScratch});
  }
  mpqtest::WriterOptions het_only = plain;
  het_only.format_version = 3;
  het_only.het_bet_tables = true;
  het_only.classic_tables = false;
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 300), file("b", 300)}, het_only, &layout);
    patch_table_payload(image, layout.bet_table_offset, mpq::kBlockTableKey, 1, 0xFFFFFFFF);   // entries
    patch_table_payload(image, layout.bet_table_offset, mpq::kBlockTableKey, 18, 0x3FFFFFFF);  // flags
    cases.push_back({"BET declaring huge counts", image, {"a"}, mpq::Status::corrupt, kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 300)}, het_only, &layout);
    patch_table_payload(image, layout.het_table_offset, mpq::kHashTableKey, 2, 0xFFFFFFFF);  // slots
    cases.push_back({"HET declaring 2^32 slots", image, {"a"}, mpq::Status::corrupt, kSmallScratch});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 300)}, het_only, &layout);
    mpqtest::put_u32(image, layout.het_table_offset + 8, 200 * kMiB);  // payload size, stored stays small
    cases.push_back({"HET payload claiming 200 MiB", image, {"a"}, mpq::Status::corrupt, kSmallScratch});
  }
  {
    mpqtest::WriterOptions big_sectors = plain;
    big_sectors.sector_shift = 15;  // 16 MiB sectors: the largest accepted
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
                                         big_sectors, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 16 * kMiB);
    cases.push_back({"one 16 MiB sector from 3000 bytes, two methods", image, {"a"}, mpq::Status::corrupt,
                     16 * kMiB * 5 / 2 + kSmallScratch});
  }
  return cases;
}

TEST(Bounds, HostileArchivesAllocateWithinTheirSizePlusAFixedCap) {
  for (const HostileCase& c : hostile_cases()) {
    mpq::Status last = mpq::Status::ok;
    const Usage usage = open_and_read(c.image, c.names, last);
    EXPECT_EQ(last, c.want) << c.what;
    const uint64_t bound = kPerArchiveByte * c.image.size() + c.scratch_cap;
    EXPECT_LE(usage.peak, bound) << c.what << " (image " << c.image.size() << " bytes)";
    EXPECT_LE(usage.largest, bound) << c.what;
  }
}

// A source that counts what the reader asks of it.
class CountingSource final : public mpq::ArchiveSource {
 public:
  explicit CountingSource(Bytes bytes, uint64_t& bytes_read) : inner_(std::move(bytes)), bytes_read_(bytes_read) {}
  uint64_t size() const override { return inner_.size(); }
  mpq::Status read_at(uint64_t offset, std::span<uint8_t> out) const override {
    bytes_read_ += out.size();
    return inner_.read_at(offset, out);
  }

 private:
  mpq::MemorySource inner_;
  uint64_t& bytes_read_;
};

// Work is counted as bytes asked of the source: reading a file in 1-byte
// pieces must read each stored sector once, and a lookup in a full hash
// table (no empty entry to stop at) walks it once and stops.
TEST(Bounds, ReadsAndWalksAreLinearInWhatTheArchiveStores) {
  mpqtest::WriterOptions options;
  options.sector_shift = 0;
  options.hash_table_entries = 64;
  options.fill_empty_slots = true;
  mpqtest::WrittenLayout layout;
  const Bytes image = mpqtest::write_archive(
      {file("packed", 20000, mpqtest::kMethodZlib), file("stored_encrypted", 9000)}, options, &layout);
  struct Case {
    const char* name;
    size_t piece;
  };
  const Case cases[] = {{"packed", 1}, {"packed", 4096}, {"stored_encrypted", 1}, {"missing", 1}};
  for (const Case& c : cases) {
    uint64_t bytes_read = 0;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open(std::make_unique<CountingSource>(image, bytes_read), archive), mpq::Status::ok);
    const uint64_t after_open = bytes_read;
    mpq::FileEntry entry;
    const mpq::Status found = archive->find_file(c.name, kLocale, entry);
    const uint64_t after_lookup = bytes_read;
    // One pass over each table at most.
    EXPECT_LE(after_lookup - after_open, 16u * 64 + 16u * 2) << c.name;
    if (found != mpq::Status::ok) {
      EXPECT_EQ(std::string(c.name), "missing");
      continue;
    }
    std::unique_ptr<mpq::FileReader> reader;
    ASSERT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok);
    std::vector<uint8_t> piece(c.piece);
    uint64_t total = 0;
    for (size_t delivered = 1; delivered > 0; total += delivered) {
      ASSERT_EQ(reader->read(piece, delivered), mpq::Status::ok) << c.name;
    }
    EXPECT_EQ(total, reader->size());
    // The stored bytes (sector table included) once, plus at most one
    // sector's worth of rounding: never once per piece.
    const uint64_t stored = std::max<uint64_t>(entry.block.stored_size, reader->size());
    EXPECT_LE(bytes_read - after_lookup, stored + 512) << c.name << " in pieces of " << c.piece;
  }
}

TEST(Bounds, SectorShiftAbove15DoesNotOpen) {
  const Bytes base = mpqtest::write_archive({file("a", 100)});
  const struct {
    uint16_t shift;
    mpq::Status want;
  } cases[] = {{15, mpq::Status::ok}, {16, mpq::Status::not_found}, {0xFFFF, mpq::Status::not_found}};
  for (const auto& c : cases) {
    Bytes image = base;
    mpqtest::put_u16(image, 0x0E, c.shift);
    std::shared_ptr<const mpq::Archive> archive;
    EXPECT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), c.want) << c.shift;
  }
}

// 64-bit offsets from the header that reach past 2^64 when added to the
// header's position or a table's length: the checks refuse them, nothing wraps.
TEST(Bounds, OffsetsNearTwoToThe64AreRefused) {
  mpqtest::WriterOptions format3;
  format3.format_version = 2;
  format3.het_bet_tables = true;
  format3.classic_tables = false;
  format3.prefix_bytes = 512;  // a header position above 0, so position + offset could wrap
  mpqtest::WrittenLayout layout;
  const Bytes base = mpqtest::write_archive({file("a", 100)}, format3, &layout);
  const uint64_t header = layout.header_offset;
  const struct {
    const char* what;
    uint64_t field;
    uint64_t value;
  } cases[] = {
      {"HET offset 2^64 - 16", 0x3C, ~uint64_t{0} - 15},
      {"BET offset 2^64 - 1", 0x34, ~uint64_t{0}},
      {"HET offset 2^63", 0x3C, uint64_t{1} << 63},
  };
  for (const auto& c : cases) {
    Bytes image = base;
    mpq::store_u64le(&image[header + c.field], c.value);
    std::shared_ptr<const mpq::Archive> archive;
    // The tables no longer fit: no usable header, so nothing opens.
    EXPECT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive), mpq::Status::not_found)
        << c.what;
  }
  // The untouched archive opens and reads, so the refusals above are the offsets'.
  std::vector<uint8_t> out;
  mpq::Status last = mpq::Status::corrupt;
  open_and_read(base, {"a"}, last);
  EXPECT_EQ(last, mpq::Status::ok);
}

}  // namespace
