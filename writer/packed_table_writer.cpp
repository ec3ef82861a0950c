// SPDX-License-Identifier: MIT
// The envelope a HET or BET table is stored in: signature, version and the
// payload's size, then the payload, packed when that is shorter, encrypted.
#include "writer/encrypt.h"
#include "writer/writer_internal.h"

namespace mpqtest::detail {

// The payload is packed with the options' methods when given, else with
// zlib when asked; either only when shorter, since a reader knows a packed
// table by its stored size. Encrypted over whole words.
Bytes packed_table(uint32_t signature, const Bytes& payload, uint32_t key, const WriterOptions& options,
                   bool& compressed) {
  const uint8_t methods = options.het_bet_methods != 0 ? options.het_bet_methods
                          : options.compress_het_bet   ? kMethodZlib
                                                       : uint8_t{0};
  std::optional<Bytes> packed = methods != 0 ? packed_if_shorter(payload, methods) : std::nullopt;
  compressed = packed.has_value();
  Bytes stored = packed ? std::move(*packed) : payload;
  encrypt_block(stored, key);
  Bytes out;
  append_u32(out, signature);
  append_u32(out, 1);  // version
  append_u32(out, checked_u32(payload.size(), "HET/BET size"));
  append(out, stored);
  return out;
}

}  // namespace mpqtest::detail
