// SPDX-License-Identifier: MIT
// One set of bytes: an archive whose bytes change between two reads of the
// same range (ChangingSource) gives, on every read path, either a failure or
// exactly the bytes its first reads held, never other bytes as a success.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mpq/reader.h"
#include "tests/support/changing_source.h"
#include "tests/support/status_names.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::ChangingSource;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;

constexpr size_t kMiB = size_t{1} << 20;

// Text-like bytes that every method packs, or random ones that none does.
Bytes packable(size_t size, uint32_t seed) {
  Bytes bytes = mpqtest::pattern_bytes(size, seed);
  for (size_t i = 0; i < size; ++i) {
    if ((i / 64) % 3 != 0) bytes[i] = static_cast<uint8_t>("archer footman peon "[(i + seed) % 20]);
  }
  return bytes;
}

// Opens the image through `source` and reads `name` from the start in
// pieces of `piece`, stopping at the first failure (as the tool does).
mpq::Status read_through(std::unique_ptr<ChangingSource> source, const std::string& name, size_t piece,
                         Bytes& out, mpq::FailureReason& reason, uint64_t* changed = nullptr) {
  ChangingSource* watched = source.get();
  std::shared_ptr<const mpq::Archive> archive;
  mpq::Status status = mpq::Archive::open(std::move(source), archive);
  if (status != mpq::Status::ok) return status;
  mpq::FileEntry entry;
  status = archive->find_file(name, 0, entry);
  if (status != mpq::Status::ok) return status;
  std::unique_ptr<mpq::FileReader> reader;
  status = mpq::FileReader::open(archive, entry, reader);
  if (status != mpq::Status::ok) return status;
  watched->arm();
  out.clear();
  Bytes buffer(piece);
  for (;;) {
    size_t delivered = 0;
    status = reader->read(buffer, delivered);
    if (status != mpq::Status::ok) {
      reason = reader->last_failure();
      break;
    }
    if (delivered == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(delivered));
  }
  if (changed != nullptr) *changed = watched->changed_bytes_served();
  return status;
}

// What the archive holds when the reader reads a range again: by default
// the file's stored bytes (sector table, sectors, checksums) flipped.
using LaterImage = std::function<Bytes(const Bytes& image, mpqtest::WrittenLayout& layout)>;

Bytes flip_stored_bytes(const Bytes& image, mpqtest::WrittenLayout& layout) {
  const uint64_t data = layout.files[0].data_offset;
  return ChangingSource::flipped(image, data, data + layout.files[0].stored_size);
}

// A sector table as valid as the first, every sector moved one sector on
// (into the padding after the last): read again, it would send each read
// to the next sector's bytes.
Bytes shift_sector_table(const Bytes& image, mpqtest::WrittenLayout& layout) {
  Bytes later = image;
  const mpqtest::WrittenFile& file = layout.files[0];
  Bytes table;
  for (const uint32_t entry : file.sector_table) {
    for (int shift = 0; shift < 32; shift += 8) table.push_back(static_cast<uint8_t>((entry + 512) >> shift));
  }
  if (file.encrypted) mpqtest::encrypt_block(table, file.key - 1);
  std::copy(table.begin(), table.end(), later.begin() + static_cast<std::ptrdiff_t>(file.data_offset));
  return later;
}

struct PathCase {
  const char* what;
  WriterFile file;
  WriterOptions options;
  mpq::Check check = mpq::Check::none;  // the check that fails, or none: the first read's bytes come out whole
  LaterImage later = flip_stored_bytes;
};

std::vector<PathCase> path_cases() {
  const auto file = [](size_t size, uint8_t methods, bool random = false) {
    return WriterFile{.name = "data\\file.bin", .data = random ? mpqtest::pattern_bytes(size, 7) : packable(size, 3),
                      .compression = methods};
  };
  std::vector<PathCase> cases;
  cases.push_back({"stored, plain", file(2 * kMiB, 0)});
  WriterFile encrypted = file(2 * kMiB, 0);
  encrypted.encrypted = true;
  cases.push_back({"stored, encrypted sectors", encrypted});
  WriterFile runs = file(3 * kMiB, mpqtest::kMethodZlib);
  runs.sector_checksums = true;
  runs.encrypted = true;
  cases.push_back({"4 KiB zlib sectors in runs, checksums, encrypted", runs});
  WriterFile streamed_raw = file(5 * kMiB / 2, mpqtest::kMethodZlib, true);
  streamed_raw.sector_checksums = true;
  cases.push_back({"2 MiB sectors stored raw, streamed, checksums", streamed_raw, {.sector_shift = 12}});
  streamed_raw.encrypted = true;
  cases.push_back({"2 MiB sectors stored raw, streamed, checksums, encrypted", streamed_raw, {.sector_shift = 12}});
  WriterFile streamed = file(5 * kMiB / 2, mpqtest::kMethodZlib);
  streamed.sector_checksums = true;
  cases.push_back({"2 MiB zlib sectors, streamed, checksums", streamed, {.sector_shift = 12}});
  WriterFile chain = file(5 * kMiB / 2, mpqtest::kMethodBzip2 | mpqtest::kMethodZlib | mpqtest::kMethodSparse);
  chain.sector_checksums = true;
  chain.encrypted = true;
  cases.push_back({"2 MiB sectors, bzip2+zlib+sparse, streamed, checksums, encrypted", chain, {.sector_shift = 12}});
  WriterFile unit = file(3 * kMiB, mpqtest::kMethodZlib);
  unit.single_unit = true;
  unit.encrypted = true;
  cases.push_back({"single unit, zlib, encrypted", unit});
  const mpq::Check changed_table = mpq::Check::table_bytes_changed;
  // More sectors than the 64 KiB window holds offsets of: the table is read
  // whole when opened, then again as the reads go.
  WriterFile moved = file(8 * kMiB + 4096, mpqtest::kMethodZlib, true);  // all sectors raw
  moved.padding_after = 512;
  moved.encrypted = true;
  cases.push_back({"16392 raw 512-byte sectors, encrypted, the table read again as another valid one", moved,
                   {.sector_shift = 0}, changed_table, shift_sector_table});
  moved.encrypted = false;
  moved.sector_checksums = true;
  cases.push_back({"16392 raw 512-byte sectors, checksums, the table read again flipped", moved, {.sector_shift = 0},
                   changed_table});
  return cases;
}

// Every read path, with the file's stored bytes changed for any second read
// of them: the first read's bytes come out whole (each stored byte of a
// sector or unit is read once, checksums included), or the read fails where
// a table is read again.
TEST(OneSetOfBytes, EveryReadPathGivesTheFirstReadsBytesOrFails) {
  for (const PathCase& c : path_cases()) {
    mpqtest::WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({c.file}, c.options, &layout);
    const Bytes later = c.later(image, layout);
    ASSERT_EQ(later.size(), image.size()) << c.what;
    for (const size_t piece : {size_t{4096}, 3 * kMiB / 2}) {
      Bytes out;
      mpq::FailureReason reason;
      const mpq::Status status =
          read_through(std::make_unique<ChangingSource>(image, later), c.file.name, piece, out, reason);
      if (status == mpq::Status::ok) {
        EXPECT_TRUE(out == c.file.data) << c.what << ", pieces of " << piece << ": other bytes as a success";
      }
      if (c.check == mpq::Check::none) {
        EXPECT_EQ(status, mpq::Status::ok) << c.what << ", pieces of " << piece << ": " << reason;
      } else {
        EXPECT_EQ(status, mpq::Status::corrupt) << c.what << ", pieces of " << piece;
        EXPECT_EQ(reason.check, c.check) << c.what << ", pieces of " << piece;
      }
    }
  }
}

// A read that fails after serving the end of one streamed sector is retried:
// the retry passes over that sector's start again, whose stored bytes have
// changed since. Its decoding would go on from other bytes than the ones
// the earlier reads served, so the retry fails instead of serving them.
TEST(OneSetOfBytes, ARetryThatPassesOverChangedBytesFails) {
  struct RetryCase {
    const char* what;
    WriterFile file;
    mpq::Check check;  // or none where the decoder fails first, on the changed bytes
  };
  const mpq::Check changed = mpq::Check::stored_bytes_changed;
  const auto big = [](bool random, uint8_t methods) {
    return WriterFile{.name = "big.bin",
                      .data = random ? mpqtest::pattern_bytes(7 * kMiB, 5) : packable(7 * kMiB, 5),
                      .compression = methods};
  };
  WriterFile encrypted_raw = big(true, mpqtest::kMethodZlib);
  encrypted_raw.encrypted = true;
  const RetryCase cases[] = {
      {"raw 2 MiB sectors (random bytes)", big(true, mpqtest::kMethodZlib), changed},
      {"raw 2 MiB sectors, encrypted", encrypted_raw, changed},
      {"zlib 2 MiB sectors", big(false, mpqtest::kMethodZlib), mpq::Check::none},
      {"stored, encrypted", [&] { WriterFile f = big(true, 0); f.encrypted = true; return f; }(), changed},
  };
  for (const RetryCase& c : cases) {
    mpqtest::WrittenLayout layout;
    const Bytes image = mpqtest::write_archive({c.file}, {.sector_shift = 12}, &layout);  // 2 MiB sectors
    const mpqtest::WrittenFile& written = layout.files[0];
    // Sector 1 changes after its first read; sector 2's first read fails.
    const auto sector_at = [&](uint32_t index) {
      return written.sector_table.empty() ? written.data_offset + uint64_t{index} * 2 * kMiB
                                          : written.data_offset + written.sector_table[index];
    };
    auto source = std::make_unique<ChangingSource>(image, ChangingSource::flipped(image, sector_at(1), sector_at(2)));
    source->fail_once(sector_at(2), sector_at(2) + 1);
    ChangingSource* watched = source.get();
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpq::Archive::open(std::move(source), archive), mpq::Status::ok) << c.what;
    mpq::FileEntry entry;
    ASSERT_EQ(archive->find_file(c.file.name, 0, entry), mpq::Status::ok) << c.what;
    std::unique_ptr<mpq::FileReader> reader;
    ASSERT_EQ(mpq::FileReader::open(archive, entry, reader), mpq::Status::ok) << c.what;
    watched->arm();
    // [0, 3 MiB): sector 0 and the start of sector 1; then [3, 6 MiB): the
    // end of sector 1, and sector 2, whose read fails; then that read again.
    Bytes piece(3 * kMiB);
    size_t delivered = 0;
    ASSERT_EQ(reader->read(piece, delivered), mpq::Status::ok) << c.what << ": " << reader->last_failure();
    ASSERT_TRUE(Bytes(piece.begin(), piece.end()) == Bytes(c.file.data.begin(), c.file.data.begin() + 3 * kMiB))
        << c.what;
    EXPECT_EQ(reader->read(piece, delivered), mpq::Status::io_error) << c.what << ": " << reader->last_failure();
    const mpq::Status retried = reader->read(piece, delivered);
    if (retried == mpq::Status::ok) {
      EXPECT_TRUE(Bytes(piece.begin(), piece.end()) ==
                  Bytes(c.file.data.begin() + 3 * kMiB, c.file.data.begin() + 6 * kMiB))
          << c.what << ": other bytes as a success";
    }
    EXPECT_NE(retried, mpq::Status::ok) << c.what;
    if (c.check != mpq::Check::none) {
      EXPECT_EQ(reader->last_failure().check, c.check) << c.what;
    }
  }
}

}  // namespace
