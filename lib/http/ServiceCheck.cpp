/*
 * Probes whether the activation service can be reached, with one GET on its base URL under the
 * HTTPS-only, peer-verified settings from ApplyTlsSettings. The answer body is thrown away, and
 * one timeout bounds both the connect and the whole transfer. No shared connections are joined, so
 * the check stands apart from any activation.
 */
#include "lib/http/ServiceCheck.h"

#include <memory>

#include "lib/http/CURL_HTTPClient.h"
#include "lib/http/CurlShare.h"
#include "lib/http/HttpLogging.h"

namespace LibHttp2 {

namespace {

// Claims every byte as handled, so libcurl neither aborts nor prints the body to standard output.
size_t DiscardBody(char*, size_t size, size_t count, void*) { return size * count; }

} // namespace

ServiceCheckResult CheckService(const std::string& baseUrl, long timeoutSeconds) {
    ServiceCheckResult result;
    inner::GlobalInit();
    inner::CurlEasyPtr handle(curl_easy_init());
    if (!handle) {
        result.problem = "libcurl cannot start a transfer";
        return result;
    }
    std::shared_ptr<X509_STORE> trusted; // outlives the transfer
    char errorText[CURL_ERROR_SIZE] = {0};
    // Once any step fails, set skips every later option, and the first error reaches the perform
    // check.
    CURLcode res = inner::ApplyTlsSettings(handle.get(), trusted);
    auto set = [&](CURLoption option, auto value) {
        if (res == CURLE_OK) res = curl_easy_setopt(handle.get(), option, value);
    };
    set(CURLOPT_URL, baseUrl.c_str());
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_ERRORBUFFER, errorText);
    set(CURLOPT_WRITEFUNCTION, &DiscardBody);
    set(CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    set(CURLOPT_TIMEOUT, timeoutSeconds);
    set(CURLOPT_NOSIGNAL, 1L);
    if (res == CURLE_OK) res = curl_easy_perform(handle.get());

    // Both values are read even after a failure: each stays 0 when no answer came or no handshake
    // finished.
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &result.httpStatus);
    curl_off_t handshakeDone = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_APPCONNECT_TIME_T, &handshakeDone);
    // Verification is on, so a completed handshake is a verified one.
    result.tlsVerified = handshakeDone > 0;
    if (res != CURLE_OK) {
        result.problem = inner::DescribeFailure(res, errorText);
        LogError("service check " + baseUrl + ": " + result.problem);
    } else {
        LogMessage("service check " + baseUrl + ": HTTP " + std::to_string(result.httpStatus));
    }
    return result;
}

} // namespace LibHttp2
