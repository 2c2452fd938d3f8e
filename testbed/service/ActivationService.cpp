/*
 * Runs card activations over HTTPS for tests. A client opens a session, sends one contract
 * (Contract for ACOS, Contract2 for CardOS), then posts the steps of that family in order and
 * reads JSON answers. Requests flow Route → Dispatch → Serve → handler. Serve first consults the
 * fault table, which may delay, alter or replace the answer. Sessions sit in a map under
 * sessionsMutex_, and each has its own mutex so the calls of one session run one at a time. When
 * an engine completes, the card and its certificates are recorded once in state_. Stop wakes every
 * Sleep and stops the link, then the server.
 */
#include "service/ActivationService.h"

#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <iostream>

#include <httplib.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <rapidjson/document.h>

#include "service/EngineBinding.h"
#include "service/LatencyLink.h"
#include "service/ServiceJson.h"

namespace fenrola::testbed::service {
namespace {

// Gives access to the listening socket, whose backlog httplib keeps at 5.
class TlsServer : public httplib::SSLServer {
public:
    using httplib::SSLServer::SSLServer;
    // svr_sock_ is the socket bound by bind_to_port or bind_to_any_port. Start calls listen on it
    // again to raise the backlog.
    int ListeningSocket() const { return svr_sock_; }
};

// Every name in inputs is a required string member of the request body. Every name in outputs must
// come back from the engine and comes first in the answer, in this order.
struct StepInfo {
    const char* name;
    Family family;
    std::vector<const char*> inputs;
    std::vector<const char*> outputs;
};

// Built once on first use. The step names must match the engines' own lists, or a step found here
// would still be refused by EngineBase as unknown.
const std::vector<StepInfo>& Steps() {
    static const std::vector<StepInfo> steps = {
        {"acos/step0",
         Family::Acos,
         {"PK_ICC_AUTH_CV_Cert", "RND_ICC", "AUTH_ICC", "RND_IFD", "ID_IFD"},
         {"PK_CGA_AUTH", "AUTH_IFD", "MAC_RB", "MAC_CP"}},
        {"acos/step10", Family::Acos, {"RESPONSE_RB", "RESPONSE_CP"}, {}},
        {"acos/issue", Family::Acos, {}, {}},
        {"acos/step20", Family::Acos, {}, {"sig_cert_apdu", "sig_cert_resp", "sig_pin_puk_apdu", "sig_pin_puk_resp"}},
        {"acos/step30", Family::Acos, {"VK_DEC", "RND_ICC"}, {"AUTH_IFD"}},
        {"acos/step40",
         Family::Acos,
         {"AUTH_ICC_DEC"},
         {"dec_cert_apdu", "dec_cert_resp", "dec_data_apdu", "dec_data_resp", "dec_pin_puk_apdu", "dec_pin_puk_resp",
          "dec_infobox_apdu", "dec_infobox_resp"}},
        {"acos/done", Family::Acos, {}, {}},
        {"cardos/step0",
         Family::Cardos,
         {"EF_Version", "C_X509_CH_DS", "C_X509_CA_CS", "RND_ICC", "RND_IFD"},
         {"AUTH_IFD"}},
        {"cardos/step10", Family::Cardos, {"AuthIcc"}, {"MacRequest"}},
        {"cardos/step20", Family::Cardos, {"SMPuKSS"}, {}},
        {"cardos/issue", Family::Cardos, {}, {}},
        {"cardos/step30",
         Family::Cardos,
         {},
         {"sig_cert_apdu", "sig_cert_resp", "sig_set_tpin_apdu", "sig_set_tpin_resp", "sig_puk"}},
        {"cardos/step40", Family::Cardos, {"C_X509_CH_AUT", "C_X509_CA_CS", "RND_ICC", "RND_IFD"}, {"AUTH_IFD"}},
        {"cardos/step50", Family::Cardos, {"AuthIcc"}, {}},
        {"cardos/step60", Family::Cardos, {}, {"enc_cert_apdu", "enc_cert_resp", "enc_key_apdu", "enc_key_resp"}},
        {"cardos/step70", Family::Cardos, {"RND_ICC", "RND_IFD"}, {"AUTH_IFD"}},
        {"cardos/step80", Family::Cardos, {"AuthIcc"}, {"PersData"}},
        {"cardos/step90", Family::Cardos, {}, {"card_set_pin", "card_set_puk"}},
        {"cardos/done", Family::Cardos, {}, {}},
    };
    return steps;
}

const StepInfo* FindStep(const std::string& name) {
    for (const auto& step : Steps())
        if (name == step.name) return &step;
    return nullptr;
}

bool IsClosingStep(const std::string& step) { return step == "acos/done" || step == "cardos/done"; }

// "<id>/Contract", "<id>/Contract2", "<id>/acos/<step>", "<id>/cardos/<step>";
// the id is everything before the call, slashes included.
bool SplitSessionCall(const std::string& rest, std::string& id, std::string& call) {
    auto last = rest.rfind('/');
    if (last == std::string::npos || last == 0 || last + 1 == rest.size()) return false;
    std::string tail = rest.substr(last + 1), before = rest.substr(0, last);
    if (tail == "Contract" || tail == "Contract2") {
        id = before;
        call = tail;
        return true;
    }
    auto familyStart = before.rfind('/');
    if (familyStart == std::string::npos || familyStart == 0) return false;
    std::string family = before.substr(familyStart + 1);
    if (family != "acos" && family != "cardos") return false;
    id = before.substr(0, familyStart);
    call = family + "/" + tail;
    return true;
}

// 16 bytes give 32 lowercase hex digits. If RAND_bytes fails, the result is empty, which
// OpenSession treats as an error.
std::string RandomHex(size_t bytes) {
    std::vector<unsigned char> raw(bytes);
    if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return {};
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : raw) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Keep-alive limits: a whole activation fits on one connection, and an idle
// one is closed after a while as production servers do.
constexpr size_t kKeepAliveRequests = 1000;
constexpr time_t kKeepAliveSeconds = 10;

// hasContract is set only after an engine started, so a refused contract leaves the session free
// for another try. recorded becomes true once state_ holds this activation.
struct Session {
    std::mutex mutex; // one call of a session at a time
    bool hasContract = false;
    Family family = Family::Acos;
    ContractInfo contract;
    std::unique_ptr<Activation> activation;
    bool recorded = false;
};

} // namespace

namespace {

// Counts every certificate the CA issues, so that tests can tell a run that
// made the service issue certificates from one that did not.
class CountingIssuer : public CertificateIssuer {
public:
    // Only successful issues are counted. Failures pass through unchanged.
    CountingIssuer(std::unique_ptr<CertificateIssuer> inner, ServiceCounters& counters)
        : inner_(std::move(inner)), counters_(counters) {}
    bool Issue(const Bytes& spkiDer, const std::string& subjectCommonName, bool signatureKey, Bytes& certDer,
               std::string& error) override {
        const bool ok = inner_->Issue(spkiDer, subjectCommonName, signatureKey, certDer, error);
        if (ok) counters_.CertificateIssued();
        return ok;
    }

private:
    std::unique_ptr<CertificateIssuer> inner_;
    ServiceCounters& counters_;
};

} // namespace

class ActivationService::Impl {
public:
    explicit Impl(ActivationService& owner) : owner_(owner), options_(owner.options_) {}
    // Stop can run more than once, because both ActivationService::Stop and this destructor call
    // it.
    ~Impl() { Stop(); }

    bool Start(std::string& error);
    void Stop();
    ServiceCounts Counts() const { return counters_.Snapshot(); }

private:
    using Handler = std::function<Answer()>;

    void Route();
    void Dispatch(const httplib::Request& req, httplib::Response& res, const std::string& body);
    void Log(const std::string& line) const;
    void Serve(const httplib::Request& req, httplib::Response& res, const std::string& target,
               const std::string& sessionId, const Handler& handler);
    std::shared_ptr<Session> FindSession(const std::string& id);
    bool Sleep(int ms);
    // Replace the body in res with a provider that sends it slowly, or a
    // body that does not end (bounded, and cut short when the service stops).
    void Trickle(httplib::Response& res, int bytesPerSecond);
    void Endless(httplib::Response& res);

    Answer OpenSession(const httplib::Request& req);
    Answer CloseSession(const std::string& id);
    Answer Contract(const std::string& id, Family family, const std::string& body);
    Answer Step(const std::string& id, const std::string& stepName, const std::string& body);

    ActivationService& owner_;
    const ServiceOptions& options_;
    TlsCredentials creds_;
    ServiceState state_;
    std::unique_ptr<CertificateIssuer> issuer_;
    // Declared before the server: its connections and handshakes count here.
    ServiceCounters counters_;
    std::unique_ptr<TlsServer> server_;
    LatencyLink link_;
    std::thread thread_;
    std::atomic<bool> listenEnded_{false};

    std::mutex sessionsMutex_;
    std::map<std::string, std::shared_ptr<Session>> sessions_;

    std::mutex stopMutex_;
    std::condition_variable stopCv_;
    bool stopping_ = false;
    mutable std::mutex logMutex_;
};

// The checks run in order: credentials, state, issuer (wrapped for counting), then the server. The
// first failure returns with error set, and ActivationService::Start then discards this Impl.
bool ActivationService::Impl::Start(std::string& error) {
    if (options_.stateDir.empty()) {
        error = "no state folder given";
        return false;
    }
    if (options_.threads < 1) {
        error = "at least one thread is needed";
        return false;
    }
    if (!LoadOrCreateTlsCredentials(options_.stateDir, creds_, error)) return false;
    if (!state_.Open(options_.stateDir, error)) return false;
    issuer_ = CreateCardIssuer(options_.stateDir, error);
    if (!issuer_) return false;
    issuer_ = std::make_unique<CountingIssuer>(std::move(issuer_), counters_);

    // A client that goes away mid-answer, or a dropped connection, must not
    // end the process.
    ::signal(SIGPIPE, SIG_IGN);

    // TLS uses the certificate and key from the state folder, created there on first use.
    server_ = std::make_unique<TlsServer>(creds_.serverCert.get(), creds_.serverKey.get());
    if (!server_->is_valid()) {
        error = "cannot set up TLS";
        return false;
    }
    counters_.Attach(*server_, server_->ssl_context(), static_cast<size_t>(options_.threads));
    // Request bodies are limited to 1 MiB (1 << 20 bytes).
    server_->set_payload_max_length(1 << 20);
    // As a production server: connections stay open for a client's next
    // request, unless the test wants every one closed (answers leave at once:
    // see ServiceCounters::Attach).
    server_->set_keep_alive_max_count(options_.closeAfterEachAnswer ? 1 : kKeepAliveRequests);
    server_->set_keep_alive_timeout(kKeepAliveSeconds);
    server_->set_logger([this](const httplib::Request& req, const httplib::Response& res) {
        Log(req.method + " " + req.path + " " + std::to_string(res.status));
    });
    Route();

    // Behind a slow link the service itself listens on a port of its own
    // and the link takes the one clients were told.
    const bool slowLink = options_.rttMs > 0;
    // With no slow link and a configured port of 0, the server also binds any free port, and that
    // port is what gets reported.
    int port = slowLink ? 0 : options_.port;
    if (port == 0)
        port = server_->bind_to_any_port(options_.host);
    else if (!server_->bind_to_port(options_.host, port))
        port = -1;
    if (port <= 0) {
        error = "cannot listen on " + options_.host + ":" + std::to_string(options_.port);
        return false;
    }
    ::listen(server_->ListeningSocket(), SOMAXCONN);
    if (slowLink) {
        // The link listens on the configured port and forwards to the port bound above. Clients
        // are given the link's port.
        if (!link_.Start(options_.host, options_.port, port, options_.rttMs, error)) return false;
        port = link_.Port();
    }
    owner_.port_ = port;

    // The accept loop runs on its own thread. Start polls every millisecond until the server runs,
    // or until the loop returned early, which it reports as a failure.
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listenEnded_ = true;
    });
    while (!server_->is_running() && !listenEnded_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!server_->is_running()) {
        thread_.join();
        error = "the server stopped at once";
        return false;
    }
    return true;
}

void ActivationService::Impl::Stop() {
    {
        std::lock_guard<std::mutex> lock(stopMutex_);
        stopping_ = true;
    }
    stopCv_.notify_all();
    // The link first: its connections close, so no worker waits out a keep-alive.
    link_.Stop();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

void ActivationService::Impl::Log(const std::string& line) const {
    // A configured log callback is called without logMutex_, so the callback must cope with calls
    // from several threads itself.
    if (options_.log) {
        options_.log(line);
        return;
    }
    std::lock_guard<std::mutex> lock(logMutex_);
    std::cerr << line << std::endl;
}

bool ActivationService::Impl::Sleep(int ms) {
    std::unique_lock<std::mutex> lock(stopMutex_);
    // True if the whole time passed, false as soon as the service is stopping. Sleep(0) only
    // checks for stopping.
    return !stopCv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void ActivationService::Impl::Trickle(httplib::Response& res, int bytesPerSecond) {
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    // Each provider call waits pauseMs and then writes one byte. At 10 bytes per second the pause
    // is 100 ms, so a 300-byte answer takes about 30 seconds. Rates above 1000 give no pause at
    // all.
    const int pauseMs = 1000 / bytesPerSecond;
    res.set_content_provider(body->size(), "application/json",
                             [this, body, pauseMs](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (!Sleep(pauseMs)) return false;
                                 return sink.write(body->data() + offset, 1);
                             });
}

// The first chunk is the head, then 64 KiB filler chunks follow. The provider stops once 1 GiB has
// gone out, or when the service stops. The JSON never gets its closing quote and brace.
void ActivationService::Impl::Endless(httplib::Response& res) {
    res.status = 200;
    // A JSON start that a client could only finish reading at the end.
    const std::string head = "{\"result\": 0, \"sessionid\": \"";
    const std::string filler(64 * 1024, '0');
    const size_t limit = 1024u * 1024u * 1024u; // a client without a cap ends the test, not the machine
    res.set_chunked_content_provider("application/json",
                                     [this, head, filler, limit](size_t offset, httplib::DataSink& sink) {
                                         if (!Sleep(0)) return false;
                                         if (offset >= limit) return false;
                                         if (offset == 0) return sink.write(head.data(), head.size());
                                         return sink.write(filler.data(), filler.size());
                                     });
}

void ActivationService::Impl::Route() {
    // httplib answers a POST without Content-Length with 400, although such a
    // request simply has no body (curl -X POST sends it that way): requests
    // without a body are dispatched before httplib tries to read one.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"))
            return httplib::Server::HandlerResponse::Unhandled;
        Dispatch(req, res, std::string());
        return httplib::Server::HandlerResponse::Handled;
    });
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res, req.body); };
    // All GET, POST and DELETE paths under kBasePath go to Dispatch, which does its own routing.
    const std::string any = std::string(kBasePath) + ".*";
    server_->Get(any, handler);
    server_->Post(any, handler);
    server_->Delete(any, handler);
}

// Session calls go through Serve, so they are counted and may be faulted. _status and _fault are
// answered directly and are never faulted.
void ActivationService::Impl::Dispatch(const httplib::Request& req, httplib::Response& res, const std::string& body) {
    const std::string base = kBasePath;
    if (req.path.compare(0, base.size(), base) != 0) {
        WriteAnswer(res, Answer::Refused(404, kResultUnknownPath, "unknown path"));
        return;
    }
    const std::string path = req.path.substr(base.size());
    const std::string& method = req.method;
    const std::string sessions = "Session/";

    if (path == "Session" && method == "POST") {
        // The handlers capture by reference. That is only safe because Serve calls them before it
        // returns.
        Serve(req, res, "Session", "", [&] { return OpenSession(req); });
    } else if (path.compare(0, sessions.size(), sessions) == 0 && path.size() > sessions.size() && method == "DELETE") {
        std::string id = path.substr(sessions.size());
        Serve(req, res, "Delete", id, [&] { return CloseSession(id); });
    } else if (path.compare(0, sessions.size(), sessions) == 0 && method == "POST") {
        std::string id, call;
        if (!SplitSessionCall(path.substr(sessions.size()), id, call)) {
            WriteAnswer(res, Answer::Refused(404, kResultUnknownPath, "unknown path"));
            return;
        }
        Serve(req, res, call, id, [&] {
            if (call == "Contract") return Contract(id, Family::Acos, body);
            if (call == "Contract2") return Contract(id, Family::Cardos, body);
            return Step(id, call, body);
        });
    } else if (path == "_status" && method == "GET") {
        res.set_content(owner_.StatusJson(), "application/json");
    } else if (path == "_fault" && method == "GET") {
        res.set_content(FaultListJson(owner_.faults_.List()), "application/json");
    } else if (path == "_fault" && method == "POST") {
        Fault fault;
        std::string error;
        if (!ParseFaultJson(body, fault, error)) {
            WriteAnswer(res, Answer::Refused(400, kResultMalformed, error));
            return;
        }
        owner_.faults_.Add(fault);
        WriteAnswer(res, Answer());
    } else if (path == "_fault" && method == "DELETE") {
        owner_.faults_.Clear();
        WriteAnswer(res, Answer());
    } else {
        WriteAnswer(res, Answer::Refused(404, kResultUnknownPath, "unknown path"));
    }
}

// target names the call for the fault table: "Session", "Delete", "Contract", "Contract2" or a
// step such as "cardos/step30". If the delay is cut short by a stop, the request gets a 503 and
// never reaches the handler.
void ActivationService::Impl::Serve(const httplib::Request& req, httplib::Response& res, const std::string& target,
                                    const std::string& sessionId, const Handler& handler) {
    counters_.RequestArrived();
    if (!sessionId.empty()) counters_.Attribute(sessionId, req.ssl);
    FaultTable::Plan plan = owner_.faults_.Take(target);
    if (plan.delayMs > 0 && !Sleep(plan.delayMs)) {
        WriteAnswer(res, Answer::Refused(503, kResultInternal, "service stopping"));
        return;
    }

    Answer answer;
    // These faults still run the real handler, so the session moves on and only the answer is
    // changed. All other faults replace the handler, so the engine never sees the call.
    if (!plan.action || plan.action->kind == FaultKind::MissingMember || plan.action->kind == FaultKind::EmptyMember ||
        plan.action->kind == FaultKind::Trickle) {
        try {
            answer = handler();
        } catch (const std::exception& e) {
            answer = Answer::Refused(500, kResultInternal, e.what());
        }
        if (plan.action && plan.action->kind == FaultKind::MissingMember) answer.Remove(plan.action->member);
        if (plan.action && plan.action->kind == FaultKind::EmptyMember) answer.Empty(plan.action->member);
        WriteAnswer(res, answer);
        if (plan.action && plan.action->kind == FaultKind::Trickle) Trickle(res, plan.action->number);
        return;
    }
    const Fault& fault = *plan.action;
    switch (fault.kind) {
    case FaultKind::Status:
        answer.status = fault.number;
        WriteAnswer(res, answer);
        break;
    case FaultKind::Result:
        answer.result = fault.number;
        WriteAnswer(res, answer);
        break;
    case FaultKind::Endless: Endless(res); break;
    case FaultKind::ResultText:
        res.status = 200;
        // fault.member is inserted as is after "result":, so the value need not be a number.
        res.set_content("{\"result\": " + fault.member + "}", "application/json");
        break;
    case FaultKind::NotJson:
        res.status = 200;
        res.set_content("<html><body>Service temporarily unavailable</body></html>", "text/html");
        break;
    case FaultKind::Drop:
        // Closing both directions makes the client read end-of-file before
        // any answer; httplib's own write afterwards fails quietly.
        if (req.ssl) ::shutdown(SSL_get_fd(req.ssl), SHUT_RDWR);
        res.status = 444; // shows as such in the request log only
        break;
    default: break;
    }
}

// The shared pointer keeps the session alive for the current call even if a DELETE removes it from
// the map meanwhile.
std::shared_ptr<Session> ActivationService::Impl::FindSession(const std::string& id) {
    std::lock_guard<std::mutex> lock(sessionsMutex_);
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

// The id is options_.sessionIdPrefix followed by 32 hex digits. The new session starts with no
// contract.
Answer ActivationService::Impl::OpenSession(const httplib::Request& req) {
    std::string random = RandomHex(16);
    if (random.empty()) return Answer::Refused(500, kResultInternal, "no random numbers");
    std::string id = options_.sessionIdPrefix + random;
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        sessions_[id] = std::make_shared<Session>();
    }
    counters_.SessionOpened(id);
    counters_.Attribute(id, req.ssl);
    Answer a;
    a.members.emplace_back("sessionid", id);
    return a;
}

Answer ActivationService::Impl::CloseSession(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(sessionsMutex_);
        if (sessions_.erase(id) == 0) return Answer::Refused(404, kResultUnknownSession, "unknown session");
    }
    counters_.SessionClosed(id);
    return Answer();
}

// The JSON is parsed before the session lock is taken. ACOS needs a numeric acosversion, while
// CardOS needs the strings chipType and chipVersion. Malformed input gets HTTP 400. A contract
// that is refused gets HTTP 200 with a result code, checked in this order: existing contract,
// prefix, hex chip id, already activated, blocked number, then the engine's own checks.
Answer ActivationService::Impl::Contract(const std::string& id, Family family, const std::string& body) {
    std::shared_ptr<Session> session = FindSession(id);
    if (!session) return Answer::Refused(404, kResultUnknownSession, "unknown session");

    rapidjson::Document doc;
    std::string error;
    ContractInfo c;
    if (!ParseObject(body, doc, error) || !StringMember(doc, "prefix", c.prefix, error) ||
        !StringMember(doc, "number", c.number, error) || !StringMember(doc, "email", c.email, error) ||
        !StringMember(doc, "extCardNr", c.extCardNr, error))
        return Answer::Refused(400, kResultMalformed, error);
    if (family == Family::Acos) {
        auto v = doc.FindMember("acosversion");
        if (v == doc.MemberEnd() || !v->value.IsNumber())
            return Answer::Refused(400, kResultMalformed, "member \"acosversion\" is missing or not a number");
        c.acosVersion = v->value.GetDouble();
    } else if (!StringMember(doc, "chipType", c.chipType, error) ||
               !StringMember(doc, "chipVersion", c.chipVersion, error)) {
        return Answer::Refused(400, kResultMalformed, error);
    }

    std::lock_guard<std::mutex> lock(session->mutex);
    if (session->hasContract) return Answer::Refused(200, kResultContractExists, "the session has a contract");
    if (c.prefix != "UID" && c.prefix != "GLN" && c.prefix != "Steuernummer")
        return Answer::Refused(200, kResultUnknownPrefix, "unknown prefix");
    if (!IsHexChipId(c.extCardNr)) return Answer::Refused(200, kResultContractRefused, "extCardNr is not hex");
    if (state_.IsActivated(c.extCardNr)) return Answer::Refused(200, kResultAlreadyActivated, "card already activated");
    for (const auto& blocked : options_.blockedNumbers)
        if (c.number == blocked) return Answer::Refused(200, kResultBlockedNumber, "number blocked");

    // StartEngine picks the family's engine, and the engine applies its own chip id checks and
    // CheckContract.
    std::unique_ptr<Activation> activation = StartEngine(family, c, *issuer_, error);
    if (!activation) return Answer::Refused(200, kResultContractRefused, error);
    session->hasContract = true;
    session->family = family;
    session->contract = c;
    session->activation = std::move(activation);
    return Answer();
}

Answer ActivationService::Impl::Step(const std::string& id, const std::string& stepName, const std::string& body) {
    std::shared_ptr<Session> session = FindSession(id);
    if (!session) return Answer::Refused(404, kResultUnknownSession, "unknown session");
    const StepInfo* step = FindStep(stepName);
    if (!step) return Answer::Refused(404, kResultUnknownPath, "unknown step");

    rapidjson::Document doc;
    std::string error;
    if (!ParseObject(body, doc, error)) return Answer::Refused(400, kResultMalformed, error);
    Fields in, out;
    // in[name] is filled member by member. The first missing or non-string member gives HTTP 400
    // before the session is touched.
    for (const char* name : step->inputs)
        if (!StringMember(doc, name, in[name], error)) return Answer::Refused(400, kResultMalformed, error);

    std::lock_guard<std::mutex> lock(session->mutex);
    if (!session->hasContract) return Answer::Refused(200, kResultNoContract, "no contract in this session");
    if (session->family != step->family)
        return Answer::Refused(200, kResultWrongFamily, "step of the other card family");
    // A client that lost the answer to "done" asks again; the activation stands.
    if (IsClosingStep(stepName) && session->recorded) return Answer();
    // A refusal sets failed_ in the engine, so every later step of this session is refused too.
    if (!session->activation->Step(stepName, in, out, error)) return Answer::Refused(200, kResultStepRefused, error);

    Answer a;
    for (const char* name : step->outputs) {
        auto it = out.find(name);
        if (it == out.end()) return Answer::Refused(500, kResultInternal, std::string("engine gave no ") + name);
        a.members.emplace_back(name, it->second);
        out.erase(it);
    }
    // Outputs come first in table order. Any extra members follow in key order.
    for (auto& extra : out) a.members.emplace_back(extra.first, extra.second);

    // The activation is recorded once, on the step that completes it. Later repeats of "done" take
    // the early return above.
    if (session->activation->Completed() && !session->recorded) {
        if (!state_.RecordActivation(session->contract.extCardNr, session->activation->IssuedCertificates(), error))
            return Answer::Refused(500, kResultInternal, error);
        session->recorded = true;
        counters_.ActivationRecorded();
    }
    return a;
}

// Faults from the options are loaded before Start, so they also apply to the very first requests.
ActivationService::ActivationService(ServiceOptions options) : options_(std::move(options)) {
    for (const auto& f : options_.faults) faults_.Add(f);
}

ActivationService::~ActivationService() { Stop(); }

bool ActivationService::Start(std::string& error) {
    if (impl_) {
        error = "already started";
        return false;
    }
    impl_ = std::make_unique<Impl>(*this);
    // On failure the partial Impl is stopped and dropped, so Start may be called again. port_ is
    // set only by a successful start.
    if (impl_->Start(error)) return true;
    impl_->Stop();
    impl_.reset();
    return false;
}

void ActivationService::Stop() {
    if (impl_) impl_->Stop();
}

std::string ActivationService::BaseUrl() const {
    return "https://" + options_.host + ":" + std::to_string(port_) + kBasePath;
}

std::string ActivationService::CaFile() const { return options_.stateDir + "/" + kCaCertFile; }

// Before Start, or after a failed start, this returns a default ServiceCounts.
ServiceCounts ActivationService::Counts() const { return impl_ ? impl_->Counts() : ServiceCounts(); }

std::string ActivationService::StatusJson() const { return CountsJson(Counts()); }

} // namespace fenrola::testbed::service
