// SPDX-License-Identifier: MIT
// The reader on archives from the test writer: finding the header, looking
// names up, and reading stored files in every layout at any position.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "mpq/common/crypto.h"
#include "mpq/common/failure_reason.h"
#include "mpq/reader.h"
#include "mpq/tables/header.h"
#include "tests/support/read_member.h"
#include "tests/support/status_names.h"
#include "writer/mpq_writer.h"

namespace {

using mpqtest::Bytes;
using mpqtest::WriterFile;
using mpqtest::WriterOptions;

// Windows language identifiers. The neutral locale has no constant here: it is the plain 0 in the
// cases and in the lookups that ask for no special language.
constexpr uint16_t kEnglish = 0x409;
constexpr uint16_t kGerman = 0x407;
constexpr uint16_t kFrench = 0x40C;


// One way of storing a file. A sector holds 512 << sector_shift bytes, so shift 3 gives 4096 and
// shift 0 gives 512.
struct LayoutCase {
  const char* what;
  size_t size;
  bool encrypted;
  bool key_adjusted;
  bool single_unit;
  uint16_t sector_shift;
};

TEST(StoredFiles, ReadBackInEveryLayoutAndPieceSize) {
  // The sizes are picked for how they fall on sector ends. 10000 bytes make sectors of 4096, 4096
  // and 1808; 4096 * 2 + 3 leaves a last sector of 3 bytes, less than the 32-bit word the cipher
  // works on; 3000 bytes in 512-byte sectors make five full ones and one of 440. The empty file
  // must read as ok with no bytes, not as a failure.
  const LayoutCase cases[] = {
      {"plain, several sectors", 10000, false, false, false, 3},
      {"encrypted, several sectors", 10000, true, false, false, 3},
      {"encrypted, odd tail bytes", 4096 * 2 + 3, true, false, false, 3},
      {"key adjusted", 9000, true, true, false, 3},
      {"single unit, encrypted", 7001, true, false, true, 3},
      {"single unit, plain", 5000, false, false, true, 3},
      {"one sector exactly", 4096, true, false, false, 3},
      {"small sectors", 3000, true, true, false, 0},
      {"empty", 0, true, false, false, 3},
  };
  for (const LayoutCase& c : cases) {
    WriterFile file{.name = "data\\file.bin", .data = mpqtest::pattern_bytes(c.size, 7)};
    file.encrypted = c.encrypted;
    file.key_adjusted = c.key_adjusted;
    file.single_unit = c.single_unit;
    WriterOptions options;
    options.sector_shift = c.sector_shift;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok) << c.what;
    // Pieces of 1 and 5 bytes make reads start inside a sector and inside a cipher word, 512
    // divides the 4096-byte sectors, 4096 matches them, and 4 MiB is more than any file here, so
    // one read has to stop at the file's end.
    for (const size_t piece : {size_t{1}, size_t{5}, size_t{512}, size_t{4096}, size_t{4 << 20}}) {
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, file.name, 0, piece, out), mpq::Status::ok) << c.what << " piece " << piece;
      EXPECT_EQ(out, file.data) << c.what << " piece " << piece;
    }
  }
}

TEST(StoredFiles, PaddingAfterTheDataIsHarmless) {
  WriterFile padded{.name = "padded.bin", .data = mpqtest::pattern_bytes(9000, 11), .encrypted = true};
  // The extra bytes must neither show up at the end of this file nor shift the start of the next
  // one, which is why both files are read back and compared whole.
  padded.padding_after = 3000;
  WriterFile next{.name = "next.bin", .data = mpqtest::pattern_bytes(100, 12)};
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({padded, next}), archive), mpq::Status::ok);
  for (const WriterFile& f : {padded, next}) {
    Bytes out;
    EXPECT_EQ(mpqtest::read_member(archive, f.name, 0, 4096, out), mpq::Status::ok) << f.name;
    EXPECT_EQ(out, f.data) << f.name;
  }
}

// The 5 MiB file lies in a single 16 MiB sector and is asked for in 4 MiB pieces, so the second
// read starts 4 MiB into an encrypted sector and ends with the file, long before the sector's
// nominal end.
TEST(StoredFiles, LargestSectorShiftReadsInPieces) {
  // One real map uses 16 MiB sectors so that every file is one sector.
  WriterFile file{.name = "huge\\sector.bin", .data = mpqtest::pattern_bytes(5 << 20, 13), .encrypted = true};
  WriterOptions options;
  options.sector_shift = 15;
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok);
  // 512 << 15 is 16 MiB. This shows that the reader took the shift from the header, so the read
  // below really is of one large sector.
  EXPECT_EQ(archive->header().sector_size, 16u << 20);
  Bytes out;
  EXPECT_EQ(mpqtest::read_member(archive, file.name, 0, 4 << 20, out), mpq::Status::ok);
  EXPECT_EQ(out, file.data);
}

TEST(StoredFiles, KeyComesFromTheBaseNameOnly) {
  WriterFile file{.name = "a\\one.bin", .data = mpqtest::pattern_bytes(100, 3), .encrypted = true};
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  ASSERT_EQ(archive->find_file("A\\ONE.BIN", 0, entry), mpq::Status::ok);
  // Changes only the name in a copy of the found entry. The block, and so the stored bytes, stay
  // the same, and any difference in the output comes from the key made from the name.
  const auto read_as = [&](const std::string& name) {
    mpq::FileEntry renamed = entry;
    renamed.name = name;
    std::unique_ptr<mpq::FileReader> reader;
    EXPECT_EQ(mpq::FileReader::open(archive, renamed, reader), mpq::Status::ok);
    Bytes out(100);
    size_t delivered = 0;
    EXPECT_EQ(reader->read(out, delivered), mpq::Status::ok);
    return out;
  };
  EXPECT_EQ(read_as("other\\folder\\one.bin"), file.data);
  // The read with the wrong key still returns ok: these bytes are neither compressed nor checked,
  // so nothing in them shows that the key was wrong. Only the comparison of the data tells.
  EXPECT_NE(read_as("a\\two.bin"), file.data);
}

// Opening a reader refuses an entry it cannot read, saying which check did.
TEST(StoredFiles, OpeningAReaderSaysWhyItIsRefused) {
  const WriterFile file{.name = "one.bin", .data = mpqtest::pattern_bytes(100, 3)};
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  ASSERT_EQ(archive->find_file("one.bin", 0, entry), mpq::Status::ok);
  // Each case starts from the same good entry and spoils one thing, so the reported check can have
  // only one cause. With nothing cleared or added, the entry must still open.
  struct Case {
    const char* what;
    bool with_archive;
    uint32_t flags_cleared;
    uint32_t offset_added;
    mpq::Status want;
    mpq::Check check;
  };
  const Case cases[] = {
      {"a readable entry", true, 0, 0, mpq::Status::ok, mpq::Check::none},
      {"no archive", false, 0, 0, mpq::Status::corrupt, mpq::Check::reader_without_archive},
      {"an entry of no file", true, mpq::kFileExists, 0, mpq::Status::corrupt, mpq::Check::block_entry_unusable},
      {"an entry past the archive", true, 0, 1u << 30, mpq::Status::corrupt, mpq::Check::block_entry_unusable},
  };
  for (const Case& c : cases) {
    mpq::FileEntry changed = entry;
    changed.block.flags &= ~c.flags_cleared;
    // Adding 1 GiB moves the block far past the end of an archive that holds 100 bytes of file
    // data.
    changed.block.offset += c.offset_added;
    std::unique_ptr<mpq::FileReader> reader;
    mpq::FailureReason reason;
    EXPECT_EQ(mpq::FileReader::open(c.with_archive ? archive : nullptr, changed, reader, reason), c.want) << c.what;
    EXPECT_EQ(reason.check, c.check) << c.what;
    // A refusal must leave the reader null, and success must set it, so a caller can rely on
    // either the status or the pointer.
    EXPECT_EQ(reader != nullptr, c.want == mpq::Status::ok) << c.what;
  }
}

// Several copies of one name that differ in locale, and the copy that a lookup must choose. The
// order of the copies matters, since it settles ties.
struct LocaleCase {
  const char* what;
  std::vector<uint16_t> stored_locales;  // in hash walk order
  uint16_t wanted;
  int expected_copy;  // index into stored_locales, -1 = not found
};

TEST(Lookup, ChoosesByLocale) {
  const LocaleCase cases[] = {
      {"wanted locale beats neutral", {0, kEnglish}, kEnglish, 1},
      {"neutral when the wanted is missing", {kGerman, 0, kFrench}, kEnglish, 1},
      {"first other locale as a last resort", {kGerman, kFrench}, kEnglish, 0},
      {"neutral asked for", {kGerman, 0}, 0, 1},
      {"first of two with the same locale", {kEnglish, kEnglish}, kEnglish, 0},
  };
  for (const LocaleCase& c : cases) {
    std::vector<WriterFile> files;
    for (size_t i = 0; i < c.stored_locales.size(); ++i) {
      // Copy i is 10 + i bytes of the letter 'a' + i, so the data read shows which copy served.
      // For German, neutral, French with English wanted, the answer is copy 1: eleven times 'b'.
      WriterFile f{.name = "text\\greeting.txt", .data = Bytes(10 + i, static_cast<uint8_t>('a' + i))};
      f.locale = c.stored_locales[i];
      files.push_back(f);
    }
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive(files), archive), mpq::Status::ok) << c.what;
    Bytes out;
    ASSERT_EQ(mpqtest::read_member(archive, "text\\greeting.txt", c.wanted, 4096, out), mpq::Status::ok) << c.what;
    EXPECT_EQ(out, files[static_cast<size_t>(c.expected_copy)].data) << c.what;
  }
}

TEST(Lookup, WalksPastDeletedEntriesAndStopsAtEmptyOnes) {
  WriterFile file{.name = "units\\marine.grp", .data = Bytes(33, 'm')};
  std::shared_ptr<const mpq::Archive> archive;
  WriterOptions options;
  options.hash_table_entries = 8;
  // Put deleted entries in every slot before the file's own.
  mpqtest::WrittenLayout layout;
  // This first archive is written only to learn the home slot. The slot follows from the name and
  // the table size, so it is the same in the archives written below.
  mpqtest::write_archive({file}, options, &layout);
  const uint32_t home = layout.hash_slots[0];
  // The slots wrap at 8. With home at 6, the deleted entries go to 6, 7 and 0, and the file to 1.
  file.hash_slot = (home + 3) % 8;
  options.deleted_slots = {home, (home + 1) % 8, (home + 2) % 8};
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok);
  Bytes out;
  EXPECT_EQ(mpqtest::read_member(archive, file.name, 0, 4096, out), mpq::Status::ok);
  EXPECT_EQ(out, file.data);

  // An empty slot between the home slot and the entry ends the search.
  options.deleted_slots = {home, (home + 2) % 8};
  // The slot after home is now empty. The walk passes the deleted home slot, stops at the next one
  // and never sees the file, which is still three slots past home.
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file(file.name, 0, entry), mpq::Status::not_found);
}

TEST(Lookup, FullTableEndsAfterOneRound) {
  WriterFile file{.name = "present.txt", .data = Bytes(5, 'p')};
  WriterOptions options;
  options.hash_table_entries = 16;
  // With no empty slot left, the search for an absent name has nothing to stop it but the count of
  // slots. A walk that waited for an empty slot would go round forever.
  options.fill_empty_slots = true;
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file("absent.txt", 0, entry), mpq::Status::not_found);
  EXPECT_EQ(archive->find_file("present.txt", 0, entry), mpq::Status::ok);
}

TEST(Lookup, FullTableWrapsAroundToFindAnEntry) {
  WriterFile file{.name = "wrapped.txt", .data = Bytes(5, 'w')};
  WriterOptions options;
  options.hash_table_entries = 16;
  mpqtest::WrittenLayout layout;
  mpqtest::write_archive({file}, options, &layout);
  // Adding 15 modulo 16 steps back by one, also from home 0, which gives 15. It is the last slot a
  // walk can reach, so a search that ends one slot early misses the file.
  file.hash_slot = (layout.hash_slots[0] + 15) % 16;  // the slot just before home
  // Every other slot has to be taken, or an empty one would rightly end the walk before it gets
  // round to the file.
  options.fill_empty_slots = true;
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file("wrapped.txt", 0, entry), mpq::Status::ok);
}

TEST(Lookup, RetriesForwardSlashesAsBackslashes) {
  WriterFile file{.name = "maps\\sub\\file.txt", .data = Bytes(12, 's')};
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}), archive), mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file("maps/sub/file.txt", 0, entry), mpq::Status::ok);
  // The entry carries the name that matched, not the one typed. The key is made from this name, so
  // returning the typed form would break encrypted files.
  EXPECT_EQ(entry.name, "maps\\sub\\file.txt");
  EXPECT_EQ(archive->find_file("Maps/Sub\\FILE.txt", 0, entry), mpq::Status::ok);
  // When the retry misses too, the result is a plain not_found.
  EXPECT_EQ(archive->find_file("maps\\sub/other.txt", 0, entry), mpq::Status::not_found);
}

// Newer map editors store names with '/'. Typed with '\\', such a name is
// found on the retry and read under its stored form, whose key (of the whole
// name: it has no '\\') decrypts it; a name found as typed is never retried.
TEST(Lookup, RetriesBackslashesAsForwardSlashes) {
  const struct {
    const char* what;
    bool encrypted;
    bool key_adjusted;
    uint8_t compression;
  } cases[] = {
      {"plain", false, false, 0},
      {"encrypted", true, false, 0},
      {"key adjusted, compressed", true, true, mpqtest::kMethodZlib},
  };
  for (const auto& c : cases) {
    WriterFile slashed{.name = "ReplaceableTextures/CommandButtons/x.tga", .data = mpqtest::pattern_bytes(9000, 3)};
    slashed.encrypted = c.encrypted;
    slashed.key_adjusted = c.key_adjusted;
    slashed.compression = c.compression;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({slashed}), archive), mpq::Status::ok) << c.what;
    // The first two forms hold a '\\' and match only once it is turned into '/'; the second also
    // mixes both slashes and changes the case. The third is the stored form and matches at once.
    for (const char* typed : {"ReplaceableTextures\\CommandButtons\\x.tga", "replaceabletextures\\CommandButtons/X.TGA",
                              "ReplaceableTextures/CommandButtons/x.tga"}) {
      mpq::FileEntry entry;
      ASSERT_EQ(archive->find_file(typed, 0, entry), mpq::Status::ok) << c.what << " " << typed;
      // A '\\' left in the name would change the key: the base name would be cut down to "x.tga",
      // while the file was encrypted under its whole slashed name.
      EXPECT_EQ(entry.name.find('\\'), std::string::npos) << c.what << " " << typed;
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, typed, 0, 4096, out), mpq::Status::ok) << c.what << " " << typed;
      EXPECT_EQ(out, slashed.data) << c.what << " " << typed;
    }
    mpq::FileEntry entry;
    EXPECT_EQ(archive->find_file("ReplaceableTextures\\CommandButtons\\y.tga", 0, entry), mpq::Status::not_found);
  }

  // Both forms stored: each typed form finds its own, with no retry.
  WriterFile backslashed{.name = "dir\\both.txt", .data = Bytes(5, 'b')};
  WriterFile slashed{.name = "dir/both.txt", .data = Bytes(7, 's')};
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({backslashed, slashed}), archive), mpq::Status::ok);
  Bytes out;
  ASSERT_EQ(mpqtest::read_member(archive, "dir\\both.txt", 0, 4096, out), mpq::Status::ok);
  EXPECT_EQ(out, backslashed.data);
  ASSERT_EQ(mpqtest::read_member(archive, "dir/both.txt", 0, 4096, out), mpq::Status::ok);
  EXPECT_EQ(out, slashed.data);
}

// One field of a block entry and the value that makes the entry unusable. The other fields keep
// their good values, so each case tests one rule by itself.
struct UnusableCase {
  const char* what;
  mpqtest::BlockField field;
  uint32_t value;
};

TEST(Lookup, SkipsUnusableBlocksForTheNextCandidate) {
  const UnusableCase cases[] = {
      {"offset outside the file", mpqtest::BlockField::offset, 0x7FFFFFF0},
      {"stored size larger than the file", mpqtest::BlockField::stored_size, 0x10000000},
      {"file size larger than the file", mpqtest::BlockField::file_size, 0x10000000},
      {"exists flag missing", mpqtest::BlockField::flags, 0x00000000},
      {"deletion marker", mpqtest::BlockField::flags, mpqtest::kFlagExists | mpqtest::kFlagDeleteMarker},
  };
  for (const UnusableCase& c : cases) {
    WriterFile fake{.name = "war3map.j", .data = Bytes(20, 'f')};
    WriterFile real{.name = "war3map.j", .data = Bytes(30, 'r')};
    mpqtest::WrittenLayout layout;
    Bytes image = mpqtest::write_archive({fake, real}, {}, &layout);
    std::shared_ptr<const mpq::Archive> archive;
    Bytes out;
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok);
    // Reading before the damage proves that the fake copy is the one normally chosen. Without
    // this, the real copy might win below for some other reason.
    ASSERT_EQ(mpqtest::read_member(archive, "war3map.j", 0, 4096, out), mpq::Status::ok);
    ASSERT_EQ(out, fake.data) << "both usable: the first in walk order serves";

    // Only the first file's block is changed; its hash entry still matches the name. The lookup
    // therefore has to look at the block before it settles on a candidate, and go on to the next
    // one.
    mpqtest::set_block_field(image, layout, layout.block_indexes[0], c.field, c.value);
    ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok) << c.what;
    EXPECT_EQ(mpqtest::read_member(archive, "war3map.j", 0, 4096, out), mpq::Status::ok) << c.what;
    EXPECT_EQ(out, real.data) << c.what;
  }
}

TEST(Lookup, BlockIndexPastTheTableIsSkipped) {
  WriterFile file{.name = "only.txt", .data = Bytes(9, 'o')};
  mpqtest::WrittenLayout layout;
  Bytes image = mpqtest::write_archive({file}, {}, &layout);
  // The hash entry still matches the name, but its index leads past the block table. The lookup
  // must check the index before using it, and with no other candidate it reports not_found.
  mpqtest::set_hash_block_index(image, layout, layout.hash_slots[0], 5);
  std::shared_ptr<const mpq::Archive> archive;
  ASSERT_EQ(mpqtest::open_image(image, archive), mpq::Status::ok);
  mpq::FileEntry entry;
  EXPECT_EQ(archive->find_file("only.txt", 0, entry), mpq::Status::not_found);
}

// The hash table is streamed in pieces of 4096 entries. Slots before the home
// slot count only up to the first empty one, however many pieces lie between.
TEST(Lookup, WrapRuleHoldsAcrossTablePieces) {
  // Four pieces of 4096. The size is a power of two, so the mask below turns a hash into a slot.
  constexpr uint32_t kEntries = 16384;
  std::string name;
  uint32_t home = 0;
  // About one name in 4096 lands in the last four slots, so the loop tries some thousands of
  // names. A home this near the end needs at most three fillers to reach it.
  for (int n = 0;; ++n) {  // a home slot among the table's last four
    name = "big\\target_" + std::to_string(n) + ".txt";
    home = mpq::hash_name(name, mpq::HashKind::table_index) & (kEntries - 1);
    if (home >= kEntries - 4) break;
  }
  // Puts the neutral copy in the home slot and the English one in copy_slot, then asks for
  // English. The read succeeds either way, because the neutral copy serves when the English one is
  // out of reach; the letter in out tells which was found.
  const auto find_english = [&](uint32_t copy_slot, Bytes& out) {
    std::vector<WriterFile> files;
    WriterFile neutral{.name = name, .data = Bytes(7, 'n')};
    neutral.hash_slot = home;
    files.push_back(neutral);
    WriterFile english{.name = name, .data = Bytes(7, 'e'), .locale = kEnglish};
    english.hash_slot = copy_slot;
    files.push_back(english);
    // Without the fillers, an empty slot after home would end the walk before the wrap, and
    // neither call below would test the slots at the table's start.
    for (uint32_t slot = home + 1; slot < kEntries; ++slot) {  // the walk runs off the end and wraps
      WriterFile filler{.name = "filler_" + std::to_string(slot), .data = Bytes(3, 'f')};
      filler.hash_slot = slot;
      files.push_back(filler);
    }
    WriterOptions options;
    options.hash_table_entries = kEntries;
    std::shared_ptr<const mpq::Archive> archive;
    if (mpqtest::open_image(mpqtest::write_archive(files, options), archive) != mpq::Status::ok) return false;
    return mpqtest::read_member(archive, name, kEnglish, 4096, out) == mpq::Status::ok;
  };
  Bytes out;
  ASSERT_TRUE(find_english(0, out));  // right after the wrap: reached
  EXPECT_EQ(out, Bytes(7, 'e'));
  // Slot 5000 lies in the second piece and matches both name and locale. Only the empty slot 0, in
  // the piece before, rules it out, so what was seen in one piece must still count in the next.
  ASSERT_TRUE(find_english(5000, out));  // a piece past the empty slot 0: never reached
  EXPECT_EQ(out, Bytes(7, 'n'));
}

}  // namespace

namespace {

// With classic_tables false, the archive has only the HET and BET tables, so the lookup cannot
// fall back on the classic hash table and its retry.
struct SlashCase {
  const char* what;
  bool classic_tables;
  bool key_adjusted;
  uint8_t compression;
};

// The key of an encrypted file comes from the stored name. A name typed with
// '/' matches the stored '\' (the HET hash reads them alike, the classic
// lookup retries), and must then decrypt as the stored name does.
TEST(Lookup, ForwardSlashNamesDecryptWithTheStoredName) {
  const SlashCase cases[] = {
      {"classic tables, encrypted", true, false, 0},
      {"classic tables, key adjusted", true, true, 0},
      {"HET/BET only, encrypted", false, false, 0},
      {"HET/BET only, key adjusted", false, true, 0},
      {"HET/BET only, key adjusted, compressed", false, true, mpqtest::kMethodZlib},
  };
  for (const SlashCase& c : cases) {
    WriterFile file{.name = "dir\\sub\\plain.txt", .data = mpqtest::pattern_bytes(9000, 5), .encrypted = true};
    file.key_adjusted = c.key_adjusted;
    file.compression = c.compression;
    WriterOptions options;
    options.format_version = 3;
    options.het_bet_tables = true;
    options.classic_tables = c.classic_tables;
    std::shared_ptr<const mpq::Archive> archive;
    ASSERT_EQ(mpqtest::open_image(mpqtest::write_archive({file}, options), archive), mpq::Status::ok) << c.what;
    // The last form is the stored name itself, as a control: if it fails too, the fault is not in
    // the handling of slashes.
    for (const char* typed : {"dir/sub/plain.txt", "DIR/Sub\\PLAIN.txt", "dir\\sub\\plain.txt"}) {
      mpq::FileEntry entry;
      ASSERT_EQ(archive->find_file(typed, 0, entry), mpq::Status::ok) << c.what << " " << typed;
      // With "dir/sub/plain.txt" kept as typed there is no '\\' to cut at, and the key would come
      // from the whole string instead of "plain.txt".
      EXPECT_EQ(entry.name.find('/'), std::string::npos) << c.what << " " << typed;
      Bytes out;
      EXPECT_EQ(mpqtest::read_member(archive, typed, 0, 4096, out), mpq::Status::ok) << c.what << " " << typed;
      // The status alone is not enough: an uncompressed file decrypted with a wrong key can read
      // as ok and give wrong bytes.
      EXPECT_EQ(out, file.data) << c.what << " " << typed;
    }
  }
}

}  // namespace
