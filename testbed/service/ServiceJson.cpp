/*
 * Reads and writes the service's JSON with rapidjson. An Answer gathers the result, string members
 * and message. Fault handling can trim or blank parts of it with Remove or Empty before
 * WriteAnswer puts it into the httplib response. ParseObject and StringMember read request bodies,
 * and CountsJson and FaultListJson write the control pages.
 */
#include "service/ServiceJson.h"

#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace fenrola::testbed::service {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Passes the length explicitly, so the whole std::string is written, not just up to a zero byte.
void WriteString(Writer& w, const std::string& s) { w.String(s.data(), static_cast<rapidjson::SizeType>(s.size())); }

void WriteCount(Writer& w, const char* name, std::uint64_t value) {
    w.Key(name);
    w.Uint64(value);
}

std::string Text(const rapidjson::StringBuffer& buf) { return std::string(buf.GetString(), buf.GetSize()); }

} // namespace

// Starts with no members, so only result, message and the status reach the client.
Answer Answer::Refused(int status, int result, std::string message) {
    Answer a;
    a.status = status;
    a.result = result;
    a.message = std::move(message);
    return a;
}

// result and message are not in members. result is hidden with a flag, and message is cleared,
// which WriteAnswer skips. Any other name erases every member with that name.
void Answer::Remove(const std::string& name) {
    if (name == "result") omitResult = true;
    if (name == "message") message.clear();
    for (auto it = members.begin(); it != members.end();) it = it->first == name ? members.erase(it) : it + 1;
}

// Commas around both sides make only whole names match. names "a,b" becomes ",a,b,": member "a"
// matches ",a,", but member "ab" does not.
void Answer::Empty(const std::string& names) {
    for (auto& member : members)
        if (("," + names + ",").find("," + member.first + ",") != std::string::npos) member.second.clear();
}

// The order is result (unless omitted), then the members as stored, then message only when it is
// non-empty.
void WriteAnswer(httplib::Response& res, const Answer& a) {
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    if (!a.omitResult) {
        w.Key("result");
        w.Int(a.result);
    }
    for (const auto& m : a.members) {
        WriteString(w, m.first);
        WriteString(w, m.second);
    }
    if (!a.message.empty()) {
        w.Key("message");
        WriteString(w, a.message);
    }
    w.EndObject();
    res.status = a.status;
    res.set_content(Text(buf), "application/json");
}

bool ParseObject(const std::string& body, rapidjson::Document& doc, std::string& error) {
    // A body of only whitespace also counts as an empty object.
    if (body.find_first_not_of(" \t\r\n") == std::string::npos) {
        doc.SetObject();
        return true;
    }
    doc.Parse(body.data(), body.size());
    if (doc.HasParseError()) {
        error = "body is not JSON";
        return false;
    }
    if (!doc.IsObject()) {
        error = "body is not a JSON object";
        return false;
    }
    return true;
}

// A missing member and a member that is not a string give different errors.
bool StringMember(const rapidjson::Document& doc, const char* name, std::string& out, std::string& error) {
    auto it = doc.FindMember(name);
    if (it == doc.MemberEnd()) {
        error = std::string("member \"") + name + "\" is missing";
        return false;
    }
    if (!it->value.IsString()) {
        error = std::string("member \"") + name + "\" is not a string";
        return false;
    }
    out.assign(it->value.GetString(), it->value.GetStringLength());
    return true;
}

// result is always 0 here. The sessions are written as one nested object per key, in the order the
// container gives.
std::string CountsJson(const ServiceCounts& c) {
    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("result");
    w.Int(0);
    WriteCount(w, "connections", c.connections);
    WriteCount(w, "handshakes", c.handshakes);
    WriteCount(w, "resumedHandshakes", c.resumedHandshakes);
    WriteCount(w, "requests", c.requests);
    WriteCount(w, "sessionsOpened", c.sessionsOpened);
    WriteCount(w, "activations", c.activations);
    WriteCount(w, "certificatesIssued", c.certificatesIssued);
    WriteCount(w, "openSessions", c.openSessions);
    WriteCount(w, "peakOpenSessions", c.peakOpenSessions);
    w.Key("sessions");
    w.StartObject();
    for (const auto& s : c.sessions) {
        WriteString(w, s.first);
        w.StartObject();
        w.Key("open");
        w.Bool(s.second.open);
        WriteCount(w, "requests", s.second.requests);
        WriteCount(w, "connections", s.second.connections);
        WriteCount(w, "handshakes", s.second.handshakes);
        WriteCount(w, "resumedHandshakes", s.second.resumedHandshakes);
        w.EndObject();
    }
    w.EndObject();
    w.EndObject();
    return Text(buf);
}

// Built by joining strings, because FaultToJson already returns JSON text. An empty list gives
// {"result":0,"faults":[]}.
std::string FaultListJson(const std::vector<Fault>& faults) {
    std::string list = "{\"result\":0,\"faults\":[";
    bool first = true;
    for (const auto& f : faults) {
        list += (first ? "" : ",") + FaultToJson(f);
        first = false;
    }
    return list + "]}";
}

} // namespace fenrola::testbed::service
