#pragma once
// Client of the issuer's activation service: one object per activation.
// Every operation returns false on any failure; the reason goes to logger 0.
#include <functional>
#include <initializer_list>
#include <string>

#include "lib/http/ConnectionCache.h"
#include "lib/http/TrustStore.h"

namespace LibHttp2 {
class WebRequest;
}

class ServerCommunication {
public:
    // Base URL: built in, or FENROLA_SERVICE_URL when that is set and not empty.
    ServerCommunication();
    ~ServerCommunication();
    ServerCommunication(const ServerCommunication&) = delete;
    ServerCommunication& operator=(const ServerCommunication&) = delete;

    const std::string& GetBaseUrl() const { return m_BaseUrl; }
    const std::string& GetSessionId() const { return m_SessionId; }

    // Asked while a request runs: true aborts it (the request fails, and
    // LastFailure() says Aborted). DeleteSession is never aborted: a session
    // must be closed also after a cancelled activation.
    void SetAbortCheck(std::function<bool()> abort) { m_Abort = std::move(abort); }

    bool CreateSession();
    bool DeleteSession();
    bool CreateContract(std::string prefix, std::string number, std::string email, std::string extCardNr,
                        double acosversion, int& result);
    bool CreateContract2(std::string prefix, std::string number, std::string email, std::string extCardNr,
                         std::string chipType, std::string chipVersion, int& result);

    // ACOS
    bool Acos0(std::string PK_ICC_AUTH_CV_Cert, std::string RND_ICC, std::string AUTH_ICC, std::string RND_IFD,
               std::string ID_IFD, std::string& PK_CGA_AUTH, std::string& AUTH_IFD, std::string& MAC_RB,
               std::string& MAC_CP);
    bool Acos10(std::string RESPONSE_RB, std::string RESPONSE_CP);
    bool IssueCerts();
    bool Acos20(std::string& sig_cert_apdu, std::string& sig_cert_resp, std::string& sig_pin_puk_apdu,
                std::string& sig_pin_puk_resp);
    bool Acos30(std::string VK_DEC, std::string RND_ICC, std::string& AUTH_IFD);
    bool Acos40(std::string AUTH_ICC_DEC, std::string& dec_cert_apdu, std::string& dec_cert_resp,
                std::string& dec_data_apdu, std::string& dec_data_resp, std::string& dec_pin_puk_apdu,
                std::string& dec_pin_puk_resp, std::string& dec_infobox_apdu, std::string& dec_infobox_resp);
    bool AcosDone();

    // CardOS
    bool Cardos0(std::string EF_Version, std::string C_X509_CH_DS, std::string C_X509_CA_CS, std::string RND_ICC,
                 std::string RND_IFD, std::string& AUTH_IFD);
    bool Cardos10(std::string AuthIcc, std::string& MacRequest);
    bool Cardos20(std::string SMPuKSS);
    bool IssueCertsCardos();
    bool Cardos30(std::string& sig_cert_apdu, std::string& sig_cert_resp, std::string& sig_set_tpin_apdu,
                  std::string& sig_set_tpin_resp, std::string& sig_puk);
    bool Cardos40(std::string C_X509_CH_AUT, std::string C_X509_CA_CS, std::string RND_ICC, std::string RND_IFD,
                  std::string& AUTH_IFD);
    bool Cardos50(std::string AuthIcc);
    bool Cardos60(std::string& enc_cert_apdu, std::string& enc_cert_resp, std::string& enc_key_apdu,
                  std::string& enc_key_resp);
    bool Cardos70(std::string RND_ICC, std::string RND_IFD, std::string& AUTH_IFD);
    bool Cardos80(std::string AuthIcc, std::string& PersData);
    bool Cardos90(std::string& card_set_pin, std::string& card_set_puk);
    bool CardosDone();

    // "done" is repeated after a transport failure, a 5xx answer or an answer
    // that cannot be read, since the service may have completed it all the
    // same; a repeated "done" of a completed activation succeeds. Waits before
    // the second and the third try (2 s and 5 s; shorter in tests).
    static void SetDoneRetryWaits(long firstMilliseconds, long secondMilliseconds);

    // How a step call failed; decides whether "done" is tried again.
    // BadResult: a "result" that is a number, but no 32-bit integer (the
    // service judged, its code cannot be read); Aborted: the abort check ended it.
    enum class CallFailure {
        None,
        NoSession,
        Transport,
        ServerError,
        BadStatus,
        Unreadable,
        Refused,
        Incomplete,
        BadResult,
        Aborted
    };
    // How the last request of CreateSession, the contract or a step ended.
    CallFailure LastFailure() const { return m_LastFailure; }
    // Why the service URL cannot be used ("not an https URL: ..."), when the
    // last failed request refused it; empty otherwise.
    const std::string& UrlProblem() const { return m_UrlProblem; }

    // What one step operation sends and logs.
    struct Step {
        const char* path;    // after "Session/" + id
        bool hasBody;        // false: empty POST without Content-Type
        bool emptiesOutputs; // outputs set to "" before anything else
        bool logsBodyOnRefusal;
        const char* noSession;
        const char* callFailure;
        const char* badStatus; // followed by the status
        const char* refusal;
        const char* success; // message; nullptr for none
    };
    // One request member: a string, or a number when text is null.
    struct Input {
        const char* name;
        const std::string* text;
        double number;
    };
    struct Output {
        const char* name;
        std::string* value;
    };

private:
    bool Call(const Step& step, std::initializer_list<Input> inputs, std::initializer_list<Output> outputs,
              int* contractResult = nullptr, CallFailure* failure = nullptr);
    bool CallDone(const Step& step);
    std::string SessionUrl() const;
    // Runs the request with the abort check; notes a refused URL and an abort.
    bool Execute(LibHttp2::WebRequest& request, bool abortable = true);

    std::string m_BaseUrl;
    std::string m_SessionId;
    // One connection and TLS session for all requests of this activation.
    LibHttp2::ConnectionCache m_Connections;
    // The trusted CAs are read while the worker loads the module and reads the card.
    LibHttp2::TrustedCaPreload m_TrustPreload;
    std::function<bool()> m_Abort;
    CallFailure m_LastFailure = CallFailure::None;
    std::string m_UrlProblem;
};
