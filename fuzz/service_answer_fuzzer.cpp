// The service's answers to every operation: the first byte picks the
// operation, the rest is the body of its 200 answer.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "fuzz/FakeWebRequest.h"
#include "fuzz/FuzzSupport.h"
#include "lib/UrlCoding.h"
#include "server/ServerCommunication.h"

using fenrola::fuzz::Check;
using fenrola::fuzz::Exchange;

namespace {

using Operation = std::function<bool(ServerCommunication&)>;

// One callable per call of ServerCommunication; the lambdas capture nothing, so their inputs and
// outputs are static locals that outlive the return of Operations.
std::vector<Operation> Operations() {
    static std::string o[9];
    static int result = 0;
    // A short, well-formed hex value used as every hex input.
    static const std::string in = "0011";
    return {
        [](ServerCommunication& s) { return s.DeleteSession(); },
        [](ServerCommunication& s) { return s.CreateContract("UID", "ATU1", "a@b.at", in, 4.0, result); },
        [](ServerCommunication& s) { return s.CreateContract2("UID", "ATU1", "a@b.at", in, "CARDOS", "5.3", result); },
        [](ServerCommunication& s) { return s.Acos0(in, in, in, in, in, o[0], o[1], o[2], o[3]); },
        [](ServerCommunication& s) { return s.Acos10(in, in); },
        [](ServerCommunication& s) { return s.IssueCerts(); },
        [](ServerCommunication& s) { return s.Acos20(o[0], o[1], o[2], o[3]); },
        [](ServerCommunication& s) { return s.Acos30(in, in, o[0]); },
        [](ServerCommunication& s) { return s.Acos40(in, o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7]); },
        [](ServerCommunication& s) { return s.AcosDone(); },
        [](ServerCommunication& s) { return s.Cardos0(in, in, in, in, in, o[0]); },
        [](ServerCommunication& s) { return s.Cardos10(in, o[0]); },
        [](ServerCommunication& s) { return s.Cardos20(in); },
        [](ServerCommunication& s) { return s.IssueCertsCardos(); },
        [](ServerCommunication& s) { return s.Cardos30(o[0], o[1], o[2], o[3], o[4]); },
        [](ServerCommunication& s) { return s.Cardos40(in, in, in, in, o[0]); },
        [](ServerCommunication& s) { return s.Cardos50(in); },
        [](ServerCommunication& s) { return s.Cardos60(o[0], o[1], o[2], o[3]); },
        [](ServerCommunication& s) { return s.Cardos70(in, in, o[0]); },
        [](ServerCommunication& s) { return s.Cardos80(in, o[0]); },
        [](ServerCommunication& s) { return s.Cardos90(o[0], o[1]); },
        [](ServerCommunication& s) { return s.CardosDone(); },
    };
}

} // namespace

// libFuzzer runs this once before any input.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fenrola::fuzz::QuietLogging();
    // A "done" answer that cannot be read is tried again; no waiting here.
    ServerCommunication::SetDoneRetryWaits(0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The list is built once; the entry's leading byte indexes it.
    static const std::vector<Operation> operations = Operations();
    if (size == 0) return 0;
    const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
    ServerCommunication server;
    // The fake exchange is shared by all runs, so each run clears the recorded URIs and answers
    // every request with status 200.
    Exchange().uris.clear();
    Exchange().status = 200;

    // Selector 0: the session answer itself.
    const size_t pick = data[0] % (operations.size() + 1);
    if (pick == 0) {
        Exchange().body = body;
        if (server.CreateSession()) {
            const std::string& id = server.GetSessionId();
            // The id becomes a path segment, so it must not be empty, "." or "..", nor longer than
            // 1024 characters.
            Check(!id.empty() && id.size() <= 1024 && id != "." && id != "..", "session id accepted");
            for (unsigned char c : id) Check(c >= 0x20 && c != 0x7F, "control character in session id");
            // Later requests stay below Session/<id>.
            Exchange().body = "{\"result\":0}";
            server.Cardos20("00");
            // Whatever the id holds, even a '/', urlEncode must keep the request within
            // Session/<id>/cardos/step20 below the base URL.
            Check(
                Exchange().uris.back() == server.GetBaseUrl() + "Session/" + Quarvel::urlEncode(id) + "/cardos/step20",
                "request path");
        }
        return 0;
    }
    // The fixed id holds a space, '/', '+', '~', '.', '_' and '-', so every operation's path goes
    // through percent-encoding.
    Exchange().body = "{\"sessionid\":\"S 7/q+z~a.b_c-d\"}";
    Check(server.CreateSession(), "fixed session");
    Exchange().body = body;
    // The result is dropped; the run looks for failures while the fuzzed answer is parsed.
    operations[pick - 1](server);
    return 0;
}
