// A server-built APDU block run against a fake card that records every
// command it receives. Input: flags byte, command list, "\n", expected
// list, "\n", then the card's answers (a length byte and that many bytes).
// Oracle: every command that reached the card is byte for byte the hex text
// of its item, and a block with a malformed item sends nothing.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "card/Card.h"
#include "fuzz/FuzzSupport.h"
#include "lib/HexConversion.h"
#include "lib/p11fake/FakeModuleState.h"
#include "lib/scPKCS11.h"

using fenrola::fuzz::Check;
using fenrola::fuzz::Upper;
using fenrola::testsupport::FakeModuleState;
using fenrola::testsupport::FakeResponse;
using fenrola::testsupport::FakeToken;

namespace {

FakeModuleState* g_State = nullptr;
std::unique_ptr<Quarvel::scPKCS11> g_Token;

// The oracle's own reading of a "|" list (empty items do not count), kept
// apart from the card layer's so that a fault there cannot hide itself.
std::vector<std::string> Items(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, '|');)
        if (!item.empty()) items.push_back(item);
    return items;
}

bool EvenHex(const std::string& text) {
    if (text.size() % 2) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

// ISO 7816-4 cases 1 to 4, short and extended, written out once more here.
bool WholeCommand(const std::string& hex) {
    if (hex.empty() || !EvenHex(hex)) return false;
    std::vector<unsigned char> b;
    Quarvel::HexStr2BinData(hex, b);
    const size_t n = b.size();
    if (n < 4) return false;
    if (n <= 5) return true;
    if (b[4] != 0) return n == 5u + b[4] || n == 6u + b[4];
    if (n == 7) return true;
    const size_t lc = (size_t(b[5]) << 8) | b[6];
    return lc != 0 && (n == 7 + lc || n == 9 + lc);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fenrola::fuzz::QuietLogging();
    void* module = dlopen(FENROLA_FAKE_P11_PATH, RTLD_NOW | RTLD_GLOBAL);
    if (!module) fenrola::fuzz::Fault(dlerror());
    auto state = reinterpret_cast<FakeModuleState* (*)()>(dlsym(module, "FakeP11_State"));
    if (!state) fenrola::fuzz::Fault("FakeP11_State missing");
    g_State = state();
    FakeToken token;
    token.slotId = 1;
    token.label = "Fenrola";
    token.serial = "0000000000000001";
    token.model = "ACOS EMV-A04";
    g_State->tokens.push_back(token);
    g_Token = std::make_unique<Quarvel::scPKCS11>();
    std::vector<Quarvel::SlotStruct*> slots;
    if (!g_Token->GetSlots(slots, true) || !g_Token->OpenSession(0, false)) fenrola::fuzz::Fault("fake card");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool longMac = data[0] & 1;
    const bool mustWrite = data[0] & 2;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t first = text.find('\n');
    if (first == std::string::npos) return 0;
    const size_t second = text.find('\n', first + 1);
    if (second == std::string::npos) return 0;
    const std::string apdus = text.substr(0, first);
    const std::string responses = text.substr(first + 1, second - first - 1);

    // Nothing may grow from one input to the next (libFuzzer would take it
    // for a leak and slow down to a crawl).
    g_State->sent.clear();
    g_State->events.clear();
    g_State->attributeCalls.clear();
    g_State->responses.clear();
    for (size_t at = second + 1; at < text.size();) {
        const size_t length = static_cast<unsigned char>(text[at++]);
        FakeResponse answer;
        answer.bytes.assign(text.begin() + at, text.begin() + std::min(text.size(), at + length));
        at += length;
        g_State->responses.push_back(answer);
    }

    Card card;
    card.SetPKCS11(g_Token.get());
    const bool ok = card.ExecuteApduBlock(apdus, responses, longMac, mustWrite);

    const std::vector<std::string> commands = Items(apdus);
    const std::vector<std::string> expected = Items(responses);
    bool valid = commands.size() == expected.size() && !(mustWrite && commands.empty());
    std::vector<std::string> texts;
    for (size_t i = 0; valid && i < commands.size(); ++i) {
        const size_t semicolon = commands[i].find(';');
        texts.push_back(commands[i].substr(0, semicolon));
        if (!WholeCommand(texts.back())) valid = false;
        if (semicolon != std::string::npos) {
            const std::string status = commands[i].substr(semicolon + 1);
            if (status.size() < 4 || !EvenHex(status)) valid = false;
        }
        if (expected[i][0] != 'x' && !EvenHex(expected[i])) valid = false;
    }
    const auto& sent = g_State->sent;
    if (!valid) {
        Check(!ok, "a malformed block succeeded");
        Check(sent.empty(), "a malformed block reached the card");
        return 0;
    }
    Check(sent.size() <= texts.size(), "more commands sent than the block holds");
    if (ok) Check(sent.size() == texts.size(), "success without every command sent");
    for (size_t i = 0; i < sent.size(); ++i) {
        std::string hex;
        Quarvel::BinData2HexStr(sent[i], hex);
        Check(hex == Upper(texts[i]), "the bytes sent differ from the item's text");
    }
    return 0;
}
