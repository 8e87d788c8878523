/*
 * Checks InspectKeyPair against a development chain and key read from disk, then against inputs
 * broken one way at a time. Each refusal is matched by its step, and in the table by the exact
 * message too, so a text changed in the implementation must change here as well.
 */
#include "assetsproxy/keypair.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lib/core/read_file.hpp"

namespace assetsproxy {
namespace {

// Makes a valid but unrelated P-256 key, so that the mismatch case fails on the comparison and not
// on parsing.
std::string freshKeyPem() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  // Copies the text out first: data points into the BIO's own memory, which BIO_free releases.
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

class KeyPairTest : public ::testing::Test {
 protected:
  std::string chain_ = core::ReadFile(DEVCERT_DIR "/localhost-chain.pem").value();
  std::string key_ = core::ReadFile(DEVCERT_DIR "/localhost.key").value();
};

TEST_F(KeyPairTest, DevelopmentPairGivesCommonName) {
  auto info = InspectKeyPair(chain_, key_);
  ASSERT_TRUE(info) << info.error().error.Message();
  EXPECT_EQ(info->commonName, "localhost");
  EXPECT_EQ(info->certificates, 2);
}

TEST_F(KeyPairTest, RefusesWhatIsNotAPair) {
  struct Case {
    const char* name;
    std::string cert;
    std::string key;
    KeyPairStep step;
    std::string message;
  };
  const Case cases[] = {
      {"empty chain", "", key_, KeyPairStep::kLoad,
       "tls: failed to find any PEM data in certificate input"},
      {"empty key", chain_, "", KeyPairStep::kLoad,
       "tls: failed to find any PEM data in key input"},
      {"other key", chain_, freshKeyPem(), KeyPairStep::kLoad,
       "tls: private key does not match public key"},
      {"key as chain", key_, key_, KeyPairStep::kMissingCertificate, "missing certificate"},
  };
  for (const auto& c : cases) {
    auto info = InspectKeyPair(c.cert, c.key);
    ASSERT_FALSE(info) << c.name;
    EXPECT_EQ(info.error().step, c.step) << c.name;
    EXPECT_EQ(info.error().error.Message(), c.message) << c.name;
  }
}

TEST_F(KeyPairTest, DamagedCertificateIsAParseFailure) {
  std::string damaged = chain_;
  auto body = damaged.find('\n') + 1;
  // Eight base64 characters carry 6 bytes, and A encodes zero bits, so this zeroes bytes inside
  // the certificate while the text keeps its length and its PEM markers. The failure then comes
  // from decoding the certificate itself.
  damaged.replace(body + 40, 8, "AAAAAAAA");
  auto info = InspectKeyPair(damaged, key_);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().step, KeyPairStep::kParse);
}

}  // namespace
}  // namespace assetsproxy
