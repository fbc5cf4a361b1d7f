/*
 * Makes, signs with and checks Ed25519 keys through OpenSSL, taking public keys and signatures as
 * raw bytes and private keys as PEM text. Generation and signing both read the public half back
 * out of the key object through one helper, so what they return always belongs to the private key
 * used. Handles free the OpenSSL objects on every return, and failure paths empty the thread's
 * error queue so that later OpenSSL calls do not meet stale entries.
 */
#include "release/ed25519.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace talmor {
namespace {

constexpr size_t kKeySize = 32;
constexpr size_t kSignatureSize = 64;

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using ContextHandle = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using BioHandle = std::unique_ptr<BIO, decltype(&BIO_free)>;

const auto* bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
  std::string raw(kKeySize, '\0');
  size_t length = raw.size();
  // `length` goes in as the buffer's capacity and comes back as the number of bytes written, so it
  // is checked besides the return code.
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) !=
          1 ||
      length != kKeySize) {
    ERR_clear_error();
    return Error("Не удалось прочитать открытый ключ Ed25519");
  }
  return raw;
}

}  // namespace

bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature) {
  if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) return false;
  KeyHandle key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes(publicKey),
                                            publicKey.size()),
                &EVP_PKEY_free);
  ContextHandle context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // The null tests come first, so a key OpenSSL refused never reaches the init call. The digest
  // argument stays null because Ed25519 does its own hashing and takes no separate digest.
  bool valid = key && context &&
               EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
               EVP_DigestVerify(context.get(), bytes(signature), signature.size(),
                                bytes(message), message.size()) == 1;
  // A refused signature leaves an entry in the thread's error queue; it is no error of ours.
  ERR_clear_error();
  return valid;
}

Result<Ed25519KeyPair> ed25519Generate() {
  EVP_PKEY* generated = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  KeyHandle key(generated, &EVP_PKEY_free);
  BioHandle pem(BIO_new(BIO_s_mem()), &BIO_free);
  // With no cipher given the PEM is unencrypted, so ed25519Sign can read it without a passphrase.
  if (!key || !pem ||
      PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    ERR_clear_error();
    return Error("Не удалось создать ключ Ed25519");
  }
  char* text = nullptr;
  // `text` points into the BIO's own memory and is not null-terminated; it must be copied by
  // length while `pem` lives.
  long length = BIO_get_mem_data(pem.get(), &text);
  Result<std::string> publicKey = rawPublicKey(key.get());
  if (!publicKey.ok()) return publicKey.error();
  return Ed25519KeyPair{std::string(text, static_cast<size_t>(length)), publicKey.value()};
}

Result<Ed25519Signature> ed25519Sign(std::string_view privatePem, std::string_view message) {
  BioHandle pem(BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size())),
                &BIO_free);
  KeyHandle key(pem ? PEM_read_bio_PrivateKey(pem.get(), nullptr, nullptr, nullptr) : nullptr,
                &EVP_PKEY_free);
  // The PEM reader accepts other key types too, such as RSA, so the type is checked separately.
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    ERR_clear_error();
    return Error("Файл ключа не содержит закрытый ключ Ed25519");
  }
  ContextHandle context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::string signature(kSignatureSize, '\0');
  size_t length = signature.size();
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     bytes(message), message.size()) != 1 ||
      length != kSignatureSize) {
    ERR_clear_error();
    return Error("Не удалось подписать запись");
  }
  Result<std::string> publicKey = rawPublicKey(key.get());
  if (!publicKey.ok()) return publicKey.error();
  return Ed25519Signature{signature, publicKey.value()};
}

}  // namespace talmor
