#pragma once

#include <string>

namespace talmor::test {

/// A throw-away certificate authority and a server certificate for 127.0.0.1 and localhost,
/// made once per test process with the openssl command line.
struct TestTls {
  std::string caFile;    // PEM of the authority the launcher is told to trust
  std::string caPem;     // the same, as text (Settings::testCaPem)
  std::string certFile;  // server certificate chain
  std::string keyFile;   // server private key
  std::string expiredCertFile;    // for the same key and hosts, expired since yesterday
  std::string otherHostCertFile;  // for the same key, but only for the host other.invalid
};

const TestTls& testTls();

}  // namespace talmor::test
