// SPDX-License-Identifier: MIT
// bench_het_bet: the wall time of one HET/BET lookup in small archives whose
// tables are packed far tighter than they declare: many candidates (each a
// distinct BET entry, or runs of one), a BET declaring 256 MiB. Writes the
// archives with the test writer into DIR, then opens each and looks its
// name up RUNS times through the reader, printing the archive's size, the
// outcome and each run's seconds. A figure for bench/ and the README, never
// a test: the tests count passes instead.
//
//   bench_het_bet DIR [RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "mpq/reader.h"
#include "mpq/tables/name_hash64.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;

constexpr uint32_t k256MiB = 256u << 20;
constexpr uint32_t kExists = 0x80000000;

void put_u32s(Bytes& out, std::initializer_list<uint32_t> fields) {
  for (const uint32_t f : fields) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
}

void put_bits(Bytes& out, uint64_t at, uint32_t count, uint64_t value) {
  for (uint32_t i = 0; i < count; ++i) {
    if ((value >> i) & 1) out[(at + i) / 8] |= static_cast<uint8_t>(1u << ((at + i) % 8));
  }
}

// A HET payload of 64-bit name hashes: every slot holds the name's byte
// (no empty slot: the walk takes the whole table) and slot s names index_of(s).
template <typename IndexOf>
Bytes crowded_het(uint32_t slots, uint8_t slot_byte, uint32_t index_bits, IndexOf index_of) {
  const uint32_t index_bytes = static_cast<uint32_t>((uint64_t{slots} * index_bits + 7) / 8);
  Bytes out;
  put_u32s(out, {32 + slots + index_bytes, slots, slots, 64, index_bits, 0, index_bits, index_bytes});
  out.resize(out.size() + slots, slot_byte);
  const uint64_t at = out.size() * 8;
  out.resize(out.size() + index_bytes, 0);
  for (uint32_t s = 0; s < slots; ++s) put_bits(out, at + uint64_t{s} * index_bits, index_bits, index_of(s));
  return out;
}

// A BET payload of `entries` entries filling 256 MiB: records of zeros
// (every field 0 bits wide) and 56-bit name parts of 0, no name's own.
Bytes zero_bet(uint32_t entries) {
  constexpr uint32_t kHeader = 76 + 4;
  const uint64_t name_bits = uint64_t{entries} * 56;
  const uint32_t record_bits = static_cast<uint32_t>((uint64_t{k256MiB - kHeader} * 8 - name_bits) / entries);
  const uint32_t record_bytes = static_cast<uint32_t>((uint64_t{entries} * record_bits + 7) / 8);
  const uint32_t name_bytes = static_cast<uint32_t>((name_bits + 7) / 8);
  Bytes out;
  put_u32s(out, {kHeader + record_bytes + name_bytes, entries, 0x10, record_bits});
  put_u32s(out, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0});  // positions and widths: every field 0
  put_u32s(out, {56, 0, 56, name_bytes, 1, kExists});
  out.resize(out.size() + record_bytes + name_bytes, 0);
  return out;
}

// Points the format 4 header at a table stored (packed when methods are
// given, then encrypted) at the image's end.
void append_table(Bytes& image, const mpqtest::WrittenLayout& layout, bool het, const Bytes& payload,
                  uint8_t methods) {
  Bytes stored = methods != 0 ? mpqtest::pack_payload(payload, methods) : payload;
  mpqtest::encrypt_block(stored, het ? mpq::kHashTableKey : mpq::kBlockTableKey);
  const uint64_t at = image.size();
  put_u32s(image, {het ? 0x1A544548u : 0x1A544542u, 1, static_cast<uint32_t>(payload.size())});
  image.insert(image.end(), stored.begin(), stored.end());
  const uint64_t header = layout.header_offset;
  base::store_u64le(&image[header + (het ? 0x3C : 0x34)], at - header);
  base::store_u64le(&image[header + (het ? 0x5C : 0x64)], 12 + stored.size());
}

struct Made {
  std::string what;
  std::string path;
  std::string name;
};

constexpr const char* kName = "crowded.bin";

Made make(const std::string& dir, const std::string& file, const std::string& what, const Bytes& het,
          uint8_t het_methods, const Bytes& bet, uint8_t bet_methods) {
  mpqtest::WriterOptions options;
  options.format_version = 3;
  options.het_bet_tables = true;
  options.classic_tables = false;
  mpqtest::WriterFile member;
  member.name = "a";
  member.data = Bytes(100, 'a');
  mpqtest::WrittenLayout layout;
  Bytes image = mpqtest::write_archive({member}, options, &layout);
  append_table(image, layout, true, het, het_methods);
  append_table(image, layout, false, bet, bet_methods);
  const std::string path = dir + "/" + file;
  mpqtest::write_file(path, image);
  return {what, path, kName};
}

uint8_t slot_byte() { return static_cast<uint8_t>((mpq::het_name_hash(kName) | (uint64_t{1} << 63)) >> 56); }

// Class 1: matching slots each naming a distinct BET entry (1.5 M: past the
// bound on candidates; 393216: the most a lookup holds), LZMA; a zlib BET
// of 256 MiB.
Made distinct_candidates(const std::string& dir, uint32_t slots) {
  const Bytes het = crowded_het(slots, slot_byte(), 24, [](uint32_t s) { return s; });
  return make(dir, "distinct" + std::to_string(slots) + ".mpq",
              std::to_string(slots) + " distinct candidates, 256 MiB BET", het, mpqtest::kMethodLzma,
              zero_bet(std::max<uint32_t>(slots, 1u << 21)), mpqtest::kMethodZlib);
}

// About the longest walk a lookup takes: 2^26 - 16 slots, every one naming
// the same index in 24 bits (a HET of just under 256 MiB, LZMA), then a
// zlib BET of 256 MiB.
Made longest_walk(const std::string& dir) {
  constexpr uint32_t kSlots = (1u << 26) - 16;
  constexpr uint32_t kEntries = 1u << 21;
  Bytes het;
  put_u32s(het, {32 + 4 * kSlots + 1, kSlots, kSlots + 1, 64, 24, 0, 24, 3 * (kSlots + 1)});
  het.resize(het.size() + kSlots, slot_byte());
  het.push_back(0);  // the walk ends here, if its home is slot 0; else it wraps to it
  for (uint32_t s = 0; s <= kSlots; ++s) {
    const uint32_t index = kEntries - 1;
    het.push_back(static_cast<uint8_t>(index));
    het.push_back(static_cast<uint8_t>(index >> 8));
    het.push_back(static_cast<uint8_t>(index >> 16));
  }
  return make(dir, "longest.mpq", "a walk of 2^26 - 16 slots naming one index", het, mpqtest::kMethodLzma,
              zero_bet(kEntries), mpqtest::kMethodZlib);
}

// The BET read twice: 2^26 flags (too many to hold with the header) fill
// 256 MiB, and the one entry the name's slot names matches, its flags the last.
Made flags_far_off(const std::string& dir) {
  constexpr uint32_t kEntries = 16;
  constexpr uint32_t kFlags = (k256MiB - 76 - 4 * kEntries - 7 * kEntries) / 4;
  const uint64_t hash = mpq::het_name_hash(kName) | (uint64_t{1} << 63);
  Bytes bet;
  put_u32s(bet, {76 + 4 * kFlags + 4 * kEntries + 7 * kEntries, kEntries, 0x10, 32});
  put_u32s(bet, {0, 0, 0, 0, 0, 0, 0, 0, 32, 0});  // only the flag index, 32 bits
  put_u32s(bet, {56, 0, 56, 7 * kEntries, kFlags});
  bet.resize(bet.size() + 4 * uint64_t{kFlags}, 0);
  base::store_u32le(&bet[bet.size() - 4], kExists);
  put_u32s(bet, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kFlags - 1});  // entry 15 names the last flag
  const uint64_t names_at = bet.size() * 8;
  bet.resize(bet.size() + 7 * kEntries, 0);
  put_bits(bet, names_at + 15 * 56, 56, hash & ((uint64_t{1} << 56) - 1));
  Bytes het;
  put_u32s(het, {32 + 2 + 1, 1, 2, 64, 4, 0, 4, 1});
  het.push_back(static_cast<uint8_t>(hash >> 56));  // both slots: the walk wraps whatever the home
  het.push_back(static_cast<uint8_t>(hash >> 56));
  het.push_back(0xFF);  // both name entry 15
  return make(dir, "flags.mpq", "2^26 flags, the match's the last", het, 0, bet, mpqtest::kMethodZlib);
}

// Class 2: runs of 2^18 slots naming one index each, among 2^index_bits
// entries (2^24: past a seen map; 2^23: within one).
Made runs_of_one_index(const std::string& dir, uint32_t runs, uint32_t index_bits) {
  const uint32_t entries = uint32_t{1} << index_bits;
  const Bytes het = crowded_het(runs << 18, slot_byte(), index_bits,
                                [entries](uint32_t s) { return entries - 1 - (s >> 18); });
  const std::string what = std::to_string(runs) + " runs of 2^18 slots, one index each, 2^" +
                           std::to_string(index_bits) + " entries";
  return make(dir, "runs" + std::to_string(runs) + "_" + std::to_string(index_bits) + ".mpq", what, het,
              mpqtest::kMethodLzma, zero_bet(entries), mpqtest::kMethodZlib);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_het_bet DIR [RUNS]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const Made made[] = {
      distinct_candidates(dir, 3u << 19),
      distinct_candidates(dir, 393216),
      runs_of_one_index(dir, 16, 24),
      runs_of_one_index(dir, 40, 24),
      runs_of_one_index(dir, 16, 23),
      flags_far_off(dir),
      longest_walk(dir),
  };
  for (const Made& m : made) {
    std::printf("%-52s %8zu bytes:", m.what.c_str(), mpqtest::read_file(m.path).size());
    for (int r = 0; r < runs; ++r) {
      const auto start = std::chrono::steady_clock::now();
      std::shared_ptr<const mpq::Archive> archive;
      mpq::Status status = mpq::Archive::open(m.path.c_str(), archive);
      mpq::FileEntry entry;
      if (status == mpq::Status::ok) status = archive->find_file(m.name, 0x409, entry);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      std::printf(" %s %.2f s", std::string(mpq::to_string(status)).c_str(), took.count());
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
