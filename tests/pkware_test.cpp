// SPDX-License-Identifier: MIT
// The PKWARE DCL decoder: small streams with exact results (the published
// vector, coded-literal vectors made elsewhere, hand-made damage), round
// trips through the test encoder, libdynamite as a second opinion, and the
// streaming form against the whole-buffer one.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

#include "base/byte_order.h"
#include "codec/pkware_explode.h"
#include "mpq/common/crypto.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/shared_data.h"
#include "tests/support/stream_driver.h"
#include "writer/manifest.h"
#include "writer/pkware_implode.h"

namespace {

using Bytes = std::vector<uint8_t>;
using codec::DecodeStatus;

const std::string& kFixtures = mpqtest::fixtures_dir();
const std::string& kVectors = mpqtest::vectors_dir();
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

using mpqtest::Decoded;

// Input in a heap block of exactly its size, so the sanitizers see a byte
// read past it; output of exactly out_len bytes, followed by guard bytes
// that must stay as they were, so every build sees a byte written past it
// (tests/support/stream_driver.h).
Decoded explode(const Bytes& stream, size_t out_len) {
  return mpqtest::decode_whole(
      [](std::span<const uint8_t> in, std::span<uint8_t> out, size_t& produced) {
        return codec::pkware_explode(in, out, produced);
      },
      stream, out_len);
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
      // The same two, far from the input's and the output's ends.
      {"distance before the start, far from both ends", concat(hex("00 04 82 7E 04 FC 03"), Bytes(16, 0xFF)), 4096,
       DecodeStatus::corrupt, {}},
      {"distance at the start, far from both ends", concat(hex("00 04 82 3E 04 FC 03"), Bytes(16, 0xFF)), 4096,
       DecodeStatus::ok, text("AAAA")},
      // 'A', then length 2 at distance 1 (2 low distance bits), then the end code.
      {"length-2 match", hex("00 04 82 76 02 FE 01"), 16, DecodeStatus::ok, text("AAA")},
      // 'A', then length 518 at distance 1 with the 4 KiB dictionary, then the end code.
      {"longest match, overlapping", hex("00 06 82 02 FC 07 02 FE 01"), 600, DecodeStatus::ok,
       Bytes(519, 'A')},
      // The same far from the input's end, with out just large enough and one
      // byte short: a match that fits but not with room to spare.
      {"longest match ending at out's end, far from the input's end",
       concat(hex("00 06 82 02 FC 07 02 FE 01"), Bytes(16, 0xFF)), 519, DecodeStatus::ok, Bytes(519, 'A')},
      {"over-long: longest match one byte past out's end, far from the input's end",
       concat(hex("00 06 82 02 FC 07 02 FE 01"), Bytes(16, 0xFF)), 518, DecodeStatus::corrupt, {}},
      // The published vector's tokens, padded to a byte, without the end code.
      {"every token complete but no end code", hex("00 04 82 24 25 0F"), 13, DecodeStatus::corrupt, {}},
      {"bytes after the end code are not read", concat(kVector, hex("FF FF")), 13, DecodeStatus::ok,
       kVectorText},
  };
  return cases;
}

// Streams made elsewhere: the published vector as the fixtures keep it, and
// the coded-literal vectors (callers check that both folders are there).
std::vector<Case> published_cases() {
  std::vector<Case> cases = {
      {"published vector, from the fixtures", read_file(kFixtures + "/blast/test.pk"), 13, DecodeStatus::ok,
       read_file(kFixtures + "/blast/test.txt")},
  };
  for (const char* vector : kCodedVectors) {
    const Bytes expected = read_file(kVectors + "/" + vector + ".txt");
    cases.push_back({std::string("coded literals: ") + vector, read_file(kVectors + "/" + vector + ".pk"),
                     expected.size(), DecodeStatus::ok, expected});
  }
  return cases;
}

void expect_outcomes(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Decoded d = explode(c.input, c.out_len);
    EXPECT_EQ(to_string(d.status), to_string(c.want)) << c.what;
    if (c.want == DecodeStatus::ok) {
      EXPECT_EQ(d.out, c.want_out) << c.what;
    }
  }
}

TEST(PkwareExplode, SmallCases) { expect_outcomes(small_cases()); }

TEST(PkwareExplode, PublishedVectors) {
  VANTOREL_NEEDS_FIXTURES();
  VANTOREL_NEEDS_VECTORS();
  expect_outcomes(published_cases());
}

// A stream cut anywhere before its end code fails cleanly, whatever the cut.
TEST(PkwareExplode, EveryProperPrefixFails) {
  VANTOREL_NEEDS_VECTORS();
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

// Matches shorter-reaching than they are long, at every distance where the
// copy changes its way (below 8, 8, 16, 32 and either side): each period
// repeated far from the output's end and again right at it.
TEST(PkwareRoundTrip, RepeatsOfEveryPeriodDecodeExactly) {
  for (const size_t period : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64}) {
    Bytes data;
    for (const size_t length : {2000, 40}) {
      const Bytes seed = random_bytes(period, static_cast<uint32_t>(period + length));
      for (size_t i = 0; i < length; ++i) data.push_back(seed[i % period]);
    }
    for (const bool coded : {false, true}) {
      const std::string what = "period " + std::to_string(period) + ", " + mode_name(coded, 6);
      mpqtest::ImplodeStats stats;
      const Bytes stream = mpqtest::pkware_implode(data, coded, 6, stats);
      EXPECT_GT(stats.overlapping_matches, 0u) << what;
      EXPECT_EQ(explode(stream, data.size()).out, data) << what;
      EXPECT_EQ(explode(stream, data.size() + 1000).out, data) << what << ", output to spare";
    }
  }
}

// The fast copies write whole chunks past a match's end, so they may run
// only where the output has room for that after it. A match of every way of
// copying (distance below 8, 8, 16, 32 and more) and of many lengths, then
// a tail of 0 to 47 literals, decoded into exactly its size: whichever loop
// copies the match, nothing lands past the output (explode's guard bytes),
// in both forms.
TEST(PkwareRoundTrip, MatchesNearTheOutputsEndWriteNothingPastIt) {
  const Bytes noise = random_bytes(64 + 518 + 47, 99);
  for (const size_t distance : {1, 5, 8, 16, 32, 64}) {
    for (const size_t length : {3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 517}) {
      for (size_t tail = 0; tail < 48; ++tail) {
        Bytes data(noise.begin(), noise.begin() + 64);
        for (size_t i = 0; i < length; ++i) data.push_back(data[data.size() - distance]);
        data.insert(data.end(), noise.begin() + 64 + 518, noise.begin() + 64 + 518 + static_cast<std::ptrdiff_t>(tail));
        const Bytes stream = mpqtest::pkware_implode(data, false, 6);
        const std::string what = "distance " + std::to_string(distance) + ", length " + std::to_string(length) +
                                 ", " + std::to_string(tail) + " literals after";
        SCOPED_TRACE(what);
        ASSERT_EQ(explode(stream, data.size()).out, data) << what;
        codec::PkwareStream decoder;
        ASSERT_EQ(mpqtest::decode_streaming(decoder, stream, data.size(), {mpqtest::kWhole, mpqtest::kWhole, false}).out,
                  data)
            << what;
      }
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

// A decoder's verdict on one stream: its output, or nullopt if it failed.
using Verdict = std::optional<Bytes>;

Verdict dynamite_explode(const Bytes& stream) {
  DynamiteIo io{stream};
  if (::dynamite_explode(dynamite_read, dynamite_write, &io) != DYNAMITE_SUCCESS) return std::nullopt;
  return io.out;
}

bool write_all(int fd, const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads exactly `size` bytes unless the deadline passes or the pipe ends first.
bool read_all(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* p = static_cast<uint8_t*>(data);
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count()) + 1) <= 0) return false;
    const ssize_t n = ::read(fd, p, size);
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Runs `decode` over every stream in a child process that is killed when
// `limit` passes: nullopt then, so a decoder that loops (libdynamite does on
// some damaged streams) fails its test at once instead of hanging it. The
// child sends each verdict as a flag byte, a length and the bytes.
template <typename Decode>
std::optional<std::vector<Verdict>> verdicts_in_child(const std::vector<Bytes>& streams, Decode decode,
                                                      std::chrono::milliseconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(fds[0]);
    for (const Bytes& stream : streams) {
      const Verdict verdict = decode(stream);
      const uint8_t ok = verdict.has_value();
      const uint64_t size = ok ? verdict->size() : 0;
      if (!write_all(fds[1], &ok, 1) || !write_all(fds[1], &size, 8) ||
          (ok && !write_all(fds[1], verdict->data(), size))) {
        ::_exit(1);
      }
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<Verdict> verdicts;
  for (size_t i = 0; i < streams.size(); ++i) {
    uint8_t ok = 0;
    uint64_t size = 0;
    if (!read_all(fds[0], &ok, 1, deadline) || !read_all(fds[0], &size, 8, deadline) || size > (64u << 20)) break;
    Bytes out(size);
    if (!read_all(fds[0], out.data(), out.size(), deadline)) break;
    verdicts.push_back(ok ? Verdict(std::move(out)) : std::nullopt);
  }
  ::close(fds[0]);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  if (verdicts.size() != streams.size()) return std::nullopt;
  return verdicts;
}

constexpr std::chrono::milliseconds kDynamiteTimeLimit{20000};  // far longer than any comparison here needs

// Our decoder and libdynamite on the same streams: both succeed with the same bytes.
void expect_dynamite_agrees(const std::vector<Bytes>& streams, const std::vector<size_t>& lengths,
                            const std::vector<std::string>& names) {
  const auto verdicts = verdicts_in_child(streams, dynamite_explode, kDynamiteTimeLimit);
  ASSERT_TRUE(verdicts.has_value()) << "libdynamite did not finish within its time limit";
  for (size_t i = 0; i < streams.size(); ++i) {
    const Decoded ours = explode(streams[i], lengths[i]);
    ASSERT_EQ(to_string(ours.status), to_string(DecodeStatus::ok)) << names[i];
    EXPECT_EQ((*verdicts)[i], Verdict(ours.out)) << names[i];
  }
}

TEST(PkwareDynamite, AgreesOnThePublishedVector) {
  expect_dynamite_agrees({kVector}, {kVectorText.size()}, {"published vector"});
}

// The time limit holds: a decoder that never returns costs the limit, and
// the verdicts of one that answers come back in order.
TEST(PkwareDynamite, ComparisonEndsAtItsTimeLimit) {
  const std::vector<Bytes> streams = {kVector, hex("00 07")};
  const auto start = std::chrono::steady_clock::now();
  const auto stuck = verdicts_in_child(
      streams,
      [](const Bytes&) -> Verdict {
        for (;;) ::pause();
      },
      std::chrono::milliseconds(300));
  EXPECT_FALSE(stuck.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  const auto answered = verdicts_in_child(streams, dynamite_explode, kDynamiteTimeLimit);
  EXPECT_EQ(answered, std::optional<std::vector<Verdict>>({Verdict(kVectorText), std::nullopt}));
}

// libdynamite has no coded literals, so it judges the binary-literal streams.
TEST(PkwareDynamite, AgreesOnEveryBinaryLiteralStreamOfTheEncoder) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (Content& c : contents()) inputs.emplace_back(c.what, std::move(c.data));
  for (const unsigned dictionary_code : kDictionaryCodes) {
    const Bytes block = random_bytes(size_t{64} << dictionary_code, dictionary_code);
    inputs.emplace_back("block repeated a dictionary later", concat(block, block));
  }
  std::vector<Bytes> streams;
  std::vector<size_t> lengths;
  std::vector<std::string> names;
  for (const auto& [what_data, data] : inputs) {
    for (const unsigned dictionary_code : kDictionaryCodes) {
      streams.push_back(mpqtest::pkware_implode(data, false, dictionary_code));
      lengths.push_back(data.size());
      names.push_back(what_data + ", " + mode_name(false, dictionary_code));
    }
  }
  expect_dynamite_agrees(streams, lengths, names);
}

struct RealStream {
  std::string what;
  Bytes stream;
  size_t length;  // the sector's expected length
};

// The PKWARE streams of one member of the real scenario archives, cut out of
// its sectors by hand (sector table, decryption).
void add_fixture_streams(const mpqtest::ManifestEntry& member, std::vector<RealStream>& streams) {
  std::shared_ptr<const mpq::Archive> archive;
  const std::string path = kFixtures + "/" + member.archive;
  if (mpq::Archive::open(path.c_str(), archive) != mpq::Status::ok) return;
  mpq::FileEntry entry;
  if (archive->find_file(member.name, 0x409, entry) != mpq::Status::ok) return;
  const mpq::BlockEntry& block = entry.block;
  const bool imploded = (block.flags & mpq::kFileImploded) != 0;
  if (!imploded && (block.flags & mpq::kFileCompressed) == 0) return;
  if ((block.flags & mpq::kFileSingleUnit) != 0 || block.file_size == 0) return;
  const bool encrypted = (block.flags & mpq::kFileEncrypted) != 0;
  const uint32_t key = mpq::file_key(entry.name, static_cast<uint32_t>(block.offset), block.file_size,
                                     (block.flags & mpq::kFileKeyAdjusted) != 0);
  const uint32_t sector_size = archive->header().sector_size;
  const uint32_t sectors = (block.file_size + sector_size - 1) / sector_size;
  const uint64_t data = archive->header().position + block.offset;
  Bytes table((sectors + 1) * 4);
  if (archive->source().read_at(data, table) != mpq::Status::ok) return;
  if (encrypted) mpq::decrypt_block(table, key - 1);
  for (uint32_t i = 0; i < sectors; ++i) {
    const uint32_t begin = base::load_u32le(&table[i * 4]);
    const uint32_t end = base::load_u32le(&table[i * 4 + 4]);
    const size_t expected = std::min<size_t>(sector_size, block.file_size - size_t{i} * sector_size);
    Bytes sector(end - begin);
    if (sector.size() >= expected || archive->source().read_at(data + begin, sector) != mpq::Status::ok) continue;
    if (encrypted) mpq::decrypt_block(sector, key + i);
    if (!imploded) {
      if (sector.empty() || sector[0] != 0x08) continue;
      sector.erase(sector.begin());
    }
    streams.push_back({member.archive + " " + member.name + " #" + std::to_string(i), std::move(sector), expected});
  }
}

// Every PKWARE stream in the real scenario archives, read once.
const std::vector<RealStream>& real_streams() {
  static const std::vector<RealStream> streams = [] {
    std::vector<RealStream> all;
    for (const mpqtest::ManifestEntry& member : mpqtest::load_manifest(kFixtures)) {
      if (member.archive.rfind("sc1/", 0) == 0) add_fixture_streams(member, all);
    }
    return all;
  }();
  return streams;
}

TEST(PkwareDynamite, AgreesOnEveryStreamInTheRealArchives) {
  VANTOREL_NEEDS_FIXTURES();
  std::vector<Bytes> streams;
  std::vector<size_t> lengths;
  std::vector<std::string> names;
  for (const RealStream& s : real_streams()) {
    const Decoded ours = explode(s.stream, s.length);
    ASSERT_EQ(to_string(ours.status), to_string(DecodeStatus::ok)) << s.what;
    EXPECT_EQ(ours.out.size(), s.length) << s.what;
    streams.push_back(s.stream);
    lengths.push_back(s.length);
    names.push_back(s.what);
  }
  EXPECT_GT(streams.size(), 1000u) << "the scenario archives hold far more PKWARE streams than that";
  expect_dynamite_agrees(streams, lengths, names);
}

// ---- The streaming form, against the whole-buffer form.

using mpqtest::Feeding;
using mpqtest::kFeedings;
using mpqtest::feeding_name;

// Fed by the shared driver: pieces of any size, empty calls, each output
// piece guarded. A stream still asking for output once all of it is used
// is longer than the output: corrupt, as the whole-buffer form says.
Decoded stream_explode(codec::PkwareStream& decoder, const Bytes& stream, size_t out_len, const Feeding& feeding,
                       uint32_t seed = 1) {
  return mpqtest::decode_streaming(decoder, stream, out_len, feeding, seed);
}

Decoded stream_explode(const Bytes& stream, size_t out_len, const Feeding& feeding, uint32_t seed = 1) {
  codec::PkwareStream decoder;
  return stream_explode(decoder, stream, out_len, feeding, seed);
}

// Both forms give the same outcome, and the same bytes up to where it was
// decided (for a failure: everything before the token that failed).
void expect_forms_agree(const Bytes& stream, size_t out_len, const std::string& what) {
  const Decoded whole = explode(stream, out_len);
  for (const Feeding& feeding : kFeedings) {
    const Decoded streamed = stream_explode(stream, out_len, feeding);
    ASSERT_EQ(to_string(streamed.status), to_string(whole.status)) << what << ", " << feeding_name(feeding);
    ASSERT_EQ(streamed.out, whole.out) << what << ", " << feeding_name(feeding);
  }
}

TEST(PkwareStream, AgreesOnEveryStreamInTheRealArchives) {
  VANTOREL_NEEDS_FIXTURES();
  ASSERT_GT(real_streams().size(), 1000u);
  for (const RealStream& s : real_streams()) {
    ASSERT_EQ(to_string(explode(s.stream, s.length).status), to_string(DecodeStatus::ok)) << s.what;
    expect_forms_agree(s.stream, s.length, s.what);
  }
}

TEST(PkwareStream, AgreesOnEncoderStreams) {
  for (const Content& c : contents()) {
    for (const bool coded : {false, true}) {
      for (const unsigned dictionary_code : kDictionaryCodes) {
        const Bytes stream = mpqtest::pkware_implode(c.data, coded, dictionary_code);
        const std::string what = std::string(c.what) + ", " + mode_name(coded, dictionary_code);
        ASSERT_EQ(explode(stream, c.data.size()).out, c.data) << what;
        expect_forms_agree(stream, c.data.size(), what);
      }
    }
  }
}

// The hand-made and published cases, failures included: the same outcome at
// the same point, also where the output is too small.
void expect_forms_agree_on(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const Decoded whole = explode(c.input, c.out_len);
    ASSERT_EQ(to_string(whole.status), to_string(c.want)) << c.what;
    for (const Feeding& feeding : kFeedings) {
      const Decoded streamed = stream_explode(c.input, c.out_len, feeding);
      EXPECT_EQ(to_string(streamed.status), to_string(c.want)) << c.what << ", " << feeding_name(feeding);
      // A match cut by a full output is partly written by the streaming form only.
      const bool over_long = c.what.rfind("over-long", 0) == 0;
      if (!over_long) {
        EXPECT_EQ(streamed.out, whole.out) << c.what << ", " << feeding_name(feeding);
      }
    }
  }
}

TEST(PkwareStream, AgreesOnTheSmallCases) { expect_forms_agree_on(small_cases()); }

TEST(PkwareStream, AgreesOnThePublishedVectors) {
  VANTOREL_NEEDS_FIXTURES();
  VANTOREL_NEEDS_VECTORS();
  expect_forms_agree_on(published_cases());
}

// Cut anywhere before its end, a stream fails in both forms after the same
// output: the tokens that were whole.
TEST(PkwareStream, EveryProperPrefixFailsAtTheSamePoint) {
  VANTOREL_NEEDS_FIXTURES();
  VANTOREL_NEEDS_VECTORS();
  std::vector<std::pair<std::string, Bytes>> streams = {{"published vector", kVector}};
  for (const char* vector : kCodedVectors) streams.emplace_back(vector, read_file(kVectors + "/" + vector + ".pk"));
  for (const bool coded : {false, true}) {
    streams.emplace_back(mode_name(coded, 6), mpqtest::pkware_implode(prose(600), coded, 6));
  }
  streams.emplace_back(real_streams().front().what, real_streams().front().stream);
  for (const auto& [what, stream] : streams) {
    for (size_t length = 0; length < stream.size(); ++length) {
      const Bytes prefix(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(length));
      const std::string cut = what + " cut to " + std::to_string(length);
      ASSERT_EQ(to_string(explode(prefix, 8192).status), to_string(DecodeStatus::corrupt)) << cut;
      expect_forms_agree(prefix, 8192, cut);
    }
  }
}

// reset() leaves nothing of the last stream behind, whether it ended, failed
// or stopped halfway.
TEST(PkwareStream, ResetStartsAfresh) {
  const Bytes text_stream = mpqtest::pkware_implode(prose(5000), true, 6);
  const Bytes zeros_stream = mpqtest::pkware_implode(Bytes(3000, 0), false, 4);
  const Feeding whole{mpqtest::kWhole, mpqtest::kWhole, false};
  const Feeding random{mpqtest::kRandomPieces, mpqtest::kRandomPieces, false};
  codec::PkwareStream decoder;
  EXPECT_EQ(stream_explode(decoder, text_stream, 5000, random).out, prose(5000));
  decoder.reset();
  EXPECT_EQ(to_string(stream_explode(decoder, hex("00 07 82"), 16, whole).status), to_string(DecodeStatus::corrupt));
  decoder.reset();
  EXPECT_EQ(stream_explode(decoder, zeros_stream, 3000, random).out, Bytes(3000, 0));
  decoder.reset();
  // Stopped halfway: the output ran out in the middle of the text.
  EXPECT_EQ(to_string(stream_explode(decoder, text_stream, 100, random).status), to_string(DecodeStatus::corrupt));
  decoder.reset();
  EXPECT_EQ(stream_explode(decoder, zeros_stream, 3000, whole).out, Bytes(3000, 0));
}

// After its end or a failure the stream stays there, whatever it is offered.
TEST(PkwareStream, OutcomesAreFinalUntilReset) {
  struct Final {
    const char* what;
    Bytes stream;
    DecodeStatus want;
  };
  const Final cases[] = {{"ended", kVector, DecodeStatus::ok},
                         {"failed", hex("00 04 82 7E 04 FC 03"), DecodeStatus::corrupt}};
  for (const Final& c : cases) {
    codec::PkwareStream decoder;
    EXPECT_EQ(to_string(stream_explode(decoder, c.stream, 64, {mpqtest::kWhole, mpqtest::kWhole, false}).status),
              to_string(c.want));
    Bytes out(64, 0xEE);
    size_t consumed = SIZE_MAX, produced = SIZE_MAX;
    EXPECT_EQ(to_string(decoder.step(kVector, true, out, consumed, produced)), to_string(c.want)) << c.what;
    EXPECT_EQ(consumed + produced, 0u) << c.what;
    EXPECT_EQ(out, Bytes(64, 0xEE)) << c.what;
  }
}

// Its whole state is the object: a 4 KiB window and a few words.
static_assert(sizeof(codec::PkwareStream) <= 4096 + 64);

}  // namespace
