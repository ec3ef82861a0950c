// SPDX-License-Identifier: MIT
// Every check the reader and its own decoders can fail, each with its text,
// listed once. A failure names its check by value; the text is for tests'
// and fuzz targets' messages (the console's texts are the tool's own).
// Check::none means that nothing failed.
#pragma once

#include <cstdint>
#include <string_view>

namespace base {

// Keeps one list of check names and texts and expands it twice, first into the enumerators of
// Check and then into the cases of to_string, so a name and its text cannot drift apart. The list
// takes a macro X and applies it to each entry; X supplies whatever punctuation its use needs,
// which is why no separators stand here. Every line but the last must end in a backslash. Group
// headings use the block comment form because a double-slash comment would run on through the
// joined lines and swallow the entries after it.
#define VANTOREL_CHECKS(X)                                                                               \
  X(none, "no failure recorded")                                                                         \
  /* opening the archive and finding its header */                                                       \
  X(archive_file_cannot_be_opened, "archive file cannot be opened")                                      \
  X(no_archive_source, "no archive source")                                                              \
  X(archive_file_unreadable, "archive file unreadable")                                                  \
  X(no_archive_signature, "no archive signature in the file")                                            \
  X(header_past_file_end, "header past the end of the file")                                             \
  X(header_unreadable, "header unreadable")                                                              \
  X(header_without_signature, "header without its signature")                                           \
  X(sector_size_beyond_32_bits, "sector size beyond 32 bits")                                            \
  X(no_tables_inside_file, "neither a hash table nor HET and BET tables inside the file")                \
  X(user_data_past_file_end, "user-data block past the end of the file")                                 \
  X(user_data_unreadable, "user-data block unreadable")                                                  \
  X(user_data_pointing_at_itself, "user-data block pointing at itself")                                  \
  /* the hash and block tables and the classic lookup */                                                 \
  X(block_index_past_block_entries, "block index past the block entries in the file")                    \
  X(start_slot_past_hash_entries, "name's start slot past the hash entries in the file")                 \
  X(no_usable_hash_entry, "no usable hash entry of the name")                                            \
  /* table streams and windows */                                                                        \
  X(table_read_past_end, "table read past its end")                                                      \
  X(table_skip_past_end, "table skip past its end")                                                      \
  X(table_bytes_unreadable, "table bytes outside the archive or unreadable")                             \
  X(table_read_without_table, "table read without a table")                                              \
  X(table_bytes_changed, "table bytes changed between two reads")                                        \
  X(table_skip_without_scratch, "table skip without scratch")                                            \
  X(table_view_outside_window, "table view outside the table or wider than the window")                  \
  X(table_word_index_beyond_any_table, "table word index beyond any table")                              \
  X(table_bit_field_over_64_bits, "table bit field wider than 64 bits")                                  \
  /* the HET and BET tables and their lookup */                                                          \
  X(envelope_outside_archive, "table envelope outside the archive")                                      \
  X(envelope_unreadable, "table envelope unreadable")                                                    \
  X(envelope_without_signature, "table envelope without its signature")                                  \
  X(envelope_version_not_1, "table envelope of a version other than 1")                                  \
  X(table_stored_shorter_than_envelope, "table stored shorter than its envelope")                        \
  X(table_payload_outside_archive, "table payload outside the archive")                                  \
  X(table_payload_over_256_mib, "table payload over 256 MiB")                                            \
  X(het_without_slots, "HET without slots")                                                              \
  X(het_name_hash_width, "HET name hash narrower than 8 bits or wider than 64")                          \
  X(het_index_over_32_bits, "HET index wider than 32 bits")                                              \
  X(het_index_stride, "HET indexes wider than their stride or longer than their bytes")                  \
  X(het_slots_past_payload, "HET slots past the payload")                                                \
  X(het_indexes_past_payload, "HET indexes past the payload")                                            \
  X(bet_field_width, "BET field wider than 64 bits or past its record")                                  \
  X(bet_size_or_flag_index_over_32_bits, "BET size or flag index wider than 32 bits")                    \
  X(bet_name_part_over_64_bits, "BET name part wider than 64 bits")                                      \
  X(bet_name_part_stride, "BET name parts wider than their stride or longer than their bytes")           \
  X(bet_flags_past_payload, "BET flags past the payload")                                                \
  X(bet_records_past_payload, "BET records past the payload")                                            \
  X(bet_name_parts_past_payload, "BET name parts past the payload")                                      \
  X(het_walk_too_long, "HET walk longer than 2^26 slots")                                                \
  X(het_walk_too_many_entries, "HET walk naming more than 393216 distinct BET entries")                  \
  X(no_usable_het_bet_entry, "no usable HET and BET entry of the name")                                  \
  /* a file's sectors */                                                                                 \
  X(reader_without_archive, "file reader without an archive")                                            \
  X(block_entry_unusable, "block entry deleted, not of a file, or outside the archive")                  \
  X(patch_file, "patch file")                                                                            \
  X(file_unreadable, "file outside the archive or unreadable")                                           \
  X(sector_table_size, "sector table shorter than two entries or longer than the block")                 \
  X(first_sector_offset_inside_table, "first sector offset inside the sector table")                     \
  X(sector_offsets_descend, "sector offsets descend or pass the block")                                  \
  X(sector_index_past_table, "sector index past the sector table")                                       \
  X(checksum_sector_too_long, "checksum sector longer than a word per sector")                           \
  X(sector_checksum, "sector checksum")                                                                  \
  X(sector_stored_longer, "sector stored longer than it is")                                             \
  X(sector_unreadable, "sector outside the archive or unreadable")                                       \
  /* packed units: one compressed unit or table read piece by piece */                                   \
  X(packed_bytes_outside_archive, "packed bytes outside the archive")                                    \
  X(packed_bytes_unreadable, "packed bytes outside the archive or unreadable")                           \
  X(stored_bytes_changed, "stored bytes changed between two reads")                                      \
  X(stored_bytes_end_early, "stored bytes end before the output does")                                   \
  X(read_past_packed_end, "read past the packed output's end")                                           \
  /* the method byte and the chain of methods */                                                         \
  X(sector_without_method_byte, "compressed sector without a method byte")                               \
  X(unit_without_method_byte, "compressed unit without a method byte")                                   \
  X(method_byte_0_on_sector, "method byte 0 on a compressed sector")                                     \
  X(method_byte_0_on_unit, "method byte 0 on a compressed unit")                                         \
  X(unknown_method, "method byte names a method this reader lacks")                                      \
  X(intermediate_too_long, "intermediate stream longer than any encoder makes")                          \
  X(intermediate_runs_ahead, "intermediate stream runs ahead of its output")                             \
  /* a method's stream, as the reader sees it: corrupt, or not of its length */                          \
  X(bzip2_stream, "bzip2 stream corrupt or not of its length")                                           \
  X(pkware_stream, "PKWARE stream corrupt or not of its length")                                         \
  X(zlib_stream, "zlib stream corrupt or not of its length")                                             \
  X(sparse_stream, "sparse stream corrupt or not of its length")                                         \
  X(lzma_stream, "LZMA stream corrupt or not of its length")                                             \
  X(unknown_method_stream, "stream of an unknown method")                                                \
  /* our own decoders' checks */                                                                         \
  X(pkware_header_cut, "PKWARE stream shorter than its header")                                          \
  X(pkware_header_invalid, "PKWARE literal mode or dictionary size out of range")                        \
  X(pkware_end_code_missing, "PKWARE input ends before its end code")                                    \
  X(pkware_distance_past_start, "PKWARE distance past the output start")                                 \
  X(pkware_longer_than_output, "PKWARE stream longer than its output")                                   \
  X(sparse_length_cut, "sparse stream shorter than its length")                                          \
  X(sparse_length_past_output, "sparse length longer than the output")                                   \
  X(sparse_run_past_length, "sparse literal run past the declared length")                               \
  X(sparse_input_ends_early, "sparse input ends before the declared length")                             \
  X(sparse_input_after_end, "sparse input after the declared length")

// The values follow the order of the list: none is 0, archive_file_cannot_be_opened is 1,
// no_archive_source is 2. Keeping none first makes a value-initialised Check mean that nothing
// failed. An entry inserted in the middle shifts the number of every later one, so refer to a
// check by its name and do not store its number where another build may read it. The fixed 16-bit
// type leaves room for 65536 distinct values.
enum class Check : uint16_t {
// Keeps the name and drops the text, adding the comma that the list itself lacks. For example,
// X(patch_file, "patch file") becomes the single enumerator patch_file. The comma left after the
// last entry is legal in an enum. Commas inside a quoted text do not split the macro's arguments,
// so a text such as that of block_entry_unusable still counts as one argument.
#define VANTOREL_CHECK_ENUMERATOR(name, text) name,
  // The whole list is expanded here, inside the braces, and the helper macro is undefined straight
  // afterwards so that it does not leak into files that include this header. Two entries with the
  // same name would stop the build at this point as a redefined enumerator, whereas two entries
  // with the same text would pass unnoticed and give messages that cannot be told apart.
  VANTOREL_CHECKS(VANTOREL_CHECK_ENUMERATOR)
#undef VANTOREL_CHECK_ENUMERATOR
};

// Gives the text of a check without allocating or throwing, and can also run at compile time. The
// view returned points into a string literal, which lives as long as the program, so callers may
// keep it without copying. Being constexpr makes the function implicitly inline, so several source
// files can include this header without a clash at link time.
constexpr std::string_view to_string(Check check) {
  // There is deliberately room for no default label here: the cases come from the same list as the
  // enumerators, so each enumerator has exactly one. Leaving default out also lets compilers that
  // warn about unhandled enumerators report a case added to the enum by hand and not through the
  // list.
  switch (check) {
// Uses both parts of an entry: X(patch_file, "patch file") becomes a case for Check::patch_file
// that returns "patch file". Each case returns at once, so nothing falls through to the next
// entry. The literal turns into a string_view on return, its length counted up to the terminating
// zero, so a text must not contain a zero character of its own.
#define VANTOREL_CHECK_CASE(name, text) \
  case Check::name: return text;
    // Second expansion of the list, this time as statements. A new check therefore needs one new
    // line in the list and no edit here.
    VANTOREL_CHECKS(VANTOREL_CHECK_CASE)
#undef VANTOREL_CHECK_CASE
  }
  // The enum has a fixed underlying type, so static_cast<Check>(0xFFFF) is a valid value although
  // no enumerator has it; it matches no case and ends up here. Without this return, such a value
  // would run off the end of a function that must return something, which is undefined behaviour.
  return "unknown check";  // only a value cast from outside the enum
}

}  // namespace base
