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
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"
#include "fuzz/work_budget.h"
#include "mpq/archive.h"
#include "mpq/file_reader.h"
#include "mpq/source.h"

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
constexpr uint16_t kLocale = 0x409;
// The reader's fixed share (windows, batches, codec states) and this
// harness's own buffers; a sector's buffers come on top, per archive.
constexpr uint64_t kFixedBudget = 12u << 20;
// A sector decoded whole: its stored bytes and a chain's two stages, each
// growing to intermediate_cap (twice the sector, and 64 bytes).
constexpr uint64_t kSectorBuffers = 5;
// One file's reads. A sector decoded whole (at most kLargestWholeSector,
// 1 MiB) makes up to three intermediate streams of intermediate_cap (2 MiB)
// each, the zlib one tried at doubling sizes (twice that), and its output:
// about 9 times the sector, here the bounded amount before the first byte,
// and for sectors that are delivered 9 bytes a byte. A streamed chain runs
// each stage at most a 64 KiB window and intermediate_allowance ahead of
// its reader; through three intermediates whose allowances double, about 8
// bytes a byte delivered, and at the end up to intermediate_cap (2 bytes a
// byte) more per stage drained to its end: 14. The stored bytes themselves
// (a compressed checksum sector, a sector table) are input.
constexpr fuzz::WorkBudget kFileReadWork{.per_input_byte = 64, .per_delivered_byte = 16,
                                         .before_first_byte = 16u << 20};

// Reads up to `limit` bytes of the file; returns what was read. Checks the
// read contract on every call.
std::vector<uint8_t> read_file(const std::shared_ptr<const mpq::Archive>& archive, const mpq::FileEntry& entry,
                               size_t chunk_pick, uint64_t& budget, size_t keep_limit) {
  std::vector<uint8_t> kept;
  std::unique_ptr<mpq::FileReader> reader;
  if (mpq::FileReader::open(archive, entry, reader) != mpq::Status::ok) return kept;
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
  return kept;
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

void run_input(const uint8_t* data, size_t size) {
  std::shared_ptr<const mpq::Archive> archive;
  auto source = std::make_unique<mpq::MemorySource>(std::vector<uint8_t>(data, data + size));
  if (mpq::Archive::open(std::move(source), archive) != mpq::Status::ok) return;
  fuzz::require(archive->header().sector_size <= (512u << mpq::kMaxSectorShift), "sector size above the cap");
  fuzz::widen_memory_budget(kSectorBuffers *
                            std::min(archive->header().sector_size, mpq::FileReader::kLargestWholeSector));

  std::vector<std::string> names(std::begin(kCommonNames), std::end(kCommonNames));
  uint64_t budget = kOutputBudget;
  size_t chunk_pick = size;  // varies the chunk sequence from input to input
  mpq::FileEntry entry;
  if (archive->find_file("(listfile)", kLocale, entry) == mpq::Status::ok) {
    const std::vector<uint8_t> listfile = read_file(archive, entry, chunk_pick++, budget, kListfileBytes);
    for (std::string& name : listed_names(listfile)) names.push_back(std::move(name));
  }
  const bool het_bet = archive->header().het_bet_present();
  for (const std::string& name : names) {
    if (archive->find_file(name, kLocale, entry) == mpq::Status::ok) {
      read_file(archive, entry, chunk_pick++, budget, 0);
    }
    // Both table kinds, whichever find_file would choose.
    if (archive->find_by_hash_table(name, kLocale, entry) == mpq::Status::ok) {
      read_file(archive, entry, chunk_pick++, budget, 0);
    }
    if (het_bet && archive->find_by_het_bet(name, entry) == mpq::Status::ok) {
      read_file(archive, entry, chunk_pick++, budget, 0);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::set_memory_budget(kFixedBudget + 2 * uint64_t{size});
  run_input(data, size);
  fuzz::end_memory_budget();
  return 0;
}
