/*
 * Parses a PEM key and the first certificate of a PEM chain with OpenSSL, checks that the two
 * belong together and reads the subject's common name. Text searches for PEM markers tell empty or
 * mistaken input from damaged input and give it a plain message. The unique_ptr deleters free the
 * OpenSSL objects on each early return. OpenSSL queues its errors per thread, so the paths after a
 * failed call empty that queue to keep stale entries out of later reports.
 */
#include "assetsproxy/keypair.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace assetsproxy {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Takes the earliest queued error as the cause and drops the rest; with an empty queue the prefix
// stands alone.
std::string opensslError(std::string_view prefix) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(prefix);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return std::string(prefix) + ": " + buf;
}

// Counts the PEM blocks of `type` in `pem` without decoding them.
int countBlocks(const std::string& pem, std::string_view type) {
  int n = 0;
  std::string marker = "-----BEGIN " + std::string(type) + "-----";
  for (size_t pos = pem.find(marker); pos != std::string::npos; pos = pem.find(marker, pos + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

std::expected<KeyPairInfo, KeyPairError> InspectKeyPair(const std::string& certPem,
                                                        const std::string& keyPem) {
  auto fail = [](KeyPairStep step, std::string text) {
    return std::unexpected(KeyPairError{step, core::Error(std::move(text))});
  };
  const int certificates = countBlocks(certPem, "CERTIFICATE");
  if (certPem.find("-----BEGIN ") == std::string::npos) {
    return fail(KeyPairStep::kLoad, "tls: failed to find any PEM data in certificate input");
  }
  // Reached by PEM text of another kind, such as a private key given as the chain.
  if (certificates == 0) {
    return fail(KeyPairStep::kMissingCertificate, "missing certificate");
  }

  std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!key) {
    if (keyPem.find("-----BEGIN ") == std::string::npos) {
      ERR_clear_error();
      return fail(KeyPairStep::kLoad, "tls: failed to find any PEM data in key input");
    }
    return fail(KeyPairStep::kLoad, opensslError("tls: failed to parse private key"));
  }

  std::unique_ptr<BIO, BioFree> certBio(
      BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
  // Reads just the first certificate; later ones are counted above but not parsed.
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  if (!leaf) {
    return fail(KeyPairStep::kParse, opensslError("x509: malformed certificate"));
  }
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail(KeyPairStep::kLoad, "tls: private key does not match public key");
  }

  KeyPairInfo info;
  info.certificates = certificates;
  X509_NAME* subject = X509_get_subject_name(leaf.get());
  int idx = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  // A negative index means the subject has no common name, which is not an error here.
  if (idx >= 0) {
    ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, idx));
    unsigned char* utf8 = nullptr;
    // The converter allocates the buffer, which must go back through OPENSSL_free; a negative
    // length means no buffer, and the name stays empty.
    int len = ASN1_STRING_to_UTF8(&utf8, data);
    if (len >= 0) {
      info.commonName.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
      OPENSSL_free(utf8);
    }
  }
  return info;
}

}  // namespace assetsproxy
