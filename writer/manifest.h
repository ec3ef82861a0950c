// SPDX-License-Identifier: MIT
// The shared fixtures' manifest: every confirmed member's size and sha256.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpqtest {

struct ManifestEntry {
  std::string archive;  // path below the fixtures folder
  std::string name;     // as stored, with backslashes
  uint64_t size = 0;
  std::string sha256;
  std::string evidence;
};

// Reads fixtures_dir/MANIFEST.tsv; an empty list when it cannot be read.
std::vector<ManifestEntry> load_manifest(const std::string& fixtures_dir);

// The entry for one member, or nullptr.
const ManifestEntry* find_member(const std::vector<ManifestEntry>& manifest, const std::string& archive,
                                 const std::string& name);

}  // namespace mpqtest
