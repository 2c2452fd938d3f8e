/*
 * Talks to the activation web service as a sequence of JSON POSTs under one session: CreateSession
 * obtains the id, each step posts to Session/<id> plus its path, and DeleteSession ends it. Every
 * step goes through Call, driven by a constant Step record that fixes the path, whether a body is
 * sent, whether outputs are cleared first, and the log texts. The answer must be an object whose
 * integer result is 0 before the named string outputs are copied out. m_LastFailure keeps the
 * reason for the last failure, and the done calls are repeated on unsure failures.
 */
#include "server/ServerCommunication.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <unordered_set>
#include <thread>

#include "lib/Environment.h"
#include "lib/LogText.h"
#include "lib/Logging.h"
#include "lib/UrlCoding.h"
#include "lib/http/WebRequest.h"

using Quarvel::LibLogging;

namespace {

const char* const kDefaultBaseUrl = "https://aktivierung.quarvel.at/Fenrola/v1/";

// Handle 0 of the library logger; every log line of this file goes there.
LibLogging* Log() { return LibLogging::GetHandle(0); }

// An environment value replaces the built-in URL entirely and is used as given, so it needs its
// trailing slash: "Session" and the step paths are appended directly.
std::string BaseUrl() {
    const std::string configured = Quarvel::EnvironmentValue("FENROLA_SERVICE_URL");
    return configured.empty() ? kDefaultBaseUrl : configured;
}

// Four-space indentation, members in the given order; false when a value
// cannot be written (a number that is not finite).
bool BuildBody(std::initializer_list<ServerCommunication::Input> inputs, std::string& body) {
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 4);
    // ok chains the writer calls, so after the first failure nothing more is written and the
    // partial body is discarded.
    bool ok = writer.StartObject();
    for (const auto& input : inputs) {
        ok = ok && writer.Key(input.name);
        // An Input carries either text (pointer set) or a number (text null); a number is written
        // as a double, so 3 appears as 3.0 in the body.
        if (input.text)
            ok = ok && writer.String(input.text->data(), static_cast<rapidjson::SizeType>(input.text->size()));
        else
            ok = ok && writer.Double(input.number); // false for NaN and infinity
    }
    ok = ok && writer.EndObject();
    if (!ok) return false;
    // GetSize gives the byte count, so the body is copied exactly and not up to a zero byte.
    body.assign(buffer.GetString(), buffer.GetSize());
    return true;
}

// Logs and returns false unless the body is a JSON object.
bool ParseObject(const std::string& body, rapidjson::Document& doc) {
    // Iterative: a deeply nested answer must not exhaust the thread's stack.
    doc.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    // The parser takes a zero byte for the end of the text; whatever follows
    // it would be ignored, so such a body is not JSON.
    if (doc.HasParseError() || body.find('\0') != std::string::npos) {
        Log()->LogError("error parsing json");
        return false;
    }
    if (!doc.IsObject()) {
        Log()->LogError("error json root is not an object");
        return false;
    }
    // With two members of one name the parser would hand out the first; an
    // answer that says two things is not taken at all.
    std::unordered_set<std::string_view> names;
    // The string_view keys point into doc's member names, which outlive the set because the set
    // ends with this function.
    for (const auto& member : doc.GetObject()) {
        if (!names.emplace(member.name.GetString(), member.name.GetStringLength()).second) {
            Log()->LogError("error json object has duplicate member");
            return false;
        }
    }
    return true;
}

// The id travels in every later URL and into the log: nothing that could
// leave "Session/<id>/", cut the text or forge a log line.
bool IsUsableSessionId(const char* id, size_t length) {
    const std::string_view text(id, length);
    // An id of 1 to 1024 bytes passes, except "." and "..", so "abc" is taken while an empty id or
    // a 1025-byte one is not.
    if (text.empty() || text.size() > 1024 || text == "." || text == "..") return false;
    // Rejects control bytes and DEL; bytes from 0x80 up pass, so a UTF-8 id is kept as it is.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// A number member as the service wrote it (for the log).
std::string NumberLogText(const rapidjson::Value& value) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Writes the number as rapidjson holds it; if writing fails, "?" stands in the log instead of
    // an empty value.
    if (!value.Accept(writer)) return "?";
    return std::string(buffer.GetString(), buffer.GetSize());
}

// A body that is no JSON only because a number in it is too large for a
// double (e.g. "result": 1e999): true, with the value logged, when that
// number is the result.
bool OversizeResult(const std::string& body) {
    rapidjson::Document first;
    first.Parse<rapidjson::kParseIterativeFlag>(body.data(), body.size());
    // Only the number-too-big error is handled here; any other parse error, or a body that parses,
    // returns false.
    if (first.GetParseError() != rapidjson::kParseErrorNumberTooBig) return false;
    // The parser names where the number starts; read again with it as text.
    const size_t start = first.GetErrorOffset();
    // The number ends at the first byte outside its alphabet, or at the end of the body: in
    // {"result": 1e999} it starts at offset 11 and ends at the brace at 16, so number is "1e999"
    // and the body is read again as {"result": "1e999"}. A body with a second oversize number
    // fails the second parse.
    const size_t end = std::min(body.find_first_not_of("0123456789+-.eE", start), body.size());
    if (start >= end) return false;
    const std::string number = body.substr(start, end - start);
    const std::string quoted = body.substr(0, start) + '"' + number + '"' + body.substr(end);
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseIterativeFlag>(quoted.data(), quoted.size());
    if (doc.HasParseError() || !doc.IsObject()) return false;
    const auto result = doc.FindMember("result");
    // The quoted text must be the result itself; an oversize number in any other member returns
    // false even when a result is present.
    if (result == doc.MemberEnd() || !result->value.IsString() || number != result->value.GetString()) return false;
    Log()->LogError("error json object result is no 32-bit integer: " + Quarvel::LogSafeText(number));
    return true;
}

using Step = ServerCommunication::Step;

// path, body, emptied first, body logged on refusal, then the texts:
// no session, call failed, bad status, refused, success.
const Step kContract{"/Contract",
                     true,
                     false,
                     false,
                     "CreateContract: no open session",
                     "error in webcall create contract",
                     "error in webcall create contract invalid statuscode=",
                     "error create contract",
                     "Create Contract OK"};
// Same flags and texts as kContract except the call-failure text.
const Step kContract2{"/Contract2",
                      true,
                      false,
                      false,
                      "CreateContract: no open session",
                      "error in webcall create contract2",
                      "error in webcall create contract invalid statuscode=",
                      "error create contract",
                      "Create Contract OK"};

// The only step whose third flag is set: a refusal logs the whole response body as a message
// before the refusal text.
const Step kAcos0{"/acos/step0",
                  true,
                  false,
                  true,
                  "Acos0: no open session",
                  "error in webcall Acos0",
                  "error in webcall Acos0 invalid statuscode=",
                  "error acos 0",
                  "Acos0 OK"};
// A null success text makes Call log nothing when the step succeeds.
const Step kAcos10{"/acos/step10",
                   true,
                   false,
                   false,
                   "Acos10: no open session",
                   "error in webcall Acos10",
                   "error in webcall Acos 10 invalid statuscode=",
                   "error acos 10",
                   nullptr};
// hasBody is false: Call sends a POST with no content and no Content-Type header.
const Step kAcosIssue{"/acos/issue",
                      false,
                      false,
                      false,
                      "IssueCerts: no open session",
                      "error in webcall acos issue",
                      "error in webcall Acos issue invalid statuscode=",
                      "error acos issue",
                      nullptr};
const Step kAcos20{"/acos/step20",
                   false,
                   false,
                   false,
                   "Acos20: no open session",
                   "error in webcall acos 20",
                   "error in webcall Acos 20 invalid statuscode=",
                   "error acos step 20",
                   nullptr};
const Step kAcos30{"/acos/step30",
                   true,
                   false,
                   false,
                   "Acos30: no open session",
                   "error in webcall acos 30",
                   "error in webcall Acos 30 invalid statuscode=",
                   "error acos 30",
                   nullptr};
const Step kAcos40{"/acos/step40",
                   true,
                   false,
                   false,
                   "Acos40: no open session",
                   "error in webcall acos 40",
                   "error in webcall Acos 40 invalid statuscode=",
                   "error acos 40",
                   nullptr};
const Step kAcosDone{"/acos/done",
                     false,
                     false,
                     false,
                     "AcosDone: no open session",
                     "error in webcall acos done",
                     "error in webcall AcosDone invalid statuscode=",
                     "error acos done",
                     nullptr};

// Unlike most ACOS steps, every CARDOS step except issue and done logs a success text.
const Step kCardos0{"/cardos/step0",
                    true,
                    false,
                    false,
                    "Cardos0: no open session",
                    "error in webcall Cardos0",
                    "error in webcall Cardos0 invalid statuscode=",
                    "error acos 0",
                    "Cardos0 OK"};
const Step kCardos10{"/cardos/step10",
                     true,
                     false,
                     false,
                     "Cardos10: no open session",
                     "error in webcall Cardos10",
                     "error in webcall Cardos10 invalid statuscode=",
                     "error acos 10",
                     "Cardos10 OK"};
const Step kCardos20{"/cardos/step20",
                     true,
                     false,
                     false,
                     "Cardos20: no open session",
                     "error in webcall Cardos20",
                     "error in webcall Cardos20 invalid statuscode=",
                     "error acos 20",
                     "Cardos20 OK"};
const Step kCardosIssue{"/cardos/issue",
                        false,
                        false,
                        false,
                        "IssueCertsCardos: no open session",
                        "error in webcall cardos issue",
                        "error in webcall cardos issue invalid statuscode=",
                        "error cardos issue",
                        nullptr};
const Step kCardos30{"/cardos/step30",
                     true,
                     false,
                     false,
                     "Cardos30: no open session",
                     "error in webcall Cardos30",
                     "error in webcall Cardos30 invalid statuscode=",
                     "error acos 30",
                     "Cardos30 OK"};
const Step kCardos40{"/cardos/step40",
                     true,
                     false,
                     false,
                     "Cardos40: no open session",
                     "error in webcall Cardos40",
                     "error in webcall Cardos40 invalid statuscode=",
                     "error acos 40",
                     "Cardos40 OK"};
const Step kCardos50{"/cardos/step50",
                     true,
                     false,
                     false,
                     "Cardos50: no open session",
                     "error in webcall Cardos50",
                     "error in webcall Cardos50 invalid statuscode=",
                     "error acos 50",
                     "Cardos50 OK"};
// From step 60 on, outputs are cleared before the request, so any failure, even one without a
// session, leaves them empty rather than holding earlier values.
const Step kCardos60{"/cardos/step60",
                     true,
                     true,
                     false,
                     "Cardos60: no open session",
                     "error in webcall Cardos60",
                     "error in webcall Cardos60 invalid statuscode=",
                     "error acos 60",
                     "Cardos60 OK"};
const Step kCardos70{"/cardos/step70",
                     true,
                     true,
                     false,
                     "Cardos70: no open session",
                     "error in webcall Cardos70",
                     "error in webcall Cardos70 invalid statuscode=",
                     "error acos 70",
                     "Cardos70 OK"};
const Step kCardos80{"/cardos/step80",
                     true,
                     true,
                     false,
                     "Cardos80: no open session",
                     "error in webcall Cardos80",
                     "error in webcall Cardos80 invalid statuscode=",
                     "error acos 80",
                     "Cardos80 OK"};
const Step kCardos90{"/cardos/step90",
                     true,
                     true,
                     false,
                     "Cardos90: no open session",
                     "error in webcall Cardos90",
                     "error in webcall Cardos90 invalid statuscode=",
                     "error cardos 90",
                     "Cardos90 OK"};
// Posted through CallDone, so unsure failures are repeated.
const Step kCardosDone{"/cardos/done",
                       false,
                       false,
                       false,
                       "CardosDone: no open session",
                       "error in webcall cardos done",
                       "error in webcall CardosDone invalid statuscode=",
                       "error CardosDone",
                       nullptr};

// Waits before the first and the second repetition of a done call. They are atomic so that
// SetDoneRetryWaits can change them while another thread reads them.
std::atomic<long> g_DoneFirstWaitMs{2000};
std::atomic<long> g_DoneSecondWaitMs{5000};

} // namespace

// The base URL is fixed at construction; a later change of the environment does not affect this
// object.
ServerCommunication::ServerCommunication() : m_BaseUrl(BaseUrl()) { Log()->LogMessage("BaseUrl: " + m_BaseUrl); }

ServerCommunication::~ServerCommunication() = default;

// The id goes through urlEncode before it joins the path; step paths begin with '/' and are
// appended after it.
std::string ServerCommunication::SessionUrl() const { return m_BaseUrl + "Session/" + Quarvel::urlEncode(m_SessionId); }

// With abortable false, the abort check is not installed, so the request runs to completion. Only
// a failure touches m_LastFailure, and it tells an abort apart from every other transport failure;
// the HTTP status is not looked at here. A refused URL also keeps the request's failure text in
// m_UrlProblem.
bool ServerCommunication::Execute(LibHttp2::WebRequest& request, bool abortable) {
    if (abortable && m_Abort) request.SetAbortCheck(m_Abort);
    if (request.Execute()) return true;
    if (request.UrlRefused()) m_UrlProblem = request.GetFailure();
    m_LastFailure = request.Aborted() ? CallFailure::Aborted : CallFailure::Transport;
    return false;
}

bool ServerCommunication::CreateSession() {
    // Reset here because Execute sets m_LastFailure only on failure, and the success path below
    // leaves it as None.
    m_LastFailure = CallFailure::None;
    LibHttp2::WebRequest request(m_Connections);
    request.SetUri(m_BaseUrl + "Session");
    request.SetMethod(LibHttp2::POST);
    if (!Execute(request)) {
        Log()->LogError("error in webcall create session");
        return false;
    }
    const int status = request.GetStatusCode();
    const std::string body = request.GetResponseBodyStr();
    if (status != 200) {
        Log()->LogError("error in webcall create session invalid statuscode=" + std::to_string(status));
        // 5xx, for example 503, becomes ServerError; any other status but 200, such as 404 or 204,
        // becomes BadStatus.
        m_LastFailure = status >= 500 && status <= 599 ? CallFailure::ServerError : CallFailure::BadStatus;
        return false;
    }
    rapidjson::Document doc;
    if (!ParseObject(body, doc)) {
        m_LastFailure = CallFailure::Unreadable;
        return false;
    }
    const auto id = doc.FindMember("sessionid");
    // A missing id, one that is not a string and one that IsUsableSessionId rejects are all
    // reported the same way.
    if (id == doc.MemberEnd() || !id->value.IsString() ||
        !IsUsableSessionId(id->value.GetString(), id->value.GetStringLength())) {
        Log()->LogError("error json object has no sessionid");
        m_LastFailure = CallFailure::Unreadable;
        return false;
    }
    // The id is assigned by length; IsUsableSessionId has already rejected zero bytes, so nothing
    // is cut.
    m_SessionId.assign(id->value.GetString(), id->value.GetStringLength());
    Log()->LogMessage("CreateSession: " + Quarvel::LogSafeText(m_SessionId));
    return true;
}

bool ServerCommunication::DeleteSession() {
    // Without a session there is nothing to delete, which counts as success.
    if (m_SessionId.empty()) {
        Log()->LogDebug("DeleteSession: no open session");
        return true;
    }
    LibHttp2::WebRequest request(m_Connections);
    request.SetUri(SessionUrl());
    request.SetMethod(LibHttp2::DELETE);
    // Not abortable: the delete is sent even after an abort of the steps was requested.
    if (!Execute(request, false)) {
        Log()->LogError("error in webcall delete session");
        return false;
    }
    const int status = request.GetStatusCode();
    if (status != 200) {
        Log()->LogError("error in webcall delete session invalid statuscode=" + std::to_string(status));
        return false;
    }
    Log()->LogMessage("Delete Session OK");
    return true;
}

bool ServerCommunication::Call(const Step& step, std::initializer_list<Input> inputs,
                               std::initializer_list<Output> outputs, int* contractResult, CallFailure* failure) {
    // failure is optional; without it, the reason still reaches m_LastFailure through why.
    CallFailure ignored = CallFailure::None;
    CallFailure& why = failure ? *failure : ignored;
    why = CallFailure::None;
    // Whatever way this returns, the last failure is the one it reports.
    struct Note {
        CallFailure& why;
        CallFailure& last;
        ~Note() { last = why; }
    } note{why, m_LastFailure};
    // Clearing comes before the session check, so even a call without a session leaves these
    // outputs empty.
    if (step.emptiesOutputs)
        for (const auto& output : outputs) output.value->clear();
    if (m_SessionId.empty()) {
        Log()->LogError(step.noSession);
        why = CallFailure::NoSession;
        return false;
    }

    LibHttp2::WebRequest request(m_Connections);
    request.SetUri(SessionUrl() + step.path);
    request.SetMethod(LibHttp2::POST);
    if (step.hasBody) {
        std::string body;
        // A non-finite number stops the call before any request; why stays None, so m_LastFailure
        // reads None for this failure too.
        if (!BuildBody(inputs, body)) {
            Log()->LogError("error create json");
            return false;
        }
        request.SetRequestBody(body);
        request.AddHeader("Content-Type", "application/json");
    }
    if (!Execute(request)) {
        // Execute has just set m_LastFailure; copying it into why keeps it past Note's destructor.
        // An abort is not logged as an error.
        why = m_LastFailure;
        if (why != CallFailure::Aborted) Log()->LogError(step.callFailure);
        return false;
    }

    const int status = request.GetStatusCode();
    const std::string body = request.GetResponseBodyStr();
    if (status != 200) {
        Log()->LogError(step.badStatus + std::to_string(status));
        // Same status split as CreateSession: 503 gives ServerError, 404 gives BadStatus.
        why = status >= 500 && status <= 599 ? CallFailure::ServerError : CallFailure::BadStatus;
        return false;
    }
    rapidjson::Document doc;
    if (!ParseObject(body, doc)) {
        // A body that is not JSON only because its result is too large, such as {"result": 1e999},
        // counts as a refusal (BadResult) and not as Unreadable.
        why = OversizeResult(body) ? CallFailure::BadResult : CallFailure::Unreadable;
        if (why == CallFailure::BadResult) Log()->LogError(step.refusal);
        return false;
    }
    const auto result = doc.FindMember("result");
    // Checked before the missing-result test, so that a non-int number is a refusal and not
    // Unreadable; contractResult is left untouched in this case.
    if (result != doc.MemberEnd() && result->value.IsNumber() && !result->value.IsInt()) {
        // The service judged, but not with a code of the range it uses
        // (2147483648, 7.5): not an acceptance, so a refusal.
        Log()->LogError("error json object result is no 32-bit integer: " + NumberLogText(result->value));
        Log()->LogError(step.refusal);
        why = CallFailure::BadResult;
        return false;
    }
    // Covers both a missing result and a result of another JSON type, such as the string "0" or
    // true.
    if (result == doc.MemberEnd() || !result->value.IsInt()) {
        Log()->LogError("error json object has no result");
        why = CallFailure::Unreadable;
        return false;
    }
    // The caller sees the server's code even when it refuses.
    if (contractResult) *contractResult = result->value.GetInt();
    // Any non-zero code, negative ones included, is a refusal; outputs keep what they held, or
    // stay empty for steps that clear them.
    if (result->value.GetInt() != 0) {
        if (step.logsBodyOnRefusal) Log()->LogMessage("ResponseBody_ACOS ... \n" + Quarvel::LogSafeText(body));
        Log()->LogError(step.refusal);
        why = CallFailure::Refused;
        return false;
    }

    // Outputs are written in list order. If a later one is missing, the earlier ones already hold
    // the new values when Incomplete is reported.
    for (const auto& output : outputs) {
        const auto member = doc.FindMember(output.name);
        // A member that is present but not a string, for example a number, counts as missing.
        if (member == doc.MemberEnd() || !member->value.IsString()) {
            Log()->LogError(std::string("error json object has no ") + output.name);
            why = CallFailure::Incomplete;
            return false;
        }
        // Up to an escaped zero character, as C text.
        *output.value = member->value.GetString();
    }
    if (step.success) Log()->LogMessage(step.success);
    return true;
}

bool ServerCommunication::CallDone(const Step& step) {
    // The waits are read once per CallDone, so a change during the loop only applies to the next
    // done call.
    const long waits[] = {g_DoneFirstWaitMs.load(), g_DoneSecondWaitMs.load()};
    // Attempts 0 and 1 may each be followed by a wait, and attempt 2 returns whatever happens, so
    // there are at most three POSTs. With the defaults, two transport failures and then a success
    // return true after 2000 + 5000 ms of waiting.
    for (size_t attempt = 0;; ++attempt) {
        CallFailure failure = CallFailure::None;
        if (Call(step, {}, {}, nullptr, &failure)) return true;
        // Only failures after which the service may or may not have acted are repeated; a refusal,
        // a bad status, a bad result, a missing session, missing outputs or an abort return at
        // once.
        const bool unsure = failure == CallFailure::Transport || failure == CallFailure::ServerError ||
                            failure == CallFailure::Unreadable;
        if (!unsure || attempt >= sizeof waits / sizeof waits[0]) return false;
        // step.path + 1 drops the leading '/', giving for example "repeating acos/done in 2000
        // ms".
        Log()->LogWarning(std::string("repeating ") + (step.path + 1) + " in " + std::to_string(waits[attempt]) +
                          " ms");
        // The sleep blocks the calling thread and does not look at the abort check; only the
        // repeated Call can notice an abort.
        std::this_thread::sleep_for(std::chrono::milliseconds(waits[attempt]));
    }
}

// The waits are file-level globals, so the values apply to every instance in the process.
void ServerCommunication::SetDoneRetryWaits(long firstMilliseconds, long secondMilliseconds) {
    g_DoneFirstWaitMs = firstMilliseconds;
    g_DoneSecondWaitMs = secondMilliseconds;
}

// Inputs are taken by value so that Call can point at these local copies. Members appear in the
// body in list order, and acosversion is sent as a JSON number, the others as strings.
bool ServerCommunication::CreateContract(std::string prefix, std::string number, std::string email,
                                         std::string extCardNr, double acosversion, int& result) {
    return Call(kContract,
                {{"prefix", &prefix, 0},
                 {"number", &number, 0},
                 {"email", &email, 0},
                 {"extCardNr", &extCardNr, 0},
                 {"acosversion", nullptr, acosversion}},
                {}, &result);
}

// Like CreateContract, but with chip type and chip version sent as strings in place of the ACOS
// version number.
bool ServerCommunication::CreateContract2(std::string prefix, std::string number, std::string email,
                                          std::string extCardNr, std::string chipType, std::string chipVersion,
                                          int& result) {
    return Call(kContract2,
                {{"prefix", &prefix, 0},
                 {"number", &number, 0},
                 {"email", &email, 0},
                 {"extCardNr", &extCardNr, 0},
                 {"chipType", &chipType, 0},
                 {"chipVersion", &chipVersion, 0}},
                {}, &result);
}

// kAcos0 does not clear outputs: on failure they keep earlier contents, apart from any already
// written before a missing member was found.
bool ServerCommunication::Acos0(std::string PK_ICC_AUTH_CV_Cert, std::string RND_ICC, std::string AUTH_ICC,
                                std::string RND_IFD, std::string ID_IFD, std::string& PK_CGA_AUTH,
                                std::string& AUTH_IFD, std::string& MAC_RB, std::string& MAC_CP) {
    return Call(kAcos0,
                {{"PK_ICC_AUTH_CV_Cert", &PK_ICC_AUTH_CV_Cert, 0},
                 {"RND_ICC", &RND_ICC, 0},
                 {"AUTH_ICC", &AUTH_ICC, 0},
                 {"RND_IFD", &RND_IFD, 0},
                 {"ID_IFD", &ID_IFD, 0}},
                {{"PK_CGA_AUTH", &PK_CGA_AUTH}, {"AUTH_IFD", &AUTH_IFD}, {"MAC_RB", &MAC_RB}, {"MAC_CP", &MAC_CP}});
}

bool ServerCommunication::Acos10(std::string RESPONSE_RB, std::string RESPONSE_CP) {
    return Call(kAcos10, {{"RESPONSE_RB", &RESPONSE_RB, 0}, {"RESPONSE_CP", &RESPONSE_CP, 0}}, {});
}

// No body and no outputs: a bare POST to the issue path, where only a result of 0 matters.
bool ServerCommunication::IssueCerts() { return Call(kAcosIssue, {}, {}); }

// kAcos20 sends no body; all four values come from the answer.
bool ServerCommunication::Acos20(std::string& sig_cert_apdu, std::string& sig_cert_resp, std::string& sig_pin_puk_apdu,
                                 std::string& sig_pin_puk_resp) {
    return Call(kAcos20, {},
                {{"sig_cert_apdu", &sig_cert_apdu},
                 {"sig_cert_resp", &sig_cert_resp},
                 {"sig_pin_puk_apdu", &sig_pin_puk_apdu},
                 {"sig_pin_puk_resp", &sig_pin_puk_resp}});
}

bool ServerCommunication::Acos30(std::string VK_DEC, std::string RND_ICC, std::string& AUTH_IFD) {
    return Call(kAcos30, {{"VK_DEC", &VK_DEC, 0}, {"RND_ICC", &RND_ICC, 0}}, {{"AUTH_IFD", &AUTH_IFD}});
}

bool ServerCommunication::Acos40(std::string AUTH_ICC_DEC, std::string& dec_cert_apdu, std::string& dec_cert_resp,
                                 std::string& dec_data_apdu, std::string& dec_data_resp, std::string& dec_pin_puk_apdu,
                                 std::string& dec_pin_puk_resp, std::string& dec_infobox_apdu,
                                 std::string& dec_infobox_resp) {
    return Call(kAcos40, {{"AUTH_ICC_DEC", &AUTH_ICC_DEC, 0}},
                {{"dec_cert_apdu", &dec_cert_apdu},
                 {"dec_cert_resp", &dec_cert_resp},
                 {"dec_data_apdu", &dec_data_apdu},
                 {"dec_data_resp", &dec_data_resp},
                 {"dec_pin_puk_apdu", &dec_pin_puk_apdu},
                 {"dec_pin_puk_resp", &dec_pin_puk_resp},
                 {"dec_infobox_apdu", &dec_infobox_apdu},
                 {"dec_infobox_resp", &dec_infobox_resp}});
}

// Goes through CallDone, so unlike the other ACOS steps it is repeated on unsure failures.
bool ServerCommunication::AcosDone() { return CallDone(kAcosDone); }

bool ServerCommunication::Cardos0(std::string EF_Version, std::string C_X509_CH_DS, std::string C_X509_CA_CS,
                                  std::string RND_ICC, std::string RND_IFD, std::string& AUTH_IFD) {
    return Call(kCardos0,
                {{"EF_Version", &EF_Version, 0},
                 {"C_X509_CH_DS", &C_X509_CH_DS, 0},
                 {"C_X509_CA_CS", &C_X509_CA_CS, 0},
                 {"RND_ICC", &RND_ICC, 0},
                 {"RND_IFD", &RND_IFD, 0}},
                {{"AUTH_IFD", &AUTH_IFD}});
}

bool ServerCommunication::Cardos10(std::string AuthIcc, std::string& MacRequest) {
    return Call(kCardos10, {{"AuthIcc", &AuthIcc, 0}}, {{"MacRequest", &MacRequest}});
}

// Only the result matters; nothing is read back from the answer.
bool ServerCommunication::Cardos20(std::string SMPuKSS) { return Call(kCardos20, {{"SMPuKSS", &SMPuKSS, 0}}, {}); }

bool ServerCommunication::IssueCertsCardos() { return Call(kCardosIssue, {}, {}); }

bool ServerCommunication::Cardos30(std::string& sig_cert_apdu, std::string& sig_cert_resp,
                                   std::string& sig_set_tpin_apdu, std::string& sig_set_tpin_resp,
                                   std::string& sig_puk) {
    return Call(kCardos30, {},
                {{"sig_cert_apdu", &sig_cert_apdu},
                 {"sig_cert_resp", &sig_cert_resp},
                 {"sig_set_tpin_apdu", &sig_set_tpin_apdu},
                 {"sig_set_tpin_resp", &sig_set_tpin_resp},
                 {"sig_puk", &sig_puk}});
}

bool ServerCommunication::Cardos40(std::string C_X509_CH_AUT, std::string C_X509_CA_CS, std::string RND_ICC,
                                   std::string RND_IFD, std::string& AUTH_IFD) {
    return Call(kCardos40,
                {{"C_X509_CH_AUT", &C_X509_CH_AUT, 0},
                 {"C_X509_CA_CS", &C_X509_CA_CS, 0},
                 {"RND_ICC", &RND_ICC, 0},
                 {"RND_IFD", &RND_IFD, 0}},
                {{"AUTH_IFD", &AUTH_IFD}});
}

bool ServerCommunication::Cardos50(std::string AuthIcc) { return Call(kCardos50, {{"AuthIcc", &AuthIcc, 0}}, {}); }

// kCardos60 clears the four outputs first, so on any failure they are empty.
bool ServerCommunication::Cardos60(std::string& enc_cert_apdu, std::string& enc_cert_resp, std::string& enc_key_apdu,
                                   std::string& enc_key_resp) {
    return Call(kCardos60, {},
                {{"enc_cert_apdu", &enc_cert_apdu},
                 {"enc_cert_resp", &enc_cert_resp},
                 {"enc_key_apdu", &enc_key_apdu},
                 {"enc_key_resp", &enc_key_resp}});
}

bool ServerCommunication::Cardos70(std::string RND_ICC, std::string RND_IFD, std::string& AUTH_IFD) {
    return Call(kCardos70, {{"RND_ICC", &RND_ICC, 0}, {"RND_IFD", &RND_IFD, 0}}, {{"AUTH_IFD", &AUTH_IFD}});
}

bool ServerCommunication::Cardos80(std::string AuthIcc, std::string& PersData) {
    return Call(kCardos80, {{"AuthIcc", &AuthIcc, 0}}, {{"PersData", &PersData}});
}

// The PIN and PUK texts are cleared before the request, since kCardos90 empties outputs, and are
// only filled on acceptance.
bool ServerCommunication::Cardos90(std::string& card_set_pin, std::string& card_set_puk) {
    return Call(kCardos90, {}, {{"card_set_pin", &card_set_pin}, {"card_set_puk", &card_set_puk}});
}

// Repeated on unsure failures in the same way as AcosDone.
bool ServerCommunication::CardosDone() { return CallDone(kCardosDone); }
