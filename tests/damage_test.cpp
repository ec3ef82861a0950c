// SPDX-License-Identifier: MIT
// Damaged archives: every fixture and every sample archive, overwritten in a
// few bytes of its header, tables, sector tables or data (deterministic
// seeds), then opened and read in full. Nothing may crash (the sanitized
// build watches memory), and every read either fails with nothing delivered
// or delivers exactly what is left of the reported size; every failure says
// which check failed.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/shared_data.h"
#include "tests/support/status_names.h"
#include "writer/manifest.h"
#include "writer/sample_archives.h"

namespace {

using Bytes = std::vector<uint8_t>;
const std::string& kFixtures = mpqtest::fixtures_dir();
constexpr uint16_t kLocale = 0x409;

struct Region {
  uint64_t begin = 0;
  uint64_t length = 0;
};

// Where an archive keeps its structure; regions are file offsets.
struct Target {
  std::string what;
  Bytes image;
  std::vector<std::string> names;
  uint64_t content_bytes = 0;  // what one pass reads
  std::vector<Region> regions[4];  // header, tables, sector tables, data
};


// Opens and reads every name, checking the read contract on each call.
// Counts files read whole and files that failed somewhere; first_failure
// names the first failed read and the reader's reason.
void read_everything(const Bytes& image, const std::vector<std::string>& names, size_t& whole, size_t& failed,
                     const std::string& context, std::string& first_failure) {
  // Every failure says which check failed.
  std::shared_ptr<const mpq::Archive> archive;
  mpq::FailureReason reason;
  if (mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive, reason) != mpq::Status::ok) {
    ASSERT_NE(reason.check, mpq::Check::none) << context << ": an open failed without a reason";
    ++failed;
    return;
  }
  static constexpr size_t kPieces[] = {4096, 61, 777, 65536};
  std::vector<uint8_t> buffer;
  for (size_t n = 0; n < names.size(); ++n) {
    mpq::FileEntry entry;
    std::unique_ptr<mpq::FileReader> reader;
    reason = {};
    if (archive->find_file(names[n], kLocale, entry, reason) != mpq::Status::ok) {
      ASSERT_NE(reason.check, mpq::Check::none) << context << " " << names[n] << ": a lookup failed without a reason";
      ++failed;
      continue;
    }
    if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) {
      ++failed;
      continue;
    }
    const size_t piece = kPieces[n % std::size(kPieces)];
    buffer.resize(piece);
    uint64_t total = 0;
    bool ok = true;
    for (;;) {
      size_t delivered = 0;
      if (reader->read(buffer, delivered) != mpq::Status::ok) {
        ASSERT_EQ(delivered, 0u) << context << " " << names[n] << ": a failed read delivered bytes ("
                                 << reader->last_failure() << ")";
        ASSERT_NE(reader->last_failure().check, mpq::Check::none)
            << context << " " << names[n] << ": a read failed without a reason";
        if (first_failure.empty()) {
          std::ostringstream text;
          text << names[n] << ": " << reader->last_failure();
          first_failure = text.str();
        }
        ok = false;
        break;
      }
      // Never past the size: a reader that goes on would keep this loop going.
      ASSERT_LE(total, reader->size()) << context << " " << names[n] << ": read past the file's size";
      ASSERT_EQ(delivered, std::min<uint64_t>(piece, reader->size() - total))
          << context << " " << names[n] << ": not exactly what was left";
      if (delivered == 0) break;
      total += delivered;
    }
    if (ok) {
      ASSERT_EQ(total, reader->size()) << context << " " << names[n];
      ++whole;
    } else {
      ++failed;
    }
  }
}

// Regions of an archive found through the reader itself (for the fixtures,
// whose layout nobody wrote down): the header, both tables, and for each
// listed file its sector table (the first bytes of its data) and its data.
void find_regions(Target& t) {
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpq::Archive::open(std::make_unique<mpq::MemorySource>(t.image), archive), mpq::Status::ok) << t.what;
  const mpq::ArchiveHeader& h = archive->header();
  t.regions[0].push_back({h.position, 0x2C});
  t.regions[1].push_back({h.position + h.hash_table_offset, uint64_t{16} * h.hash_entries_present()});
  t.regions[1].push_back({h.position + h.block_table_offset, uint64_t{16} * h.block_entries_present()});
  if (h.het_bet_present()) {
    t.regions[1].push_back({h.position + h.het_table_offset, 64});
    t.regions[1].push_back({h.position + h.bet_table_offset, 96});
  }
  for (const std::string& name : t.names) {
    mpq::FileEntry entry;
    if (archive->find_file(name, kLocale, entry) != mpq::Status::ok || entry.block.stored_size == 0) continue;
    const uint64_t data = h.position + entry.block.offset;
    t.regions[2].push_back({data, std::min<uint64_t>(entry.block.stored_size, 64)});
    t.regions[3].push_back({data, entry.block.stored_size});
  }
}

// Members up to kLargestMember bytes (or the smallest, where all are
// larger), at most kMostNames of them spread over the list: enough to reach
// every structure while the whole test stays quick.
std::vector<Target> fixture_targets() {
  constexpr uint64_t kLargestMember = 128 * 1024;
  constexpr size_t kMostNames = 48;
  std::map<std::string, std::vector<const mpqtest::ManifestEntry*>> members;
  const std::vector<mpqtest::ManifestEntry> manifest = mpqtest::load_manifest(kFixtures);
  for (const mpqtest::ManifestEntry& m : manifest) members[m.archive].push_back(&m);
  std::vector<Target> targets;
  for (auto& [archive, entries] : members) {
    Target t;
    t.what = archive;
    std::ifstream in(kFixtures + "/" + archive, std::ios::binary);
    t.image.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::vector<const mpqtest::ManifestEntry*> small;
    for (const mpqtest::ManifestEntry* m : entries) {
      if (m->size <= kLargestMember) small.push_back(m);
    }
    if (small.empty()) {
      small.push_back(*std::min_element(entries.begin(), entries.end(),
                                        [](auto* x, auto* y) { return x->size < y->size; }));
    }
    const size_t keep = std::min(kMostNames, small.size());
    for (size_t i = 0; i < keep; ++i) {
      const mpqtest::ManifestEntry* m = small[i * small.size() / keep];
      t.names.push_back(m->name);
      t.content_bytes += m->size;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

std::vector<Target> sample_targets() {
  std::vector<Target> targets;
  for (fuzz::SampleArchive& a : fuzz::sample_archives()) {
    Target t;
    t.what = "sample " + a.what;
    t.image = std::move(a.image);
    t.names = a.names;
    targets.push_back(std::move(t));
  }
  return targets;
}

// Overwrites 1 to 4 bytes inside one region (clipped to the image).
void damage(Bytes& image, const Region& region, std::mt19937& random) {
  if (region.begin >= image.size() || region.length == 0) return;
  const uint64_t length = std::min<uint64_t>(region.length, image.size() - region.begin);
  const int count = 1 + static_cast<int>(random() % 4);
  for (int i = 0; i < count; ++i) {
    image[region.begin + random() % length] = static_cast<uint8_t>(random());
  }
}

TEST(Damage, EveryArchiveSurvivesOverwrittenBytes) {
  VANTOREL_NEEDS_FIXTURES();
  std::vector<Target> targets = fixture_targets();
  ASSERT_EQ(targets.size(), 18u) << "fixture archives under " << kFixtures;
  for (Target& t : sample_targets()) targets.push_back(std::move(t));

  // Runs per archive: kMostRuns, fewer where one pass reads a lot.
  constexpr int kMostRuns = 40;
  constexpr int kFewestRuns = 8;
  constexpr uint64_t kBytesPerArchive = 8u << 20;
  size_t damaged_failures[4] = {};
  for (size_t a = 0; a < targets.size(); ++a) {
    Target& t = targets[a];
    find_regions(t);
    // Undamaged, every name reads whole: the damage below is what fails.
    size_t whole = 0;
    size_t failed = 0;
    std::string first_failure;
    read_everything(t.image, t.names, whole, failed, t.what, first_failure);
    ASSERT_EQ(failed, 0u) << t.what << " fails before any damage; first: " << first_failure;

    const int runs = static_cast<int>(
        std::clamp<uint64_t>(kBytesPerArchive / std::max<uint64_t>(t.content_bytes, 1), kFewestRuns, kMostRuns));
    for (int run = 0; run < runs; ++run) {
      std::mt19937 random(static_cast<uint32_t>(a * 1000 + run));
      const int kind = run % 4;
      const std::vector<Region>& regions = t.regions[kind];
      if (regions.empty()) continue;
      Bytes image = t.image;
      damage(image, regions[random() % regions.size()], random);
      whole = failed = 0;
      read_everything(image, t.names, whole, failed, t.what + " run " + std::to_string(run), first_failure);
      if (testing::Test::HasFatalFailure()) return;
      damaged_failures[kind] += failed;
    }
  }
  // The damage reached every kind of structure: each kind made reads fail.
  for (int kind = 0; kind < 4; ++kind) EXPECT_GT(damaged_failures[kind], 0u) << "region kind " << kind;
}

}  // namespace
