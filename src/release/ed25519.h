#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace talmor {

/// True exactly when `signature` is a valid plain Ed25519 signature (no pre-hashing, no
/// context) of `message` under the 32-byte public key `publicKey`. Any other key or signature
/// length is simply not valid.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);

/// A freshly generated key pair: the private key as PKCS#8 PEM text (the form the openssl
/// command line reads), the public key as its 32 raw bytes.
struct Ed25519KeyPair {
  std::string privatePem;
  std::string publicKey;
};
Result<Ed25519KeyPair> ed25519Generate();

/// The 64-byte signature of `message` by the PKCS#8 PEM private key `privatePem`, and that
/// key's 32-byte public key. Fails with a sentence naming the problem when the PEM is no
/// Ed25519 private key.
struct Ed25519Signature {
  std::string signature;
  std::string publicKey;
};
Result<Ed25519Signature> ed25519Sign(std::string_view privatePem, std::string_view message);

}  // namespace talmor
