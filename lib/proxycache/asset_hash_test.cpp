/*
 * Pins the cache key format and the CRC-32 to known values, since a change in either would no
 * longer match data written earlier.
 */
#include "lib/proxycache/asset_hash.hpp"

#include <gtest/gtest.h>

#include "lib/proxycache/crc32.hpp"
#include "lib/proxycache/testing/reference_crc32.hpp"

namespace proxycache {
namespace {

TEST(AssetHash, IsTheSHA256OfTheTextInLowerCaseHex) {
  EXPECT_EQ(assetHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(assetHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(AssetHash, NothingIsNormalised) {
  const std::string base = "https://assets.quillmere.example/a/b.png";
  for (const std::string& variant :
       {std::string("https://assets.quillmere.example/a/B.png"), base + "/", base + "?v=1",
        std::string("https://assets.quillmere.example/a%2Fb.png")}) {
    EXPECT_NE(assetHash(variant), assetHash(base)) << variant;
  }
}

TEST(AssetHash, OnlyKeysHaveTheFormOfAKey) {
  EXPECT_TRUE(isAssetHash(assetHash("https://assets.quillmere.example/a.png")));
  const std::string key = assetHash("");
  // Each entry breaks one rule: 63 or 65 digits, upper case, or a "g" in last place.
  for (const std::string& other : {std::string("journal"), std::string("journal.tmp"), key.substr(1), key + "0",
                                   std::string(64, 'A'), key.substr(0, 63) + "g", std::string()}) {
    EXPECT_FALSE(isAssetHash(other)) << other;
  }
}

TEST(CRC32, MatchesTheIEEEStandardAndChains) {
  EXPECT_EQ(crc32("123456789"), 0xCBF43926u);
  EXPECT_EQ(crc32(""), 0u);
  const std::string data(100000, 'x');
  const std::string_view view = data;
  // An input this long is compared with a separate implementation, beyond what the short known
  // value covers.
  EXPECT_EQ(crc32(view), testing::ReferenceCRC32(view));
  // Passing the CRC of the first 777 bytes as the seed for the other 99,223 must equal one pass
  // over all 100,000.
  EXPECT_EQ(crc32(view.substr(777), crc32(view.substr(0, 777))), crc32(view));
}

}  // namespace
}  // namespace proxycache
