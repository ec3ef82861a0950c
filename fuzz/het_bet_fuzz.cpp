// SPDX-License-Identifier: MIT
// The HET and BET lookup on raw payloads, streamed as the reader streams
// them. The input: a two-byte HET payload length, the HET payload, the BET
// payload. A lookup that succeeds must name a BET entry the table holds.
// Memory stays within the reader's budget whatever the payloads declare, and
// work in proportion to the input: a lookup whose streams yield more than
// kWorkMultiple times the input's size is a finding.
#include <string_view>
#include <vector>

#include "base/byte_order.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/memory_budget.h"
#include "mpq/het_bet.h"
#include "mpq/table_streams.h"
#include "mpq/source.h"

namespace {

constexpr std::string_view kNames[] = {
    "(listfile)", "(attributes)", "(signature)", "replay.details", "replay.info",
    "war3map.j", "staredit\\scenario.chk", "a", "",
};
// The lookup's own share of the budget: a table window and a batch of candidates.
constexpr uint64_t kLookupBudget = 12u << 20;
// A lookup passes over its header pages, then per batch over the HET once
// and the BET at most twice; a window reads up to 8 bytes past a small table.
constexpr uint64_t kWorkMultiple = 16;
constexpr uint64_t kWorkSlack = 4096;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  fuzz::set_memory_budget(kLookupBudget + 2 * uint64_t{size});
  const size_t het_len = std::min<size_t>(base::load_u16le(data), size - 2);
  const mpq::MemorySource het_source(std::vector<uint8_t>(data + 2, data + 2 + het_len));
  const mpq::MemorySource bet_source(std::vector<uint8_t>(data + 2 + het_len, data + size));
  const mpq::HetBetTables tables{
      [&](std::unique_ptr<mpq::TableStream>& stream, mpq::FailureReason&) {
        stream.reset(new mpq::PlainTableStream(het_source, 0, het_source.size(), std::nullopt));
        return mpq::Status::ok;
      },
      [&](std::unique_ptr<mpq::TableStream>& stream, mpq::FailureReason&) {
        stream.reset(new mpq::PlainTableStream(bet_source, 0, bet_source.size(), std::nullopt));
        return mpq::Status::ok;
      },
  };
  mpq::PlainTableStream bet(bet_source, 0, bet_source.size(), std::nullopt);
  mpq::TableWindow bet_window;
  mpq::BetHeader bet_header;
  mpq::FailureReason bet_reason;
  const bool bet_ok = bet_window.attach(bet) == mpq::Status::ok &&
                      mpq::read_bet_header(bet_window, bet_header, bet_reason) == mpq::Status::ok;
  mpq::ArchiveHeader archive;  // every block lies inside a file this long
  archive.length = UINT64_MAX;
  for (const std::string_view name : kNames) {
    uint32_t index = 0;
    mpq::BlockEntry block;
    mpq::LookupWork work;
    mpq::FailureReason reason;
    const mpq::Status status = mpq::find_in_het_bet(tables, archive, name, index, block, &work, &reason);
    fuzz::require(work.het_bytes + work.bet_bytes <= kWorkMultiple * size + kWorkSlack,
                  "a lookup did work out of proportion to its tables");
    if (status != mpq::Status::ok) {
      fuzz::require(reason.check != nullptr, "a failed lookup gave no reason");
      continue;
    }
    fuzz::require(bet_ok, "a lookup succeeded on a BET table whose header fails");
    fuzz::require(index < bet_header.entry_count, "found index outside the BET table");
  }
  fuzz::end_memory_budget();
  return 0;
}
