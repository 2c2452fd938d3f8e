/*
 * Forwards each call of the public request object to a CURL_HTTPClient it owns, held through the
 * iHTTPClient interface. The client keeps all request and answer state; this wrapper only converts
 * string bodies to and from byte vectors.
 */
#include "lib/http/WebRequest.h"

#include "lib/http/CURL_HTTPClient.h"

namespace LibHttp2 {

WebRequest::WebRequest() : m_Client(std::make_unique<inner::CURL_HTTPClient>()) {}

// Passes the cache's shared connections to the client, so this request can reuse connections of
// the other requests built the same way.
WebRequest::WebRequest(const ConnectionCache& connections)
    : m_Client(std::make_unique<inner::CURL_HTTPClient>(connections.Shared())) {}

WebRequest::~WebRequest() = default;

bool WebRequest::SetUri(std::string uri) { return m_Client->SetUri(std::move(uri)); }

void WebRequest::SetMethod(eHttpMethod method) { m_Client->SetMethod(method); }

void WebRequest::AddHeader(std::string name, std::string value) {
    m_Client->AddHeader(std::move(name), std::move(value));
}

void WebRequest::SetRequestBody(std::vector<unsigned char> body) { m_Client->SetRequestBody(std::move(body)); }

// Copies every byte of the string, zero bytes included, into the vector form the client takes.
void WebRequest::SetRequestBody(std::string body) {
    m_Client->SetRequestBody(std::vector<unsigned char>(body.begin(), body.end()));
}

void WebRequest::SetAbortCheck(std::function<bool()> abort) { m_Client->SetAbortCheck(std::move(abort)); }

bool WebRequest::Execute() { return m_Client->Execute(); }

std::string WebRequest::GetFailure() { return m_Client->GetFailure(); }

bool WebRequest::UrlRefused() { return m_Client->UrlRefused(); }

bool WebRequest::Aborted() { return m_Client->Aborted(); }

int WebRequest::GetStatusCode() { return m_Client->GetStatusCode(); }

std::vector<unsigned char> WebRequest::GetResponseHeader() { return m_Client->GetResponseHeader(); }

std::vector<unsigned char> WebRequest::GetResponseBody() { return m_Client->GetResponseBody(); }

std::string WebRequest::GetResponseBodyStr() {
    // Fetches the body vector once and copies it into a string of the same length.
    const std::vector<unsigned char> body = m_Client->GetResponseBody();
    return std::string(body.begin(), body.end());
}

} // namespace LibHttp2
