#include "release/ed25519.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "support/release_channel.h"

namespace talmor {
namespace {

std::string fromHex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

struct Vector {
  const char* secretKey;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, TEST 1 to TEST 3.
const Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Ed25519Test, AcceptsTheRfcVectorsAndNothingNearThem) {
  for (const Vector& v : kRfc8032) {
    const std::string key = fromHex(v.publicKey);
    const std::string message = fromHex(v.message);
    const std::string signature = fromHex(v.signature);
    EXPECT_TRUE(ed25519Verify(key, message, signature)) << v.publicKey;

    std::string flipped = signature;
    flipped[10] ^= 0x01;
    EXPECT_FALSE(ed25519Verify(key, message, flipped));
    EXPECT_FALSE(ed25519Verify(key, message + "x", signature));
    EXPECT_FALSE(ed25519Verify(key, message, signature.substr(0, 63)));
    EXPECT_FALSE(ed25519Verify(key, message, signature + "x"));
    EXPECT_FALSE(ed25519Verify(key.substr(0, 31), message, signature));
    EXPECT_FALSE(ed25519Verify(fromHex(kRfc8032[0].publicKey) == key
                                   ? fromHex(kRfc8032[1].publicKey)
                                   : fromHex(kRfc8032[0].publicKey),
                               message, signature));
  }
}

TEST(Ed25519Test, SignsLikeTheRfcVectors) {
  for (const Vector& v : kRfc8032) {
    const std::string secret = fromHex(v.secretKey);
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(secret.data()),
        secret.size());
    ASSERT_NE(key, nullptr);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* pem = nullptr;
    long length = BIO_get_mem_data(bio, &pem);
    Result<Ed25519Signature> signed_ =
        ed25519Sign(std::string(pem, static_cast<size_t>(length)), fromHex(v.message));
    BIO_free(bio);
    EVP_PKEY_free(key);
    ASSERT_TRUE(signed_.ok()) << signed_.error().text();
    EXPECT_EQ(signed_.value().signature, fromHex(v.signature));
    EXPECT_EQ(signed_.value().publicKey, fromHex(v.publicKey));
  }
}

TEST(Ed25519Test, AgreesWithTheOpensslCommandLine) {
  test::OpensslSigner openssl;
  const std::string key = fromHex(openssl.publicKeyHex());
  const std::string message = "{\"Version\":1}";
  EXPECT_TRUE(ed25519Verify(key, message, openssl.sign(message)));

  Result<Ed25519Signature> ours = ed25519Sign(test::readTestFile(openssl.privateKeyFile()), message);
  ASSERT_TRUE(ours.ok()) << ours.error().text();
  // Ed25519 is deterministic: one key, one message, one signature.
  EXPECT_EQ(ours.value().signature, openssl.sign(message));
  EXPECT_EQ(ours.value().publicKey, key);
}

TEST(Ed25519Test, GeneratedKeysSignAndRefuseOtherPems) {
  Result<Ed25519KeyPair> pair = ed25519Generate();
  ASSERT_TRUE(pair.ok()) << pair.error().text();
  EXPECT_EQ(pair.value().privatePem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
  Result<Ed25519Signature> signed_ = ed25519Sign(pair.value().privatePem, "news");
  ASSERT_TRUE(signed_.ok());
  EXPECT_EQ(signed_.value().publicKey, pair.value().publicKey);
  EXPECT_TRUE(ed25519Verify(pair.value().publicKey, "news", signed_.value().signature));
  EXPECT_EQ(ed25519Sign("not a key", "news").error().text(),
            "Файл ключа не содержит закрытый ключ Ed25519");
}

}  // namespace
}  // namespace talmor
