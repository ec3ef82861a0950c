// The PKWARE DCL decoder: small streams with exact results (the published
// vector, coded-literal vectors made elsewhere, hand-made damage), round
// trips through the test encoder, and libdynamite as a second opinion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libdynamite.h>
}

#include "codec/pkware_explode.h"
#include "mpq/archive.h"
#include "mpq/byte_order.h"
#include "mpq/crypto.h"
#include "tests/support/manifest.h"
#include "tests/support/pkware_implode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec::DecodeStatus;

const std::string kFixtures = VANTOREL_FIXTURES;
const std::string kVectors = kFixtures + "/../vectors";
constexpr const char* kCodedVectors[] = {"ascii-all-literals", "ascii-dict-1024", "ascii-dict-2048",
                                         "ascii-matches-4096"};
constexpr unsigned kDictionaryCodes[] = {4, 5, 6};

Bytes hex(const char* text) {
  Bytes bytes;
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return bytes;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes read_file(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  EXPECT_TRUE(file.good()) << "cannot read " << path;
  return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

struct Decoded {
  DecodeStatus status;
  Bytes out;  // the first `produced` bytes
};

// Input and output sit in heap blocks of exactly their size, so the
// sanitizers catch a single byte read or written past either end.
Decoded explode(const Bytes& stream, size_t out_len) {
  const Bytes input(stream.begin(), stream.end());
  Bytes out(out_len);
  size_t produced = SIZE_MAX;
  const DecodeStatus status = codec::pkware_explode(input, out, produced);
  EXPECT_LE(produced, out_len);
  out.resize(std::min(produced, out_len));
  return {status, out};
}

// The published vector: literals 'A' 'I', a length-11 match at distance 2, the end code.
const Bytes kVector = hex("00 04 82 24 25 8F 80 7F");
const Bytes kVectorText = text("AIAIAIAIAIAIA");

struct Case {
  std::string what;
  Bytes input;
  size_t out_len;
  DecodeStatus want;
  Bytes want_out;  // checked when ok
};

std::vector<Case> small_cases() {
  std::vector<Case> cases = {
      {"published vector, from the fixtures", read_file(kFixtures + "/blast/test.pk"), 13, DecodeStatus::ok,
       read_file(kFixtures + "/blast/test.txt")},
      {"published vector", kVector, 13, DecodeStatus::ok, kVectorText},
      {"out larger than the content: ok, produced smaller", kVector, 20, DecodeStatus::ok, kVectorText},
      {"over-long: out one byte too small for the last match", kVector, 12, DecodeStatus::corrupt, {}},
      {"over-long: no room for the second literal", kVector, 1, DecodeStatus::corrupt, {}},
      {"over-long: no room at all", kVector, 0, DecodeStatus::corrupt, {}},
      {"bad literal-mode byte", hex("02 04 82 24 25 8F 80 7F"), 13, DecodeStatus::corrupt, {}},
      {"literal-mode byte with a high bit", hex("80 04 82 24 25 8F 80 7F"), 13, DecodeStatus::corrupt, {}},
      {"dictionary code 3, below the range", hex("00 03 82 24 25 8F 80 7F"), 13, DecodeStatus::corrupt, {}},
      {"dictionary code 7, above the range", hex("00 07 82 24 25 8F 80 7F"), 13, DecodeStatus::corrupt, {}},
      {"empty input", {}, 13, DecodeStatus::corrupt, {}},
      {"header only", hex("00 04"), 13, DecodeStatus::corrupt, {}},
      // 'A', then length 3 at distance 2 from position 1, then the end code.
      {"distance reaching before the start", hex("00 04 82 7E 04 FC 03"), 16, DecodeStatus::corrupt, {}},
      // 'A', then length 3 at distance 1, then the end code.
      {"distance reaching exactly the start", hex("00 04 82 3E 04 FC 03"), 16, DecodeStatus::ok, text("AAAA")},
      // 'A', then length 2 at distance 1 (2 low distance bits), then the end code.
      {"length-2 match", hex("00 04 82 76 02 FE 01"), 16, DecodeStatus::ok, text("AAA")},
      // 'A', then length 518 at distance 1 with the 4 KiB dictionary, then the end code.
      {"longest match, overlapping", hex("00 06 82 02 FC 07 02 FE 01"), 600, DecodeStatus::ok,
       Bytes(519, 'A')},
      // The published vector's tokens, padded to a byte, without the end code.
      {"every token complete but no end code", hex("00 04 82 24 25 0F"), 13, DecodeStatus::corrupt, {}},
      {"bytes after the end code are not read", concat(kVector, hex("FF FF")), 13, DecodeStatus::ok,
       kVectorText},
  };
  for (const char* vector : kCodedVectors) {
    const Bytes expected = read_file(kVectors + "/" + vector + ".txt");
    cases.push_back({std::string("coded literals: ") + vector, read_file(kVectors + "/" + vector + ".pk"),
                     expected.size(), DecodeStatus::ok, expected});
  }
  return cases;
}

TEST(PkwareExplode, SmallCases) {
  for (const Case& c : small_cases()) {
    const Decoded d = explode(c.input, c.out_len);
    EXPECT_EQ(to_string(d.status), to_string(c.want)) << c.what;
    if (c.want == DecodeStatus::ok) {
      EXPECT_EQ(d.out, c.want_out) << c.what;
    }
  }
}

// A stream cut anywhere before its end code fails cleanly, whatever the cut.
TEST(PkwareExplode, EveryProperPrefixFails) {
  std::vector<std::pair<std::string, Bytes>> streams = {{"published vector", kVector}};
  for (const char* vector : kCodedVectors) streams.emplace_back(vector, read_file(kVectors + "/" + vector + ".pk"));
  for (const auto& [what, stream] : streams) {
    ASSERT_FALSE(stream.empty()) << what;
    for (size_t length = 0; length < stream.size(); ++length) {
      const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
      EXPECT_EQ(to_string(explode(prefix, 4096).status), to_string(DecodeStatus::corrupt))
          << what << " cut to " << length;
    }
  }
}

// A deterministic generator, so every run tests the same bytes.
class Lcg {
 public:
  explicit Lcg(uint32_t seed) : state_(seed) {}
  uint32_t next() {
    state_ = state_ * 1664525u + 1013904223u;
    return state_ >> 8;
  }

 private:
  uint32_t state_;
};

Bytes random_bytes(size_t n, uint32_t seed) {
  Lcg lcg(seed);
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(lcg.next());
  return bytes;
}

Bytes prose(size_t n) {
  static const char* const kWords[] = {"the", "archive", "holds", "sectors", "of", "imploded", "data",
                                       "and", "a", "map", "with", "units", "player", "trigger", "string",
                                       "terrain", "is", "read", "from", "every", "file", "table", "hash"};
  Lcg lcg(7);
  std::string s;
  while (s.size() < n) {
    s += kWords[lcg.next() % std::size(kWords)];
    s += lcg.next() % 9 == 0 ? ".\n" : " ";
  }
  s.resize(n);
  return text(s);
}

Bytes runs() {
  Bytes bytes;
  const size_t lengths[] = {1, 2, 3, 517, 518, 519, 1036, 2000, 5};
  uint8_t value = 'a';
  for (const size_t length : lengths) bytes.insert(bytes.end(), length, value++);
  return bytes;
}

// Repeats of two bytes, each followed by a new one: only length-2 matches.
Bytes pairs() {
  Bytes bytes;
  for (int i = 0; i < 200; ++i) bytes.insert(bytes.end(), {'x', 'y', static_cast<uint8_t>(i)});
  return bytes;
}

struct Content {
  const char* what;
  Bytes data;
  size_t max_percent;      // the stream's size at most this share of the data's; 0: no bound
  unsigned want_longest;   // the encoder's longest match at least this
  bool want_overlap;       // some match longer than its distance
  bool want_length2;       // some length-2 match
};

std::vector<Content> contents() {
  return {
      {"text", prose(20000), 50, 20, false, false},
      {"zeros", Bytes(10000, 0), 2, 518, true, false},
      {"random", random_bytes(5000, 1), 0, 0, false, false},
      {"long runs", runs(), 5, 518, true, false},
      {"two-byte repeats", pairs(), 90, 2, false, true},
      {"one byte", text("A"), 0, 0, false, false},
      {"empty", {}, 0, 0, false, false},
      {"published vector's text", kVectorText, 0, 11, true, false},
  };
}

std::string mode_name(bool coded, unsigned dictionary_code) {
  return std::string(coded ? "coded" : "binary") + " literals, dictionary code " + std::to_string(dictionary_code);
}

TEST(PkwareRoundTrip, EncoderOutputDecodesExactly) {
  for (const Content& c : contents()) {
    for (const bool coded : {false, true}) {
      for (const unsigned dictionary_code : kDictionaryCodes) {
        const std::string what = std::string(c.what) + ", " + mode_name(coded, dictionary_code);
        mpqtest::ImplodeStats stats;
        const Bytes stream = mpqtest::pkware_implode(c.data, coded, dictionary_code, stats);
        const Decoded d = explode(stream, c.data.size());
        EXPECT_EQ(to_string(d.status), to_string(DecodeStatus::ok)) << what;
        EXPECT_EQ(d.out, c.data) << what;
        EXPECT_GE(stats.longest_match, c.want_longest) << what;
        if (c.max_percent != 0) {
          EXPECT_LE(stream.size() * 100, c.data.size() * c.max_percent) << what;
        }
        if (c.want_overlap) {
          EXPECT_GT(stats.overlapping_matches, 0u) << what;
        }
        if (c.want_length2) {
          EXPECT_GT(stats.length2_matches, 0u) << what;
        }
      }
    }
  }
}

// A random block seen again exactly one dictionary later: matches at the
// farthest distance each size allows, so the repeat costs almost nothing.
TEST(PkwareRoundTrip, MatchesReachTheWholeDictionary) {
  for (const unsigned dictionary_code : kDictionaryCodes) {
    const size_t window = size_t{64} << dictionary_code;
    const Bytes block = random_bytes(window, dictionary_code);
    const Bytes data = concat(block, block);
    for (const bool coded : {false, true}) {
      mpqtest::ImplodeStats stats;
      const Bytes stream = mpqtest::pkware_implode(data, coded, dictionary_code, stats);
      EXPECT_EQ(stats.farthest_distance, window) << mode_name(coded, dictionary_code);
      EXPECT_LT(stream.size(), mpqtest::pkware_implode(block, coded, dictionary_code).size() + 64)
          << mode_name(coded, dictionary_code);
      EXPECT_EQ(explode(stream, data.size()).out, data) << mode_name(coded, dictionary_code);
    }
  }
}

TEST(PkwareRoundTrip, EncoderReproducesThePublishedVector) {
  EXPECT_EQ(mpqtest::pkware_implode(kVectorText, false, 4), kVector);
}

TEST(PkwareRoundTrip, EncoderRejectsBadDictionaryCodes) {
  for (const unsigned code : {0u, 3u, 7u}) {
    EXPECT_THROW(mpqtest::pkware_implode(kVectorText, false, code), std::invalid_argument) << code;
  }
}

struct DynamiteIo {
  const Bytes& in;
  size_t read = 0;
  Bytes out;
};

size_t dynamite_read(void* buffer, size_t size, void* cookie) {
  auto& io = *static_cast<DynamiteIo*>(cookie);
  const size_t n = std::min(size, io.in.size() - io.read);
  std::copy_n(io.in.begin() + static_cast<std::ptrdiff_t>(io.read), n, static_cast<uint8_t*>(buffer));
  io.read += n;
  return n;
}

size_t dynamite_write(void* buffer, size_t size, void* cookie) {
  auto& io = *static_cast<DynamiteIo*>(cookie);
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  io.out.insert(io.out.end(), bytes, bytes + size);
  return size;
}

std::optional<Bytes> dynamite_explode(const Bytes& stream) {
  DynamiteIo io{stream};
  if (::dynamite_explode(dynamite_read, dynamite_write, &io) != DYNAMITE_SUCCESS) return std::nullopt;
  return io.out;
}

TEST(PkwareDynamite, AgreesOnThePublishedVector) {
  EXPECT_EQ(dynamite_explode(kVector), std::optional<Bytes>(kVectorText));
}

// libdynamite has no coded literals, so it judges the binary-literal streams.
TEST(PkwareDynamite, AgreesOnEveryBinaryLiteralStreamOfTheEncoder) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (Content& c : contents()) inputs.emplace_back(c.what, std::move(c.data));
  for (const unsigned dictionary_code : kDictionaryCodes) {
    const Bytes block = random_bytes(size_t{64} << dictionary_code, dictionary_code);
    inputs.emplace_back("block repeated a dictionary later", concat(block, block));
  }
  for (const auto& [what_data, data] : inputs) {
    for (const unsigned dictionary_code : kDictionaryCodes) {
      const std::string what = what_data + ", " + mode_name(false, dictionary_code);
      const Bytes stream = mpqtest::pkware_implode(data, false, dictionary_code);
      const Decoded ours = explode(stream, data.size());
      ASSERT_EQ(to_string(ours.status), to_string(DecodeStatus::ok)) << what;
      EXPECT_EQ(dynamite_explode(stream), std::optional<Bytes>(ours.out)) << what;
    }
  }
}

}  // namespace

// Every PKWARE stream in the real scenario archives, cut out of its sector by
// hand (sector table, decryption) and decoded by both decoders.
std::vector<Bytes> fixture_streams(const mpqtest::ManifestEntry& member, std::vector<size_t>& lengths) {
  std::vector<Bytes> streams;
  std::shared_ptr<const mpq::Archive> archive;
  const std::string path = std::string(VANTOREL_FIXTURES) + "/" + member.archive;
  if (mpq::Archive::open(path.c_str(), archive) != mpq::Status::ok) return streams;
  mpq::FileEntry entry;
  if (archive->find_file(member.name, 0x409, entry) != mpq::Status::ok) return streams;
  const mpq::BlockEntry& block = entry.block;
  const bool imploded = (block.flags & mpq::kFileImploded) != 0;
  if (!imploded && (block.flags & mpq::kFileCompressed) == 0) return streams;
  if ((block.flags & mpq::kFileSingleUnit) != 0 || block.file_size == 0) return streams;
  const bool encrypted = (block.flags & mpq::kFileEncrypted) != 0;
  const uint32_t key = mpq::file_key(entry.name, static_cast<uint32_t>(block.offset), block.file_size,
                                     (block.flags & mpq::kFileKeyAdjusted) != 0);
  const uint32_t sector_size = archive->header().sector_size;
  const uint32_t sectors = (block.file_size + sector_size - 1) / sector_size;
  const uint64_t data = archive->header().position + block.offset;
  Bytes table((sectors + 1) * 4);
  if (archive->source().read_at(data, table) != mpq::Status::ok) return streams;
  if (encrypted) mpq::decrypt_block(table, key - 1);
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint32_t begin = mpq::load_u32le(&table[i * 4]);
    const uint32_t end = mpq::load_u32le(&table[i * 4 + 4]);
    const size_t expected = std::min<size_t>(sector_size, block.file_size - size_t{i} * sector_size);
    Bytes sector(end - begin);
    if (sector.size() >= expected || archive->source().read_at(data + begin, sector) != mpq::Status::ok) continue;
    if (encrypted) mpq::decrypt_block(sector, key + i);
    if (!imploded) {
      if (sector.empty() || sector[0] != 0x08) continue;
      sector.erase(sector.begin());
    }
    streams.push_back(std::move(sector));
    lengths.push_back(expected);
  }
  return streams;
}

TEST(PkwareDynamite, AgreesOnEveryStreamInTheRealArchives) {
  size_t checked = 0;
  for (const mpqtest::ManifestEntry& member : mpqtest::load_manifest(VANTOREL_FIXTURES)) {
    if (member.archive.rfind("sc1/", 0) != 0) continue;
    std::vector<size_t> lengths;
    const std::vector<Bytes> streams = fixture_streams(member, lengths);
    for (size_t i = 0; i < streams.size(); ++i) {
      const Decoded ours = explode(streams[i], lengths[i]);
      ASSERT_EQ(to_string(ours.status), to_string(DecodeStatus::ok))
          << member.archive << " " << member.name << " #" << i;
      EXPECT_EQ(ours.out.size(), lengths[i]) << member.name << " #" << i;
      EXPECT_EQ(dynamite_explode(streams[i]), std::optional<Bytes>(ours.out)) << member.name << " #" << i;
      ++checked;
    }
  }
  EXPECT_GT(checked, 1000u) << "the scenario archives hold far more PKWARE streams than that";
}
