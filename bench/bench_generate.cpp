// bench_generate: makes the benchmark's inputs with the project's test
// writer, and writes beside each archive what the floor programs need to
// decode the same bytes without the reader (offsets, sector table).
//
//   bench_generate content SIZE_MIB OUT
//       deterministic game-data-like bytes (text, scripts, record tables,
//       some incompressible blobs).
//   bench_generate archive KIND CONTENT OUT_PREFIX
//       KIND stored|zlib|bzip2|pkware: one file "data\content.bin" in
//       4 KiB sectors; writes OUT_PREFIX.mpq, .layout (shell variables)
//       and .sectors (binary: u64 data offset, u32 file size, u32 sector
//       size, u32 entry count, then the plain sector table).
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

#include "mpq/crypto.h"
#include "tests/support/mpq_writer.h"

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

int archive(const std::string& kind, const std::string& content_path, const std::string& prefix) {
  mpqtest::WriterFile file;
  file.name = kContentName;
  file.data = mpqtest::read_file(content_path);
  if (kind == "zlib") {
    file.compression = mpqtest::kMethodZlib;
  } else if (kind == "bzip2") {
    file.compression = mpqtest::kMethodBzip2;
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
  options.sector_shift = kSectorShift;
  mpqtest::WrittenLayout layout;
  mpqtest::write_file(prefix + ".mpq", mpqtest::write_archive({file}, options, &layout));

  const mpqtest::WrittenFile& written = layout.files.at(0);
  size_t raw = 0;
  for (const bool r : written.raw_sectors) raw += r;
  write_text(prefix + ".layout", "data_offset=" + std::to_string(layout.data_offsets.at(0)) + "\nfile_size=" +
                                     std::to_string(file_size) + "\nstored_size=" +
                                     std::to_string(written.stored_size) + "\nraw_sectors=" + std::to_string(raw) +
                                     "\n");
  Bytes sectors;
  put_u64(sectors, layout.data_offsets.at(0));
  put_u32(sectors, file_size);
  put_u32(sectors, 512u << kSectorShift);
  put_u32(sectors, static_cast<uint32_t>(written.sector_table.size()));
  for (const uint32_t entry : written.sector_table) put_u32(sectors, entry);
  mpqtest::write_file(prefix + ".sectors", sectors);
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
    if (mode == "archive" && argc == 5) return archive(argv[2], argv[3], argv[4]);
    if (mode == "tables" && argc == 5) {
      const unsigned long entries = number(argv[2]);
      if (entries == 0 || (entries & (entries - 1)) != 0) throw std::invalid_argument("ENTRIES: a power of two");
      return tables(static_cast<uint32_t>(entries), static_cast<uint32_t>(number(argv[3])), argv[4]);
    }
    std::fprintf(stderr,
                 "usage: bench_generate content SIZE_MIB OUT\n"
                 "       bench_generate archive stored|zlib|bzip2|pkware CONTENT OUT_PREFIX\n"
                 "       bench_generate tables ENTRIES FILLERS OUT_PREFIX\n");
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_generate: %s\n", error.what());
    return 1;
  }
}
