/*
 * Drives an activation as a chain. Each card call fills local strings, which are placed in in_;
 * the engine step turns in_ into out_, and named fields of out_ feed the next card call. All calls
 * are joined with && on one ok flag, so after the first failure nothing further runs and where_
 * keeps that first failure. RunAcos reuses PrepareAcosStep20 for its first half. Each run ends by
 * reopening the session, setting the signature PIN and running a final done step.
 */
#pragma once
// One whole activation, the program's card side (the real Card through the
// testbed module) against a server side (the engine in-process or the
// service over HTTPS), in the order the program's workflow runs it. Each
// stage reports where it stopped, with the card layer's last error.
#include <string>

#include "protocol/Activation.h"
#include "support/ProgramCard.h"

namespace fenrola::testbed::testing {

using fenrola::testsupport::ProgramCard;

// where is empty whenever ok is true.
struct RunResult {
    bool ok = false;
    std::string where; // step that failed, with the reason
};

// A fixed test contract for a card identified by its chip id. CardOS gets a chip type and version;
// any other card gets only acosVersion 4.0.
inline ContractInfo MakeContract(const std::string& chipId, bool cardos) {
    ContractInfo c;
    c.prefix = "UID";
    c.number = "ATU12345678";
    c.email = "kasse@example.at";
    c.extCardNr = chipId;
    if (cardos) {
        c.chipType = "CARDOS";
        c.chipVersion = "5.3";
    } else {
        c.acosVersion = 4.0;
    }
    return c;
}

// Runs the steps of one activation; stops at the first that fails.
class ActivationRun {
public:
    ActivationRun(ProgramCard& card, Activation& engine) : card_(card), engine_(engine) {}

    // Runs the engine step name on in_, writing out_. On failure, where_ gets the step name and
    // the engine's error.
    bool Step(const char* name) {
        std::string error;
        if (engine_.Step(name, in_, out_, error)) return true;
        where_ = std::string(name) + ": " + error;
        return false;
    }
    // Takes the result of a card call that has already run. When it is false, records the card
    // layer's last error under what.
    bool CardStep(bool ok, const char* what) {
        if (!ok) where_ = std::string(what) + ": " + testsupport::LastAppError();
        return ok;
    }
    RunResult Result(bool ok) const { return {ok, ok ? std::string() : where_}; }

    // Public so that the run functions can read and set fields between steps.
    Fields in_, out_;
    ProgramCard& card_;

private:
    Activation& engine_;
    std::string where_;
};

// An ACOS activation up to and including step 20; step20 is that step's
// answer: blocks ("sig_cert_apdu", "sig_cert_resp", ...) that the card, still
// in its secure-messaging session, is ready to execute.
inline RunResult PrepareAcosStep20(ProgramCard& card, Activation& engine, Fields& step20) {
    ActivationRun r(card, engine);
    std::string cert, rndIcc, authIcc, rndIfd, idIfd, rb, cp;
    bool ok = r.CardStep(card->ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd), "ReadPubKeys0");
    // in_ is set even if ReadPubKeys0 failed. The && chain below then skips every step, so these
    // values are never used.
    r.in_ = {{"PK_ICC_AUTH_CV_Cert", cert},
             {"RND_ICC", rndIcc},
             {"AUTH_ICC", authIcc},
             {"RND_IFD", rndIfd},
             {"ID_IFD", idIfd}};
    // ReadPubKeys1 takes the four values that step0 left in out_ and returns the two responses
    // that step10 receives.
    ok = ok && r.Step("acos/step0") &&
         r.CardStep(
             card->ReadPubKeys1(r.out_["PK_CGA_AUTH"], r.out_["AUTH_IFD"], r.out_["MAC_RB"], r.out_["MAC_CP"], rb, cp),
             "ReadPubKeys1");
    r.in_ = {{"RESPONSE_RB", rb}, {"RESPONSE_CP", cp}};
    ok = ok && r.Step("acos/step10");
    r.in_.clear();
    ok = ok && r.Step("acos/issue") && r.Step("acos/step20");
    // Copied even on failure; callers check the result before using it.
    step20 = r.out_;
    return r.Result(ok);
}

inline RunResult RunAcos(ProgramCard& card, Activation& engine) {
    Fields step20;
    RunResult prepared = PrepareAcosStep20(card, engine, step20);
    if (!prepared.ok) return prepared;
    // A fresh run: where_ from preparation is not carried over, which is why a failed preparation
    // returns early.
    ActivationRun r(card, engine);
    Fields& out = r.out_;
    out = step20;
    bool ok =
        r.CardStep(card->ExecuteApduBlock(out["sig_cert_apdu"], out["sig_cert_resp"], false), "write sig cert") &&
        r.CardStep(card->ExecuteApduBlock(out["sig_pin_puk_apdu"], out["sig_pin_puk_resp"], false), "write pin puk");
    std::string vk, rndIcc, authIccDec;
    ok = ok && r.CardStep(card->StartWriteEnc(vk, rndIcc), "StartWriteEnc");
    r.in_ = {{"VK_DEC", vk}, {"RND_ICC", rndIcc}};
    ok = ok && r.Step("acos/step30") && r.CardStep(card->AuthEnc(out["AUTH_IFD"], authIccDec), "AuthEnc");
    r.in_ = {{"AUTH_ICC_DEC", authIccDec}};
    ok = ok && r.Step("acos/step40");
    // Each block b runs the APDUs in b_apdu and expects the responses in b_resp, both taken from
    // out_.
    for (const char* block : {"dec_cert", "dec_data", "dec_pin_puk", "dec_infobox"}) {
        const std::string b = block;
        ok = ok && r.CardStep(card->ExecuteApduBlock(out[b + "_apdu"], out[b + "_resp"], false), block);
    }
    r.in_.clear();
    // The ACOS run passes an empty value to SetSigPin, while the CardOS run passes sig_puk.
    ok = ok && r.CardStep(card.ReopenSession(), "reopen session") && r.CardStep(card->SetSigPin(""), "SetSigPin") &&
         r.Step("acos/done");
    return r.Result(ok);
}

inline RunResult RunCardos(ProgramCard& card, Activation& engine) {
    ActivationRun r(card, engine);
    Fields& out = r.out_;
    std::string version, chDs, caCs, rndIcc, rndIfd, authIcc, smPuKss, chAut;
    bool ok = r.CardStep(card->Cardos0(version, chDs, caCs, rndIcc, rndIfd), "Cardos0");
    r.in_ = {{"EF_Version", version},
             {"C_X509_CH_DS", chDs},
             {"C_X509_CA_CS", caCs},
             {"RND_ICC", rndIcc},
             {"RND_IFD", rndIfd}};
    ok = ok && r.Step("cardos/step0") && r.CardStep(card->Cardos1(out["AUTH_IFD"], authIcc), "Cardos1");
    r.in_ = {{"AuthIcc", authIcc}};
    ok = ok && r.Step("cardos/step10") && r.CardStep(card->Cardos2(out["MacRequest"], smPuKss), "Cardos2");
    r.in_ = {{"SMPuKSS", smPuKss}};
    ok = ok && r.Step("cardos/step20");
    r.in_.clear();
    ok = ok && r.Step("cardos/issue") && r.Step("cardos/step30");
    // Copied right after cardos/step30 so that the final SetSigPin uses that step's value,
    // whatever later steps leave in out_.
    const std::string sigPuk = out["sig_puk"];
    ok = ok && r.CardStep(card->ExecuteApduBlock(out["sig_cert_apdu"], out["sig_cert_resp"], true), "write sig cert") &&
         r.CardStep(card->WriteTPin(out["sig_set_tpin_apdu"]), "WriteTPin") &&
         r.CardStep(card->Cardos4(chAut, caCs, rndIcc, rndIfd), "Cardos4");
    r.in_ = {{"C_X509_CH_AUT", chAut}, {"C_X509_CA_CS", caCs}, {"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}};
    ok = ok && r.Step("cardos/step40") && r.CardStep(card->Cardos5(out["AUTH_IFD"], authIcc), "Cardos5");
    r.in_ = {{"AuthIcc", authIcc}};
    ok = ok && r.Step("cardos/step50");
    r.in_.clear();
    ok = ok && r.Step("cardos/step60") &&
         r.CardStep(card->ExecuteApduBlock(out["enc_cert_apdu"], out["enc_cert_resp"], true), "write enc cert") &&
         r.CardStep(card->ExecuteApduBlock(out["enc_key_apdu"], out["enc_key_resp"], true), "write enc key") &&
         r.CardStep(card->Cardos7(rndIcc, rndIfd), "Cardos7");
    r.in_ = {{"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}};
    // Cardos5 runs twice; the second label tells the two failures apart in where.
    ok = ok && r.Step("cardos/step70") && r.CardStep(card->Cardos5(out["AUTH_IFD"], authIcc), "Cardos5 (MF)");
    r.in_ = {{"AuthIcc", authIcc}};
    ok = ok && r.Step("cardos/step80") && r.CardStep(card->WriteCinCsnCardos(out["PersData"]), "WriteCinCsnCardos");
    r.in_.clear();
    ok = ok && r.Step("cardos/step90") &&
         r.CardStep(card->WriteMfPinPukCardos(out["card_set_pin"], out["card_set_puk"]), "WriteMfPinPukCardos") &&
         r.CardStep(card.ReopenSession(), "reopen session") && r.CardStep(card->SetSigPin(sigPuk), "SetSigPin") &&
         r.Step("cardos/done");
    return r.Result(ok);
}

} // namespace fenrola::testbed::testing
