// SPDX-License-Identifier: MIT
// The reader's resource bounds against hostile archives: allocations are
// bounded by the archive's own size plus a fixed scratch cap, table walks by
// the table, source reads by what a file stores, sector shifts above 22 and
// offsets near 2^64 are refused cleanly. Allocations are counted by a
// replacement operator new in this binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <new>

#include <zlib.h>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "mpq/tables/name_hash64.h"
#include "tests/support/status_names.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"
#include "writer/pkware_implode.h"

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
// The array forms too: the sanitizers' runtime serves them itself rather
// than through operator new, and they would go uncounted there.
void* operator new[](size_t size) {
  if (void* memory = counted_new(size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted_new(size); }
void operator delete[](void* memory) noexcept { counted_delete(memory); }
void operator delete[](void* memory, size_t) noexcept { counted_delete(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { counted_delete(memory); }

namespace {

using mpqtest::Bytes;
constexpr uint16_t kLocale = 0x409;
constexpr uint64_t kMiB = 1u << 20;

struct Usage {
  uint64_t peak = 0;     // most bytes live at once, above the start
  uint64_t largest = 0;  // the largest single allocation
  mpq::FailureReason reason;  // the reader's, when a read failed
};

// Opens the image (its copy into the source is made before counting) and
// reads every name in 4 KiB pieces, as the tool would. The last name's bytes
// go to `kept` (room for `keep` of them is made before counting).
Usage open_and_read(const Bytes& image, const std::vector<std::string>& names, mpq::Status& last,
                    Bytes* kept = nullptr, size_t keep = 0) {
  auto source = std::make_unique<mpq::MemorySource>(image);
  std::vector<uint8_t> piece(4096);
  if (kept != nullptr) {
    kept->clear();
    kept->reserve(keep);
  }
  const int64_t start = g_live;
  g_peak = start;
  g_largest = 0;
  mpq::FailureReason reason;
  {
    std::shared_ptr<const mpq::Archive> archive;
    last = mpq::Archive::open(std::move(source), archive);
    for (const std::string& name : names) {
      if (last != mpq::Status::ok && archive == nullptr) break;
      mpq::FileEntry entry;
      last = archive->find_file(name, kLocale, entry);
      std::unique_ptr<mpq::FileReader> reader;
      if (last == mpq::Status::ok) last = mpq::FileReader::open(archive, entry, reader);
      if (kept != nullptr) kept->clear();
      for (size_t delivered = 1; last == mpq::Status::ok && delivered > 0;) {
        last = reader->read(piece, delivered);
        if (last != mpq::Status::ok) reason = reader->last_failure();
        if (kept != nullptr && kept->size() + delivered <= keep) {
          kept->insert(kept->end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(delivered));
        }
      }
    }
  }
  return {static_cast<uint64_t>(g_peak - start), g_largest, reason};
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
  const uint32_t size = base::load_u32le(&image[envelope + 8]);
  std::span<uint8_t> payload(&image[envelope + 12], size);
  mpq::decrypt_block(payload, key);
  base::store_u32le(&payload[field * 4], value);
  mpqtest::encrypt_block(payload, key);
}

// Every structure the reader allocates for (tables, sector tables, packed
// sectors, HET/BET payloads, stages) is at most a few times the archive.
constexpr uint64_t kPerArchiveByte = 8;
constexpr uint64_t kSmallScratch = 128 * 1024;  // header scan chunk, one table piece
// What tables streamed through windows may cost at once, however large the
// archive or its declared tables: a few 64 KiB windows, the codec state of
// one compressed stream, one batch of HET candidates.
constexpr uint64_t kStreamedTables = 4 * kMiB;

struct HostileCase {
  const char* what;
  Bytes image;
  std::vector<std::string> names;
  mpq::Status want;       // the last outcome: open, lookup or read
  uint64_t scratch_cap;   // allowed above per_archive_byte * image size
  uint64_t per_archive_byte = kPerArchiveByte;  // 0: the cap alone, whatever the archive's size
  Bytes want_bytes = {};  // when given: the last name's contents
};


// The plain payload of a HET or BET table the writer made uncompressed.
Bytes table_payload(const Bytes& image, uint64_t envelope, uint32_t key) {
  const uint32_t size = base::load_u32le(&image[envelope + 8]);
  Bytes payload(image.begin() + static_cast<ptrdiff_t>(envelope + 12),
                image.begin() + static_cast<ptrdiff_t>(envelope + 12 + size));
  mpq::decrypt_block(payload, key);
  return payload;
}

// Raw deflate of `in` from a fresh stream, ended by a full flush (not the
// last block, byte-aligned, no reference to anything before it) or, when
// last, by the final block: such pieces join into one stream.
Bytes deflate_piece(const uint8_t* in, size_t length, bool last) {
  z_stream z{};
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
  Bytes out(deflateBound(&z, static_cast<uLong>(length)) + 16);
  z.next_in = const_cast<uint8_t*>(in);
  z.avail_in = static_cast<uInt>(length);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, last ? Z_FINISH : Z_FULL_FLUSH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  if (rc != (last ? Z_STREAM_END : Z_OK) || z.avail_in != 0) throw std::runtime_error("deflate");
  return out;
}

// A method-0x02 sector of `head` followed by `zeros` zero bytes. The zeros
// are deflated a MiB at a time once and the piece repeated, so hundreds of
// MiB cost no more than one; the Adler-32 of a run of zeros is known.
Bytes zlib_table(const Bytes& head, uint64_t zeros) {
  const Bytes zero_chunk(kMiB, 0);
  Bytes out{0x02, 0x78, 0x9C};  // method byte, zlib header
  const auto add = [&out](const Bytes& piece) { out.insert(out.end(), piece.begin(), piece.end()); };
  add(deflate_piece(head.data(), head.size(), false));
  const Bytes full_chunk = deflate_piece(zero_chunk.data(), zero_chunk.size(), false);
  for (uint64_t i = 0; i < zeros / kMiB; ++i) add(full_chunk);
  add(deflate_piece(zero_chunk.data(), static_cast<size_t>(zeros % kMiB), true));
  const uLong zeros_adler = ((static_cast<uLong>(zeros % 65521)) << 16) | 1;  // a stays 1, b grows by 1 a byte
  const uLong adler = adler32_combine64(adler32(1, head.data(), static_cast<uInt>(head.size())), zeros_adler,
                                        static_cast<z_off64_t>(zeros));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(adler >> shift));
  return out;
}

enum class Table { het, bet };

// Appends a table of `payload_size` bytes stored as `stored` (encrypted here
// with the table's key) and points the format 4 header at it.
void append_table(Bytes& image, const mpqtest::WrittenLayout& layout, Table table, uint32_t payload_size,
                  Bytes stored) {
  const bool het = table == Table::het;
  mpqtest::encrypt_block(stored, het ? mpq::kHashTableKey : mpq::kBlockTableKey);
  const uint64_t at = image.size();
  Bytes envelope(12);
  base::store_u32le(&envelope[0], het ? 0x1A544548 : 0x1A544542);
  base::store_u32le(&envelope[4], 1);
  base::store_u32le(&envelope[8], payload_size);
  image.insert(image.end(), envelope.begin(), envelope.end());
  image.insert(image.end(), stored.begin(), stored.end());
  const uint64_t header = layout.header_offset;
  base::store_u64le(&image[header + (het ? 0x3C : 0x34)], at - header);
  base::store_u64le(&image[header + (het ? 0x5C : 0x64)], 12 + stored.size());
}

// A HET payload edited in place (decrypted, changed, encrypted again).
void edit_table(Bytes& image, uint64_t envelope, uint32_t key, const std::function<void(Bytes&)>& edit) {
  Bytes payload = table_payload(image, envelope, key);
  edit(payload);
  mpqtest::encrypt_block(payload, key);
  std::copy(payload.begin(), payload.end(), image.begin() + static_cast<ptrdiff_t>(envelope + 12));
}

void edit_het(Bytes& image, const mpqtest::WrittenLayout& layout, const std::function<void(Bytes&)>& edit) {
  edit_table(image, layout.het_table_offset, mpq::kHashTableKey, edit);
}

void edit_bet(Bytes& image, const mpqtest::WrittenLayout& layout, const std::function<void(Bytes&)>& edit) {
  edit_table(image, layout.bet_table_offset, mpq::kBlockTableKey, edit);
}

void put_bits(Bytes& bytes, uint64_t at, uint32_t width, uint64_t value) {
  for (uint32_t bit = 0; bit < width; ++bit) {
    const uint8_t mask = static_cast<uint8_t>(1u << ((at + bit) % 8));
    uint8_t& byte = bytes[(at + bit) / 8];
    byte = ((value >> bit) & 1) != 0 ? (byte | mask) : (byte & static_cast<uint8_t>(~mask));
  }
}

std::string many_name(size_t i) { return "many\\f" + std::to_string(i); }
Bytes many_data(size_t i) { return Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)}; }

std::vector<mpqtest::WriterFile> many_files(size_t count) {
  std::vector<mpqtest::WriterFile> files;
  files.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    mpqtest::WriterFile f;
    f.name = many_name(i);
    f.data = many_data(i);
    files.push_back(std::move(f));
  }
  return files;
}

// `count` of the many files, then `last` (stored plain), through the
// writer's path for archives of millions of files.
mpqtest::PlainFiles many_plain_files(uint32_t count, const mpqtest::WriterFile& last) {
  mpqtest::PlainFiles files;
  files.count = count + 1;
  files.name = [count, &last](uint32_t i) { return i < count ? many_name(i) : last.name; };
  files.data = [count, &last](uint32_t i) { return i < count ? many_data(i) : last.data; };
  return files;
}

// The copies of one name crowding a hash table: copy i, its locale and data.
constexpr size_t kCrowdedCopies = 150000;
constexpr size_t kCrowdedCallers = 140000;
uint16_t crowded_locale(uint32_t i) { return i == 5 ? 0 : (i == kCrowdedCallers ? kLocale : 0x407); }
Bytes crowded_data(uint32_t i) {
  return Bytes{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)};
}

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
    // Read as packed: its first byte (the table size's low byte, 0x35) names a method the reader lacks.
    cases.push_back({"HET payload claiming 200 MiB", image, {"a"}, mpq::Status::unsupported, kSmallScratch});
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
  {
    // 2 GiB sectors, as the network-provider modules' archives declare: every
    // buffer follows the file's real length.
    mpqtest::WriterOptions huge_sectors = plain;
    huge_sectors.sector_shift = 22;
    const mpqtest::WriterFile small = file("a", 300, mpqtest::kMethodZlib | mpqtest::kMethodSparse);
    cases.push_back({"300-byte file in 2 GiB sectors, two methods", mpqtest::write_archive({small}, huge_sectors),
                     {"a"}, mpq::Status::ok, kSmallScratch, kPerArchiveByte, small.data});
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({file("a", 3000, mpqtest::kMethodZlib | mpqtest::kMethodSparse)},
                                         huge_sectors, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 0x80000000);
    cases.push_back({"one 2 GiB sector from 3000 bytes, two methods", image, {"a"}, mpq::Status::corrupt,
                     kSmallScratch * 4});
  }
  mpqtest::WriterOptions format4_het_only = plain;
  format4_het_only.format_version = 3;
  format4_het_only.het_bet_tables = true;
  format4_het_only.classic_tables = false;
  const mpqtest::WriterFile target = file("a", 3000);
  constexpr uint32_t k256MiB = 256u << 20;
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({target}, format4_het_only, &layout);
    const Bytes het = table_payload(image, layout.het_table_offset, mpq::kHashTableKey);
    append_table(image, layout, Table::het, k256MiB, zlib_table(het, k256MiB - het.size()));
    cases.push_back({"compressed HET declaring 256 MiB, the table at its start", image, {"a"}, mpq::Status::ok,
                     kStreamedTables, 0, target.data});
  }
  {
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({target}, format4_het_only, &layout);
    const Bytes het = table_payload(image, layout.het_table_offset, mpq::kHashTableKey);
    const Bytes bet = table_payload(image, layout.bet_table_offset, mpq::kBlockTableKey);
    append_table(image, layout, Table::het, k256MiB, zlib_table(het, k256MiB - het.size()));
    append_table(image, layout, Table::bet, k256MiB, zlib_table(bet, k256MiB - bet.size()));
    cases.push_back({"compressed HET and BET declaring 256 MiB each", image, {"a", "b"}, mpq::Status::not_found,
                     kStreamedTables, 0});
    cases.push_back({"compressed HET and BET declaring 256 MiB each, found", image, {"b", "a"}, mpq::Status::ok,
                     kStreamedTables, 0, target.data});
  }
  {
    // 2^28 - 32 empty slots: the walk must decode its way to the start slot.
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({target}, format4_het_only, &layout);
    Bytes het(32, 0);
    const uint32_t fields[8] = {k256MiB, 1, k256MiB - 32, 64, 0, 0, 0, 0};
    for (int i = 0; i < 8; ++i) base::store_u32le(&het[size_t(i) * 4], fields[i]);
    append_table(image, layout, Table::het, k256MiB, zlib_table(het, k256MiB - het.size()));
    cases.push_back({"compressed HET of 2^28 empty slots", image, {"a"}, mpq::Status::not_found, kStreamedTables, 0});
  }
  {
    // Every slot from the name's home on holds its slot byte and another
    // file's index: more distinct candidates than one batch before its own
    // (and fewer occupied slots on the way than the BET has entries).
    constexpr uint32_t kSlots = 65536;
    constexpr uint32_t kOthers = 45000;
    constexpr uint32_t kAhead = 40000;
    std::vector<mpqtest::WriterFile> files = many_files(kOthers);
    mpqtest::WriterFile crowded = file("crowded.bin", 5000);
    const uint64_t hash = mpq::het_name_hash(crowded.name) | (uint64_t{1} << 63);
    const uint32_t home = static_cast<uint32_t>(hash % kSlots);
    crowded.het_slot = (home + kAhead) % kSlots;
    files.push_back(crowded);
    mpqtest::WriterOptions options = plain;
    options.format_version = 2;
    options.het_bet_tables = true;
    options.classic_tables = false;
    options.het_slot_count = kSlots;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive(files, options, &layout);
    edit_het(image, layout, [&](Bytes& het) {
      const uint32_t index_bits = base::load_u32le(&het[24]);
      for (uint32_t k = 0; k < kAhead; ++k) {
        const uint32_t slot = (home + k) % kSlots;
        het[32 + slot] = static_cast<uint8_t>(hash >> 56);
        put_bits(het, (uint64_t{32} + kSlots) * 8 + uint64_t{slot} * index_bits, index_bits, k % kOthers);
      }
    });
    cases.push_back({"HET walk through 40000 candidates of 45000 other files", image, {"crowded.bin"},
                     mpq::Status::ok, kStreamedTables, 0, crowded.data});
  }
  {
    // The name's home slot holds its slot byte and an index one past the
    // BET's last entry: no candidate, and the walk goes on to the file.
    mpqtest::WriterFile target_next = target;
    const uint64_t hash = mpq::het_name_hash(target.name) | (uint64_t{1} << 63);
    constexpr uint32_t kSlots = 16;
    const uint32_t home = static_cast<uint32_t>(hash % kSlots);
    target_next.het_slot = (home + 1) % kSlots;
    mpqtest::WriterFile other = file("b", 300, mpqtest::kMethodZlib);
    other.het_slot = (home + 5) % kSlots;
    mpqtest::WriterOptions options = format4_het_only;
    options.het_slot_count = kSlots;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({target_next, other}, options, &layout);
    edit_het(image, layout, [&](Bytes& het) {
      const uint32_t index_bits = base::load_u32le(&het[24]);
      het[32 + home] = static_cast<uint8_t>(hash >> 56);
      put_bits(het, (uint64_t{32} + kSlots) * 8 + uint64_t{home} * index_bits, index_bits, 2);  // entries: 2
    });
    cases.push_back({"HET index equal to the BET entry count", image, {"a"}, mpq::Status::ok, kStreamedTables, 0,
                     target.data});
    // The file's BET record names the flag one past the flag array: no
    // block, so no file.
    Bytes bad_flag = mpqtest::write_archive({target_next, other}, options, &layout);
    edit_bet(bad_flag, layout, [&](Bytes& bet) {
      const uint32_t record_bits = base::load_u32le(&bet[12]);
      const uint32_t flag_position = base::load_u32le(&bet[16 + 3 * 4]);
      const uint32_t flag_width = base::load_u32le(&bet[36 + 3 * 4]);
      const uint32_t flag_count = base::load_u32le(&bet[72]);
      const uint64_t records = uint64_t{76} + 4 * flag_count;
      put_bits(bet, records * 8 + 0 * record_bits + flag_position, flag_width, flag_count);  // block 0 is "a"
    });
    cases.push_back({"BET flag index equal to the flag count", bad_flag, {"a"}, mpq::Status::not_found,
                     kStreamedTables, 0});
  }
  {
    // As many files as a big real archive: the tables are streamed, so memory stays flat.
    const mpqtest::PlainFiles files = many_plain_files(1u << 20, target);
    mpqtest::WriterOptions het_bet_only = plain;
    het_bet_only.format_version = 3;
    het_bet_only.het_bet_tables = true;
    het_bet_only.classic_tables = false;
    cases.push_back({"2^20 files, HET/BET only", mpqtest::write_plain_files_archive(files, het_bet_only),
                     {"a", many_name(777)}, mpq::Status::ok, kStreamedTables, 0, many_data(777)});
    mpqtest::WriterOptions classic = plain;
    classic.hash_table_entries = 1u << 21;
    cases.push_back({"2^20 files, classic tables", mpqtest::write_plain_files_archive(files, classic),
                     {"a", many_name(777)}, mpq::Status::ok, kStreamedTables, 0, many_data(777)});
  }
  {
    // A hash table crowded with copies of one name under other locales: the
    // caller's copy comes after several batches of them.
    constexpr uint32_t kEntries = 1u << 18;
    const uint32_t home = mpq::hash_name("crowded.txt", mpq::HashKind::table_index) & (kEntries - 1);
    mpqtest::PlainFiles files;
    files.count = kCrowdedCopies;
    files.name = [](uint32_t) { return std::string("crowded.txt"); };
    files.data = crowded_data;
    files.locale = crowded_locale;
    // In walk order, without probing.
    files.hash_slot = [home](uint32_t i) { return std::optional<uint32_t>((home + i) % kEntries); };
    mpqtest::WriterOptions options = plain;
    options.hash_table_entries = kEntries;
    cases.push_back({"150000 copies of a name under other locales, the caller's late",
                     mpqtest::write_plain_files_archive(files, options), {"crowded.txt"}, mpq::Status::ok,
                     kStreamedTables, 0, crowded_data(kCrowdedCallers)});
  }
  {
    // A full table (every entry a copy of the name) whose walk wraps past
    // more copies than one batch before it reaches the caller's: at 18000,
    // and either side of the first batch's end (the copies before home past
    // it are found by a second pass).
    constexpr uint32_t kEntries = 1u << 16;
    std::string name;
    uint32_t home = 0;
    for (int n = 0; home < 40000; ++n) {
      name = "wrapped_" + std::to_string(n);
      home = mpq::hash_name(name, mpq::HashKind::table_index) & (kEntries - 1);
    }
    const auto wrapped = [&](uint32_t caller_slot) {
      std::vector<mpqtest::WriterFile> files;
      const auto copy = [&](uint32_t slot, uint16_t locale) {
        mpqtest::WriterFile f;
        f.name = name;
        f.locale = locale;
        f.data = Bytes{static_cast<uint8_t>(slot), static_cast<uint8_t>(slot >> 8), static_cast<uint8_t>(locale)};
        f.hash_slot = slot;
        files.push_back(std::move(f));
      };
      for (uint32_t slot = home; slot < kEntries; ++slot) copy(slot, 0x407);
      for (uint32_t slot = 0; slot < home; ++slot) copy(slot, slot == caller_slot ? kLocale : 0x40C);
      mpqtest::WriterOptions options = plain;
      options.hash_table_entries = kEntries;
      const Bytes wanted = files[kEntries - home + caller_slot].data;
      return std::make_pair(mpqtest::write_archive(files, options), wanted);
    };
    const struct {
      const char* what;
      uint32_t caller_slot;
    } wraps[] = {
        {"full table wrapping past 18000 copies to the caller's", 18000},
        {"full table wrapping, the caller's the last of the first batch before home", 16383},
        {"full table wrapping, the caller's the first past the first batch before home", 16384},
    };
    for (const auto& w : wraps) {
      auto [image, wanted] = wrapped(w.caller_slot);
      cases.push_back({w.what, std::move(image), {name}, mpq::Status::ok, kStreamedTables, 0, wanted});
    }
  }
  {
    mpqtest::WriterOptions format2 = plain;
    format2.format_version = 1;
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({target}, format2, &layout);
    mpqtest::put_u16(image, layout.header_offset + 0x2A, 0xBEEF);  // block table position, bits 32..47
    cases.push_back({"format 2 header, junk in the block position's high bits", image, {"a"}, mpq::Status::ok,
                     kSmallScratch, 0, target.data});
  }
  return cases;
}

// The big archives above come from the writer's plain-files path: it must
// write, byte for byte, what write_archive makes of the same files.
TEST(Bounds, PlainFilesPathWritesWhatTheWriterWrites) {
  const mpqtest::WriterFile last = file("a", 3000);
  mpqtest::WriterOptions classic;
  classic.hash_table_entries = 64;
  mpqtest::WriterOptions het_bet_only;
  het_bet_only.format_version = 3;
  het_bet_only.het_bet_tables = true;
  het_bet_only.classic_tables = false;
  mpqtest::WriterOptions both = het_bet_only;
  both.classic_tables = true;
  both.hash_table_entries = 64;
  both.prefix_bytes = 700;
  const struct {
    const char* what;
    mpqtest::WriterOptions options;
  } layouts[] = {{"classic", classic}, {"HET/BET only", het_bet_only}, {"both, after a prefix", both}};
  std::vector<mpqtest::WriterFile> files = many_files(40);
  files.push_back(last);
  for (const auto& layout : layouts) {
    EXPECT_EQ(mpqtest::write_plain_files_archive(many_plain_files(40, last), layout.options),
              mpqtest::write_archive(files, layout.options))
        << layout.what;
  }
  // Copies of one name under several locales, in forced slots that wrap.
  constexpr uint32_t kCopies = 40;
  constexpr uint32_t kEntries = 64;
  constexpr uint32_t kFirst = 50;
  std::vector<mpqtest::WriterFile> copies;
  for (uint32_t i = 0; i < kCopies; ++i) {
    mpqtest::WriterFile f;
    f.name = "crowded.txt";
    f.locale = crowded_locale(i);
    f.data = crowded_data(i);
    f.hash_slot = (kFirst + i) % kEntries;
    copies.push_back(std::move(f));
  }
  mpqtest::PlainFiles plain_copies;
  plain_copies.count = kCopies;
  plain_copies.name = [](uint32_t) { return std::string("crowded.txt"); };
  plain_copies.data = crowded_data;
  plain_copies.locale = crowded_locale;
  plain_copies.hash_slot = [](uint32_t i) { return std::optional<uint32_t>((kFirst + i) % kEntries); };
  EXPECT_EQ(mpqtest::write_plain_files_archive(plain_copies, classic), mpqtest::write_archive(copies, classic));
}

TEST(Bounds, HostileArchivesAllocateWithinTheirSizePlusAFixedCap) {
  for (const HostileCase& c : hostile_cases()) {
    mpq::Status last = mpq::Status::ok;
    Bytes kept;
    const auto began = std::chrono::steady_clock::now();
    const Usage usage = open_and_read(c.image, c.names, last, &kept, c.want_bytes.size());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(last, c.want) << c.what << ": " << usage.reason;
    if (!c.want_bytes.empty()) {
      EXPECT_EQ(kept, c.want_bytes) << c.what;
    }
    const uint64_t bound = c.per_archive_byte * c.image.size() + c.scratch_cap;
    // A figure to read beside the budget, never asserted.
    std::printf("  %-64s peak %8.2f MiB  largest %8.2f MiB  %6.3f s  (image %.2f MiB)\n", c.what,
                usage.peak / double(kMiB), usage.largest / double(kMiB), seconds, c.image.size() / double(kMiB));
    EXPECT_LE(usage.peak, bound) << c.what << " (image " << c.image.size() << " bytes)";
    EXPECT_LE(usage.largest, bound) << c.what;
  }
}

// Single units stream, so what one costs is a fixed budget whatever it
// declares: a 64 KiB window of stored bytes, 64 KiB per intermediate stage,
// and the codecs' state (bzip2's block tables, about 3.6 MiB, the largest).
// Sector chains add the buffers of one sector: the decoded sector, its
// stored bytes and two stages that grow to intermediate_cap (2 sectors + 64).
constexpr uint64_t kStreamBudget = 12 * kMiB;

// Mostly zeros, a marker every 4 KiB: every method packs it small, so a
// unit of tens of MiB fits in a small image.
mpqtest::WriterFile sparse_unit(const char* name, size_t size, uint8_t methods) {
  mpqtest::WriterFile f;
  f.name = name;
  f.data = Bytes(size, 0);
  for (size_t i = 0; i < size; i += 4096) f.data[i] = static_cast<uint8_t>(i >> 12);
  f.compression = methods;
  f.single_unit = true;
  return f;
}

struct BudgetCase {
  const char* what;
  Bytes image;
  mpq::Status want;
  uint64_t budget;  // peak bytes live while opening and reading
};

std::vector<BudgetCase> budget_cases() {
  constexpr uint8_t kThree = mpqtest::kMethodBzip2 | mpqtest::kMethodZlib | mpqtest::kMethodSparse;
  std::vector<BudgetCase> cases;
  mpqtest::WrittenLayout layout;
  {
    Bytes image = mpqtest::write_archive({sparse_unit("a", 64 * kMiB, kThree)}, {}, &layout);
    cases.push_back({"64 MiB unit through three methods", image, mpq::Status::ok, kStreamBudget});
    image[layout.files[0].data_offset + layout.files[0].stored_size - 3] ^= 0x55;
    cases.push_back({"64 MiB unit through three methods, damaged at its end", image, mpq::Status::corrupt,
                     kStreamBudget});
  }
  {
    Bytes image = mpqtest::write_archive({file("a", 3000, kThree, true)}, {}, &layout);
    mpqtest::set_block_field(image, layout, 0, mpqtest::BlockField::file_size, 64 * kMiB);
    cases.push_back({"3000-byte unit declaring 64 MiB through three methods", image, mpq::Status::corrupt,
                     kStreamBudget});
  }
  {
    // One sector of 64 MiB in an archive of 2 GiB sectors streams like a unit.
    mpqtest::WriterFile f = sparse_unit("a", 64 * kMiB, kThree);
    f.single_unit = false;
    Bytes image = mpqtest::write_archive({f}, {.sector_shift = 22}, &layout);
    cases.push_back({"64 MiB sector of 2 GiB sectors through three methods", image, mpq::Status::ok, kStreamBudget});
    image[layout.files[0].data_offset + layout.files[0].stored_size - 3] ^= 0x55;
    cases.push_back({"64 MiB sector of 2 GiB sectors, damaged at its end", image, mpq::Status::corrupt,
                     kStreamBudget});
  }
  cases.push_back({"80 MiB unit, zlib",
                   mpqtest::write_archive({sparse_unit("a", 80 * kMiB, mpqtest::kMethodZlib)}), mpq::Status::ok,
                   kStreamBudget});
  {
    // High bytes repeating beyond PKWARE's window: its coded-literal stream
    // is about 1.7 times the sector, which bzip2 packs back small.
    constexpr size_t kSector = 1 * kMiB;
    mpqtest::WriterFile f;
    f.name = "a";
    const Bytes period = mpqtest::pattern_bytes(5000, 31);
    f.data.resize(kSector);
    for (size_t i = 0; i < kSector; ++i) f.data[i] = static_cast<uint8_t>(0x80 | period[i % period.size()]);
    f.compression = mpqtest::kMethodBzip2 | mpqtest::kMethodPkware;
    f.pkware_coded_literals = true;
    mpqtest::WriterOptions options;
    options.sector_shift = 11;  // 1 MiB sectors
    cases.push_back({"1 MiB sector whose intermediate outgrows it", mpqtest::write_archive({f}, options),
                     mpq::Status::ok, kStreamBudget + 6 * kSector});
  }
  return cases;
}

// An intermediate stream that goes on past the cap: its stage grows from
// 64 KiB by doubling, and its last size is the cap and one byte, never
// more (the largest allocation shows it), before the sector is refused.
TEST(Bounds, AGrowingStageStopsAtItsCap) {
  constexpr size_t kSector = 64 * 1024;
  const Bytes zeros(1u << 20, 0);  // far longer than any stage of this sector
  uLongf zlib_size = compressBound(static_cast<uLong>(zeros.size()));
  Bytes zlib_stream(zlib_size);
  ASSERT_EQ(compress2(zlib_stream.data(), &zlib_size, zeros.data(), static_cast<uLong>(zeros.size()), 9), Z_OK);
  zlib_stream.resize(zlib_size);
  const struct {
    const char* what;
    uint8_t methods;
    Bytes stream;
    mpq::Check check;  // libdeflate tells no stream too long from a damaged one
  } cases[] = {
      {"zlib stage", mpqtest::kMethodZlib | mpqtest::kMethodSparse, zlib_stream,
       mpq::Check::zlib_stream},
      {"PKWARE stage", mpqtest::kMethodPkware | mpqtest::kMethodSparse, mpqtest::pkware_implode(zeros, false, 6),
       mpq::Check::intermediate_too_long},
  };
  const uint64_t most = mpq::intermediate_cap(kSector) + 1;
  for (const auto& c : cases) {
    Bytes sector{c.methods};
    sector.insert(sector.end(), c.stream.begin(), c.stream.end());
    Bytes out(kSector);
    mpq::SectorDecoder decoder;
    g_largest = 0;
    const mpq::Status status = decoder.decode(sector, out);
    const uint64_t largest = g_largest;
    EXPECT_EQ(status, mpq::Status::corrupt) << c.what;
    EXPECT_EQ(decoder.last_failure().check, c.check) << c.what;
    EXPECT_EQ(largest, most) << c.what;
  }
}

TEST(Bounds, SingleUnitsAndChainsStayWithinAFixedBudget) {
  for (const BudgetCase& c : budget_cases()) {
    mpq::Status last = mpq::Status::ok;
    const auto start = std::chrono::steady_clock::now();
    const Usage usage = open_and_read(c.image, {"a"}, last);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(last, c.want) << c.what << ": " << usage.reason;
    EXPECT_LE(usage.peak, c.budget) << c.what << " (image " << c.image.size() << " bytes)";
    // For the record, never asserted: timings belong to bench/.
    std::printf("%s: image %zu bytes, peak %.2f MiB, largest allocation %.2f MiB, %.3f s\n", c.what,
                c.image.size(), static_cast<double>(usage.peak) / kMiB, static_cast<double>(usage.largest) / kMiB,
                took.count());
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

TEST(Bounds, SectorShiftAbove22DoesNotOpen) {
  const Bytes base = mpqtest::write_archive({file("a", 100)});
  const struct {
    uint16_t shift;
    mpq::Status want;
  } cases[] = {{15, mpq::Status::ok},        {16, mpq::Status::ok},        {22, mpq::Status::ok},
               {23, mpq::Status::not_found}, {32, mpq::Status::not_found}, {0xFFFF, mpq::Status::not_found}};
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
    base::store_u64le(&image[header + c.field], c.value);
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
