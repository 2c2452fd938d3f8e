#pragma once
// The card being activated: its identity, single APDUs with a status check,
// server-built APDU blocks with MAC comparison, and the card-side steps of
// the ACOS and CardOS activations. All traffic goes through scPKCS11.
#include <functional>
#include <string>

#include "lib/scPKCS11.h"

class Card {
public:
    Card();
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Not owned.
    void SetPKCS11(Quarvel::scPKCS11* token);
    // Asked before every command to the card (resets included): false keeps
    // the command and every later one from the card, and the step fails.
    void SetCommandGate(std::function<bool()> mayContinue) { commandGate = std::move(mayContinue); }

    // Card type, CIN/CSN and chip id; every step runs, true if all succeed.
    bool Init();
    bool InitCardOS();

    std::string GetCinCsn() const;
    std::string GetChipId() const;
    float AcosVers() const;
    std::string ChipType() const;
    std::string ChipVersion() const;

    // Sends one hex APDU, which must be a whole command. A non-empty
    // expected value (at least four hex digits) must match the end of the
    // response in either case; data is the response without that tail (or
    // the whole response when expected is empty).
    bool SendApdu(const std::string& apdu, const std::string& expected, std::string& data);
    // apdus: "|"-separated commands, each optionally ";" + expected status.
    // responses: "|"-separated expected MACs, "x..." to skip the comparison.
    // longMac: 8-byte MAC objects (CardOS) instead of 4-byte ones (ACOS).
    // mustWrite: a block without items fails. Every item is checked before
    // the first is sent; a malformed one fails the block with nothing sent.
    bool ExecuteApduBlock(const std::string& apdus, const std::string& responses, bool longMac, bool mustWrite = false);

    // ACOS steps.
    bool ReadPubKeys0(std::string& cert, std::string& rndIcc, std::string& authIcc, std::string& rndIfd,
                      std::string& idIfd);
    bool ReadPubKeys1(const std::string& pkCgaAuth, const std::string& authIfd, const std::string& macRb,
                      const std::string& macCp, std::string& responseRb, std::string& responseCp);
    bool StartWriteEnc(std::string& vk, std::string& rndIcc);
    bool AuthEnc(const std::string& authIfd, std::string& authIccDec);
    // Final PIN change of both families (the PUK is used on ACOS only).
    bool SetSigPin(const std::string& puk);
    // The signature PIN was changed in this run: from here on the card cannot
    // be activated again, so a failure means a card the service never confirmed.
    bool PinChanged() const { return pinChanged; }
    // The card refused the transport PIN (used up or replaced): an earlier run
    // changed the PIN and was never confirmed.
    bool TransportPinRefused() const { return transportPinRefused; }

    // CardOS steps.
    bool Cardos0(std::string& version, std::string& chDs, std::string& caCs, std::string& rndIcc, std::string& rndIfd);
    bool Cardos1(const std::string& authIfd, std::string& authIcc);
    bool Cardos2(const std::string& macRequest, std::string& smPuKss);
    bool WriteTPin(const std::string& apdu);
    bool Cardos4(std::string& chAut, std::string& caCs, std::string& rndIcc, std::string& rndIfd);
    bool Cardos5(const std::string& authIfd, std::string& authIcc);
    bool Cardos7(std::string& rndIcc, std::string& rndIfd);
    bool Cardos8(const std::string& authIfd, std::string& authIcc);
    bool WriteCinCsnCardos(const std::string& apdu);
    bool WriteMfPinPukCardos(const std::string& pinApdu, const std::string& pukApdu);

private:
    bool InitFamily(bool cardos);
    // SendApdu, logging failureMessage when it fails.
    bool Send(const std::string& apdu, const std::string& expected, std::string& data, const char* failureMessage);
    bool MutualAuthenticate(const std::string& authIfd, std::string& authIcc);
    // Logs the message; false.
    bool Refuse(const char* message);
    void ResetCard();
    struct Step {
        const char* apdu;
        const char* failureMessage;
    };
    // Resets the card, selects the directory and the file in it, reads the
    // file with the read command into data.
    bool ReadFileAfterReset(const Step& directory, const Step& file, const char* read, std::string& data);
    // A refusal of the transport PIN, as opposed to a transmission failure.
    void NoteTransportPinAnswer();

    Quarvel::scPKCS11* pkcs11;
    std::string chipId;
    std::string cinCsn;
    unsigned int cardType;
    std::string lastStatus; // status word of the last answer, empty when none came
    bool pinChanged = false;
    bool transportPinRefused = false;
    std::function<bool()> commandGate;
    // False (logged) when the gate holds the next command back.
    bool GateOpen();
};
