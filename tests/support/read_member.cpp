// SPDX-License-Identifier: MIT
#include "tests/support/read_member.h"

#include "mpq/common/failure_reason.h"
#include "mpq/common/source.h"
#include "mpq/reader.h"

namespace mpqtest {

// The image is wrapped in a MemorySource, so tests reach the archive reader without touching the
// file system.
mpq::Status open_image(const std::vector<uint8_t>& image, std::shared_ptr<const mpq::Archive>& archive) {
  return mpq::Archive::open(std::make_unique<mpq::MemorySource>(image), archive);
}

mpq::Status read_member(const std::shared_ptr<const mpq::Archive>& archive, const std::string& name,
                        uint16_t locale, size_t piece_size, std::vector<uint8_t>& out,
                        mpq::FailureReason* reason) {
  mpq::FileEntry entry;
  mpq::Status status = archive->find_file(name, locale, entry);
  if (status != mpq::Status::ok) return status;
  std::unique_ptr<mpq::FileReader> reader;
  status = mpq::FileReader::open(archive, entry, reader);
  if (status != mpq::Status::ok) return status;
  // Cleared only once the lookup and the open have succeeded: an earlier failure leaves the
  // caller's old bytes in out, a later one leaves the part read so far.
  out.clear();
  std::vector<uint8_t> piece(piece_size);
  for (;;) {
    size_t delivered = 0;
    status = reader->read(piece, delivered);
    if (status != mpq::Status::ok) {
      // The only place that writes reason; a failed lookup or open, or a size that does not add
      // up, leaves it as it was.
      if (reason != nullptr) *reason = reader->last_failure();
      return status;
    }
    if (delivered == 0) break;
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(delivered));
    // A reader that goes on past its size would keep this loop going for
    // ever: what it gave is already wrong.
    if (out.size() > reader->size()) return mpq::Status::corrupt;
  }
  // An ok read of zero bytes ended the loop, so a member that stops short is caught here.
  return out.size() == reader->size() ? mpq::Status::ok : mpq::Status::corrupt;
}

}  // namespace mpqtest
