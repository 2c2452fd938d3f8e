#pragma once
// The program's own card side, the real Card over scPKCS11, on blank emulated
// cards in the testbed module's readers: suites that run activations drive
// the product's command building instead of a copy of it.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "card/Card.h"
#include "emu/CardEmulator.h"
#include "lib/p11fake/SimCards.h"
#include "lib/scPKCS11.h"
#include "support/AppLog.h"

namespace fenrola::testsupport {

// The testbed module started, as the program starts it, on the readers that
// SELVIO_SIM_CONFIG names, and finalised at the end. It reads its readers
// when it starts: one at a time per process.
class RunningModule {
public:
    RunningModule() {
        Quarvel::scPKCS11 module; // loads and starts it
        if (!module.init()) throw std::runtime_error("the testbed module did not start");
    }
    ~RunningModule() { Quarvel::scPKCS11().destroy(); }
    RunningModule(const RunningModule&) = delete;
    RunningModule& operator=(const RunningModule&) = delete;
};

// Readers holding one blank card each, made by the card tool, with the module
// running on them while this lives. Logger 0 keeps the card layer's lines.
class TestbedReaders {
public:
    explicit TestbedReaders(const std::vector<testbed::CardKind>& kinds) {
        if (!sim_.Tool("init " + std::to_string(kinds.size()))) throw std::runtime_error("card tool: init");
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (!sim_.Tool("create " + std::to_string(i) + " " + testbed::CardKindName(kinds[i])))
                throw std::runtime_error("card tool: create");
        module_ = std::make_unique<RunningModule>();
    }
    TestbedReaders(const TestbedReaders&) = delete;
    TestbedReaders& operator=(const TestbedReaders&) = delete;

    // The card in a reader as the module last saved it.
    std::unique_ptr<testbed::CardEmulator> Saved(int reader = 0) const { return sim_.CardIn(reader); }
    const AppLogCapture& Log() const { return log_; }

private:
    SimCards sim_;
    AppLogCapture log_;
    std::unique_ptr<RunningModule> module_;
};

// A session on one reader's card with the Card object initialised as the
// workflow initialises it.
class ProgramCard {
public:
    explicit ProgramCard(int reader = 0) : reader_(reader) {
        std::vector<Quarvel::SlotStruct*> slots;
        if (!token_.GetSlots(slots, true) || !token_.OpenSession(reader, false) || !token_.LoadCardType())
            throw std::runtime_error("no session on reader " + std::to_string(reader));
        card_.SetPKCS11(&token_);
        if (!(token_.IsCardOS() ? card_.InitCardOS() : card_.Init()))
            throw std::runtime_error("card on reader " + std::to_string(reader) + " did not initialise");
    }
    ~ProgramCard() { token_.CloseSession(); }
    ProgramCard(const ProgramCard&) = delete;
    ProgramCard& operator=(const ProgramCard&) = delete;

    Card& Side() { return card_; }
    Quarvel::scPKCS11& Token() { return token_; }
    Card* operator->() { return &card_; }
    bool IsCardOS() const { return token_.IsCardOS(); }
    void Reset() { token_.Reset(); }
    // As the workflow does before the final PIN change.
    bool ReopenSession() { return token_.OpenSession(reader_, false); }
    // The whole answer (data and status word) to one hex APDU.
    std::string Tx(const std::string& apdu) {
        std::string answer;
        return card_.SendApdu(apdu, "", answer) ? answer : std::string();
    }

private:
    int reader_;
    Quarvel::scPKCS11 token_;
    Card card_;
};

} // namespace fenrola::testsupport
