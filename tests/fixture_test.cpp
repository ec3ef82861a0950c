// SPDX-License-Identifier: MIT
// Real archives that this project did not make, read through the seven
// operations and compared with the manifest's sizes and hashes.
#include <gtest/gtest.h>

#include "tests/support/extract.h"
#include "tests/support/sha256.h"
#include "tests/support/shared_data.h"
#include "writer/manifest.h"

namespace {

// Extracts members of the fixture archives by archive path and name, then compares length and
// SHA-256 with the manifest entry. Two picked members come first with a stated reason, then the
// whole manifest, then two sound files whose read has to fail. The digest helper is itself checked
// against standard values, since the content comparisons rest on it.
const std::string& kFixtures = mpqtest::fixtures_dir();

struct MemberCase {
  const char* archive;
  const char* name;
  const char* why;
};

TEST(Fixtures, StoredMembersExtractExactly) {
  VANTOREL_NEEDS_FIXTURES();
  const MemberCase cases[] = {
      {"wc3/Forest_Defense_0.11c.w3x", "war3map.j", "stored, behind a 512-byte map header"},
      {"sc1/2_Crossing_Field_1.34.scx", "staredit\\wav\\Terran Rescue.wav", "stored and encrypted"},
  };
  const auto manifest = mpqtest::load_manifest(kFixtures);
  ASSERT_FALSE(manifest.empty()) << "no manifest under " << kFixtures;
  for (const MemberCase& c : cases) {
    const mpqtest::ManifestEntry* expected = mpqtest::find_member(manifest, c.archive, c.name);
    // Fatal, because expected is dereferenced below.
    ASSERT_NE(expected, nullptr) << c.name;
    std::vector<uint8_t> contents;
    ASSERT_EQ(mpqtest::extract_member(kFixtures + "/" + c.archive, c.name, contents), mpqtest::Extraction::ok)
        << c.archive << " " << c.name << " (" << c.why << ")";
    EXPECT_EQ(contents.size(), expected->size) << c.name;
    EXPECT_EQ(mpqtest::sha256_hex(contents), expected->sha256) << c.name;
  }
}

TEST(Fixtures, EveryManifestMemberExtractsExactly) {
  VANTOREL_NEEDS_FIXTURES();
  const auto manifest = mpqtest::load_manifest(kFixtures);
  // Guards against a short or empty manifest, with which the loop below would pass while checking
  // little or nothing.
  ASSERT_GT(manifest.size(), 800u);
  for (const mpqtest::ManifestEntry& member : manifest) {
    std::vector<uint8_t> contents;
    const mpqtest::Extraction result = mpqtest::extract_member(kFixtures + "/" + member.archive, member.name, contents);
    // A failed extraction ends the test at once, while a wrong size or hash below is recorded and
    // the loop goes on to the next member.
    ASSERT_EQ(result, mpqtest::Extraction::ok) << member.archive << " " << member.name << ": " << mpqtest::to_string(result);
    EXPECT_EQ(contents.size(), member.size) << member.archive << " " << member.name;
    EXPECT_EQ(mpqtest::sha256_hex(contents), member.sha256) << member.archive << " " << member.name;
  }
}

// Sound files packed with the undocumented Huffman and ADPCM methods are
// found and sized, and then fail as reads.
TEST(Fixtures, UnsupportedSoundMethodsFailAsReads) {
  VANTOREL_NEEDS_FIXTURES();
  const char* names[] = {"staredit\\wav\\InstallerMusic(SC).wav", "staredit\\wav\\Transmission.wav"};
  for (const char* name : names) {
    std::vector<uint8_t> contents;
    // read_failed, not just any failure: the member has to be found first, so a misspelt name
    // cannot pass for an unsupported method.
    EXPECT_EQ(mpqtest::extract_member(kFixtures + "/sc1/2_RideofValkyries1.0.scx", name, contents),
              mpqtest::Extraction::read_failed)
        << name;
    // A failed read must not leave partial output behind.
    EXPECT_TRUE(contents.empty()) << name;
  }
}

TEST(Sha256, KnownDigests) {
  const std::string abc = "abc";
  EXPECT_EQ(mpqtest::sha256_hex({reinterpret_cast<const uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The digest of no bytes at all, which covers the padding-only case.
  EXPECT_EQ(mpqtest::sha256_hex({}), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
