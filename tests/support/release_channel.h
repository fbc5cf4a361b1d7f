#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/https_server.h"
#include "support/temp_dir.h"

namespace talmor::test {

/// An Ed25519 key made by the openssl command line, which also signs and base64-encodes, so
/// that the launcher's verifier is checked against a signer that shares none of its code.
class OpensslSigner {
 public:
  OpensslSigner();
  /// The 64 lowercase hex digits of the public key (the releaseKey setting).
  const std::string& publicKeyHex() const { return publicHex_; }
  const std::string& privateKeyFile() const { return keyFile_; }
  /// The raw 64-byte signature of `message`.
  std::string sign(const std::string& message) const;
  /// Standard base64 of `bytes` on one line.
  std::string base64(const std::string& bytes) const;
  /// release.json: {"Message": base64(message), "Signature": base64(sign(message))}.
  std::string envelope(const std::string& message) const;

 private:
  ScopedTempDir folder_;
  std::string keyFile_;
  std::string publicHex_;
};

/// Runs a shell command line; fails the test when it does not exit with status 0.
void runShell(const std::string& command);

/// Writes a ZIP archive at `path` from a JSON list of entries (see tests/release/make_zip.py).
void makeZip(const std::string& path, const std::string& entriesJson);

/// A release channel served over HTTPS on loopback under "/rel/": files by name, and a count
/// and list of every request the server saw, whatever its path.
class ReleaseServer {
 public:
  ReleaseServer();
  void put(const std::string& name, const std::string& data);
  /// The channel's base URL, "https://127.0.0.1:<port>/rel/".
  std::string base() const { return server_.url("/rel/"); }
  int requests() const { return requests_.load(); }
  std::vector<std::string> paths() const;
  TestHttpsServer& server() { return server_; }
  /// Starts serving; extra handlers registered on server() before take precedence.
  void start();

 private:
  TestHttpsServer server_;
  std::atomic<int> requests_{0};
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> paths_;
};

}  // namespace talmor::test
