#pragma once
// One whole activation, card side and server side in-process, in the order
// the program's workflow runs it. Each stage reports where it stopped.
#include <string>

#include "protocol/Activation.h"
#include "testbed/protocol/ProgramDriver.h"

namespace fenrola::testbed::testing {

struct RunResult {
    bool ok = false;
    std::string where;  // step that failed, with the reason
};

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

// Runs an ACOS activation up to and including step 20 and hands back the
// step's answer: blocks ("sig_cert_apdu", "sig_cert_resp", ...) that the
// card, still in its secure-messaging session, is ready to execute.
inline RunResult PrepareAcosStep20(CardEmulator& card, Activation& engine, Fields& step20) {
    ProgramDriver p(card);
    Fields in, out;
    std::string error;
    std::string cert, rndIcc, authIcc, rndIfd, idIfd, rb, cp;
    if (!p.ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd)) return {false, "ReadPubKeys0: " + p.lastError};
    in = {{"PK_ICC_AUTH_CV_Cert", cert}, {"RND_ICC", rndIcc}, {"AUTH_ICC", authIcc}, {"RND_IFD", rndIfd},
          {"ID_IFD", idIfd}};
    if (!engine.Step("acos/step0", in, out, error)) return {false, "acos/step0: " + error};
    if (!p.ReadPubKeys1(out["PK_CGA_AUTH"], out["AUTH_IFD"], out["MAC_RB"], out["MAC_CP"], rb, cp))
        return {false, "ReadPubKeys1: " + p.lastError};
    in = {{"RESPONSE_RB", rb}, {"RESPONSE_CP", cp}};
    if (!engine.Step("acos/step10", in, out, error)) return {false, "acos/step10: " + error};
    if (!engine.Step("acos/issue", {}, out, error)) return {false, "acos/issue: " + error};
    if (!engine.Step("acos/step20", {}, step20, error)) return {false, "acos/step20: " + error};
    return {true, ""};
}

inline RunResult RunAcos(CardEmulator& card, Activation& engine) {
    ProgramDriver p(card);
    Fields in, out;
    std::string error;
    auto step = [&](const char* name) {
        if (engine.Step(name, in, out, error)) return true;
        error = std::string(name) + ": " + error;
        return false;
    };
    auto cardFail = [&](const char* what) { return RunResult{false, std::string(what) + ": " + p.lastError}; };

    std::string cert, rndIcc, authIcc, rndIfd, idIfd;
    if (!p.ReadPubKeys0(cert, rndIcc, authIcc, rndIfd, idIfd)) return cardFail("ReadPubKeys0");
    in = {{"PK_ICC_AUTH_CV_Cert", cert}, {"RND_ICC", rndIcc}, {"AUTH_ICC", authIcc}, {"RND_IFD", rndIfd},
          {"ID_IFD", idIfd}};
    if (!step("acos/step0")) return {false, error};
    std::string rb, cp;
    if (!p.ReadPubKeys1(out["PK_CGA_AUTH"], out["AUTH_IFD"], out["MAC_RB"], out["MAC_CP"], rb, cp))
        return cardFail("ReadPubKeys1");
    in = {{"RESPONSE_RB", rb}, {"RESPONSE_CP", cp}};
    if (!step("acos/step10")) return {false, error};
    in.clear();
    if (!step("acos/issue") || !step("acos/step20")) return {false, error};
    if (!p.ExecuteApduBlock(out["sig_cert_apdu"], out["sig_cert_resp"], false)) return cardFail("write sig cert");
    if (!p.ExecuteApduBlock(out["sig_pin_puk_apdu"], out["sig_pin_puk_resp"], false))
        return cardFail("write pin puk");
    std::string vk;
    if (!p.StartWriteEnc(vk, rndIcc)) return cardFail("StartWriteEnc");
    in = {{"VK_DEC", vk}, {"RND_ICC", rndIcc}};
    if (!step("acos/step30")) return {false, error};
    std::string authIccDec;
    if (!p.AuthEnc(out["AUTH_IFD"], authIccDec)) return cardFail("AuthEnc");
    in = {{"AUTH_ICC_DEC", authIccDec}};
    if (!step("acos/step40")) return {false, error};
    for (const char* block : {"dec_cert", "dec_data", "dec_pin_puk", "dec_infobox"}) {
        std::string b = block;
        if (!p.ExecuteApduBlock(out[b + "_apdu"], out[b + "_resp"], false)) return cardFail(block);
    }
    if (!p.SetSigPin(false, "")) return cardFail("SetSigPin");
    in.clear();
    if (!step("acos/done")) return {false, error};
    return {true, ""};
}

inline RunResult RunCardos(CardEmulator& card, Activation& engine) {
    ProgramDriver p(card);
    Fields in, out;
    std::string error;
    auto step = [&](const char* name) {
        if (engine.Step(name, in, out, error)) return true;
        error = std::string(name) + ": " + error;
        return false;
    };
    auto cardFail = [&](const char* what) { return RunResult{false, std::string(what) + ": " + p.lastError}; };

    std::string version, chDs, caCs, rndIcc, rndIfd, authIcc, smPuKss;
    if (!p.Cardos0(version, chDs, caCs, rndIcc, rndIfd)) return cardFail("Cardos0");
    in = {{"EF_Version", version}, {"C_X509_CH_DS", chDs}, {"C_X509_CA_CS", caCs}, {"RND_ICC", rndIcc},
          {"RND_IFD", rndIfd}};
    if (!step("cardos/step0")) return {false, error};
    if (!p.Cardos1(out["AUTH_IFD"], authIcc)) return cardFail("Cardos1");
    in = {{"AuthIcc", authIcc}};
    if (!step("cardos/step10")) return {false, error};
    if (!p.Cardos2(out["MacRequest"], smPuKss)) return cardFail("Cardos2");
    in = {{"SMPuKSS", smPuKss}};
    if (!step("cardos/step20")) return {false, error};
    in.clear();
    if (!step("cardos/issue") || !step("cardos/step30")) return {false, error};
    std::string sigPuk = out["sig_puk"];
    if (!p.ExecuteApduBlock(out["sig_cert_apdu"], out["sig_cert_resp"], true)) return cardFail("write sig cert");
    if (!p.WriteTPin(out["sig_set_tpin_apdu"])) return cardFail("WriteTPin");
    std::string chAut;
    if (!p.Cardos4(chAut, caCs, rndIcc, rndIfd)) return cardFail("Cardos4");
    in = {{"C_X509_CH_AUT", chAut}, {"C_X509_CA_CS", caCs}, {"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}};
    if (!step("cardos/step40")) return {false, error};
    if (!p.Cardos1(out["AUTH_IFD"], authIcc)) return cardFail("Cardos5");
    in = {{"AuthIcc", authIcc}};
    if (!step("cardos/step50")) return {false, error};
    in.clear();
    if (!step("cardos/step60")) return {false, error};
    if (!p.ExecuteApduBlock(out["enc_cert_apdu"], out["enc_cert_resp"], true)) return cardFail("write enc cert");
    if (!p.ExecuteApduBlock(out["enc_key_apdu"], out["enc_key_resp"], true)) return cardFail("write enc key");
    if (!p.Cardos7(rndIcc, rndIfd)) return cardFail("Cardos7");
    in = {{"RND_ICC", rndIcc}, {"RND_IFD", rndIfd}};
    if (!step("cardos/step70")) return {false, error};
    if (!p.Cardos1(out["AUTH_IFD"], authIcc)) return cardFail("Cardos5 (MF)");
    in = {{"AuthIcc", authIcc}};
    if (!step("cardos/step80")) return {false, error};
    if (!p.WriteCinCsnCardos(out["PersData"])) return cardFail("WriteCinCsnCardos");
    in.clear();
    if (!step("cardos/step90")) return {false, error};
    if (!p.WriteMfPinPukCardos(out["card_set_pin"], out["card_set_puk"])) return cardFail("WriteMfPinPukCardos");
    if (!p.SetSigPin(true, sigPuk)) return cardFail("SetSigPin");
    if (!step("cardos/done")) return {false, error};
    return {true, ""};
}

} // namespace fenrola::testbed::testing
