/*
 * Prepares a curl easy handle before its transfer: one call fixes its proxy settings, the other
 * how its sockets are created. Both only set options on the handle, so curl_easy_reset undoes them
 * and they must then run again. The environment is read anew at each call.
 */
#include "net/transport_setup.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>

namespace talmor {
namespace {

std::optional<std::string> firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // An empty value falls through to the next name: HTTPS_PROXY="" with https_proxy="p" gives
    // "p".
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

curl_socket_t openForCurl(void*, curlsocktype, curl_sockaddr* address) {
  return openCloseOnExecSocket(address);
}

}  // namespace

EnvironmentProxy environmentProxy() {
  return {firstSet({"HTTPS_PROXY", "https_proxy"}), firstSet({"NO_PROXY", "no_proxy"})};
}

void useEnvironmentProxy(CURL* handle) {
  // Must outlive both calls below, which take pointers into its strings; libcurl copies them, so
  // it may end with this function.
  const EnvironmentProxy chosen = environmentProxy();
  // An empty proxy text switches proxies off, environment included; an empty exemption list
  // keeps libcurl from reading no_proxy itself.
  curl_easy_setopt(handle, CURLOPT_PROXY, chosen.proxy ? chosen.proxy->c_str() : "");
  curl_easy_setopt(handle, CURLOPT_NOPROXY, chosen.exempt ? chosen.exempt->c_str() : "");
}

curl_socket_t openCloseOnExecSocket(const curl_sockaddr* address) {
#ifdef SOCK_CLOEXEC
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
#else
  const int fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
  return fd >= 0 ? fd : CURL_SOCKET_BAD;
}

void openSocketsCloseOnExec(CURL* handle) {
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, openForCurl);
  curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, nullptr);
}

}  // namespace talmor
