// SPDX-License-Identifier: MIT
// The crypt table, name hashes, keys and block cipher against the published
// test values.
#include "mpq/common/crypto.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/byte_order.h"
#include "writer/encrypt.h"

namespace {

// Pins the table, hash and cipher functions to fixed constants, so that a slip shows as a wrong
// literal instead of an unreadable archive. The tests follow the path the values take: the table
// feeds the name hashes and the cipher, a hash of a name becomes a key, and the key drives
// encryption and decryption. Round trips pair the test writer's encrypt_block with the library's
// decryption. The last tests cover the separate hash used for HET names.
TEST(CryptTable, MatchesPublishedValues) {
  const auto& table = mpq::crypt_table();
  EXPECT_EQ(table[0x000], 0x55C636E2u);
  EXPECT_EQ(table[0x001], 0x02BE0170u);
  EXPECT_EQ(table[0x400], 0x193AA698u);
  EXPECT_EQ(table[0x4FF], 0x7303286Cu);
}

struct HashCase {
  const char* name;
  // Indexed by the numeric value of HashKind; the literals reused below show table_index at 0,
  // name_a at 1 and file_key at 3.
  uint32_t kinds[4];
};

TEST(HashName, MatchesPublishedValuesForEveryKind) {
  const HashCase cases[] = {
      {"(hash table)", {0xF5C5EFE2, 0x58BEDBFC, 0x538990CE, 0xC3AF3770}},
      {"(block table)", {0x9D719D2B, 0x68E86AFE, 0xB67F061B, 0xEC83B3A3}},
      {"(listfile)", {0x5F3DE859, 0xFD657910, 0x4E9B98A7, 0x2D2F0A94}},
      {"(attributes)", {0x4383ADCE, 0xD38437CB, 0x07DFEAEC, 0x50E314AF}},
      {"arr\\units.dat", {0xF4E6C69D, 0x0EC8CB19, 0x16B0AAFF, 0x3CD8B78A}},
      {"unit\\neutral\\acritter.grp", {0xA26067F3, 0x1B28D747, 0x09E4F523, 0x8415EA69}},
      {"staredit\\scenario.chk", {0xAFC8C05D, 0xB701656E, 0xFCFB1EED, 0x9255D2BE}},
      {"war3map.j", {0x0CCA3BE6, 0xC99707E7, 0x95B8144E, 0x54556402}},
  };
  for (const HashCase& c : cases) {
    for (uint32_t kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(mpq::hash_name(c.name, static_cast<mpq::HashKind>(kind)), c.kinds[kind])
          << c.name << " kind " << kind;
    }
  }
}

TEST(HashName, IgnoresLetterCaseOnly) {
  EXPECT_EQ(mpq::hash_name("WAR3MAP.J", mpq::HashKind::name_a), 0xC99707E7u);
  // The expected value belongs to the backslash spelling, so a forward slash is hashed as a
  // different character.
  EXPECT_NE(mpq::hash_name("arr/units.dat", mpq::HashKind::table_index), 0xF4E6C69Du);
}

TEST(TableKeys, AreTheHashesOfTheTableNames) {
  EXPECT_EQ(mpq::kHashTableKey, mpq::hash_name("(hash table)", mpq::HashKind::file_key));
  EXPECT_EQ(mpq::kBlockTableKey, mpq::hash_name("(block table)", mpq::HashKind::file_key));
}

TEST(Encryption, OfAnEmptyHashEntryGivesThePublishedWords) {
  std::vector<uint8_t> entry(16, 0xFF);
  mpqtest::encrypt_block(entry, mpq::kHashTableKey);
  EXPECT_EQ(base::load_u32le(&entry[0]), 0x79C33033u);
  EXPECT_EQ(base::load_u32le(&entry[4]), 0x9832D928u);
  EXPECT_EQ(base::load_u32le(&entry[8]), 0x9F6F73BCu);
  EXPECT_EQ(base::load_u32le(&entry[12]), 0xE94E88B2u);
  mpq::decrypt_block(entry, mpq::kHashTableKey);
  EXPECT_EQ(entry, std::vector<uint8_t>(16, 0xFF));
}

TEST(Decryptor, InPiecesEqualsOneWalkAndLeavesTrailingBytes) {
  // 4099 bytes are 1024 whole 32-bit words plus 3 bytes that the cipher must leave as they are.
  std::vector<uint8_t> plain(4099);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<uint8_t> whole = plain;
  mpqtest::encrypt_block(whole, 0x12345678);
  EXPECT_EQ(whole[4096], plain[4096]);
  EXPECT_EQ(whole[4098], plain[4098]);
  mpq::Decryptor pieces(0x12345678);
  pieces.run(std::span<uint8_t>(whole).first(64));
  // The second call goes on from the key state the first one left after 16 words; starting again
  // from 0x12345678 here would garble the rest.
  pieces.run(std::span<uint8_t>(whole).subspan(64));
  EXPECT_EQ(whole, plain);
}

TEST(FileKey, UsesTheBaseNameAndTheAdjustment) {
  EXPECT_EQ(mpq::file_key("war3map.j", 0, 0, false), 0x54556402u);
  EXPECT_EQ(mpq::file_key("staredit\\scenario.chk", 0, 0, false),
            mpq::hash_name("scenario.chk", mpq::HashKind::file_key));
  // The sum comes before the XOR: 0x54556402 + 0x200 is 0x54556602, and XOR 0x1000 gives
  // 0x54557602.
  EXPECT_EQ(mpq::file_key("war3map.j", 0x200, 0x1000, true), (0x54556402u + 0x200u) ^ 0x1000u);
}

}  // namespace

#include "mpq/tables/name_hash64.h"

namespace {

struct Jenkins {
  const char* text;
  uint32_t primary_in, secondary_in, primary_out, secondary_out;
};

TEST(Hashlittle2, MatchesPublishedValues) {
  const Jenkins cases[] = {
      {"", 0, 0, 0xDEADBEEF, 0xDEADBEEF},
      {"", 0, 0xDEADBEEF, 0xBD5B7DDE, 0xDEADBEEF},
  };
  for (const Jenkins& c : cases) {
    // Both words are seed and result at once. With no input, the secondary seed is added into the
    // primary result: 0xDEADBEEF twice, modulo 2^32, is 0xBD5B7DDE.
    uint32_t primary = c.primary_in, secondary = c.secondary_in;
    mpq::hashlittle2({}, primary, secondary);
    EXPECT_EQ(primary, c.primary_out);
    EXPECT_EQ(secondary, c.secondary_out);
  }
  const std::string text = "Four score and seven years ago";
  uint32_t primary = 0, secondary = 0;
  mpq::hashlittle2({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, primary, secondary);
  EXPECT_EQ(primary, 0x17770551u);
}

TEST(HetNameHash, MatchesPublishedValuesAndNormalises) {
  EXPECT_EQ(mpq::het_name_hash("(listfile)"), 0x3BC43BB0B2F3866Aull);
  EXPECT_EQ(mpq::het_name_hash("(attributes)"), 0x6955E9E414C107A7ull);
  // Unlike hash_name, this hash folds slashes as well as letter case.
  EXPECT_EQ(mpq::het_name_hash("Maps/Sub\\File"), mpq::het_name_hash("maps\\sub\\file"));
}

}  // namespace
