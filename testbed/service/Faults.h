#pragma once
// Faults the service can be told to inject, so that clients can be tested
// against a service that misbehaves in a controlled way.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fenrola::testbed::service {

enum class FaultKind {
    Status,        // answer with this HTTP status (body {"result": 0}); the call is not carried out
    Result,        // answer 200 {"result": value}; the call is not carried out
    MissingMember, // carry out the call, then leave this member out of the answer
    EmptyMember,   // carry out the call, then give these string members ("a,b") the value ""
    NotJson,       // answer 200 with a body that is not JSON; the call is not carried out
    Delay,         // wait this many milliseconds, then handle the request as usual
    Drop,          // close the connection without an answer; the call is not carried out
    Trickle,       // carry out the call, then send the answer at this many bytes per second
    Endless,       // answer 200 with a body that never ends; the call is not carried out
    ResultText,    // answer 200 {"result": TEXT} with this number text as written (2147483648, 1e999)
};

const char* FaultKindName(FaultKind kind);
bool ParseFaultKind(const std::string& name, FaultKind& kind);

struct Fault {
    // What the request calls: "Session" (open), "Delete" (close), "Contract",
    // "Contract2", "acos/step0", "cardos/done", ... or "*" for every call.
    std::string target;
    FaultKind kind = FaultKind::Status;
    int number = 0;     // status, result, milliseconds or bytes per second
    std::string member; // MissingMember and EmptyMember: the member; ResultText: the text
    int times = 1;      // how many requests it hits; 0 = every request
};

// Command-line form TARGET:KIND[=VALUE][@TIMES], e.g. "acos/step20:status=503",
// "Contract:drop@0", "cardos/step30:missing=sig_puk".
bool ParseFaultSpec(const std::string& spec, Fault& fault, std::string& error);
// Control-endpoint form {"target": ..., "kind": ..., "value": ..., "times": ...}.
bool ParseFaultJson(const std::string& json, Fault& fault, std::string& error);
std::string FaultToJson(const Fault& fault);

class FaultTable {
public:
    void Add(const Fault& fault);
    void Clear();
    std::vector<Fault> List() const;

    // What to do with one request on target: the sum of the matching delays
    // and the first matching other fault. Every fault used counts one hit.
    struct Plan {
        int delayMs = 0;
        std::optional<Fault> action;
    };
    Plan Take(const std::string& target);

private:
    mutable std::mutex mutex_;
    std::vector<Fault> faults_;
};

} // namespace fenrola::testbed::service
