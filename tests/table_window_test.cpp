// SPDX-License-Identifier: MIT
// The table window over the streams it reads tables through: what each view
// shows is the table's own bytes wherever the views jump, views it cannot
// give fail as corrupt with their reason, and the work it asks of a stream
// (passes, bytes read, rewinds) is counted.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "mpq/common/source.h"
#include "mpq/common/table_streams.h"
#include "mpq/common/table_window.h"
#include "tests/support/status_names.h"
#include "writer/encrypt.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;

}  // namespace

namespace {

struct ViewCase {
  const char* what;
  uint64_t offset;
  size_t length;
  mpq::Status want;
};

// Every table of words is read through one window over a stream that can
// only go forward: what it shows must be the table decoded whole, wherever
// the views jump, and views outside the table or wider than the window fail.
void check_views(mpq::TableStream& stream, const Bytes& plain) {
  const uint64_t size = plain.size();
  const ViewCase cases[] = {
      {"first word", 0, 4, mpq::Status::ok},
      {"forward within the window", 1000, 900, mpq::Status::ok},
      {"forward past the window", 50001, 4000, mpq::Status::ok},
      {"overlapping the last view's end", 53000, 4096 - 3, mpq::Status::ok},
      {"back to the start", 3, 17, mpq::Status::ok},
      {"the trailing bytes", size - 9, 9, mpq::Status::ok},
      {"back again, a whole window", 4096, 4096, mpq::Status::ok},
      {"wider than the window", 0, 4097, mpq::Status::corrupt},
      {"unaligned and as wide as the window", 4098, 4096, mpq::Status::corrupt},
      {"past the end", size - 2, 3, mpq::Status::corrupt},
      {"after a failure, still right", 77777, 2000, mpq::Status::ok},
  };
  mpq::TableWindow window(4096);
  ASSERT_EQ(window.attach(stream), mpq::Status::ok);
  for (const ViewCase& c : cases) {
    std::span<const uint8_t> bytes;
    ASSERT_EQ(window.view(c.offset, c.length, bytes), c.want) << c.what;
    if (c.want != mpq::Status::ok) continue;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain.begin() + static_cast<ptrdiff_t>(c.offset)))
        << c.what;
  }
  // Bit fields, least significant first, up to 64 bits at any bit position.
  const auto reference_bits = [&](uint64_t at, uint32_t count) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value |= uint64_t{(plain[(at + i) / 8] >> ((at + i) % 8)) & 1u} << i;
    return value;
  };
  for (const auto& [at, count] : {std::pair<uint64_t, uint32_t>{0, 1}, {7, 64}, {13, 57}, {8001, 33}, {3, 0},
                                   {size * 8 - 64, 64}, {12345, 64}}) {
    uint64_t value = 0;
    ASSERT_EQ(window.bits(at, count, value), mpq::Status::ok) << at << " " << count;
    EXPECT_EQ(value, reference_bits(at, count)) << at << " " << count;
  }
}

constexpr size_t kTableSize = 100003;  // three trailing bytes that are never encrypted
constexpr uint32_t kTableKey = 0x1234ABCD;

TEST(TableWindow, ViewsShowAnEncryptedTableAsDecryptedWhole) {
  const Bytes plain = mpqtest::pattern_bytes(kTableSize, 21);
  Bytes stored = plain;
  mpqtest::encrypt_block(stored, kTableKey);
  Bytes image(7 + kTableSize, 0x55);  // the table starts past a prefix
  std::copy(stored.begin(), stored.end(), image.begin() + 7);
  const mpq::MemorySource archive(image);
  mpq::PlainTableStream stream(archive, 7, kTableSize, kTableKey);
  check_views(stream, plain);
}

TEST(TableWindow, ViewsShowACompressedTableAsDecodedWhole) {
  Bytes plain = mpqtest::pattern_bytes(kTableSize, 22);
  for (size_t i = 0; i < plain.size(); i += 3) plain[i] = 0;  // something to compress
  uLongf packed_size = compressBound(static_cast<uLong>(plain.size()));
  Bytes stored(1 + packed_size, mpqtest::kMethodZlib);
  ASSERT_EQ(compress2(stored.data() + 1, &packed_size, plain.data(), static_cast<uLong>(plain.size()), 9), Z_OK);
  stored.resize(1 + packed_size);
  mpqtest::encrypt_block(stored, kTableKey);
  const mpq::MemorySource archive(stored);
  std::unique_ptr<mpq::TableStream> stream;
  mpq::FailureReason reason;
  ASSERT_EQ(mpq::PackedTableStream::open(archive, 0, stored.size(), kTableKey, plain.size(), stream, reason),
            mpq::Status::ok);
  check_views(*stream, plain);
}

// A stream whose next() fails once, at the given call, then serves again,
// with a stream's check that no window records of its own.
class FailingOnce final : public mpq::TableStream {
 public:
  FailingOnce(mpq::TableStream& inner, int failing_call) : inner_(inner), failing_call_(failing_call) {}
  uint64_t size() const override { return inner_.size(); }
  mpq::Status rewind() override { return inner_.rewind(); }
  mpq::Status next(std::span<uint8_t> out) override {
    if (++calls_ == failing_call_) return mpq::failed(failure_, mpq::Status::io_error, mpq::Check::table_bytes_unreadable);
    return inner_.next(out);
  }

 private:
  mpq::TableStream& inner_;
  int failing_call_;
  int calls_ = 0;
};

// A refill that failed leaves nothing half-made: the same view asked again
// gives the table's bytes.
TEST(TableWindow, AfterAFailedRefillTheSameViewIsRight) {
  const Bytes plain = mpqtest::pattern_bytes(kTableSize, 23);
  const mpq::MemorySource archive(plain);
  for (int failing_call = 1; failing_call <= 4; ++failing_call) {
    SCOPED_TRACE("failing call " + std::to_string(failing_call));
    mpq::PlainTableStream plain_stream(archive, 0, kTableSize, std::nullopt);
    FailingOnce stream(plain_stream, failing_call);
    mpq::TableWindow window(4096);
    ASSERT_EQ(window.attach(stream), mpq::Status::ok);
    bool failed_once = false;
    for (const uint64_t offset : {uint64_t{0}, uint64_t{5000}, uint64_t{20000}, uint64_t{1000}}) {
      std::span<const uint8_t> bytes;
      mpq::Status status = window.view(offset, 3000, bytes);
      if (status != mpq::Status::ok) {
        failed_once = true;
        EXPECT_EQ(window.last_failure().check, mpq::Check::table_bytes_unreadable) << offset;
        status = window.view(offset, 3000, bytes);
      }
      ASSERT_EQ(status, mpq::Status::ok) << offset;
      EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain.begin() + static_cast<ptrdiff_t>(offset))) << offset;
    }
    EXPECT_TRUE(failed_once);
  }
}

}  // namespace

namespace {

constexpr mpq::Check kWindowCheck = mpq::Check::table_view_outside_window;
constexpr size_t kSmallTable = 1000;
constexpr size_t kSmallWindow = 64;

// A stream that counts the rewinds asked of it; the bytes it reads are its
// inner stream's yielded().
class CountingStream final : public mpq::TableStream {
 public:
  explicit CountingStream(mpq::TableStream& inner) : inner_(inner) {}
  uint64_t size() const override { return inner_.size(); }
  mpq::Status rewind() override {
    ++rewinds;
    return inner_.rewind();
  }
  mpq::Status next(std::span<uint8_t> out) override { return inner_.next(out); }
  mpq::Status skip(uint64_t count, std::span<uint8_t> scratch) override { return inner_.skip(count, scratch); }
  uint64_t read() const { return inner_.yielded(); }
  int rewinds = 0;

 private:
  mpq::TableStream& inner_;
};

struct Span {
  uint64_t offset;
  size_t length;
};

struct WindowCase {
  const char* what;
  bool encrypted;
  std::optional<Span> before;  // a view taken first, to place the window
  Span view;
  mpq::Status want;
  mpq::Check check;     // the reason of a refusal
  uint64_t want_read;    // bytes the stream read for this view
  int want_rewinds;      // rewinds for this view (attach's own not counted)
};

// One view of a 1000-byte table through a 64-byte window, after the window
// was placed by an earlier one: what it shows and what it costs. A plain
// stream skips without reading; an encrypted one reads through what it
// skips, since each word's key depends on all before it.
TEST(TableWindow, EachViewShowsTheTableAndCostsWhatTheWindowMoves) {
  const WindowCase cases[] = {
      {"aligned", false, std::nullopt, {100, 40}, mpq::Status::ok, mpq::Check::none, 64, 0},
      {"unaligned", false, std::nullopt, {101, 40}, mpq::Status::ok, mpq::Check::none, 64, 0},
      {"unaligned, as wide as the allowance leaves", false, std::nullopt, {103, 61}, mpq::Status::ok, mpq::Check::none, 64, 0},
      {"unaligned, a byte wider", false, std::nullopt, {103, 62}, mpq::Status::corrupt, kWindowCheck, 0, 0},
      {"aligned, as wide as the window", false, std::nullopt, {200, 64}, mpq::Status::ok, mpq::Check::none, 64, 0},
      {"wider than the window", false, std::nullopt, {0, 65}, mpq::Status::corrupt, kWindowCheck, 0, 0},
      {"past the end", false, std::nullopt, {998, 3}, mpq::Status::corrupt, kWindowCheck, 0, 0},
      {"at an offset beyond any table", false, std::nullopt, {UINT64_MAX - 1, 4}, mpq::Status::corrupt, kWindowCheck,
       0, 0},
      {"the last bytes, unaligned", false, std::nullopt, {997, 3}, mpq::Status::ok, mpq::Check::none, 4, 0},
      {"forward inside what it holds", false, Span{100, 40}, {120, 40}, mpq::Status::ok, mpq::Check::none, 0, 0},
      {"forward past it, keeping the overlap", false, Span{100, 40}, {140, 40}, mpq::Status::ok, mpq::Check::none, 40, 0},
      {"back: a restart", false, Span{500, 8}, {100, 8}, mpq::Status::ok, mpq::Check::none, 64, 1},
      {"encrypted: a skip reads through", true, std::nullopt, {500, 8}, mpq::Status::ok, mpq::Check::none, 500 + 64, 0},
      {"encrypted, back: a restart that reads through", true, Span{500, 8}, {100, 8}, mpq::Status::ok, mpq::Check::none,
       100 + 64, 1},
      {"encrypted, forward past it", true, Span{100, 8}, {300, 8}, mpq::Status::ok, mpq::Check::none, 300 - 164 + 64, 0},
  };
  constexpr uint32_t kKey = 0x0BADCAFE;
  const Bytes plain = mpqtest::pattern_bytes(kSmallTable, 31);
  Bytes stored = plain;
  mpqtest::encrypt_block(stored, kKey);
  const mpq::MemorySource clear_source(plain);
  const mpq::MemorySource encrypted_source(stored);
  for (const WindowCase& c : cases) {
    mpq::PlainTableStream inner = c.encrypted ? mpq::PlainTableStream(encrypted_source, 0, kSmallTable, kKey)
                                              : mpq::PlainTableStream(clear_source, 0, kSmallTable, std::nullopt);
    CountingStream stream(inner);
    mpq::TableWindow window(kSmallWindow);
    ASSERT_EQ(window.attach(stream), mpq::Status::ok) << c.what;
    ASSERT_EQ(window.largest_view(), kSmallWindow) << c.what;
    std::span<const uint8_t> bytes;
    if (c.before) {
      ASSERT_EQ(window.view(c.before->offset, c.before->length, bytes), mpq::Status::ok) << c.what;
    }
    const uint64_t read_before = stream.read();
    const int rewinds_before = stream.rewinds;
    ASSERT_EQ(window.view(c.view.offset, c.view.length, bytes), c.want) << c.what;
    EXPECT_EQ(stream.read() - read_before, c.want_read) << c.what;
    EXPECT_EQ(stream.rewinds - rewinds_before, c.want_rewinds) << c.what;
    if (c.want != mpq::Status::ok) {
      EXPECT_EQ(window.last_failure().check, c.check) << c.what;
      continue;
    }
    ASSERT_EQ(bytes.size(), c.view.length) << c.what;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), plain.begin() + static_cast<ptrdiff_t>(c.view.offset)))
        << c.what;
  }
}

struct BitsCase {
  const char* what;
  uint64_t at;
  uint32_t count;
  mpq::Status want;
  mpq::Check check;
};

// Bit fields, least significant first: a 64-bit field at an odd bit spans 9
// bytes, wherever it lies, the table's last bytes included.
TEST(TableWindow, BitFieldsUpToNineBytesWide) {
  const BitsCase cases[] = {
      {"a byte, aligned", 80, 8, mpq::Status::ok, mpq::Check::none},
      {"64 bits, aligned: 8 bytes", 80, 64, mpq::Status::ok, mpq::Check::none},
      {"64 bits from bit 3: 9 bytes", 83, 64, mpq::Status::ok, mpq::Check::none},
      {"64 bits from bit 7: 9 bytes", 87, 64, mpq::Status::ok, mpq::Check::none},
      {"57 bits from bit 7: 8 bytes", 87, 57, mpq::Status::ok, mpq::Check::none},
      {"9 bytes straddling the window's word boundary", 8 * 61 + 5, 64, mpq::Status::ok, mpq::Check::none},
      {"9 bytes ending at the table's end", (kSmallTable - 9) * 8 + 1, 64, mpq::Status::ok, mpq::Check::none},
      {"none", 5, 0, mpq::Status::ok, mpq::Check::none},
      {"9 bytes, one past the end", (kSmallTable - 8) * 8 + 1, 64, mpq::Status::corrupt, kWindowCheck},
      {"65 bits", 80, 65, mpq::Status::corrupt, mpq::Check::table_bit_field_over_64_bits},
  };
  const Bytes plain = mpqtest::pattern_bytes(kSmallTable, 32);
  const auto reference_bits = [&](uint64_t at, uint32_t count) {
    uint64_t value = 0;
    for (uint32_t i = 0; i < count; ++i) value |= uint64_t{(plain[(at + i) / 8] >> ((at + i) % 8)) & 1u} << i;
    return value;
  };
  const mpq::MemorySource source(plain);
  mpq::PlainTableStream stream(source, 0, kSmallTable, std::nullopt);
  mpq::TableWindow window(kSmallWindow);
  ASSERT_EQ(window.attach(stream), mpq::Status::ok);
  for (const BitsCase& c : cases) {
    uint64_t value = 0;
    ASSERT_EQ(window.bits(c.at, c.count, value), c.want) << c.what;
    if (c.want != mpq::Status::ok) {
      EXPECT_EQ(window.last_failure().check, c.check) << c.what;
      continue;
    }
    EXPECT_EQ(value, reference_bits(c.at, c.count)) << c.what;
  }
}

// A stream whose rewind fails, as a packed one does when it cannot open
// (with a stream's check that no window records of its own).
class UnrewindableStream final : public mpq::TableStream {
 public:
  uint64_t size() const override { return 100; }
  mpq::Status rewind() override { return mpq::failed(failure_, mpq::Status::corrupt, mpq::Check::table_read_without_table); }
  mpq::Status next(std::span<uint8_t>) override { return mpq::Status::ok; }
};

// No status is dropped: attach gives its rewind's, and a packed table
// stream that cannot open is not made.
TEST(TableWindow, AttachAndThePackedStreamsOpeningGiveTheirStatus) {
  UnrewindableStream unrewindable;
  mpq::TableWindow window;
  EXPECT_EQ(window.attach(unrewindable), mpq::Status::corrupt);
  EXPECT_EQ(window.last_failure().check, mpq::Check::table_read_without_table);

  const Bytes stored(100, mpqtest::kMethodZlib);
  const mpq::MemorySource source(stored);
  std::unique_ptr<mpq::TableStream> stream;
  mpq::FailureReason reason;
  EXPECT_EQ(mpq::PackedTableStream::open(source, 50, 51, std::nullopt, 400, stream, reason), mpq::Status::corrupt);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(reason.check, mpq::Check::packed_bytes_outside_archive);
  EXPECT_EQ(mpq::PackedTableStream::open(source, 50, 50, std::nullopt, 400, stream, reason), mpq::Status::ok);
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(stream->size(), 400u);
}

}  // namespace
