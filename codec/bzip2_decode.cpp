// SPDX-License-Identifier: MIT
// bzip2 streams through libbz2. libbz2 cannot reset a stream, so each call
// runs BZ2_bzDecompressInit/End, but its allocations are served from an
// arena owned by the decoder that keeps its blocks: after the first sector
// (or the first of a larger block size) decoding allocates nothing.
#include "codec/bzip2_decode.h"

#include <bzlib.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

namespace codec {
namespace {

// libbz2 counts in unsigned int; larger spans are fed in pieces of this size.
constexpr size_t kMaxChunk = std::numeric_limits<unsigned int>::max();

unsigned int chunk(size_t remaining) {
  return static_cast<unsigned int>(std::min(remaining, kMaxChunk));
}

// Blocks handed to libbz2 and taken back, never released before the
// decoder dies. libbz2 asks for at most two at once (its state and, with
// small=0, the block-sized table), so a linear search is enough.
class KeptArena {
 public:
  KeptArena() = default;
  KeptArena(const KeptArena&) = delete;
  KeptArena& operator=(const KeptArena&) = delete;
  ~KeptArena() {
    for (const Block& block : blocks_) ::operator delete(block.memory);
  }

  void* take(size_t size) {
    Block* best = nullptr;
    Block* spare = nullptr;
    for (Block& block : blocks_) {
      if (block.in_use) continue;
      if (block.size >= size && (best == nullptr || block.size < best->size)) best = &block;
      if (block.size < size) spare = &block;
    }
    if (best != nullptr) return hand_out(*best);
    void* memory = ::operator new(size, std::nothrow);
    if (memory == nullptr) return nullptr;
    if (spare != nullptr) {
      // A block too small for this request is swapped for a bigger one
      // rather than kept beside it, so the arena never holds more blocks
      // than libbz2 uses at once.
      ::operator delete(spare->memory);
      *spare = Block{memory, size, false};
      return hand_out(*spare);
    }
    if (!reserve_one()) {
      ::operator delete(memory);
      return nullptr;
    }
    blocks_.push_back(Block{memory, size, false});
    return hand_out(blocks_.back());
  }

  void give_back(void* memory) {
    for (Block& block : blocks_) {
      if (block.memory == memory) block.in_use = false;
    }
  }

 private:
  struct Block {
    void* memory;
    size_t size;
    bool in_use;
  };

  static void* hand_out(Block& block) {
    block.in_use = true;
    return block.memory;
  }

  bool reserve_one() {
    if (blocks_.size() < blocks_.capacity()) return true;
    try {
      blocks_.reserve(blocks_.size() + 2);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  std::vector<Block> blocks_;
};

void* arena_alloc(void* opaque, int items, int size) {
  if (items < 0 || size < 0) return nullptr;
  const size_t count = static_cast<size_t>(items);
  const size_t each = static_cast<size_t>(size);
  if (each != 0 && count > std::numeric_limits<size_t>::max() / each) return nullptr;
  return static_cast<KeptArena*>(opaque)->take(count * each);
}

void arena_free(void* opaque, void* memory) {
  if (memory != nullptr) static_cast<KeptArena*>(opaque)->give_back(memory);
}

DecodeStatus status_of(int rc) {
  if (rc == BZ_MEM_ERROR) return DecodeStatus::no_memory;
  return DecodeStatus::corrupt;
}

// Runs an initialised stream to its end marker; each call of
// BZ2_bzDecompress does all it can, so a call that moves neither side
// means the input ran out (truncated) or the output is full (too long).
DecodeStatus run(bz_stream& s, std::span<const uint8_t> in, std::span<uint8_t> out,
                 size_t& produced) {
  size_t in_left = in.size();
  size_t out_left = out.size();
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  s.next_out = reinterpret_cast<char*>(out.data());
  for (;;) {
    s.avail_in = chunk(in_left);
    s.avail_out = chunk(out_left);
    const unsigned int offered_in = s.avail_in;
    const unsigned int offered_out = s.avail_out;
    const int rc = BZ2_bzDecompress(&s);
    const size_t consumed = offered_in - s.avail_in;
    const size_t written = offered_out - s.avail_out;
    in_left -= consumed;
    out_left -= written;
    produced = out.size() - out_left;
    if (rc == BZ_STREAM_END) return DecodeStatus::ok;
    if (rc != BZ_OK) return status_of(rc);
    if (consumed == 0 && written == 0) return DecodeStatus::corrupt;
  }
}

}  // namespace

struct Bzip2Decoder::State {
  KeptArena arena;
};

Bzip2Decoder::Bzip2Decoder() : state_(std::make_unique<State>()) {}

Bzip2Decoder::~Bzip2Decoder() = default;

DecodeStatus Bzip2Decoder::decode(std::span<const uint8_t> in, std::span<uint8_t> out,
                                  size_t& produced) {
  produced = 0;
  bz_stream s{};
  s.bzalloc = arena_alloc;
  s.bzfree = arena_free;
  s.opaque = &state_->arena;
  const int init = BZ2_bzDecompressInit(&s, /*verbosity=*/0, /*small=*/0);
  if (init != BZ_OK) return status_of(init);
  const DecodeStatus status = run(s, in, out, produced);
  BZ2_bzDecompressEnd(&s);
  return status;
}

// libbz2 cannot reset a stream either: a reset ends it, and the next step
// starts a new one over the same arena.
struct Bzip2Stream::State {
  KeptArena arena;
  bz_stream stream{};
  bool active = false;

  void end() {
    if (active) BZ2_bzDecompressEnd(&stream);
    active = false;
  }
};

Bzip2Stream::Bzip2Stream() : state_(std::make_unique<State>()) {}

Bzip2Stream::~Bzip2Stream() { state_->end(); }

void Bzip2Stream::reset() { state_->end(); }

DecodeStatus Bzip2Stream::step(std::span<const uint8_t> in, bool in_is_last, std::span<uint8_t> out,
                               size_t& consumed, size_t& produced) {
  consumed = 0;
  produced = 0;
  bz_stream& s = state_->stream;
  if (!state_->active) {
    s = bz_stream{};
    s.bzalloc = arena_alloc;
    s.bzfree = arena_free;
    s.opaque = &state_->arena;
    const int init = BZ2_bzDecompressInit(&s, /*verbosity=*/0, /*small=*/0);
    if (init != BZ_OK) return status_of(init);
    state_->active = true;
  }
  char no_room = 0;
  s.next_in = const_cast<char*>(reinterpret_cast<const char*>(in.data()));
  s.next_out = out.empty() ? &no_room : reinterpret_cast<char*>(out.data());
  for (;;) {
    s.avail_in = chunk(in.size() - consumed);
    s.avail_out = chunk(out.size() - produced);
    const unsigned int offered_in = s.avail_in;
    const unsigned int offered_out = s.avail_out;
    const int rc = BZ2_bzDecompress(&s);
    const size_t taken = offered_in - s.avail_in;
    const size_t written = offered_out - s.avail_out;
    consumed += taken;
    produced += written;
    if (rc == BZ_STREAM_END) return DecodeStatus::ok;
    if (rc == BZ_MEM_ERROR && produced == 0 && s.total_in_hi32 == 0 && s.total_in_lo32 == consumed) {
      // libbz2 allocates its block tables as it reads the stream's header,
      // before any output, and cannot take the header again: the stream is
      // begun afresh by the next step, from the same input, as if this step
      // had not happened.
      state_->end();
      consumed = 0;
      return DecodeStatus::no_memory;
    }
    if (rc != BZ_OK) return status_of(rc);
    if (produced == out.size()) return DecodeStatus::more;
    if (consumed == in.size()) return in_is_last ? DecodeStatus::corrupt : DecodeStatus::more;
    if (taken == 0 && written == 0) return DecodeStatus::corrupt;
  }
}

}  // namespace codec
