/*
 * Makes a certificate authority and three server certificates with openssl in a temporary folder
 * and hands out their paths. The first call of testTls() does the work, and later calls return the
 * same set.
 */
#include "support/tls_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "support/temp_dir.h"

namespace talmor::test {
namespace {

TestTls makeTestTls() {
  // Never deleted, so its destructor does not remove the files while other static objects may
  // still use them.
  static ScopedTempDir* folder = new ScopedTempDir();  // lives for the whole test process
  const std::string dir = folder->path();
  // The values follow the member order of TestTls; `caPem` stays empty until openssl has written
  // the file.
  TestTls tls{dir + "/ca.pem",      "", dir + "/server.pem", dir + "/server.key",
              dir + "/expired.pem", dir + "/other-host.pem"};
  writeTestFile(dir + "/other-host.ext",
                "subjectAltName=DNS:other.invalid\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  writeTestFile(dir + "/server.ext",
                "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  // The && chain stops at the first failing step and passes its status on. All three certificates
  // are signed from the same server.csr, so one private key fits each of them; -days -1 puts the
  // end date in the past.
  const std::string script =
      "cd '" + dir + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 3 -subj '/CN=Talmor Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      ">/dev/null 2>&1 && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout server.key -out server.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 3 -extfile server.ext >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out expired.pem -days -1 -extfile server.ext >/dev/null 2>&1 && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out other-host.pem -days 3 -extfile other-host.ext >/dev/null 2>&1";
  if (std::system(script.c_str()) != 0) ADD_FAILURE() << "openssl could not make test certs";
  tls.caPem = readTestFile(tls.caFile);
  return tls;
}

}  // namespace

const TestTls& testTls() {
  // A local static is initialised once, even if several threads make the first call together.
  static const TestTls tls = makeTestTls();
  return tls;
}

}  // namespace talmor::test
