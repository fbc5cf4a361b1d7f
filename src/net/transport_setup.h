#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace talmor {

/// The proxy an HTTPS request takes from the environment: HTTPS_PROXY, else https_proxy, and
/// the hosts NO_PROXY, else no_proxy, exempts. An empty variable counts as unset. No other
/// variable (ALL_PROXY, HTTP_PROXY and their lower-case forms) is consulted.
struct EnvironmentProxy {
  std::optional<std::string> proxy;
  std::optional<std::string> exempt;
};
EnvironmentProxy environmentProxy();

/// Sets the proxy of `handle` explicitly from environmentProxy(), so that libcurl reads no
/// proxy variable of its own: without HTTPS_PROXY the request goes direct.
void useEnvironmentProxy(CURL* handle);

/// A CURLOPT_OPENSOCKETFUNCTION body: the socket libcurl asks for, created close-on-exec so
/// that no child process inherits a connection.
curl_socket_t openCloseOnExecSocket(const curl_sockaddr* address);

/// Makes every socket that `handle` opens close-on-exec (replaces its open-socket callback).
void openSocketsCloseOnExec(CURL* handle);

}  // namespace talmor
