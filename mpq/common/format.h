// SPDX-License-Identifier: MIT
// The format's fixed numbers and its two classic table entries, written
// once: every part of the reader that needs one takes it from here. It
// includes nothing of the project, so any header may include it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpq {

// A hash or block table entry: four u32 (a hash entry's third one is its
// locale and platform, two u16).
constexpr uint32_t kTableEntrySize = 16;
// A hi-block table entry: one u16, bits 32..47 of a block's offset.
constexpr uint32_t kHiBlockEntrySize = 2;
// A HET or BET table's envelope before its payload: signature, version and
// payload size, three u32 stored in the clear.
constexpr size_t kHetBetEnvelopeSize = 12;

constexpr uint16_t kLocaleNeutral = 0;
constexpr uint16_t kLocaleEnglishUS = 0x409;  // the locale the tool asks for

constexpr uint32_t kBlockIndexEmpty = 0xFFFFFFFF;
constexpr uint32_t kBlockIndexDeleted = 0xFFFFFFFE;

constexpr uint32_t kFileImploded = 0x00000100;
constexpr uint32_t kFileCompressed = 0x00000200;
constexpr uint32_t kFileEncrypted = 0x00010000;
constexpr uint32_t kFileKeyAdjusted = 0x00020000;
constexpr uint32_t kFilePatch = 0x00100000;
constexpr uint32_t kFileSingleUnit = 0x01000000;
constexpr uint32_t kFileDeleteMarker = 0x02000000;
constexpr uint32_t kFileSectorChecksums = 0x04000000;
constexpr uint32_t kFileExists = 0x80000000;

struct HashEntry {
  uint32_t name_a = 0;
  uint32_t name_b = 0;
  uint16_t locale = 0;
  uint16_t platform = 0;
  uint32_t block_index = kBlockIndexEmpty;
};

struct BlockEntry {
  uint64_t offset = 0;  // archive-relative, hi-block bits included
  uint32_t stored_size = 0;
  uint32_t file_size = 0;
  uint32_t flags = 0;
};

}  // namespace mpq
