// SPDX-License-Identifier: MIT
#include "writer/manifest.h"

#include <fstream>
#include <sstream>

namespace mpqtest {

// Turns the manifest's rows into a vector in file order, which find_member then scans from the
// front, so the first of two equal rows wins. The pointer find_member returns points into the
// caller's vector and lasts only while that vector is neither changed nor destroyed.
std::vector<ManifestEntry> load_manifest(const std::string& fixtures_dir) {
  std::vector<ManifestEntry> entries;
  std::ifstream in(fixtures_dir + "/MANIFEST.tsv", std::ios::binary);
  std::string line;
  std::getline(in, line);  // column names
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::istringstream fields(line);
    ManifestEntry e;
    std::string size;
    if (!std::getline(fields, e.archive, '\t') || !std::getline(fields, e.name, '\t') ||
        !std::getline(fields, size, '\t') || !std::getline(fields, e.sha256, '\t')) {
      // Skips rows with fewer than four fields, blank ones included; only evidence may be missing.
      continue;
    }
    std::getline(fields, e.evidence, '\t');
    e.size = std::stoull(size);
    entries.push_back(std::move(e));
  }
  return entries;
}

const ManifestEntry* find_member(const std::vector<ManifestEntry>& manifest, const std::string& archive,
                                 const std::string& name) {
  for (const ManifestEntry& e : manifest) {
    if (e.archive == archive && e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace mpqtest
