// SPDX-License-Identifier: MIT
#include "tests/support/shared_data.h"

#include <filesystem>
#include <system_error>

namespace mpqtest {
namespace {

// The same words start every skip line, so CI can tell these skips from others.
std::string missing_line(const char* what, const std::string& dir, const char* option) {
  return std::string("missing shared data: no ") + what + " at " + dir + "; point -D" + option +
         "=DIR at them";
}

bool readable_file(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

}  // namespace

const std::string& fixtures_dir() {
  static const std::string dir = VANTOREL_FIXTURES;
  return dir;
}

const std::string& vectors_dir() {
  static const std::string dir = VANTOREL_VECTORS;
  return dir;
}

// The manifest stands for the folder: a folder without it is no corpus.
std::string missing_fixtures() {
  if (readable_file(fixtures_dir() + "/MANIFEST.tsv")) return {};
  return missing_line("real archives (MANIFEST.tsv)", fixtures_dir(), "VANTOREL_FIXTURES");
}

std::string missing_vectors() {
  if (readable_file(vectors_dir() + "/ascii-all-literals.pk")) return {};
  return missing_line("published vectors (ascii-all-literals.pk)", vectors_dir(), "VANTOREL_VECTORS");
}

}  // namespace mpqtest
