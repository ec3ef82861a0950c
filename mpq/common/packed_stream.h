// SPDX-License-Identifier: MIT
// One stored stream of an archive read from start to end in pieces of any
// size: a single-unit file, a compressed table. Plain, compressed (a method
// byte, then a chain or LZMA) or imploded (one PKWARE DCL stream); decrypted
// as it is read. Memory: a 64 KiB window of stored bytes, 64 KiB per
// intermediate stage of a chain, and the codecs' own state (bzip2 blocks,
// the LZMA dictionary capped at the output length, zlib's 32 KiB window);
// nothing is sized by the declared output. Work: an intermediate stream never
// runs ahead of what the stage reading it makes (intermediate_allowance), so
// a read decodes in proportion to what it delivers. Bytes: each stored byte
// is read from the source once, and what is checked (a sector checksum, an
// earlier pass's digest) is computed over the very bytes fed to the
// decoder, so a source that changes under the reader fails the stream,
// never makes it deliver bytes other than those checked. Holds a reference
// to its source, which must outlive it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "mpq/common/byte_buffer.h"
#include "mpq/common/crypto.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/method_stream.h"
#include "mpq/common/methods.h"
#include "mpq/common/source.h"
#include "mpq/common/status.h"

namespace mpq {

enum class PackedForm { plain, compressed, imploded };

// How many stored bytes one pass over a stream read, and their CRC-32 (after
// decryption): what a later pass over the same stored bytes must find again.
struct StoredDigest {
  uint64_t length = 0;
  uint32_t crc = 0;
};

class PackedStream {
 public:
  // The stored bytes [offset, offset + stored_length) of source (file offsets), decrypted with
  // *key when given (one encrypted block, whole words, decrypted as they are read), and decoded:
  // plain as they are; compressed: a method byte (parse_methods) then the chain's streams, the
  // outermost first, each decoding into the input of the next (or one LZMA stream); imploded: one
  // PKWARE DCL stream with no method byte. The output is exactly output_length bytes.
  Status open(const ArchiveSource& source, uint64_t offset, uint64_t stored_length,
              std::optional<uint32_t> key, PackedForm form, uint64_t output_length);
  // Holds the stream, from just after open() until it ends, to what the
  // stored bytes must be: `checksum` (when given and not 0) is the sector
  // checksum over all of them, as decrypted (Adler-32 seeded with 0, a
  // computed 0 taken as all ones), checked before the read that reaches the
  // output's end returns; `earlier` is the digest of a pass before this one,
  // whose stored bytes this pass must read the same (checked as soon as as
  // many have been read, and by that end at the latest).
  void hold_to(std::optional<uint32_t> checksum, StoredDigest earlier);
  // The stored bytes this pass has read so far (kept only for a stream held
  // with hold_to); their length never passes that of an `earlier` digest
  // they did not match.
  const StoredDigest& digest() const { return digest_; }
  // The next out.size() bytes of output (corrupt if the stream cannot give them).
  // The read that reaches the end also checks that the stream ends there.
  // A failure is kept: every later read gives it again.
  Status read(std::span<uint8_t> out);
  uint64_t position() const { return position_; }  // output bytes delivered so far
  // Why the kept failure happened (for tests and fuzz messages).
  const FailureReason& last_failure() const { return failure_; }

 private:
  // Bytes waiting between two steps of the pipeline: [begin, end) of buffer.
  // Window 0 holds stored bytes; window i the output of stage i - 1.
  struct Window {
    ByteBuffer buffer;
    size_t begin = 0;
    size_t end = 0;
    bool last = false;  // nothing follows [begin, end)
    std::span<const uint8_t> bytes() const { return {buffer.data() + begin, end - begin}; }
  };
  static constexpr size_t kMaxStages = kLongestChain;

  Status start();
  Status refill(size_t window);
  Status read_stored(Window& window);
  Status note_stored(std::span<const uint8_t> bytes);
  Status check_stored();
  Status pull(size_t stage, std::span<uint8_t> out, size_t& produced);
  Status copy_plain(std::span<uint8_t> out);
  Status finish();
  Status fail(Status status);

  const ArchiveSource* source_ = nullptr;
  uint64_t next_offset_ = 0;  // file offset of the next stored byte to read
  uint64_t stored_left_ = 0;
  std::optional<Decryptor> decryptor_;
  PackedForm form_ = PackedForm::plain;
  uint64_t output_length_ = 0;
  uint64_t position_ = 0;
  bool started_ = false;
  Status failed_ = Status::ok;
  FailureReason failure_;
  size_t stage_count_ = 0;
  MethodStream stages_[kMaxStages];
  bool ended_[kMaxStages] = {};
  uint64_t made_[kMaxStages] = {};   // bytes each stage produced, for intermediate_cap
  uint64_t taken_[kMaxStages] = {};  // bytes each stage consumed, for intermediate_allowance
  Window windows_[kMaxStages];
  std::optional<uint32_t> checksum_;  // the sector checksum the stored bytes must have
  uint32_t running_adler_ = 0;        // over the stored bytes read, when checksum_
  bool digest_kept_ = false;          // hold_to() asked for digest_: a streamed sector
  StoredDigest earlier_;              // what a pass before this one read
  StoredDigest digest_;               // what this pass has read
};

}  // namespace mpq
