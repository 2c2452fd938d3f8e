#include "lib/http/CURL_HTTPClient.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "lib/LogText.h"
#include "lib/StringUtils.h"
#include "lib/http/CurlShare.h"
#include "lib/http/HttpLogging.h"
#include "lib/http/TrustStore.h"
#include "lib/http/WebRequest.h"

namespace LibHttp2 {

namespace {

// A stalled service must not hang an activation for ever.
std::atomic<long> g_ConnectTimeoutSeconds{30};
std::atomic<long> g_LowSpeedSeconds{30};
// A peer that trickles or never ends its answer must still let the run end,
// and an answer far beyond any JSON document must not fill the memory.
std::atomic<long> g_RequestMilliseconds{60000};
// The DELETE closes a session after the work is done; it must not hold the
// result back for long.
std::atomic<long> g_DeleteMilliseconds{15000};
std::atomic<size_t> g_MaxAnswerBytes{1024 * 1024};

// libcurl's trace of a transfer goes to the debug log, never to the
// terminal; request and answer bodies stay out of it. Header lines come from
// the peer: each is escaped and cut like any outside text, so a CR or an
// escape sequence in a header can neither forge a log line nor reach a
// terminal that shows the log.
int TraceToDebugLog(CURL*, curl_infotype type, char* data, size_t size, void*) {
    if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
    LogTraceText(type == CURLINFO_HEADER_IN    ? "< "
                 : type == CURLINFO_HEADER_OUT ? "> "
                                               : "* ",
                 std::string(data, size));
    return 0;
}

const char* MethodName(eHttpMethod method) {
    switch (method) {
    case POST: return "POST";
    case GET: return "GET";
    case DELETE: return "DELETE";
    }
    return "GET";
}

} // namespace

void SetTransferLimits(long connectSeconds, long lowSpeedSeconds) {
    g_ConnectTimeoutSeconds = connectSeconds;
    g_LowSpeedSeconds = lowSpeedSeconds;
}

void SetRequestLimits(long requestMilliseconds, long deleteMilliseconds, size_t maxAnswerBytes) {
    g_RequestMilliseconds = requestMilliseconds;
    g_DeleteMilliseconds = deleteMilliseconds;
    g_MaxAnswerBytes = maxAnswerBytes;
}

namespace inner {

void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL_HTTPClient::CURL_HTTPClient(std::shared_ptr<CurlShare> connections) : m_Connections(std::move(connections)) {
    GlobalInit();
    LogMessage("init HTTPClient CURL");
}

bool CURL_HTTPClient::SetUri(std::string uri) {
    m_Uri = std::move(uri);
    LogMessage("SetUrl = " + m_Uri);
    return true;
}

void CURL_HTTPClient::SetMethod(eHttpMethod method) { m_Method = method; }

void CURL_HTTPClient::AddHeader(std::string name, std::string value) {
    m_HeaderText += name + ": " + value;
    m_HeaderLines.push_back(name + ": " + value);
    m_HeaderList.reset();
}

void CURL_HTTPClient::SetRequestBody(std::vector<unsigned char> body) { m_RequestBody = std::move(body); }

void CURL_HTTPClient::SetAbortCheck(std::function<bool()> abort) { m_Abort = std::move(abort); }

bool CURL_HTTPClient::Execute() {
    // The header text once per request, however many headers were added.
    if (!m_HeaderText.empty()) LogMessage("Add HttpHeaders:" + Quarvel::LogSafeText(m_HeaderText));
    LogMessage("Begin execute HTTPClient CURL");
    m_ResponseHeader.clear();
    m_ResponseBody.clear();
    const std::string method = MethodName(m_Method);
    LogMessage("CURL Method: " + method);
    if (!Transfer()) {
        LogError("Error in HTTPClient CURL Method: " + method);
        return false;
    }
    LogMessage("End execute HTTPClient CURL");
    return true;
}

int CURL_HTTPClient::GetStatusCode() { return static_cast<int>(m_HttpCode); }

std::vector<unsigned char> CURL_HTTPClient::GetResponseHeader() { return m_ResponseHeader; }

std::vector<unsigned char> CURL_HTTPClient::GetResponseBody() { return m_ResponseBody; }

CURLcode CURL_HTTPClient::SetCommonOptions(CURL* handle, ResponseBuffers* buffers) {
    CURLcode res = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (res == CURLE_OK) res = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_URL, m_Uri.c_str());
    // The path as built: a session id is never resolved as "." or "..".
    set(CURLOPT_PATH_AS_IS, 1L);
    // PIN data must never travel in clear, not even to a mistyped http:// URL.
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_AUTOREFERER, 0L);
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTPHEADER, m_HeaderList.get());
    set(CURLOPT_HEADERFUNCTION, &CURL_HTTPClient::HeaderCallback);
    set(CURLOPT_HEADERDATA, static_cast<void*>(buffers));
    set(CURLOPT_WRITEFUNCTION, &CURL_HTTPClient::BodyCallback);
    set(CURLOPT_WRITEDATA, static_cast<void*>(buffers));
    set(CURLOPT_CONNECTTIMEOUT, g_ConnectTimeoutSeconds.load());
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, g_LowSpeedSeconds.load());
    set(CURLOPT_TIMEOUT_MS, m_Method == DELETE ? g_DeleteMilliseconds.load() : g_RequestMilliseconds.load());
    // Refuses an announced oversize body before it arrives; the callbacks
    // catch one without a length.
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(buffers->limit));
    if (m_Abort) {
        // libcurl calls it at least about once a second, also while nothing moves.
        set(CURLOPT_XFERINFOFUNCTION, &CURL_HTTPClient::ProgressCallback);
        set(CURLOPT_XFERINFODATA, static_cast<void*>(buffers));
        set(CURLOPT_NOPROGRESS, 0L);
    }
    return res;
}

bool CURL_HTTPClient::Transfer() {
    const std::string method = MethodName(m_Method);
    m_ResponseBody.clear();
    m_Failure.clear();
    m_UrlRefused = false;
    m_Aborted = false;

    auto logStatus = [&] {
        const std::string text =
            "Error in CURL " + method + ": m_http_code return an error. (" + std::to_string(m_HttpCode) + ")";
        if (m_Method == POST)
            LogError(text);
        else
            LogMessage(text);
    };
    auto logFailure = [&](CURLcode res) {
        LogError(m_Method == DELETE ? "Error in CURL DELETE: res != CURLE_OK"
                                    : "Error in CURL " + method + ": CURLE_OK != res");
        LogError(curl_easy_strerror(res));
    };

    CurlEasyPtr handle(curl_easy_init());
    if (!handle) {
        // Reported as libcurl's result 90, as the callers have always seen it.
        m_HttpCode = 0;
        if (m_Method == DELETE) return false;
        if (m_Method == GET) logStatus();
        logFailure(static_cast<CURLcode>(90));
        return false;
    }

    CURLcode res = CURLE_OK;
    m_HeaderList.reset();
    // Each header on its own line.
    for (const auto& line : m_HeaderLines) {
        curl_slist* list = curl_slist_append(m_HeaderList.get(), line.c_str());
        if (!list) {
            res = CURLE_OUT_OF_MEMORY;
            break;
        }
        m_HeaderList.release();
        m_HeaderList.reset(list);
    }

    ResponseBuffers buffers{&m_ResponseHeader, &m_ResponseBody, g_MaxAnswerBytes.load()};
    if (m_Abort) buffers.abort = &m_Abort;
    char errorText[CURL_ERROR_SIZE] = {0};
    if (res == CURLE_OK) res = curl_easy_setopt(handle.get(), CURLOPT_ERRORBUFFER, errorText);
    if (res == CURLE_OK) res = SetCommonOptions(handle.get(), &buffers);

    std::shared_ptr<X509_STORE> trusted; // outlives the transfer
    if (res == CURLE_OK) res = UseTrustedCas(handle.get(), trusted);
    CurlShare::Transfer shared; // outlives the transfer
    if (res == CURLE_OK && m_Connections && m_Connections->Handle()) res = m_Connections->Join(handle.get(), shared);

    if (res == CURLE_OK) {
        switch (m_Method) {
        case GET: break;
        case POST:
            res = curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(m_RequestBody.size()));
            if (res == CURLE_OK) {
                // An empty body still needs a valid pointer, or libcurl would
                // read the body from standard input.
                static const char kEmpty[] = "";
                const void* data = m_RequestBody.empty() ? static_cast<const void*>(kEmpty)
                                                         : static_cast<const void*>(m_RequestBody.data());
                res = curl_easy_setopt(handle.get(), CURLOPT_POSTFIELDS, data);
            }
            break;
        case DELETE:
            res = curl_easy_setopt(handle.get(), CURLOPT_DEBUGFUNCTION, &TraceToDebugLog);
            if (res == CURLE_OK) res = curl_easy_setopt(handle.get(), CURLOPT_VERBOSE, 1L);
            if (res == CURLE_OK) res = curl_easy_setopt(handle.get(), CURLOPT_CUSTOMREQUEST, "DELETE");
            break;
        }
    }

    if (res == CURLE_OK && m_Abort && m_Abort()) {
        // Not even started: nothing of the request reaches the service.
        buffers.aborted = true;
        res = CURLE_ABORTED_BY_CALLBACK;
    }
    if (res == CURLE_OK) res = curl_easy_perform(handle.get());
    // A kept connection ended without an answer; the request is not sent again.
    if (res != CURLE_OK && shared.resendRefused) res = CURLE_GOT_NOTHING;
    m_HttpCode = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &m_HttpCode);
    handle.reset();
    m_HeaderList.reset();

    if (m_HttpCode != 200) logStatus();
    if (buffers.tooLarge || res == CURLE_FILESIZE_EXCEEDED)
        LogError("Error in HTTPClient CURL: answer larger than " + std::to_string(buffers.limit) + " bytes");
    if (res != CURLE_OK) {
        m_Failure = DescribeFailure(res, errorText);
        m_UrlRefused = res == CURLE_UNSUPPORTED_PROTOCOL || res == CURLE_URL_MALFORMAT;
        m_Aborted = res == CURLE_ABORTED_BY_CALLBACK && buffers.aborted;
        if (m_Aborted)
            LogMessage("HTTPClient CURL: request aborted, the activation was cancelled");
        else
            logFailure(res);
        return false;
    }
    return true;
}

namespace {

// Adds one piece of the answer to into (emptied first when restart) unless
// that passes the limit; the count returned is what libcurl takes as handled.
size_t Collect(CURL_HTTPClient::ResponseBuffers& buffers, std::vector<unsigned char>& into, const char* data,
               size_t length, bool restart) {
    if (into.size() + length > buffers.limit) {
        buffers.tooLarge = true;
        return 0; // any other count aborts the transfer
    }
    if (restart) into.clear();
    into.insert(into.end(), data, data + length);
    return length;
}

} // namespace

size_t CURL_HTTPClient::HeaderCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* buffers = static_cast<ResponseBuffers*>(userdata);
    const size_t length = size * count;
    // Interim responses (100 Continue) come first: keep only the last block.
    const bool statusLine = Quarvel::nocase_cmp(std::string(data, std::min<size_t>(length, 5)), "HTTP/", 5) == 0;
    return Collect(*buffers, *buffers->header, data, length, statusLine);
}

size_t CURL_HTTPClient::BodyCallback(char* data, size_t size, size_t count, void* userdata) {
    auto* buffers = static_cast<ResponseBuffers*>(userdata);
    return Collect(*buffers, *buffers->body, data, size * count, false);
}

int CURL_HTTPClient::ProgressCallback(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* buffers = static_cast<ResponseBuffers*>(userdata);
    if (buffers->abort && *buffers->abort && (*buffers->abort)()) {
        buffers->aborted = true;
        return 1;
    }
    return 0;
}

std::string DescribeFailure(CURLcode code, const std::string& detail) {
    std::string reason = detail.empty() ? curl_easy_strerror(code) : detail;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return "not an https URL: " + reason;
    case CURLE_URL_MALFORMAT: return "malformed URL: " + reason;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return "DNS lookup failed: " + reason;
    case CURLE_COULDNT_CONNECT: return "connection failed: " + reason;
    case CURLE_OPERATION_TIMEDOUT: return "timed out: " + reason;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE: return "TLS verification failed: " + reason;
    case CURLE_SSL_CONNECT_ERROR: return "TLS handshake failed: " + reason;
    default: return reason;
    }
}

CURLcode ApplyTlsSettings(CURL* handle, std::shared_ptr<X509_STORE>& store) {
    GlobalInit();
    CURLcode res = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (res == CURLE_OK) res = curl_easy_setopt(handle, option, value);
    };
    set(CURLOPT_PROTOCOLS_STR, "https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (res == CURLE_OK) res = UseTrustedCas(handle, store);
    return res;
}

} // namespace inner
} // namespace LibHttp2
