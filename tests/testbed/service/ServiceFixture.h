/*
 * Runs an ActivationService in-process with its state in a temporary folder and talks to it over
 * TLS, checking the server against the CA that the service itself reports. StartService must come
 * before Client, Post, Get, Delete, Service or OpenSession, because those dereference the service
 * pointer. Each request builds a fresh client, so each one normally uses its own connection and
 * handshake. Fill turns an httplib result into a Reply, which keeps the transport error, status,
 * body and parsed JSON together so tests can check each. Log lines from the service collect under
 * a mutex and can be read back as a copy.
 */
#pragma once
// Runs the activation service in-process on a free port and talks to it over
// TLS verified against the CA in its state folder.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <httplib.h>
#include <rapidjson/document.h>

#include "service/ActivationService.h"
#include "support/TempDir.h"

namespace fenrola::testbed::service {

struct Reply {
    bool answered = false; // false: no HTTP answer at all
    httplib::Error error = httplib::Error::Success;
    int status = 0;
    std::string body;
    // Null when the body is not JSON, so IsObject is false, Result gives -1 and String gives an
    // empty string.
    rapidjson::Document json;

    bool IsObject() const { return json.IsObject(); }
    bool HasInt(const char* name) const { return json.IsObject() && json.HasMember(name) && json[name].IsInt(); }
    // -1 stands for a missing or non-integer "result", so a test can expect the member to be
    // absent.
    int Result() const { return HasInt("result") ? json["result"].GetInt() : -1; }
    bool HasString(const char* name) const { return json.IsObject() && json.HasMember(name) && json[name].IsString(); }
    std::string String(const char* name) const {
        return HasString(name) ? std::string(json[name].GetString(), json[name].GetStringLength()) : std::string();
    }
};

// "a b" becomes "a%20b": the client sends session ids percent-encoded.
inline std::string PercentEncode(const std::string& text) {
    // Used by nibble: the high four bits pick the first digit and the low four bits the second.
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        // Unreserved characters stay as they are, and every other byte becomes %XX in upper case;
        // for example '+' (0x2B) gives "%2B" and '/' gives "%2F".
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

class ServiceFixture : public ::testing::Test {
protected:
    void TearDown() override {
        // Only when a test started the service; a test that never called StartService leaves the
        // pointer empty.
        if (service_) service_->Stop();
    }

    // Starts (or restarts) the service on the fixture's state folder.
    void StartService(ServiceOptions options = {}) {
        // The previous instance is stopped before the new one is built, so a restart reuses the
        // same state folder.
        if (service_) service_->Stop();
        // Whatever the caller set, the state folder is the fixture's own and the port is 0, so the
        // real port must come from Port().
        options.stateDir = StateDir();
        options.port = 0;
        // Service threads may call this while a test reads Log(), hence the lock.
        options.log = [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(logMutex_);
            log_.push_back(line);
        };
        service_ = std::make_unique<ActivationService>(options);
        std::string error;
        // A failed ASSERT here leaves only StartService; the calling test goes on.
        ASSERT_TRUE(service_->Start(error)) << error;
    }

    std::string StateDir() const { return dir_ / "state"; }
    ActivationService& Service() { return *service_; }

    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(logMutex_);
        // Returns a copy, so the caller can scan it while the service keeps logging.
        return log_;
    }

    std::unique_ptr<httplib::SSLClient> Client(const std::string& caFile = "") {
        auto cli = std::make_unique<httplib::SSLClient>("127.0.0.1", service_->Port());
        // An empty caFile means the service's own CA; passing another file lets a test trust the
        // wrong CA.
        cli->set_ca_cert_path((caFile.empty() ? service_->CaFile() : caFile).c_str());
        cli->enable_server_certificate_verification(true);
        cli->set_connection_timeout(5);
        cli->set_read_timeout(20);
        return cli;
    }

    static void Fill(Reply& reply, const httplib::Result& res) {
        // With no HTTP answer, answered stays false and status stays 0; only the error is kept.
        if (!res) {
            reply.error = res.error();
            return;
        }
        reply.answered = true;
        reply.status = res->status;
        reply.body = res->body;
        reply.json.Parse(reply.body.data(), reply.body.size());
        // A parse failure resets the document to null, so partial parse state never looks like an
        // object.
        if (reply.json.HasParseError()) reply.json.SetNull();
    }

    // path is relative to the base path, e.g. "Session".
    Reply Post(const std::string& path, const std::string& body = "") {
        Reply reply;
        auto cli = Client();
        // An empty body sends a POST with no content; any other body goes out as application/json.
        Fill(reply, body.empty() ? cli->Post((kBasePath + path).c_str())
                                 : cli->Post((kBasePath + path).c_str(), body, "application/json"));
        return reply;
    }
    Reply Delete(const std::string& path) {
        Reply reply;
        Fill(reply, Client()->Delete((kBasePath + path).c_str()));
        return reply;
    }
    Reply Get(const std::string& path) {
        Reply reply;
        Fill(reply, Client()->Get((kBasePath + path).c_str()));
        return reply;
    }

    std::string OpenSession() {
        Reply r = Post("Session");
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_TRUE(r.HasString("sessionid")) << r.body;
        // Uses EXPECT rather than ASSERT, so on failure the test goes on with an empty id.
        return r.String("sessionid");
    }
    // "Session/<id>/<call>" with the id percent-encoded as the client does.
    static std::string SessionPath(const std::string& id, const std::string& call) {
        // Only the id is encoded; the call keeps its slashes, as in "acos/step20".
        return "Session/" + PercentEncode(id) + "/" + call;
    }

private:
    testsupport::TempDir dir_;
    std::unique_ptr<ActivationService> service_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

} // namespace fenrola::testbed::service
