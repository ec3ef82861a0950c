// SPDX-License-Identifier: MIT
#include "tests/support/transcript.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>

#include "tests/support/sha256.h"

namespace mpqtest {

namespace fs = std::filesystem;

// These strings are built during this file's static initialisation, so no other file's static
// initialisers may call the functions below that use them.
const std::string kBanner =
    "Vantorel, written by the Vantorel developers\r\n"
    "This simple console application demonstrates how to extract a file from an\r\n"
    "MPQ archive using the Storm.dll API.\r\n"
    "\r\n";
const std::string kArchivePrompt = "Enter name of MPQ archive to extract file from: ";
const std::string kFilePrompt = "\r\nEnter name of file to extract from MPQ: ";
const std::string kLanguageLine = "\r\nSetting language code to English...\r\n";
const std::string kFinalPrompt = "\r\nPress any key to continue...\r\n";

// The typed names do not appear, because input comes from a pipe and nothing echoes it. The file
// prompt's leading line break is what ends the archive prompt's line.
std::string dialogue() { return kBanner + kArchivePrompt + kFilePrompt + kLanguageLine; }

std::string output_name(std::string file) {
  std::replace(file.begin(), file.end(), '\\', '_');
  return file;
}

std::string progress(uint32_t count) { return "Reading/writing " + std::to_string(count) + " bytes...\r\n"; }

std::string progress_lines(uint32_t size) {
  std::string lines;
  // Taking off the smaller of left and the chunk stops the unsigned count at exactly 0 instead of
  // wrapping. A size of 4997377 gives lines for 4194304 and 803073 bytes; exactly one chunk gives
  // one line, and size 0 gives none.
  for (uint32_t left = size; left != 0; left -= std::min(left, kToolChunk)) {
    lines += progress(std::min(left, kToolChunk));
  }
  return lines;
}

// The name stays as typed here, backslashes included, while the lines about the output file show
// it through output_name.
std::string size_line(const std::string& file, uint32_t size) {
  return "File " + file + " is " + std::to_string(size) + " bytes...\r\n";
}

std::string output_opened(const std::string& file) { return "Opening output file " + output_name(file) + "...\r\n"; }
std::string output_closed(const std::string& file) { return "Closing output file " + output_name(file) + "...\r\n"; }
std::string output_deleted(const std::string& file) { return "Deleting output file " + output_name(file) + "...\r\n"; }
std::string delete_failed(const std::string& file) {
  return "Error: Cannot delete output file " + output_name(file) + "\r\n";
}

// Frames whatever happens between opening and closing the member. The closing lines come in
// reverse order of opening and appear after a failed transfer too, so callers pass success and
// error transcripts alike as transfer.
std::string with_file_open(const std::string& archive, const std::string& file, const std::string& transfer) {
  return dialogue() + "Opening archive " + archive + "...\r\n" + "Opening file " + file + " in archive...\r\n" +
         transfer + "Closing file " + file + " in archive...\r\n" + "Closing archive " + archive + "...\r\n" +
         kFinalPrompt;
}

// For an empty member this is the opening, the size line with 0 and the closing, with no progress
// line between them.
std::string good_transfer(const std::string& file, uint32_t size) {
  return output_opened(file) + size_line(file, size) + progress_lines(size) + output_closed(file);
}

std::string good_run(const std::string& archive, const std::string& file, uint32_t size) {
  return with_file_open(archive, file, good_transfer(file, size));
}

// Both names are asked for before the archive is tried, hence the whole dialogue. The error stands
// in place of the "Opening archive" line, and with nothing opened there is no closing line.
std::string archive_missing(const std::string& archive) {
  return dialogue() + "Error: Cannot open archive " + archive + "!\r\n" + kFinalPrompt;
}

// The archive did open here, so it is also closed; the member did not, so neither its opening nor
// its closing line is expected.
std::string file_missing(const std::string& archive, const std::string& file) {
  return dialogue() + "Opening archive " + archive + "...\r\n" + "Error: File " + file +
         " does not exist in archive " + archive + "!\r\n" + "Closing archive " + archive + "...\r\n" +
         kFinalPrompt;
}

// Meant as the transfer part of with_file_open. No closing or deleting line follows it, since no
// output file was opened.
std::string cannot_create(const std::string& file) {
  return "Error: Cannot open file " + output_name(file) + " on hard drive\r\n";
}

std::string read_error() { return "Error: An error occurred while reading from the archive\r\n"; }

std::string write_error(const std::string& file) {
  return "Error: An error occurred while writing to file " + output_name(file) + "\r\n";
}

Bytes one_file_archive(const std::string& name, const Bytes& data, uint8_t compression, WrittenLayout* layout) {
  WriterFile file;
  file.name = name;
  file.data = data;
  file.compression = compression;
  return write_archive({file}, {}, layout);
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// All cases but one are filled by position, so their values depend on the field order of
// TranscriptCase. A case that sets only a late field holds the places before it with nullptr,
// false or std::nullopt; a field added in the middle would shift those values.
std::vector<TranscriptCase> common_transcript_cases() {
  using namespace std::string_literals;
  std::vector<TranscriptCase> table;

  const Bytes units = pattern_bytes(512, 1);
  const Bytes units_archive = one_file_archive("arr\\units.dat", units);
  table.push_back({"typical_run", {{"patch_rt.mpq", units_archive}}, "patch_rt.mpq\narr\\units.dat\n",
                   good_run("patch_rt.mpq", "arr\\units.dat", 512), {{"arr_units.dat", units}}});

  const Bytes preset = pattern_bytes(700, 2);
  table.push_back({"presets_at_end_of_input",
                   {{"patch_rt.mpq", one_file_archive("arr\\units.dat", preset)}},
                   "",
                   good_run("patch_rt.mpq", "arr\\units.dat", 700),
                   {{"arr_units.dat", preset}}});

  const Bytes readme = text("read me\r\n");
  table.push_back({"both_names_on_one_line",
                   {{"pair.mpq", one_file_archive("docs\\readme.txt", readme)}},
                   "pair.mpq docs\\readme.txt\n",
                   good_run("pair.mpq", "docs\\readme.txt", 9),
                   {{"docs_readme.txt", readme}}});

  // An expected file with std::nullopt must not exist after the run: a failed open may not leave
  // an output file behind.
  table.push_back({"archive_missing", {}, "absent.mpq x.dat\n", archive_missing("absent.mpq"), {{"x.dat", std::nullopt}}});

  table.push_back({"file_missing",
                   {{"have.mpq", one_file_archive("other.dat", text("other"))}},
                   "have.mpq missing.dat\n",
                   file_missing("have.mpq", "missing.dat"),
                   {{"missing.dat", std::nullopt}}});

  // Bytes{} differs from std::nullopt: the output must exist and hold zero bytes.
  table.push_back({"empty_file",
                   {{"void.mpq", one_file_archive("empty.bin", {})}},
                   "void.mpq empty.bin\n",
                   good_run("void.mpq", "empty.bin", 0),
                   {{"empty.bin", Bytes{}}}});

  // The boundary case: one progress line for the full chunk and no further line for 0 bytes.
  const Bytes four = pattern_bytes(kToolChunk, 4);
  table.push_back({"exactly_one_chunk",
                   {{"four.mpq", one_file_archive("four.bin", four)}},
                   "four.mpq four.bin\n",
                   good_run("four.mpq", "four.bin", kToolChunk),
                   {{"four.bin", four}}});

  const Bytes more = pattern_bytes(kToolChunk + 1, 5);
  table.push_back({"one_byte_over_one_chunk",
                   {{"more.mpq", one_file_archive("more.bin", more)}},
                   "more.mpq more.bin\n",
                   good_run("more.mpq", "more.bin", kToolChunk + 1),
                   {{"more.bin", more}}});

  const Bytes notes = pattern_bytes(100, 6);
  // The last value puts 10000 bytes in place under the output's name. The whole content is
  // compared with the 100 expected bytes, so a tail left from the longer file would fail the case.
  table.push_back({"longer_existing_output_replaced",
                   {{"old.mpq", one_file_archive("notes.txt", notes)}},
                   "old.mpq notes.txt\n",
                   good_run("old.mpq", "notes.txt", 100),
                   {{"notes.txt", notes}},
                   [](const fs::path& at) { write_file((at / "notes.txt").string(), Bytes(10000, 'x')); }});

  // A real scenario file of 4,997,377 bytes, PKWARE-compressed: two chunks.
  // The table is made before any test runs, so the archive is read only where it is there.
  const std::string demian = fixtures_dir() + "/sc1/3_Demian_1.0.scx";
  // Without the corpus the archive is left empty, and needs_fixtures marks the case as depending
  // on it. The std::nullopt does not mean "absent" here, because check_file looks at the digest
  // before it looks at the bytes.
  table.push_back({.name = "real_member_in_two_chunks",
                   .archives = {{"3_Demian_1.0.scx", missing_fixtures().empty() ? read_file(demian) : Bytes{}}},
                   .input = "3_Demian_1.0.scx staredit\\scenario.chk\n",
                   .transcript = good_run("3_Demian_1.0.scx", "staredit\\scenario.chk", 4997377),
                   .files = {{"staredit_scenario.chk", std::nullopt,
                              "e101b83119b0e4a9585049954b70e71c5e685cb8e66a37cee42eeae3d5174c17"}},
                   .needs_fixtures = true});

  // The slash survives output_name, so creating the output needs a folder that is not there. The
  // tool must report that and must not make the folder.
  table.push_back({"output_folder_missing",
                   {{"nest.mpq", one_file_archive("missing/x.txt", text("x"))}},
                   "nest.mpq missing/x.txt\n",
                   with_file_open("nest.mpq", "missing/x.txt", cannot_create("missing/x.txt")),
                   {{"missing", std::nullopt}}});

  // A member stored with '/', as newer map editors save them, typed with
  // '\\': found on the retry, written under the typed name with
  // underscores, so no folder is needed and none is made.
  const Bytes icon = pattern_bytes(3000, 11);
  table.push_back({"backslash_name_finds_member_stored_with_slashes",
                   {{"slash.w3x", one_file_archive("ReplaceableTextures/CommandButtons/x.tga", icon)}},
                   "slash.w3x ReplaceableTextures\\CommandButtons\\x.tga\n",
                   good_run("slash.w3x", "ReplaceableTextures\\CommandButtons\\x.tga", 3000),
                   {{"ReplaceableTextures_CommandButtons_x.tga", icon}, {"ReplaceableTextures", std::nullopt}}});

  // Creating the output over the open archive is refused, and the archive
  // stays as it was.
  const Bytes self_archive = one_file_archive("a\\b.mpq", pattern_bytes(2000, 9));
  // The typed name a\b.mpq turns into a_b.mpq, the archive's own name; the expected bytes are
  // those of the archive itself.
  table.push_back({"extraction_onto_the_archive_refused",
                   {{"a_b.mpq", self_archive}},
                   "a_b.mpq a\\b.mpq\n",
                   with_file_open("a_b.mpq", "a\\b.mpq", cannot_create("a\\b.mpq")),
                   {{"a_b.mpq", self_archive}}});

  // A word that starts with NUL leaves the name empty; the repeat read then
  // meets the end of input and gives up, so the empty name is used.
  table.push_back({"nul_word_at_end_of_input_leaves_archive_name_empty",
                   {{"patch_rt.mpq", units_archive}},
                   "\0abc"s,
                   archive_missing(""),
                   {{"arr_units.dat", std::nullopt}}});

  // The s suffix keeps the length of the literal; as a plain character pointer it would end at the
  // NUL and the last word would be lost.
  table.push_back({"nul_word_at_end_of_input_leaves_file_name_empty",
                   {{"have.mpq", one_file_archive("other.dat", text("other"))}},
                   "have.mpq \0x"s,
                   file_missing("have.mpq", ""),
                   {}});

  // A word that starts with NUL, with more words after it: the name is read
  // again, as often as it comes out empty, from the words that follow.
  table.push_back({"nul_word_before_more_words_reads_the_archive_name_again",
                   {{"pair.mpq", one_file_archive("docs\\readme.txt", readme)}},
                   "\0abc pair.mpq docs\\readme.txt\n"s,
                   good_run("pair.mpq", "docs\\readme.txt", 9),
                   {{"docs_readme.txt", readme}}});
  // Two NUL words in a row make the name come out empty twice. The transcript is that of an
  // ordinary run, so reading again must not print the prompt again.
  table.push_back({"nul_words_before_more_words_read_the_file_name_again",
                   {{"pair.mpq", one_file_archive("docs\\readme.txt", readme)}},
                   "pair.mpq \0x\n\0y docs\\readme.txt\n"s,
                   good_run("pair.mpq", "docs\\readme.txt", 9),
                   {{"docs_readme.txt", readme}}});

  // The same name in three locales: the tool asks for English, which is
  // neither the first in the table nor the neutral one.
  const Bytes neutral = text("neutral copy\r\n");
  const Bytes english = text("English (United States) copy\r\n");
  const Bytes german = text("German copy, the last one\r\n");
  std::vector<WriterFile> copies;
  // The explicit std::pair in the first element fixes the element type for the braced ones after
  // it; its locale is an int, hence the cast below. The three texts are 14, 27 and 30 bytes long,
  // so a wrong choice shows in the size line as well as in the content.
  for (const auto& [bytes, locale] : {std::pair{neutral, 0}, {german, 0x407}, {english, 0x409}}) {
    WriterFile copy;
    copy.name = "text\\lang.txt";
    copy.data = bytes;
    copy.locale = static_cast<uint16_t>(locale);
    copies.push_back(copy);
  }
  table.push_back({"english_copy_chosen_over_neutral_and_german",
                   {{"lang.mpq", write_archive(copies)}},
                   "lang.mpq text\\lang.txt\n",
                   good_run("lang.mpq", "text\\lang.txt", static_cast<uint32_t>(english.size())),
                   {{"text_lang.txt", english}}});

  // A zlib sector past the first chunk whose bytes were changed fails its
  // decoding: the output, 4 MiB already written, is closed and deleted (on
  // Windows the delete of a file still open with share mode 0 would fail).
  WriterFile packed;
  packed.name = "packed.dat";
  packed.data = Bytes(5 * 1024 * 1024, 'z');
  // Every 97th byte varies with its position, so the data still packs well but is not one repeated
  // byte.
  for (size_t i = 0; i < packed.data.size(); i += 97) packed.data[i] = static_cast<uint8_t>(i >> 8);
  packed.compression = kMethodZlib;
  WrittenLayout packed_layout;
  Bytes packed_archive = write_archive({packed}, {}, &packed_layout);
  // With the writer's default sector size of 512 << 3 = 4096 bytes, the second chunk starts at
  // sector 4194304 / 4096 = 1024. This picks sector 1027, which starts 12288 bytes into that
  // chunk.
  const uint32_t second_chunk_sector = kToolChunk / 4096 + 3;
  // The sector table entry counts from the start of the member's data. Adding 4 passes the method
  // byte and the two-byte zlib header, so the damage falls in the compressed stream, and the XOR
  // guarantees a changed byte.
  packed_archive.at(packed_layout.files[0].data_offset +
                    packed_layout.files[0].sector_table.at(second_chunk_sector) + 4) ^= 0xFF;
  // progress_lines does not fit here: it would expect 1048576 for the second chunk, while the
  // failed read is reported first and then counted as 0 bytes.
  table.push_back({"corrupt_sector_in_second_chunk_deletes_output",
                   {{"packed.mpq", packed_archive}},
                   "packed.mpq packed.dat\n",
                   with_file_open("packed.mpq", "packed.dat",
                                  output_opened("packed.dat") + size_line("packed.dat", 5 * 1024 * 1024) +
                                      progress(kToolChunk) + read_error() + progress(0) +
                                      output_closed("packed.dat") + output_deleted("packed.dat")),
                   {{"packed.dat", std::nullopt}}});

  // A disk that fills up during the write, as a file-size limit: the write
  // stops short, which is a failed write, and the short output is deleted.
  const Bytes mebibyte = pattern_bytes(1024 * 1024, 10);
  // The limit of 520 * 1024 = 532480 bytes falls inside the single 1048576-byte write. The
  // progress line comes after the error and still gives the full count, not what reached the disk.
  table.push_back({"short_write_deletes_output",
                   {{"short.mpq", one_file_archive("short.bin", mebibyte)}},
                   "short.mpq short.bin\n",
                   with_file_open("short.mpq", "short.bin",
                                  output_opened("short.bin") + size_line("short.bin", 1024 * 1024) +
                                      write_error("short.bin") + progress(1024 * 1024) + output_closed("short.bin") +
                                      output_deleted("short.bin")),
                   {{"short.bin", std::nullopt}},
                   nullptr,
                   false,
                   std::nullopt,
                   520 * 1024});

  // Output is closed after exactly the banner and the first prompt. Taking the count from the
  // strings keeps it right when their text changes. The extracted file shows that the run went on
  // to its end.
  table.push_back({"closed_standard_output_still_extracts",
                   {{"patch_rt.mpq", units_archive}},
                   "patch_rt.mpq arr\\units.dat\n",
                   good_run("patch_rt.mpq", "arr\\units.dat", 512),
                   {{"arr_units.dat", units}},
                   nullptr,
                   false,
                   kBanner.size() + kArchivePrompt.size()});

  // The buffer is asked for before any prompt, so the banner stands alone instead of dialogue().
  // The byte count is written out and must be changed together with the chunk size.
  table.push_back({"read_buffer_not_obtained",
                   {{"patch_rt.mpq", units_archive}},
                   "patch_rt.mpq arr\\units.dat\n",
                   kBanner + "Fatal Error: Cannot allocate a read buffer of 4194304 bytes!\r\n" + kFinalPrompt,
                   {{"arr_units.dat", std::nullopt}},
                   nullptr,
                   true});
  return table;
}

namespace {

// Where two byte strings part, for a message that stays short on big files.
std::string difference(const Bytes& actual, const Bytes& expected) {
  // Giving both ends stops the comparison at the shorter string. If 100 expected bytes match the
  // start of 10000 actual ones, the offset reported is 100.
  const auto parted = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
  return std::to_string(actual.size()) + " bytes where " + std::to_string(expected.size()) +
         " were expected; first difference at offset " + std::to_string(parted.first - actual.begin());
}

}  // namespace

// The kinds of expectation are tried in a fixed order: file type, digest, absence, then exact
// bytes. A failing ASSERT leaves only this function, so the caller carries on with its next check.
void check_file(const fs::path& folder, const Expected& expected) {
  const fs::path path = folder / expected.path;
  std::error_code error;
  // symlink_status does not follow links, so even a dangling link counts as present and fails an
  // expectation of absence.
  const bool present = fs::exists(fs::symlink_status(path, error));
  if (expected.type != fs::file_type::regular) {
    ASSERT_EQ(fs::symlink_status(path, error).type(), expected.type) << expected.path << " is not what stood there";
    if (expected.type == fs::file_type::symlink) {
      // The link's stored target is compared as text, without resolving it.
      EXPECT_EQ(fs::read_symlink(path, error).string(), expected.link_target) << expected.path;
    }
    return;
  }
  if (!expected.sha256.empty()) {
    ASSERT_TRUE(present) << expected.path << " is missing";
    EXPECT_EQ(sha256_hex(read_file(path.string())), expected.sha256) << expected.path;
    return;
  }
  if (!expected.bytes) {
    EXPECT_FALSE(present) << expected.path << " should not exist";
    return;
  }
  ASSERT_TRUE(present) << expected.path << " is missing";
  // Without this check a link to a file with the right bytes would pass.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << expected.path << " is not a plain file";
  const Bytes actual = read_file(path.string());
  // Comparing inside EXPECT_TRUE keeps GoogleTest from printing both byte vectors; difference runs
  // only when the check fails.
  EXPECT_TRUE(actual == *expected.bytes) << expected.path << ": " << difference(actual, *expected.bytes);
}

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and path_ is
  // taken from it afterwards. A failure aborts the process, so no TempFolder exists without its
  // folder.
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // The error_code form reports failure without a filesystem exception, which must not leave a
  // destructor. Links inside the folder are removed themselves, not what they point at.
  fs::remove_all(path_, ignored);
}

}  // namespace mpqtest
