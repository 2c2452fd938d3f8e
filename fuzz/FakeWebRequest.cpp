// Stand-in for LibHttp2::WebRequest in the service-answer fuzzer: every
// request gets the status and body set by the target, and is recorded.
#include "fuzz/FakeWebRequest.h"

#include "lib/http/TrustStore.h"
#include "lib/http/WebRequest.h"

namespace fenrola::fuzz {

// A function-local static, built on first use and shared by every request. The target sets status
// and body once and reads back all recorded URIs in call order.
FakeExchange& Exchange() {
    static FakeExchange exchange;
    return exchange;
}

} // namespace fenrola::fuzz

namespace LibHttp2 {

// Limits are ignored; nothing is transferred here.
void SetTransferLimits(long, long) {}

// No connections to share.
ConnectionCache::ConnectionCache() = default;
TrustedCaPreload::TrustedCaPreload() = default;
TrustedCaPreload::~TrustedCaPreload() = default;

WebRequest::WebRequest() = default;
// Construction takes nothing from the cache.
WebRequest::WebRequest(const ConnectionCache&) {}
WebRequest::~WebRequest() = default;

// Every URI is appended to the shared record and accepted.
bool WebRequest::SetUri(std::string uri) {
    fenrola::fuzz::Exchange().uris.push_back(std::move(uri));
    return true;
}
void WebRequest::SetMethod(eHttpMethod) {}
void WebRequest::AddHeader(std::string, std::string) {}
void WebRequest::SetRequestBody(std::vector<unsigned char>) {}
void WebRequest::SetRequestBody(std::string) {}
void WebRequest::SetAbortCheck(std::function<bool()>) {}
// Execute always succeeds and reports no failure, refusal or abort, so only the status and body
// drive the caller's paths.
bool WebRequest::Execute() { return true; }
std::string WebRequest::GetFailure() { return std::string(); }
bool WebRequest::UrlRefused() { return false; }
bool WebRequest::Aborted() { return false; }
int WebRequest::GetStatusCode() { return fenrola::fuzz::Exchange().status; }
std::vector<unsigned char> WebRequest::GetResponseHeader() { return {}; }
// The body is copied out as bytes on each call, so the caller cannot change the shared exchange
// through it.
std::vector<unsigned char> WebRequest::GetResponseBody() {
    const std::string& body = fenrola::fuzz::Exchange().body;
    return std::vector<unsigned char>(body.begin(), body.end());
}
std::string WebRequest::GetResponseBodyStr() { return fenrola::fuzz::Exchange().body; }

} // namespace LibHttp2
