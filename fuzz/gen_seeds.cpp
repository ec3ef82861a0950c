// SPDX-License-Identifier: MIT
// Writes the seed corpora at build time: gen_seeds <fixtures dir> <out dir>.
// Archive seeds come from the test writer; decoder and sector seeds are the
// packed sectors of those archives and of the shared fixtures (read, not
// copied into the repository), plus direct encodings of a few buffers;
// HET/BET seeds are the decrypted payloads of the writer's tables, stored
// plain or packed (zlib, bzip2, LZMA), and two crowded packed tables.
#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "mpq/common/crypto.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "mpq/tables/name_hash64.h"
#include "writer/manifest.h"
#include "writer/mpq_writer.h"
#include "writer/pkware_implode.h"
#include "writer/sample_archives.h"
#include "writer/sparse_compress.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// main sets this once, before the first put; put then builds each target's directory under it.
fs::path g_out;
std::set<Bytes> g_written;  // one file per distinct seed

// Files one seed under a target's directory, creating that directory on demand. A seed already
// filed under the same target is dropped silently, so callers may offer the same bytes repeatedly.
void put(const char* target, const Bytes& seed) {
  // The target's name leads the key, so equal bytes can still be written once for each of two
  // targets.
  Bytes key(target, target + std::strlen(target));
  key.insert(key.end(), seed.begin(), seed.end());
  if (!g_written.insert(key).second) return;
  const fs::path dir = g_out / target;
  fs::create_directories(dir);
  char name[32];
  // The number is the set's size after the insert, counted across targets: names never collide,
  // but one directory's numbering can have gaps.
  std::snprintf(name, sizeof(name), "seed_%05zu", g_written.size());
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(seed.data()),
                                                    static_cast<std::streamsize>(seed.size()));
}

// Decoder inputs carry the expected length in front (fuzz_support.h).
Bytes with_length(size_t length, const Bytes& payload) {
  // Low byte first, as split_length reads it: a length of 700 (0x02BC) becomes BC 02. Only the low
  // 16 bits are kept.
  Bytes out = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A packed sector, filed under the sector target and, when it holds one
// method alone, under that decoder's target too.
void put_sector(const Bytes& sector, size_t length, bool imploded) {
  // Bit 15 of the length prefix carries the imploded flag, so the length itself must fit in 15
  // bits. An imploded sector of 4096 bytes gets 0x9000, written as 00 90.
  if (length > 0x7FFF || sector.empty()) return;
  put("sector", with_length(length | (imploded ? 0x8000 : 0), sector));
  // A compressed sector opens with a method byte, which the single decoders do not take; an
  // imploded one has no such byte and is passed whole.
  const Bytes rest(sector.begin() + (imploded ? 0 : 1), sector.end());
  const uint8_t method = imploded ? 0x08 : sector[0];
  // The whole byte is compared, not its bits: 0x12 is LZMA here, not 0x10 with 0x02, and other
  // combinations stay with the sector target alone.
  switch (method) {
    case 0x08: put("pkware", with_length(length, rest)); break;
    case 0x20: put("sparse", with_length(length, rest)); break;
    case 0x02: put("zlib", with_length(length, rest)); break;
    case 0x10: put("bzip2", with_length(length, rest)); break;
    case 0x12: put("lzma", with_length(length, rest)); break;
    default: break;
  }
}

// The first few packed sectors of a file found in an open archive.
void harvest(const Bytes& image, const mpq::Archive& archive, const mpq::FileEntry& entry) {
  const mpq::BlockEntry& b = entry.block;
  const bool packed = (b.flags & (mpq::kFileImploded | mpq::kFileCompressed)) != 0;
  if (!packed || b.file_size == 0) return;
  const bool imploded = (b.flags & mpq::kFileImploded) != 0;
  const bool encrypted = (b.flags & mpq::kFileEncrypted) != 0;
  const uint32_t key = mpq::file_key(entry.name, static_cast<uint32_t>(b.offset), b.file_size,
                                     (b.flags & mpq::kFileKeyAdjusted) != 0);
  // Block offsets count from the archive's header, which need not be at the start of the image.
  const uint64_t data = archive.header().position + b.offset;
  if (data + b.stored_size > image.size()) return;
  if ((b.flags & mpq::kFileSingleUnit) != 0) {
    // Stored no smaller than unpacked means the bytes were kept raw, so there is no packed data to
    // file.
    if (b.stored_size >= b.file_size) return;
    Bytes unit(image.begin() + data, image.begin() + data + b.stored_size);
    if (encrypted) mpq::decrypt_block(unit, key);
    put_sector(unit, b.file_size, imploded);
    return;
  }
  const uint32_t sector_size = archive.header().sector_size;
  // Rounds up so a short last sector counts: 10000 bytes in sectors of 4096 make 3.
  const uint32_t sectors = (b.file_size + sector_size - 1) / sector_size;
  // The table holds one offset more than there are sectors, the last being the end of the last
  // sector: 3 sectors need 4 entries, 16 bytes.
  if (uint64_t{sectors + 1} * 4 > b.stored_size) return;
  Bytes table(image.begin() + data, image.begin() + data + (sectors + 1) * 4);
  // The offset table is encrypted under the file key minus one, and sector i under the key plus i,
  // so each needs its own decryption.
  if (encrypted) mpq::decrypt_block(table, key - 1);
  for (uint32_t i = 0; i < sectors && i < 3; ++i) {
    const uint32_t begin = base::load_u32le(&table[i * 4]);
    const uint32_t end = base::load_u32le(&table[i * 4 + 4]);
    // The last sector holds only the remainder: of 10000 bytes, sector 2 has 10000 - 8192 = 1808.
    const uint32_t length = std::min(sector_size, b.file_size - i * sector_size);
    // Skips empty or reversed ranges, ranges past the stored data, and sectors kept raw, which
    // have no method byte. Later sectors are still tried.
    if (begin >= end || end > b.stored_size || end - begin >= length) continue;
    Bytes sector(image.begin() + data + begin, image.begin() + data + end);
    if (encrypted) mpq::decrypt_block(sector, key + i);
    put_sector(sector, length, imploded);
  }
}

void harvest_names(const Bytes& image, const std::vector<std::string>& names) {
  std::shared_ptr<const mpq::Archive> archive;
  if (mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive) != mpq::Status::ok) return;
  for (const std::string& name : names) {
    mpq::FileEntry entry;
    if (archive->find_file(name, mpq::kLocaleEnglishUS, entry) == mpq::Status::ok) harvest(image, *archive, entry);
  }
}

// The payload of a HET or BET table the writer made, decrypted (uncompressed
// tables only: a compressed one is a sector and goes to the sector target).
Bytes table_payload(const Bytes& image, uint64_t envelope, uint64_t stored_size, uint32_t key) {
  // The table's first 12 bytes are not encrypted; the size of the unpacked payload is read from
  // offset 8 within them.
  if (envelope == 0 || envelope + 12 > image.size()) return {};
  const uint32_t size = base::load_u32le(&image[envelope + 8]);
  // The given stored size includes those 12 bytes; when it is 0, the payload is taken to be as
  // long as its unpacked size.
  const uint64_t stored = stored_size != 0 ? stored_size - 12 : size;
  if (envelope + 12 + stored > image.size()) return {};
  Bytes payload(image.begin() + envelope + 12, image.begin() + envelope + 12 + stored);
  mpq::decrypt_block(payload, key);
  // Differing sizes mean a compressed table: it is filed as a sector here, and the empty result
  // keeps main from building a het_bet seed from it.
  if (stored != size) {
    put_sector(payload, size, false);
    return {};
  }
  return payload;
}

// A het_bet seed: the mode byte (bit 0: the HET packed, bit 1: the BET),
// the HET's stored length, each packed table's payload size (3 bytes), then
// the stored bytes of both.
void put_het_bet(const Bytes& het, uint8_t het_methods, const Bytes& bet, uint8_t bet_methods) {
  const Bytes het_stored = het_methods != 0 ? mpqtest::pack_payload(het, het_methods) : het;
  const Bytes bet_stored = bet_methods != 0 ? mpqtest::pack_payload(bet, bet_methods) : bet;
  if (het_stored.size() > 0xFFFF) return;
  Bytes seed = {static_cast<uint8_t>((het_methods != 0 ? 1 : 0) | (bet_methods != 0 ? 2 : 0)),
                static_cast<uint8_t>(het_stored.size()), static_cast<uint8_t>(het_stored.size() >> 8)};
  for (const auto& [payload, methods] : {std::pair{&het, het_methods}, std::pair{&bet, bet_methods}}) {
    if (methods == 0) continue;
    for (int i = 0; i < 3; ++i) seed.push_back(static_cast<uint8_t>(payload->size() >> (8 * i)));
  }
  seed.insert(seed.end(), het_stored.begin(), het_stored.end());
  seed.insert(seed.end(), bet_stored.begin(), bet_stored.end());
  put("het_bet", seed);
}

// A HET of `slots` slots, all but the last carrying "(listfile)"'s byte,
// slot s naming index_of(s) in 20 bits: a walk through every candidate.
template <typename IndexOf>
Bytes crowded_het(uint32_t slots, IndexOf index_of) {
  constexpr uint32_t kBits = 20;
  const uint32_t index_bytes = (slots * kBits + 7) / 8;
  Bytes out;
  for (const uint32_t f : {32 + slots + index_bytes, slots - 1, slots, 64u, kBits, 0u, kBits, index_bytes}) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(f >> (8 * i)));
  }
  const uint8_t slot_byte = static_cast<uint8_t>((mpq::het_name_hash("(listfile)") | (uint64_t{1} << 63)) >> 56);
  out.resize(out.size() + slots - 1, slot_byte);
  out.push_back(0);
  const uint64_t at = out.size() * 8;
  out.resize(out.size() + index_bytes, 0);
  for (uint32_t s = 0; s < slots; ++s) {
    const uint64_t index = index_of(s);
    for (uint32_t b = 0; b < kBits; ++b) {
      const uint64_t bit = at + uint64_t{s} * kBits + b;
      if ((index >> b) & 1) out[bit / 8] |= static_cast<uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

void direct_encodings() {
  const std::string text = "AIAIAIAIAIAIA and some more words, words, words: (listfile) war3map.j";
  std::vector<Bytes> inputs = {Bytes(text.begin(), text.end()), Bytes(3000, 0), mpqtest::pattern_bytes(700, 7)};
  Bytes runs(4096, 'x');
  // Breaks the run of 'x' at every 300th byte with the low byte of its index: 0, then 44 at 300,
  // 88 at 600.
  for (size_t i = 0; i < runs.size(); i += 300) runs[i] = static_cast<uint8_t>(i);
  inputs.push_back(runs);
  for (const Bytes& in : inputs) {
    for (const bool coded : {false, true}) {
      for (const unsigned dict : {4u, 5u, 6u}) put("pkware", with_length(in.size(), mpqtest::pkware_implode(in, coded, dict)));
    }
    put("sparse", with_length(in.size(), mpqtest::sparse_compress(in)));
    Bytes z(compressBound(in.size()));
    // Goes in as the buffer's capacity and comes back as the compressed length, which the resize
    // below relies on.
    uLongf z_len = z.size();
    if (compress2(z.data(), &z_len, in.data(), in.size(), 9) == Z_OK) {
      z.resize(z_len);
      put("zlib", with_length(in.size(), z));
    }
    Bytes bz(in.size() + in.size() / 100 + 700);
    unsigned int bz_len = static_cast<unsigned int>(bz.size());
    if (BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(bz.data()), &bz_len,
                                 const_cast<char*>(reinterpret_cast<const char*>(in.data())),
                                 static_cast<unsigned int>(in.size()), 1, 0, 0) == BZ_OK) {
      bz.resize(bz_len);
      put("bzip2", with_length(in.size(), bz));
    }
    lzma_options_lzma options;
    lzma_lzma_preset(&options, 1);
    lzma_stream stream = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&stream, &options) == LZMA_OK) {
      Bytes lz(in.size() + 1024);
      stream.next_in = in.data();
      stream.avail_in = in.size();
      stream.next_out = lz.data();
      stream.avail_out = lz.size();
      // All input is supplied up front, so every call can ask to finish; the loop stops at the
      // first result other than LZMA_OK.
      while (lzma_code(&stream, LZMA_FINISH) == LZMA_OK) {
      }
      lz.resize(lz.size() - stream.avail_out);
      lzma_end(&stream);
      lz.insert(lz.begin(), 0);  // the filter byte: plain LZMA
      put("lzma", with_length(in.size(), lz));
      // The sector form puts the method byte before the filter byte. These inputs are at most 4096
      // bytes, so the imploded bit stays clear.
      lz.insert(lz.begin(), 0x12);
      put("sector", with_length(in.size(), lz));
    }
  }
  // The published PKWARE vector, cut and with a wrong length.
  const Bytes vector = {0x00, 0x04, 0x82, 0x24, 0x25, 0x8F, 0x80, 0x7F};
  put("pkware", with_length(13, vector));
  // One byte less than the 13 used above, so the output runs out before the stream does.
  put("pkware", with_length(12, vector));
  put("sector", with_length(13 | 0x8000, vector));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: gen_seeds <fixtures dir> <out dir>\n");
    return 2;
  }
  const fs::path fixtures = argv[1];
  g_out = argv[2];
  fs::create_directories(g_out);

  bool crowded_done = false;
  for (const fuzz::SampleArchive& a : fuzz::sample_archives()) {
    put("archive", a.image);
    harvest_names(a.image, a.names);
    const Bytes het = table_payload(a.image, a.layout.het_table_offset, a.layout.het_stored_size, mpq::kHashTableKey);
    const Bytes bet = table_payload(a.image, a.layout.bet_table_offset, a.layout.bet_stored_size, mpq::kBlockTableKey);
    if (!het.empty() && !bet.empty()) {
      put_het_bet(het, 0, bet, 0);
      put_het_bet(het, mpqtest::kMethodZlib, bet, 0);
      put_het_bet(het, 0, bet, mpqtest::kMethodBzip2);
      put_het_bet(het, mpqtest::kMethodLzma, bet, mpqtest::kMethodLzma);
      if (!crowded_done) {
        // 2^16 slots naming distinct entries, and 2^18 naming one.
        put_het_bet(crowded_het(1u << 16, [](uint32_t s) { return s; }), mpqtest::kMethodLzma, bet, 0);
        put_het_bet(crowded_het(1u << 18, [](uint32_t) { return 0; }), mpqtest::kMethodZlib, bet, 0);
        crowded_done = true;
      }
    }
  }
  direct_encodings();

  // Real sectors from the shared fixtures, by the manifest's names.
  std::map<std::string, std::vector<std::string>> members;
  for (const mpqtest::ManifestEntry& m : mpqtest::load_manifest(fixtures.string())) members[m.archive].push_back(m.name);
  for (const auto& [archive, names] : members) {
    std::ifstream in(fixtures / archive, std::ios::binary);
    const Bytes image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    harvest_names(image, names);
  }
  std::ifstream pk(fixtures / "blast" / "test.pk", std::ios::binary);
  const Bytes blast((std::istreambuf_iterator<char>(pk)), std::istreambuf_iterator<char>());
  if (!blast.empty()) put("pkware", with_length(13, blast));
  std::printf("gen_seeds: %zu seeds in %s\n", g_written.size(), g_out.string().c_str());
  return 0;
}
