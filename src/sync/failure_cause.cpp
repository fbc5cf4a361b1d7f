/*
 * Puts a failed libcurl request into words for an operator and keeps libcurl's own text behind
 * them. failureCause() chooses by the CURLcode; for a failed certificate check or connection it
 * also asks the handle for a second number, which certificateCause() or connectionCause() turns
 * into words. No state is kept between calls, and a code without words of its own passes the text
 * through.
 */
#include "sync/failure_cause.h"

#include <openssl/x509_vfy.h>

#include <cerrno>

namespace talmor {
namespace {

const char* certificateCause(long verified) {
  switch (verified) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "срок действия сертификата истёк";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "срок действия сертификата ещё не начался";
    // The same words stand in failureCause() for the name check that libcurl makes itself; change
    // both together.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "сертификат выдан для другого хоста";
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "сертификат подписан неизвестным центром сертификации";
    default:
      return "сертификат не прошёл проверку";
  }
}

const char* connectionCause(long systemError) {
  switch (systemError) {
    case ECONNREFUSED:
      return "соединение отклонено: на этом порту никто не принимает";
    case ETIMEDOUT:
      return "хост не ответил на соединение";
    case EHOSTUNREACH:
    case ENETUNREACH:
      return "хост недоступен по сети";
    default:
      return "соединение не установлено";
  }
}

}  // namespace

std::string failureCause(CURL* handle, CURLcode code, const std::string& text) {
  const char* cause = nullptr;
  // Stays 0 without a handle. Neither helper has a case for 0, so the general wording for a
  // certificate or a connection follows.
  long detail = 0;
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
      if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_SSL_VERIFYRESULT, &detail);
      // libcurl compares the host name itself, after the chain, and records no verdict of
      // the chain's for it; its text is all that tells.
      cause = text.find("target host name") != std::string::npos
                  ? "сертификат выдан для другого хоста"
                  : certificateCause(detail);
      break;
    case CURLE_COULDNT_CONNECT:
      if (handle != nullptr) curl_easy_getinfo(handle, CURLINFO_OS_ERRNO, &detail);
      cause = connectionCause(detail);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      cause = "имя хоста не найдено";
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      cause = "имя прокси не найдено";
      break;
    case CURLE_OPERATION_TIMEDOUT:
      cause = "время ожидания истекло";
      break;
    case CURLE_SSL_CONNECT_ERROR:
      cause = "TLS-соединение не установлено";
      break;
    default:
      break;
  }
  // The text "timeout" with CURLE_OPERATION_TIMEDOUT gives "время ожидания истекло: timeout".
  return cause == nullptr ? text : std::string(cause) + ": " + text;
}

}  // namespace talmor
