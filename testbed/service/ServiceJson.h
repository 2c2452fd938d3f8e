#pragma once
// The service's JSON: request bodies read, answers and the control
// endpoints' pages written.
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "service/ActivationService.h"

namespace httplib {
struct Response;
}

namespace fenrola::testbed::service {

// One answer before it is written: "result", string members in order, and a
// "message" that says why a call was refused.
struct Answer {
    int status = 200;
    int result = kResultOk;
    bool omitResult = false;
    std::vector<std::pair<std::string, std::string>> members;
    std::string message;

    static Answer Refused(int status, int result, std::string message);
    void Remove(const std::string& name);
    // names: one member name or several, separated by ",".
    void Empty(const std::string& names);
};

void WriteAnswer(httplib::Response& res, const Answer& a);

// An empty body stands for an object without members: the client posts the
// steps without input that way.
bool ParseObject(const std::string& body, rapidjson::Document& doc, std::string& error);
bool StringMember(const rapidjson::Document& doc, const char* name, std::string& out, std::string& error);

// GET _status and GET _fault.
std::string CountsJson(const ServiceCounts& counts);
std::string FaultListJson(const std::vector<Fault>& faults);

} // namespace fenrola::testbed::service
