// SPDX-License-Identifier: MIT
// The input is an archive image, opened from memory through the reader the
// tool uses. A handful of common names and up to kListedNames names from its
// (listfile) are looked up (through find_file, and through each table kind
// directly), and every file found is read to its end in chunks of varying
// size. A read must report failure with nothing delivered, or deliver
// exactly min(chunk, bytes left); the total never exceeds the reported size.
// Memory stays within the reader's budget: a fixed share, the input's copy,
// and the buffers of one sector decoded whole (never longer than the
// reader's kLargestWholeSector, whatever the archive's sector size). Work
// stays within its budget too (work_budget.h): each file's reads decode in
// proportion to what they deliver, plus a bounded amount.
//
// One input in four (by a hash of it, so the seeds and the fixtures keep
// their meaning) is also read through a source whose bytes change under the
// reader: for the first few files found, the archive is opened again over a
// ChangingSource that serves every byte the file's reads take a second time
// flipped. Those reads must fail, or deliver exactly what the plain reads
// did: never other bytes as a success.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"
#include "fuzz/work_budget.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/changing_source.h"

namespace {

constexpr std::string_view kCommonNames[] = {
    "(listfile)", "(attributes)", "(signature)", "(user data)",
    "staredit\\scenario.chk", "war3map.j", "war3map.w3i", "replay.details",
    "replay.info", "replay.initData", "file0", "dir/file1",
};
constexpr size_t kListedNames = 24;
constexpr size_t kListfileBytes = 64 * 1024;
// A fuzzing budget, not a format limit: a tiny input may declare gigabytes
// that decode validly (zero runs), and reading them all would only slow the
// search down.
constexpr uint64_t kOutputBudget = 4u << 20;
constexpr size_t kChunkSizes[] = {1, 3, 512, 4095, 4096, 4097, 65536, 300000};
constexpr uint16_t kLocale = mpq::kLocaleEnglishUS;
// The reader's fixed share (windows, a HET/BET lookup's marks and index
// set, up to 14 MiB; codec states) and this harness's own buffers; a
// sector's buffers come on top, per archive.
constexpr uint64_t kFixedBudget = 16u << 20;
// A sector decoded whole: its stored bytes and a chain's two stages, each
// growing to intermediate_cap (twice the sector, and 64 bytes).
constexpr uint64_t kSectorBuffers = 5;
// One file's reads. A sector decoded whole (at most kLargestWholeSector,
// 1 MiB) makes up to three intermediate streams of intermediate_cap (2 MiB)
// each, the zlib one tried at doubling sizes (twice that), and its output:
// about 9 times the sector, here the bounded amount before the first byte,
// and for sectors that are delivered 9 bytes a byte. A streamed chain runs
// each stage at most a 64 KiB window and intermediate_allowance ahead of
// its reader. The worst chain, bzip2 over PKWARE over zlib over sparse:
// sparse takes about 1 byte a byte it makes, zlib up to 14 (its flushes),
// PKWARE 2: the stages make 1 + 1 + 14 + 28 = 44 bytes a byte delivered,
// and at the end up to intermediate_cap (2 bytes a byte) more per stage
// drained to its end: 50, so 64. The stored bytes themselves (a compressed
// checksum sector, a sector table) are input.
constexpr fuzz::WorkBudget kFileReadWork{.per_input_byte = 64, .per_delivered_byte = 64,
                                         .before_first_byte = 16u << 20};
// Files read again through a changing source, per input, and the bytes of
// each kept to compare.
constexpr size_t kChangedReads = 4;
constexpr size_t kChangedKeep = 1u << 20;

// What one file's reads gave: the first bytes, how many in all, and whether
// a read failed after them.
struct FileRead {
  std::vector<uint8_t> kept;
  uint64_t total = 0;
  bool failed = false;
};

// Reads the file while the budget lasts; returns what was read, the first
// keep_limit bytes kept. Checks the read contract on every call.
FileRead read_file(const std::shared_ptr<const mpq::Archive>& archive, const mpq::FileEntry& entry,
                   size_t chunk_pick, uint64_t& budget, size_t keep_limit) {
  FileRead result;
  std::vector<uint8_t>& kept = result.kept;
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) {
    result.failed = true;
    return result;
  }
  const uint64_t size = reader->size();
  uint64_t total = 0;
  std::vector<uint8_t> buffer;
  const fuzz::WorkMeter work;
  for (size_t call = 0; budget > 0; ++call) {
    const size_t chunk = kChunkSizes[(chunk_pick + call) % std::size(kChunkSizes)];
    buffer.assign(chunk, 0);
    size_t delivered = 0;
    const mpq::Status status = reader->read(buffer, delivered);
    work.check(kFileReadWork, archive->source().size(), total + delivered, "a file's reads", reader->last_failure());
    if (status != mpq::Status::ok) {
      if (delivered != 0) fuzz::broken_with("a failed read delivered bytes", reader->last_failure());
      result.failed = true;
      break;
    }
    const uint64_t left = size - total;
    fuzz::require(delivered == std::min<uint64_t>(chunk, left), "a read delivered other than what was left");
    total += delivered;
    fuzz::require(total <= size, "more bytes than the reported size");
    fuzz::require(reader->position() == total, "position differs from the bytes delivered");
    if (kept.size() < keep_limit) {
      kept.insert(kept.end(), buffer.begin(), buffer.begin() + std::min(delivered, keep_limit - kept.size()));
    }
    if (delivered == 0) break;  // at the end
    budget -= std::min<uint64_t>(budget, delivered);
  }
  result.total = total;
  return result;
}

// A file found, and how: to look it up again over a changing source.
enum class Lookup { find_file, hash_table, het_bet };
struct Found {
  std::string name;
  Lookup lookup;
  size_t chunk_pick;
  FileRead read;
};

mpq::Status look_up(const mpq::Archive& archive, const std::string& name, Lookup lookup, mpq::FileEntry& entry) {
  switch (lookup) {
    case Lookup::find_file: return archive.find_file(name, kLocale, entry);
    case Lookup::hash_table: return archive.find_by_hash_table(name, kLocale, entry);
    case Lookup::het_bet: return archive.find_by_het_bet(name, entry);
  }
  return mpq::Status::not_found;
}

// The file read again, from a fresh opening over a source that serves the
// first reads' bytes and flipped ones for any read of a byte served before
// (armed once the file is found, so only the file's reads are held to it).
// What it delivers must be what the plain reads delivered; where those
// failed, it may not read on past them.
void read_changed(const uint8_t* data, size_t size, const Found& found) {
  std::vector<uint8_t> image(data, data + size);
  std::vector<uint8_t> later = mpqtest::ChangingSource::flipped(image);
  auto changing = std::make_unique<mpqtest::ChangingSource>(std::move(image), std::move(later));
  mpqtest::ChangingSource* source = changing.get();
  std::shared_ptr<const mpq::Archive> archive;
  if (mpq::Archive::open(std::move(changing), archive) != mpq::Status::ok) {
    fuzz::broken("an archive that opened did not open again");
  }
  mpq::FileEntry entry;
  if (look_up(*archive, found.name, found.lookup, entry) != mpq::Status::ok) {
    fuzz::broken("a file found was not found again");
  }
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) return;
  source->arm();
  std::vector<uint8_t> buffer;
  uint64_t total = 0;
  for (size_t call = 0; total < found.read.total || found.read.failed; ++call) {
    const size_t chunk = kChunkSizes[(found.chunk_pick + call) % std::size(kChunkSizes)];
    buffer.assign(chunk, 0);
    size_t delivered = 0;
    if (reader->read(buffer, delivered) != mpq::Status::ok) return;  // a failure is always allowed
    if (delivered == 0) break;
    if (total + delivered > found.read.total) {
      fuzz::broken_with("bytes changed under the reader read on past where the plain reads failed",
                        reader->last_failure());
    }
    const size_t compared = static_cast<size_t>(
        std::min<uint64_t>(delivered, found.read.kept.size() - std::min<uint64_t>(total, found.read.kept.size())));
    if (compared > 0 && !std::equal(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(compared),
                                    found.read.kept.begin() + static_cast<std::ptrdiff_t>(total))) {
      fuzz::broken_with("bytes changed under the reader came out as a success", reader->last_failure());
    }
    total += delivered;
  }
}

// Names of a (listfile): separated by CR, LF or ';'.
std::vector<std::string> listed_names(const std::vector<uint8_t>& listfile) {
  std::vector<std::string> names;
  std::string current;
  for (const uint8_t byte : listfile) {
    if (byte == '\r' || byte == '\n' || byte == ';') {
      if (!current.empty()) names.push_back(std::move(current));
      current.clear();
      if (names.size() == kListedNames) return names;
    } else {
      current.push_back(static_cast<char>(byte));
    }
  }
  if (!current.empty() && names.size() < kListedNames) names.push_back(std::move(current));
  return names;
}

std::vector<Found> run_input(const uint8_t* data, size_t size, bool changing) {
  std::vector<Found> found;
  std::shared_ptr<const mpq::Archive> archive;
  auto source = std::make_unique<mpq::MemorySource>(std::vector<uint8_t>(data, data + size));
  if (mpq::Archive::open(std::move(source), archive) != mpq::Status::ok) return found;
  fuzz::require(archive->header().sector_size <= (512u << mpq::kMaxSectorShift), "sector size above the cap");
  fuzz::widen_memory_budget(kSectorBuffers *
                            std::min(archive->header().sector_size, mpq::FileReader::kLargestWholeSector));

  std::vector<std::string> names(std::begin(kCommonNames), std::end(kCommonNames));
  uint64_t budget = kOutputBudget;
  size_t chunk_pick = size;  // varies the chunk sequence from input to input
  mpq::FileEntry entry;
  if (archive->find_file("(listfile)", kLocale, entry) == mpq::Status::ok) {
    const FileRead listfile = read_file(archive, entry, chunk_pick++, budget, kListfileBytes);
    for (std::string& name : listed_names(listfile.kept)) names.push_back(std::move(name));
  }
  const bool het_bet = archive->header().het_bet_present();
  for (const std::string& name : names) {
    // Both table kinds, whichever find_file would choose.
    for (const Lookup lookup : {Lookup::find_file, Lookup::hash_table, Lookup::het_bet}) {
      if (lookup == Lookup::het_bet && !het_bet) continue;
      if (look_up(*archive, name, lookup, entry) != mpq::Status::ok) continue;
      const bool kept = changing && found.size() < kChangedReads;
      const size_t pick = chunk_pick++;
      FileRead read = read_file(archive, entry, pick, budget, kept ? kChangedKeep : 0);
      if (kept) found.push_back(Found{.name = name, .lookup = lookup, .chunk_pick = pick, .read = std::move(read)});
    }
  }
  return found;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const bool changing = fuzz::seed_of(std::span<const uint8_t>(data, size)) % 4 == 0;
  // The changing source holds two copies of the input (the plain opening's
  // copy is gone by then) and the ranges served, merged as they touch; the
  // bytes kept to compare come on top.
  const uint64_t changing_share = changing ? kChangedReads * kChangedKeep + size / 8 + (64u << 10) : 0;
  fuzz::set_memory_budget(kFixedBudget + 2 * uint64_t{size} + changing_share);
  const std::vector<Found> found = run_input(data, size, changing);
  for (const Found& file : found) read_changed(data, size, file);
  fuzz::end_memory_budget();
  return 0;
}
