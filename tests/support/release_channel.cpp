/*
 * Signs messages with the openssl command line and serves files by name over HTTPS. The signer
 * works through files in its own temporary folder: each step writes its input, runs a command and
 * reads the output back. The server's file map and path log share one mutex, because tests fill
 * and read them while handlers run. Files can be put before or after the start.
 */
#include "support/release_channel.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace talmor::test {
namespace {

// A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void runShell(const std::string& command) {
  int status = std::system(command.c_str());
  // The assertion leaves only this function. Callers carry on after a failed command, with the
  // test already marked as failed.
  ASSERT_EQ(status, 0) << command;
}

OpensslSigner::OpensslSigner() : keyFile_(folder_.sub("key.pem")) {
  const std::string der = folder_.sub("public.der");
  runShell("openssl genpkey -algorithm ed25519 -out " + shellQuoted(keyFile_) + " 2>/dev/null");
  runShell("openssl pkey -in " + shellQuoted(keyFile_) + " -pubout -outform DER -out " + shellQuoted(der));
  // The DER form of an Ed25519 public key ends in the 32 raw key bytes.
  std::string spki = readTestFile(der);
  // Too short a file, as after a failed command, leaves the key empty instead of making substr
  // throw.
  std::string raw = spki.size() >= 32 ? spki.substr(spki.size() - 32) : "";
  static const char kDigits[] = "0123456789abcdef";
  for (unsigned char c : raw) {
    // High half first: the byte 0xa7 gives "a7", so 32 bytes make 64 digits.
    publicHex_ += kDigits[c >> 4];
    publicHex_ += kDigits[c & 15];
  }
}

// The file names are fixed, so each call overwrites the last one's files and two threads must not
// sign with one object at once.
std::string OpensslSigner::sign(const std::string& message) const {
  const std::string in = folder_.sub("message");
  const std::string out = folder_.sub("signature");
  writeTestFile(in, message);
  // With -rawin openssl takes the message itself and not a digest of it, as Ed25519 needs.
  runShell("openssl pkeyutl -sign -rawin -inkey " + shellQuoted(keyFile_) + " -in " + shellQuoted(in) +
           " -out " + shellQuoted(out));
  return readTestFile(out);
}

std::string OpensslSigner::base64(const std::string& bytes) const {
  const std::string in = folder_.sub("plain");
  const std::string out = folder_.sub("encoded");
  writeTestFile(in, bytes);
  // -A puts the output on one line, so envelope() can place it in a JSON string without escaping.
  runShell("openssl base64 -A -in " + shellQuoted(in) + " -out " + shellQuoted(out));
  return readTestFile(out);
}

std::string OpensslSigner::envelope(const std::string& message) const {
  return "{\"Message\":\"" + base64(message) + "\",\"Signature\":\"" + base64(sign(message)) +
         "\"}";
}

void makeZip(const std::string& path, const std::string& entriesJson) {
  const std::string listing = path + ".json";
  writeTestFile(listing, entriesJson);
  runShell("python3 -W ignore " + shellQuoted(std::string(TALMOR_SOURCE_DIR) + "/tests/release/make_zip.py") +
           " " + shellQuoted(path) + " " + shellQuoted(listing));
  std::remove(listing.c_str());
}

ReleaseServer::ReleaseServer() {
  // Runs before routing, so requests that end in a 404 are recorded too. Unhandled passes the
  // request on to the normal handlers.
  server_.server().set_pre_routing_handler([this](const httplib::Request& request,
                                                  httplib::Response&) {
    ++requests_;
    std::lock_guard<std::mutex> lock(mutex_);
    paths_.push_back(request.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

void ReleaseServer::start() {
  // Registered only now because httplib takes the first pattern that matches, in order of
  // registration; handlers a test added earlier are thus tried first.
  server_.server().Get("/rel/(.*)", [this](const httplib::Request& request,
                                           httplib::Response& response) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The captured part after the prefix is the key: "/rel/a.zip" looks up "a.zip".
    auto file = files_.find(request.matches[1].str());
    if (file == files_.end()) {
      response.status = 404;
      return;
    }
    response.set_content(file->second, "application/octet-stream");
  });
  server_.start();
}

void ReleaseServer::put(const std::string& name, const std::string& data) {
  std::lock_guard<std::mutex> lock(mutex_);
  files_[name] = data;
}

std::vector<std::string> ReleaseServer::paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return paths_;
}

}  // namespace talmor::test
