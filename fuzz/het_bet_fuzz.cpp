// SPDX-License-Identifier: MIT
// The HET and BET lookup on raw payloads, streamed as the reader streams
// them, plain or packed. The input: a mode byte (bit 0: the HET is packed,
// bit 1: the BET is), a two-byte length of the HET's stored bytes, for each
// packed table three bytes of its declared payload size, then the HET's
// stored bytes and the BET's. A packed table's stored bytes are what the
// archive holds after the envelope (a method byte, then the methods'
// streams), decoded through the reader's own table stream.
//
// Contracts: a lookup that succeeds names a BET entry the table holds; a
// failed one says why. Whatever the tables declare, a lookup decodes the
// HET at most once and the BET at most twice over (plus the first pass's
// header, held flags and read-ahead), in at most one HET and three BET
// passes. Memory stays within the lookup's budget beside the input.
#include <algorithm>
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"
#include "mpq/common/source.h"
#include "mpq/common/table_streams.h"
#include "mpq/tables/het_bet_lookup.h"

namespace {

constexpr std::string_view kNames[] = {
    "(listfile)", "(attributes)", "(signature)", "replay.details", "replay.info",
    "war3map.j", "staredit\\scenario.chk", "a", "",
};
// The lookup's own share (marks, candidates, a window: 14 MiB at most) and
// a codec's state for a packed table (an LZMA dictionary no longer than
// the payload, bzip2's blocks).
constexpr uint64_t kLookupBudget = 16u << 20;
// A fuzzing budget, not a format limit: a packed table may declare up to
// 256 MiB, and decoding that for every input would only slow the search.
constexpr uint32_t kLargestDeclared = 1u << 20;
constexpr uint64_t kBetFrontShare = 76 + 64 * 1024 + 2 * 64 * 1024;

struct Table {
  mpq::MemorySource source;
  bool packed;
  uint64_t size;  // the payload's, as the stream yields it

  mpq::TableOpener opener() const {
    return [this](std::unique_ptr<mpq::TableStream>& stream, mpq::FailureReason& reason) {
      if (!packed) {
        stream.reset(new mpq::PlainTableStream(source, 0, size, std::nullopt));
        return mpq::Status::ok;
      }
      return mpq::PackedTableStream::open(source, 0, source.size(), std::nullopt, size, stream, reason);
    };
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const bool packed[2] = {(data[0] & 1) != 0, (data[0] & 2) != 0};
  size_t at = 3;
  uint32_t declared[2] = {};
  for (int t = 0; t < 2; ++t) {
    if (!packed[t]) continue;
    if (size < at + 3) return 0;
    declared[t] = std::min<uint32_t>(data[at] | (data[at + 1] << 8) | (data[at + 2] << 16), kLargestDeclared);
    at += 3;
  }
  fuzz::set_memory_budget(kLookupBudget + 2 * uint64_t{size});
  const size_t het_len = std::min<size_t>(base::load_u16le(data + 1), size - at);
  std::vector<uint8_t> het_bytes(data + at, data + at + het_len);
  std::vector<uint8_t> bet_bytes(data + at + het_len, data + size);
  const uint64_t het_size = packed[0] ? declared[0] : het_bytes.size();
  const uint64_t bet_size = packed[1] ? declared[1] : bet_bytes.size();
  const Table het{mpq::MemorySource(std::move(het_bytes)), packed[0], het_size};
  const Table bet{mpq::MemorySource(std::move(bet_bytes)), packed[1], bet_size};
  const mpq::HetBetTables tables{het.opener(), bet.opener()};

  // The BET's header as a lookup reads it, to check what a found index names.
  std::unique_ptr<mpq::TableStream> bet_stream;
  mpq::FailureReason bet_reason;
  mpq::TableWindow bet_window;
  mpq::BetHeader bet_header;
  const bool bet_ok = tables.bet(bet_stream, bet_reason) == mpq::Status::ok &&
                      bet_window.attach(*bet_stream) == mpq::Status::ok &&
                      mpq::read_bet_header(bet_window, bet_header, bet_reason) == mpq::Status::ok;
  bet_window.detach();
  bet_stream.reset();

  mpq::ArchiveHeader archive;  // every block lies inside a file this long
  archive.length = UINT64_MAX;
  for (const std::string_view name : kNames) {
    uint32_t index = 0;
    mpq::BlockEntry block;
    mpq::LookupWork work;
    mpq::FailureReason reason;
    const mpq::Status status = mpq::find_in_het_bet(tables, archive, name, index, block, reason, &work);
    fuzz::require(work.het_passes <= 1 && work.bet_passes <= 3, "a lookup made more passes than its bound");
    fuzz::require(work.het_bytes <= het_size, "a lookup decoded the HET more than once");
    fuzz::require(work.bet_bytes <= 2 * bet_size + kBetFrontShare, "a lookup decoded the BET more than twice");
    if (status != mpq::Status::ok) {
      fuzz::require(reason.check != mpq::Check::none, "a failed lookup gave no reason");
      continue;
    }
    fuzz::require(bet_ok, "a lookup succeeded on a BET table whose header fails");
    fuzz::require(index < bet_header.entry_count, "found index outside the BET table");
  }
  fuzz::end_memory_budget();
  return 0;
}
