/*
 * Turns fault descriptions into Fault values, from command-line text "TARGET:KIND[=VALUE][@TIMES]"
 * or from a JSON object, and writes them back as JSON. Both parsers fill a local Fault, put it
 * through the same Complete checks and only then overwrite the caller's fault, so a failed parse
 * leaves it untouched. Kinds whose value is text keep it in member, the rest in number. FaultTable
 * holds the faults under a mutex, and each Take spends them against one request target.
 */
#include "service/Faults.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace fenrola::testbed::service {
namespace {

struct KindName {
    FaultKind kind;
    const char* name;
};
// The only mapping between kinds and their names, read in both directions: a kind missing here
// prints as "?" and cannot be parsed.
constexpr KindName kKindNames[] = {
    {FaultKind::Status, "status"},         {FaultKind::Result, "result"},   {FaultKind::MissingMember, "missing"},
    {FaultKind::NotJson, "notjson"},       {FaultKind::Delay, "delay"},     {FaultKind::Drop, "drop"},
    {FaultKind::Trickle, "trickle"},       {FaultKind::Endless, "endless"}, {FaultKind::EmptyMember, "empty"},
    {FaultKind::ResultText, "resulttext"},
};

// Kinds whose value is text, kept in Fault::member.
bool TextValue(FaultKind kind) {
    return kind == FaultKind::MissingMember || kind == FaultKind::EmptyMember || kind == FaultKind::ResultText;
}

// Base 10, and the whole text must be consumed: "", "12x" and anything outside int range fail, and
// value keeps its old contents on failure.
bool ParseInt(const std::string& text, int& value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    value = static_cast<int>(v);
    return true;
}

// NotJson, Drop and Endless take no value, and every other kind needs one; both parsers reject a
// value that is present where it is not wanted, or absent where it is.
bool NeedsValue(FaultKind kind) {
    return kind != FaultKind::NotJson && kind != FaultKind::Drop && kind != FaultKind::Endless;
}

// Shared checks of both forms once the parts are known.
bool Complete(Fault& fault, std::string& error) {
    if (fault.target.empty()) {
        error = "fault without a target";
        return false;
    }
    if (fault.times < 0) {
        error = "negative fault count";
        return false;
    }
    switch (fault.kind) {
    case FaultKind::Status:
        // Limits a Status fault to the HTTP status code range.
        if (fault.number < 100 || fault.number > 599) {
            error = "status must be 100..599";
            return false;
        }
        break;
    case FaultKind::Delay:
        if (fault.number < 0) {
            error = "negative delay";
            return false;
        }
        break;
    case FaultKind::Trickle:
        // A trickle rate is accepted only from 1 to 1000.
        if (fault.number < 1 || fault.number > 1000) {
            error = "trickle rate must be 1..1000";
            return false;
        }
        break;
    case FaultKind::ResultText:
        // Written into the answer as it stands: a number's characters only.
        if (fault.member.empty() || fault.member.find_first_not_of("0123456789+-.eE") != std::string::npos) {
            error = "resulttext needs a number as text";
            return false;
        }
        break;
    case FaultKind::MissingMember:
    case FaultKind::EmptyMember:
        if (fault.member.empty()) {
            error = std::string(FaultKindName(fault.kind)) + " needs a member name";
            return false;
        }
        break;
    default: break;
    }
    return true;
}

} // namespace

const char* FaultKindName(FaultKind kind) {
    for (const auto& k : kKindNames)
        if (k.kind == kind) return k.name;
    return "?";
}

bool ParseFaultKind(const std::string& name, FaultKind& kind) {
    for (const auto& k : kKindNames)
        if (name == k.name) {
            kind = k.kind;
            return true;
        }
    return false;
}

// Example: "Session:status=503@2" gives target "Session", times 2, kind Status and number 503. The
// target ends at the first ':'.
bool ParseFaultSpec(const std::string& spec, Fault& fault, std::string& error) {
    Fault f;
    auto colon = spec.find(':');
    if (colon == std::string::npos) {
        error = "fault '" + spec + "' is not TARGET:KIND[=VALUE][@TIMES]";
        return false;
    }
    f.target = spec.substr(0, colon);
    std::string rest = spec.substr(colon + 1);
    // The count follows the last '@', while '=' is then searched from the left, so a text value
    // may contain both: "x:missing=a@b@3" gives member "a@b" and times 3.
    auto at = rest.rfind('@');
    if (at != std::string::npos) {
        if (!ParseInt(rest.substr(at + 1), f.times)) {
            error = "fault '" + spec + "': bad count";
            return false;
        }
        rest.erase(at);
    }
    std::string value;
    auto eq = rest.find('=');
    bool hasValue = eq != std::string::npos;
    if (hasValue) {
        value = rest.substr(eq + 1);
        rest.erase(eq);
    }
    if (!ParseFaultKind(rest, f.kind)) {
        error = "fault '" + spec + "': unknown kind '" + rest + "'";
        return false;
    }
    if (NeedsValue(f.kind) != hasValue) {
        error = "fault '" + spec + "': kind '" + rest + (hasValue ? "' takes no value" : "' needs a value");
        return false;
    }
    if (TextValue(f.kind))
        f.member = value;
    else if (hasValue && !ParseInt(value, f.number)) {
        error = "fault '" + spec + "': bad number";
        return false;
    }
    // Puts the whole spec in front of Complete's message; the JSON form reports Complete's message
    // without it.
    if (!Complete(f, error)) {
        error = "fault '" + spec + "': " + error;
        return false;
    }
    fault = f;
    return true;
}

// Applies the same rules as the text form: "value" must be a string for text kinds and an integer
// otherwise, and "times" is optional but must be an integer when present.
bool ParseFaultJson(const std::string& json, Fault& fault, std::string& error) {
    rapidjson::Document doc;
    doc.Parse(json.data(), json.size());
    if (doc.HasParseError() || !doc.IsObject()) {
        error = "fault is not a JSON object";
        return false;
    }
    Fault f;
    auto target = doc.FindMember("target");
    auto kind = doc.FindMember("kind");
    if (target == doc.MemberEnd() || !target->value.IsString() || kind == doc.MemberEnd() || !kind->value.IsString()) {
        error = "fault needs the strings \"target\" and \"kind\"";
        return false;
    }
    f.target = target->value.GetString();
    if (!ParseFaultKind(kind->value.GetString(), f.kind)) {
        error = "unknown fault kind";
        return false;
    }
    auto value = doc.FindMember("value");
    bool hasValue = value != doc.MemberEnd();
    if (NeedsValue(f.kind) != hasValue) {
        error = "\"value\" needed for and only for status, result, missing, empty, delay, trickle, resulttext";
        return false;
    }
    if (TextValue(f.kind)) {
        if (!value->value.IsString()) {
            error = "\"value\" must be a string";
            return false;
        }
        f.member = value->value.GetString();
    } else if (hasValue) {
        if (!value->value.IsInt()) {
            error = "\"value\" must be an integer";
            return false;
        }
        f.number = value->value.GetInt();
    }
    auto times = doc.FindMember("times");
    if (times != doc.MemberEnd()) {
        if (!times->value.IsInt()) {
            error = "\"times\" must be an integer";
            return false;
        }
        f.times = times->value.GetInt();
    }
    if (!Complete(f, error)) return false;
    fault = f;
    return true;
}

// Writes "value" only for kinds that take one and always writes "times", following the member
// rules ParseFaultJson checks.
std::string FaultToJson(const Fault& fault) {
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> w(buf);
    w.StartObject();
    w.Key("target");
    w.String(fault.target.c_str(), static_cast<rapidjson::SizeType>(fault.target.size()));
    w.Key("kind");
    w.String(FaultKindName(fault.kind));
    if (TextValue(fault.kind)) {
        w.Key("value");
        w.String(fault.member.c_str(), static_cast<rapidjson::SizeType>(fault.member.size()));
    } else if (NeedsValue(fault.kind)) {
        w.Key("value");
        w.Int(fault.number);
    }
    w.Key("times");
    w.Int(fault.times);
    w.EndObject();
    return buf.GetString();
}

// New faults go to the end, and Take gives the action to the earliest matching fault, so an
// earlier fault wins over a later one for the same target.
void FaultTable::Add(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void FaultTable::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

// Returns a copy made under the lock, so the caller can read it while other threads Add or Take.
std::vector<Fault> FaultTable::List() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faults_;
}

// One pass in table order. Every matching Delay adds its milliseconds to delayMs, and only the
// first matching fault of another kind becomes the action; later ones are neither used nor counted
// down. "*" matches any target. Example: delay=100@1 and delay=50 on "*" plus status=503@2 on
// "Session": Take("Session") returns 150 ms and status 503, removes the first delay and leaves the
// status fault with times 1.
FaultTable::Plan FaultTable::Take(const std::string& target) {
    std::lock_guard<std::mutex> lock(mutex_);
    Plan plan;
    for (auto it = faults_.begin(); it != faults_.end();) {
        bool matches = it->target == "*" || it->target == target;
        bool used = false;
        if (matches && it->kind == FaultKind::Delay) {
            plan.delayMs += it->number;
            used = true;
        } else if (matches && !plan.action) {
            plan.action = *it;
            used = true;
        }
        // A positive count drops by one per use, and the fault is removed when it reaches zero; a
        // count of zero never changes, so that fault stays in the table.
        if (used && it->times > 0 && --it->times == 0)
            it = faults_.erase(it);
        else
            ++it;
    }
    return plan;
}

} // namespace fenrola::testbed::service
