// SPDX-License-Identifier: MIT
// bench_generate: makes the benchmark's inputs with the project's test
// writer, and writes beside each archive what the floor programs need to
// decode the same bytes without the reader (offsets, sector table).
//
//   bench_generate content SIZE_MIB OUT
//       deterministic game-data-like bytes (text, scripts, record tables,
//       some incompressible blobs).
//   bench_generate archive KIND CONTENT OUT_PREFIX [SECTOR_SHIFT]
//       KIND stored|encrypted|zlib|bzip2|lzma|pkware: one file
//       "data\content.bin" in 4 KiB sectors (512 << SECTOR_SHIFT);
//       encrypted is stored and encrypted. Writes OUT_PREFIX.mpq, .layout
//       (shell variables, with the data key) and .sectors (binary: u64 data
//       offset, u32 file size, u32 sector size, u32 entry count, then the
//       plain sector table).
//   bench_generate sc1 FIXTURES SIZE_MIB OUT_PREFIX
//       the real PKWARE sectors of the scenario fixtures (FIXTURES/sc1, as
//       stored, decrypted, the ones that unpack to a whole sector), repeated
//       until SIZE_MIB, as the imploded member "data\content.bin" of an
//       archive written here (the test writer implodes with our own
//       encoder); also OUT_PREFIX.plain (the bytes the member holds),
//       .layout and .sectors as above.
//   bench_generate het_bet FILES OUT_PREFIX
//       a format 4 archive with HET and BET tables only (compressed), FILES
//       small files; the one to extract is the last. .layout gives the two
//       tables' offsets and stored sizes.
//   bench_generate tables ENTRIES FILLERS OUT_PREFIX
//       an archive with a hash table of ENTRIES slots, FILLERS small files
//       and, last, the file to extract, whose home slot lies near the end of
//       the table so that a lookup walks (almost) all of it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/byte_order.h"
#include "codec/pkware_explode.h"
#include "mpq/common/crypto.h"
#include "mpq/reader.h"
#include "mpq/tables/tables.h"
#include "writer/encrypt.h"
#include "writer/manifest.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;

constexpr const char* kContentName = "data\\content.bin";
constexpr uint16_t kSectorShift = 3;  // 4 KiB sectors
constexpr size_t kSmallFileSize = 16 * 1024;

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    // splitmix64: well mixed, and cheap enough for hundreds of MiB.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t below(uint32_t n) { return static_cast<uint32_t>((next() >> 32) * n >> 32); }

 private:
  uint64_t state_;
};

// Builds content segment by segment. Proportions are tuned so that zlib on
// 4 KiB sectors gets roughly 3:1, as game archives of text, scripts and
// tables do; the blobs stand for already-compressed media.
class ContentMaker {
 public:
  explicit ContentMaker(Bytes& out) : out_(out), rng_(0x56414E544F52454Cull) { make_vocabulary(); }

  void fill(size_t size) {
    out_.reserve(size + 70000);
    while (out_.size() < size) {
      const uint32_t pick = rng_.below(100);
      const size_t length = 2048 + rng_.below(30 * 1024);
      const size_t end = std::min(size, out_.size() + length);
      if (pick < 45) {
        text(end);
      } else if (pick < 70) {
        script(end);
      } else if (pick < 96) {
        records(end);
      } else {
        blob(end);
      }
    }
    out_.resize(size);
  }

 private:
  void make_vocabulary() {
    static const char* const kSyllables[] = {
        "ka", "ro", "mi", "tor", "el", "an", "dur", "va", "sil", "en", "gar", "tha", "nor", "is",
        "bel", "ur", "ce", "lo", "mar", "quin", "de", "fa", "xi", "zen", "hal", "or", "py", "ste",
        "wy", "ne", "ba", "ku", "li", "om", "ra", "sen", "tu", "vor", "ae", "gi"};
    constexpr uint32_t kSyllableCount = sizeof(kSyllables) / sizeof(kSyllables[0]);
    for (int i = 0; i < 800; ++i) {
      std::string word;
      const uint32_t parts = 1 + rng_.below(3) + (rng_.below(4) == 0);
      for (uint32_t p = 0; p < parts; ++p) word += kSyllables[rng_.below(kSyllableCount)];
      words_.push_back(word);
    }
    for (int i = 0; i < 300; ++i) {
      std::string phrase;
      const uint32_t length = 2 + rng_.below(5);
      for (uint32_t w = 0; w < length; ++w) phrase += (w ? " " : "") + word();
      phrases_.push_back(phrase);
    }
  }

  // Roughly 1/x over the vocabulary: few words carry most of the text.
  const std::string& word() {
    const double u = static_cast<double>(rng_.next() >> 11) / 9007199254740992.0;
    size_t index = static_cast<size_t>(std::exp(u * std::log(static_cast<double>(words_.size())))) - 1;
    if (index >= words_.size()) index = words_.size() - 1;
    return words_[index];
  }

  void put(const std::string& s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void put(char c) { out_.push_back(static_cast<uint8_t>(c)); }

  void text(size_t end) {
    while (out_.size() < end) {
      const uint32_t sentence = 4 + rng_.below(14);
      for (uint32_t i = 0; i < sentence; ++i) {
        // Set phrases recur, as names and stock wording do in game text.
        std::string w = rng_.below(2) == 0 ? phrases_[rng_.below(300)] : word();
        if (i == 0 && !w.empty()) w[0] = static_cast<char>(w[0] - 'a' + 'A');
        put(w);
        if (i + 1 < sentence) put(rng_.below(9) == 0 ? ", " : " ");
      }
      put(rng_.below(6) == 0 ? "!" : ".");
      put(rng_.below(5) == 0 ? "\r\n\r\n" : " ");
    }
  }

  void script(size_t end) {
    static const char* const kKeys[] = {"hitpoints", "armor", "speed", "range", "cost", "model",
                                        "sound", "icon", "cooldown", "damage", "mana", "level"};
    char line[160];
    while (out_.size() < end) {
      const uint32_t object = rng_.below(800);
      const char* key = kKeys[rng_.below(12)];
      const int n = rng_.below(3) == 0
                        ? std::snprintf(line, sizeof line, "unit_%04u.%s = \"%s\\%s.mdx\"\r\n", object, key,
                                        word().c_str(), word().c_str())
                        : std::snprintf(line, sizeof line, "unit_%04u.%s = %u\r\n", object, key,
                                        rng_.below(40) * 25);
      out_.insert(out_.end(), line, line + n);
    }
  }

  // Fixed-size records: an increasing id, a few flag values, coordinates
  // that drift, small counters, padding.
  void records(size_t end) {
    uint32_t id = rng_.below(100000);
    int32_t x = static_cast<int32_t>(rng_.below(8192)), y = static_cast<int32_t>(rng_.below(8192));
    while (out_.size() + 32 <= end) {
      uint8_t r[32] = {};
      id += 1 + (rng_.below(8) == 0);
      x += static_cast<int32_t>(rng_.below(9)) - 4;
      y += static_cast<int32_t>(rng_.below(9)) - 4;
      const uint32_t fields[] = {id, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                 (1u << rng_.below(6)) | 0x100u, rng_.below(16) * 100u,
                                 rng_.below(8) == 0 ? rng_.below(65536) : 0u};
      for (size_t f = 0; f < 6; ++f) {
        for (int b = 0; b < 4; ++b) r[f * 4 + b] = static_cast<uint8_t>(fields[f] >> (8 * b));
      }
      out_.insert(out_.end(), r, r + 32);
    }
    while (out_.size() < end) out_.push_back(0);
  }

  void blob(size_t end) {
    while (out_.size() < end) out_.push_back(static_cast<uint8_t>(rng_.next()));
  }

  Bytes& out_;
  Rng rng_;
  std::vector<std::string> words_;
  std::vector<std::string> phrases_;
};

Bytes make_content(size_t size) {
  Bytes out;
  ContentMaker(out).fill(size);
  return out;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path);
}

void put_u32(Bytes& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int b = 0; b < 8; ++b) out.push_back(static_cast<uint8_t>(v >> (8 * b)));
}

void write_sectors(const std::string& path, uint64_t data_offset, uint32_t file_size, uint32_t sector_size,
                   const std::vector<uint32_t>& table) {
  Bytes sectors;
  put_u64(sectors, data_offset);
  put_u32(sectors, file_size);
  put_u32(sectors, sector_size);
  put_u32(sectors, static_cast<uint32_t>(table.size()));
  for (const uint32_t entry : table) put_u32(sectors, entry);
  mpqtest::write_file(path, sectors);
}

int archive(const std::string& kind, const std::string& content_path, const std::string& prefix,
            uint16_t sector_shift) {
  mpqtest::WriterFile file;
  file.name = kContentName;
  file.data = mpqtest::read_file(content_path);
  if (kind == "encrypted") {
    file.encrypted = true;
  } else if (kind == "zlib") {
    file.compression = mpqtest::kMethodZlib;
  } else if (kind == "bzip2") {
    file.compression = mpqtest::kMethodBzip2;
  } else if (kind == "lzma") {
    file.compression = mpqtest::kMethodLzma;
  } else if (kind == "pkware") {
    // Binary literals and a 4 KiB dictionary: the form libdynamite decodes.
    file.imploded = true;
    file.pkware_coded_literals = false;
    file.pkware_dictionary_code = 6;
  } else if (kind != "stored") {
    throw std::invalid_argument("unknown archive kind " + kind);
  }
  const uint32_t file_size = static_cast<uint32_t>(file.data.size());
  mpqtest::WriterOptions options;
  options.sector_shift = sector_shift;
  mpqtest::WrittenLayout layout;
  mpqtest::write_file(prefix + ".mpq", mpqtest::write_archive({file}, options, &layout));

  const mpqtest::WrittenFile& written = layout.files.at(0);
  size_t raw = 0;
  for (const bool r : written.raw_sectors) raw += r;
  write_text(prefix + ".layout", "data_offset=" + std::to_string(layout.data_offsets.at(0)) + "\nfile_size=" +
                                     std::to_string(file_size) + "\nstored_size=" +
                                     std::to_string(written.stored_size) + "\nraw_sectors=" + std::to_string(raw) +
                                     "\nsector_size=" + std::to_string(512u << sector_shift) +
                                     "\nfile_key=" + std::to_string(written.key) + "\n");
  write_sectors(prefix + ".sectors", layout.data_offsets.at(0), file_size, 512u << sector_shift,
                written.sector_table);
  return 0;
}

// ---- real PKWARE sectors, cycled ----

struct RealSectors {
  uint32_t sector_size = 0;
  std::vector<Bytes> streams;  // each unpacks to exactly sector_size bytes
};

// The sectors of one imploded or PKWARE-compressed member, cut out by hand
// (sector table, decryption, method byte) as tests/pkware_test.cpp does.
void collect_member(const std::string& path, const std::string& name, RealSectors& real) {
  std::shared_ptr<const mpq::Archive> archive;
  if (mpq::Archive::open(path.c_str(), archive) != mpq::Status::ok) return;
  mpq::FileEntry entry;
  if (archive->find_file(name, 0x409, entry) != mpq::Status::ok) return;
  const mpq::BlockEntry& block = entry.block;
  const bool imploded = (block.flags & mpq::kFileImploded) != 0;
  if (!imploded && (block.flags & mpq::kFileCompressed) == 0) return;
  if ((block.flags & mpq::kFileSingleUnit) != 0 || block.file_size == 0) return;
  const uint32_t sector_size = archive->header().sector_size;
  if (real.sector_size == 0) real.sector_size = sector_size;
  if (sector_size != real.sector_size) return;
  const bool encrypted = (block.flags & mpq::kFileEncrypted) != 0;
  const uint32_t key = mpq::file_key(entry.name, static_cast<uint32_t>(block.offset), block.file_size,
                                     (block.flags & mpq::kFileKeyAdjusted) != 0);
  const uint32_t whole_sectors = block.file_size / sector_size;
  const uint32_t sectors = (block.file_size + sector_size - 1) / sector_size;
  const uint64_t data = archive->header().position + block.offset;
  Bytes table((size_t{sectors} + 1) * 4);
  if (archive->source().read_at(data, table) != mpq::Status::ok) return;
  if (encrypted) mpq::decrypt_block(table, key - 1);
  Bytes plain(sector_size);
  for (uint32_t i = 0; i < whole_sectors; ++i) {
    const uint32_t begin = base::load_u32le(&table[size_t{i} * 4]);
    const uint32_t end = base::load_u32le(&table[size_t{i} * 4 + 4]);
    if (end <= begin || end - begin >= sector_size) continue;  // raw, or nonsense
    Bytes sector(end - begin);
    if (archive->source().read_at(data + begin, sector) != mpq::Status::ok) continue;
    if (encrypted) mpq::decrypt_block(sector, key + i);
    if (!imploded) {
      if (sector[0] != 0x08) continue;  // PKWARE alone
      sector.erase(sector.begin());
    }
    size_t produced = 0;
    if (codec::pkware_explode(sector, plain, produced) != codec::DecodeStatus::ok || produced != sector_size) continue;
    real.streams.push_back(std::move(sector));
  }
}

// A format 1 archive holding one imploded, unencrypted file in the given
// sectors: header, sector table, sectors, then the two encrypted tables.
Bytes imploded_archive(const std::vector<const Bytes*>& sectors, uint32_t file_size, uint16_t sector_shift,
                       std::vector<uint32_t>& table) {
  constexpr uint32_t kHeaderSize = 32;
  constexpr uint32_t kHashEntries = 16;
  Bytes image(kHeaderSize);
  table.clear();
  uint32_t offset = static_cast<uint32_t>((sectors.size() + 1) * 4);
  for (const Bytes* sector : sectors) {
    table.push_back(offset);
    offset += static_cast<uint32_t>(sector->size());
  }
  table.push_back(offset);
  for (const uint32_t entry : table) put_u32(image, entry);
  for (const Bytes* sector : sectors) image.insert(image.end(), sector->begin(), sector->end());
  const uint32_t stored_size = offset;

  const uint32_t hash_offset = static_cast<uint32_t>(image.size());
  Bytes hash_table(size_t{kHashEntries} * 16, 0xFF);
  const uint32_t slot = mpq::hash_name(kContentName, mpq::HashKind::table_index) & (kHashEntries - 1);
  Bytes entry;
  put_u32(entry, mpq::hash_name(kContentName, mpq::HashKind::name_a));
  put_u32(entry, mpq::hash_name(kContentName, mpq::HashKind::name_b));
  put_u32(entry, 0);  // locale and platform: neutral
  put_u32(entry, 0);  // block 0
  std::copy(entry.begin(), entry.end(), hash_table.begin() + slot * 16);
  mpqtest::encrypt_block(hash_table, mpq::kHashTableKey);
  image.insert(image.end(), hash_table.begin(), hash_table.end());

  const uint32_t block_offset = static_cast<uint32_t>(image.size());
  Bytes block_table;
  put_u32(block_table, kHeaderSize);
  put_u32(block_table, stored_size);
  put_u32(block_table, file_size);
  put_u32(block_table, mpq::kFileExists | mpq::kFileImploded);
  mpqtest::encrypt_block(block_table, mpq::kBlockTableKey);
  image.insert(image.end(), block_table.begin(), block_table.end());

  Bytes header;
  put_u32(header, 0x1A51504D);  // "MPQ\x1A"
  put_u32(header, kHeaderSize);
  put_u32(header, static_cast<uint32_t>(image.size()));
  put_u32(header, uint32_t{sector_shift} << 16);  // format version 0, then the shift
  put_u32(header, hash_offset);
  put_u32(header, block_offset);
  put_u32(header, kHashEntries);
  put_u32(header, 1);
  std::copy(header.begin(), header.end(), image.begin());
  return image;
}

int real_pkware(const std::string& fixtures, size_t size, const std::string& prefix) {
  RealSectors real;
  for (const mpqtest::ManifestEntry& member : mpqtest::load_manifest(fixtures)) {
    if (member.archive.rfind("sc1/", 0) == 0) collect_member(fixtures + "/" + member.archive, member.name, real);
  }
  if (real.streams.empty()) throw std::runtime_error("no PKWARE sectors in " + fixtures + "/sc1");
  uint16_t shift = 0;
  while ((512u << shift) < real.sector_size) ++shift;
  if ((512u << shift) != real.sector_size) throw std::runtime_error("odd sector size");
  const size_t count = size / real.sector_size;
  std::vector<const Bytes*> cycled;
  Bytes plain(count * real.sector_size);
  for (size_t i = 0; i < count; ++i) {
    const Bytes& stream = real.streams[i % real.streams.size()];
    cycled.push_back(&stream);
    size_t produced = 0;
    codec::pkware_explode(stream, std::span<uint8_t>(plain.data() + i * real.sector_size, real.sector_size),
                          produced);
  }
  std::vector<uint32_t> table;
  const uint32_t file_size = static_cast<uint32_t>(plain.size());
  mpqtest::write_file(prefix + ".mpq", imploded_archive(cycled, file_size, shift, table));
  mpqtest::write_file(prefix + ".plain", plain);
  write_text(prefix + ".layout", "data_offset=32\nfile_size=" + std::to_string(file_size) + "\nstored_size=" +
                                     std::to_string(table.back()) + "\nreal_streams=" +
                                     std::to_string(real.streams.size()) + "\n");
  write_sectors(prefix + ".sectors", 32, file_size, real.sector_size, table);
  return 0;
}

// ---- HET/BET only ----

int het_bet(uint32_t count, const std::string& prefix) {
  std::vector<mpqtest::WriterFile> files;
  files.reserve(count);
  for (uint32_t i = 0; i + 1 < count; ++i) {
    mpqtest::WriterFile f;
    f.name = "units\\filler_" + std::to_string(i) + ".dat";
    f.data = mpqtest::pattern_bytes(16, i);
    files.push_back(std::move(f));
  }
  mpqtest::WriterFile target;
  target.name = "data\\small.txt";
  target.data = make_content(kSmallFileSize);
  files.push_back(target);
  mpqtest::WriterOptions options;
  options.sector_shift = kSectorShift;
  options.format_version = 3;
  options.het_bet_tables = true;
  options.classic_tables = false;
  options.compress_het_bet = true;
  mpqtest::WrittenLayout layout;
  mpqtest::write_file(prefix + ".mpq", mpqtest::write_archive(files, options, &layout));
  mpqtest::write_file(prefix + ".small", target.data);
  write_text(prefix + ".layout",
             "het_offset=" + std::to_string(layout.het_table_offset) + "\nhet_size=" +
                 std::to_string(layout.het_stored_size) + "\nbet_offset=" + std::to_string(layout.bet_table_offset) +
                 "\nbet_size=" + std::to_string(layout.bet_stored_size) + "\nsmall_name='" + target.name +
                 "'\nsmall_output='data_small.txt'\n");
  return 0;
}

int tables(uint32_t entries, uint32_t fillers, const std::string& prefix) {
  std::vector<mpqtest::WriterFile> files;
  files.reserve(fillers + 1);
  for (uint32_t i = 0; i < fillers; ++i) {
    mpqtest::WriterFile f;
    f.name = "units\\filler_" + std::to_string(i) + ".dat";
    f.data = mpqtest::pattern_bytes(32, i);
    files.push_back(std::move(f));
  }
  // The target's home slot in the table's last 64th (any slot for tiny tables).
  const uint32_t threshold = entries >= 1024 ? entries - entries / 64 : 0;
  std::string name;
  for (uint32_t n = 0;; ++n) {
    name = "data\\small_" + std::to_string(n) + ".txt";
    const uint32_t hash = mpq::hash_name(name, mpq::HashKind::table_index);
    if ((hash & (entries - 1)) >= threshold) break;
  }
  mpqtest::WriterFile target;
  target.name = name;
  target.data = make_content(kSmallFileSize);
  files.push_back(target);

  mpqtest::WriterOptions options;
  options.sector_shift = kSectorShift;
  options.hash_table_entries = entries;
  mpqtest::WrittenLayout layout;
  mpqtest::write_file(prefix + ".mpq", mpqtest::write_archive(files, options, &layout));
  mpqtest::write_file(prefix + ".small", target.data);
  std::string output_name = name;
  for (char& c : output_name) c = c == '\\' ? '_' : c;
  write_text(prefix + ".layout",
             "hash_table_offset=" + std::to_string(layout.hash_table_offset) + "\nhash_entries=" +
                 std::to_string(entries) + "\nblock_table_offset=" + std::to_string(layout.block_table_offset) +
                 "\nblock_entries=" + std::to_string(files.size()) + "\nsmall_name='" + name +
                 "'\nsmall_output='" + output_name + "'\n");
  return 0;
}

unsigned long number(const char* text) {
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0') throw std::invalid_argument(std::string("not a number: ") + text);
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "content" && argc == 4) {
      mpqtest::write_file(argv[3], make_content(number(argv[2]) << 20));
      return 0;
    }
    if (mode == "archive" && (argc == 5 || argc == 6)) {
      return archive(argv[2], argv[3], argv[4], static_cast<uint16_t>(argc == 6 ? number(argv[5]) : kSectorShift));
    }
    if (mode == "sc1" && argc == 5) return real_pkware(argv[2], number(argv[3]) << 20, argv[4]);
    if (mode == "het_bet" && argc == 4) return het_bet(static_cast<uint32_t>(number(argv[2])), argv[3]);
    if (mode == "tables" && argc == 5) {
      const unsigned long entries = number(argv[2]);
      if (entries == 0 || (entries & (entries - 1)) != 0) throw std::invalid_argument("ENTRIES: a power of two");
      return tables(static_cast<uint32_t>(entries), static_cast<uint32_t>(number(argv[3])), argv[4]);
    }
    std::fprintf(stderr,
                 "usage: bench_generate content SIZE_MIB OUT\n"
                 "       bench_generate archive stored|encrypted|zlib|bzip2|lzma|pkware CONTENT OUT_PREFIX\n"
                 "                              [SECTOR_SHIFT]\n"
                 "       bench_generate sc1 FIXTURES SIZE_MIB OUT_PREFIX\n"
                 "       bench_generate het_bet FILES OUT_PREFIX\n"
                 "       bench_generate tables ENTRIES FILLERS OUT_PREFIX\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_generate: %s\n", error.what());
    return 1;
  }
}
