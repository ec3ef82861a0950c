// SPDX-License-Identifier: MIT
// Replays every finding kept under tests/regressions/<target>/ in the input
// format of that fuzz target. A file whose name ends in ".ok" must decode
// (or read) successfully; any other must merely fail cleanly, which the
// sanitized build checks for memory errors.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/byte_order.h"
#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/file/sector_decoder.h"
#include "mpq/reader.h"
#include "tests/support/status_names.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
const fs::path kRegressions = VANTOREL_REGRESSIONS;

Bytes read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The sector target's format: two bytes of length (top bit: imploded), then
// the stored sector.
mpq::Status replay_sector(const Bytes& input, mpq::FailureReason& reason) {
  if (input.size() < 3) return mpq::Status::corrupt;
  const size_t length = base::load_u16le(input.data());
  Bytes out(length & 0x7FFF);
  const std::span<const uint8_t> sector(input.data() + 2, input.size() - 2);
  mpq::SectorDecoder decoder;
  const mpq::Status status = (length & 0x8000) != 0 ? decoder.explode(sector, out) : decoder.decode(sector, out);
  reason = decoder.last_failure();
  return status;
}

// The archive target's format: an archive image; every common name is read.
mpq::Status replay_archive(const Bytes& input, mpq::FailureReason& reason) {
  std::shared_ptr<const mpq::Archive> archive;
  mpq::Status status = mpq::Archive::open(std::make_unique<mpq::MemorySource>(input), archive);
  if (status != mpq::Status::ok) return status;
  for (const char* name : {"(listfile)", "(attributes)", "file0", "dir\\file1", "war3map.j"}) {
    mpq::FileEntry entry;
    std::unique_ptr<mpq::FileReader> reader;
    status = archive->find_file(name, 0x409, entry);
    if (status == mpq::Status::ok) status = mpq::FileReader::open(archive, entry, reader);
    std::vector<uint8_t> piece(4096);
    uint64_t total = 0;
    for (size_t delivered = 1; status == mpq::Status::ok && delivered > 0; total += delivered) {
      status = reader->read(piece, delivered);
      EXPECT_TRUE(status == mpq::Status::ok || delivered == 0) << name;
    }
    if (reader && status != mpq::Status::ok) reason = reader->last_failure();
    if (reader && status == mpq::Status::ok) {
      EXPECT_EQ(total, reader->size()) << name;
    }
  }
  return status;
}

TEST(Regressions, EveryKeptFindingReplays) {
  size_t replayed = 0;
  using Replay = mpq::Status (*)(const Bytes&, mpq::FailureReason&);
  const std::pair<const char*, Replay> targets[] = {{"sector", replay_sector}, {"archive", replay_archive}};
  for (const auto& [target, replay] : targets) {
    const fs::path dir = kRegressions / target;
    if (!fs::exists(dir)) continue;
    for (const fs::directory_entry& file : fs::directory_iterator(dir)) {
      mpq::FailureReason reason;
      const mpq::Status status = replay(read_all(file.path()), reason);
      if (file.path().extension() == ".ok") {
        EXPECT_EQ(status, mpq::Status::ok) << file.path() << ": " << reason;
      }
      ++replayed;
    }
  }
  EXPECT_GE(replayed, 1u);
}

}  // namespace
