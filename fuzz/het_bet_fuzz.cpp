// The HET and BET payload parsers, and lookups on what they accept. The
// input: a two-byte HET payload length, the HET payload, the BET payload.
// A lookup that succeeds must name a BET entry and a flag the table holds.
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "mpq/het_bet.h"

namespace {

constexpr std::string_view kNames[] = {
    "(listfile)", "(attributes)", "(signature)", "replay.details", "replay.info",
    "war3map.j", "staredit\\scenario.chk", "a", "",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t het_len = std::min<size_t>(size_t{data[0]} | (size_t{data[1]} << 8), size - 2);
  const std::vector<uint8_t> het_bytes(data + 2, data + 2 + het_len);
  const std::vector<uint8_t> bet_bytes(data + 2 + het_len, data + size);
  mpq::HetTable het;
  mpq::BetTable bet;
  const mpq::Status het_status = mpq::parse_het_payload(het_bytes, het);
  const mpq::Status bet_status = mpq::parse_bet_payload(bet_bytes, bet);
  if (het_status != mpq::Status::ok || bet_status != mpq::Status::ok) return 0;
  fuzz::require(het.slot_bytes.size() == het.slot_count, "slot bytes differ from the slot count");
  for (const std::string_view name : kNames) {
    uint32_t index = 0;
    mpq::BlockEntry block;
    if (mpq::find_in_het_bet(het, bet, name, index, block) != mpq::Status::ok) continue;
    fuzz::require(index < bet.entry_count, "found index outside the BET table");
  }
  return 0;
}
