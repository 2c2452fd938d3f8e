// Server side of a CardOS activation: steps 0 to 90 in tens, issue, done.
#include "common/Crypto.h"
#include "common/EcKey.h"
#include "common/Profile.h"
#include "common/Tlv.h"
#include "protocol/Engine.h"

namespace fenrola::testbed {

namespace {

// The only order EngineBase accepts. "cardos/issue" comes after step20, which stores the card's
// signature public key, and before step30, which writes the certificate issued for that key.
const char* const kCardosSteps[] = {"cardos/step0",  "cardos/step10", "cardos/step20", "cardos/issue",
                                    "cardos/step30", "cardos/step40", "cardos/step50", "cardos/step60",
                                    "cardos/step70", "cardos/step80", "cardos/step90", "cardos/done"};

// Keeps what one step leaves for the next. Three mutual authentications run in turn: the signature
// application in step0 and step10, the secrecy application in step40 and step50, and the MF in
// step70 and step80. Each one replaces the random numbers, the keys and the channel in sm_.
class CardosActivation : public EngineBase {
public:
    CardosActivation(ContractInfo contract, CertificateIssuer& issuer, Bytes chipId)
        : EngineBase(std::move(contract), issuer, std::move(chipId),
                     std::vector<std::string>(std::begin(kCardosSteps), std::end(kCardosSteps))) {}

protected:
    // EngineBase has already checked that step is the next expected one, so the last return is
    // reached only for "cardos/done", which does no work.
    bool Run(const std::string& step, const Fields& in, Fields& out, std::string& error) override {
        if (step == "cardos/step0") return Step0(in, out, error);
        if (step == "cardos/step10") return Step10(in, out, error);
        if (step == "cardos/step20") return Step20(in, error);
        if (step == "cardos/issue") return IssueFor(sigSpki_, true, error);
        if (step == "cardos/step30") return Step30(out);
        if (step == "cardos/step40") return Step40(in, out, error);
        if (step == "cardos/step50") return Authenticated(in, error);
        if (step == "cardos/step60") return Step60(out, error);
        if (step == "cardos/step70") return Step70(in, out, error);
        if (step == "cardos/step80") return Step80(in, out, error);
        if (step == "cardos/step90") return Step90(out);
        return true; // cardos/done
    }

private:
    // "9000" means the file exists. "6A82" (A in either case) means it does not, which is accepted
    // only when mustExist is false. Any other text is refused. For example, C_X509_CA_CS "6a82"
    // passes, but C_X509_CH_DS "6a82" fails.
    static bool StatusOf(const Fields& in, const char* name, bool mustExist, std::string& error) {
        auto it = in.find(name);
        if (it == in.end()) {
            error = std::string("missing ") + name;
            return false;
        }
        if (it->second == "9000") return true;
        if (it->second == "6A82" || it->second == "6a82") {
            if (!mustExist) return true;
            error = std::string(name) + ": the card lacks this certificate file";
            return false;
        }
        error = std::string(name) + " is not a status word 9000 or 6A82";
        return false;
    }

    // The first half of a mutual authentication with the key pair of one application.
    bool Challenge(const Fields& in, const char* encLabel, const char* macLabel, Fields& out, std::string& error) {
        // Both random numbers must be exactly 8 bytes. They are kept so that Authenticated can
        // check the card sends them back.
        if (!Hex(in, "RND_ICC", 8, 8, rndIcc_, error) || !Hex(in, "RND_IFD", 8, 8, rndIfd_, error)) return false;
        enc_ = profile::DeriveKey(encLabel, chipId_);
        mac_ = profile::DeriveKey(macLabel, chipId_);
        // Fresh 32-byte key share from this side. It is kept for SmChannel::Derive, so the block
        // sent is 8 + 8 + 32 = 48 bytes before sealing.
        kIfd_ = RandomBytes(32);
        out["AUTH_IFD"] = ToHex(SealAuthBlock(enc_, mac_, Concat({rndIfd_, rndIcc_, kIfd_}), {}, 8));
        return true;
    }

    // The second half: the card's answer gives the session.
    bool Authenticated(const Fields& in, std::string& error) {
        Bytes answer, plain;
        // The answer must open to 48 bytes: RND_ICC in bytes 0 to 7, RND_IFD in bytes 8 to 15, and
        // the card's 32-byte key share in bytes 16 to 47. This is the reverse order of the two
        // random numbers in AUTH_IFD.
        if (!Hex(in, "AuthIcc", 56, 56, answer, error)) return false;
        if (!OpenAuthBlock(enc_, mac_, answer, 48, {}, 8, plain) || Slice(plain, 0, 8) != rndIcc_ ||
            Slice(plain, 8, 8) != rndIfd_) {
            error = "AuthIcc does not verify";
            return false;
        }
        // Replaces sm_, so every later wrap and unwrap uses the keys of this authentication until
        // the next one.
        sm_ = SmChannel::Derive(Slice(plain, 16, 32), kIfd_, rndIcc_, rndIfd_, 8);
        return true;
    }

    bool Step0(const Fields& in, Fields& out, std::string& error) {
        Bytes version;
        std::vector<Tlv> fields;
        if (!Hex(in, "EF_Version", 1, 254, version, error)) return false;
        // If the TLV list does not parse, tag 0x80 counts as absent. Tag 0x80 must hold exactly
        // the two bytes 05 03.
        const Tlv* os = ParseTlvList(version, fields) ? FindTlv(fields, 0x80) : nullptr;
        if (!os || os->value != Bytes{0x05, 0x03}) {
            error = "EF_Version does not name CardOS 5.3";
            return false;
        }
        // The signature holder certificate file must exist. The CA certificate file may be
        // missing.
        if (!StatusOf(in, "C_X509_CH_DS", true, error) || !StatusOf(in, "C_X509_CA_CS", false, error)) return false;
        return Challenge(in, profile::kCardosSigEnc, profile::kCardosSigMac, out, error);
    }

    bool Step10(const Fields& in, Fields& out, std::string& error) {
        // This finishes the signature application's authentication. The READ BINARY below is
        // wrapped under that new session, and its response comes back in step20.
        if (!Authenticated(in, error)) return false;
        // READ BINARY of the signature key file by its short id 01.
        readKey_ = sm_.WrapCommand(0x00, 0xB0, 0x81, 0x00, {}, false, 0);
        out["MacRequest"] = ToHex(readKey_);
        return true;
    }

    bool Step20(const Fields& in, std::string& error) {
        Bytes response, spki;
        std::uint16_t sw = 0;
        if (!Hex(in, "SMPuKSS", 12, 512, response, error)) return false;
        std::string reason;
        // If the unwrap succeeds but the card's status is not 9000, reason stays empty and the
        // generic message is used.
        if (!sm_.UnwrapResponse(response, spki, sw, reason) || sw != 0x9000) {
            error = "SMPuKSS: " + (reason.empty() ? std::string("status is not 9000") : reason);
            return false;
        }
        if (!EcKey::IsP256Spki(spki)) {
            error = "SMPuKSS holds no EC P-256 public key";
            return false;
        }
        // Stored only after both checks pass. "cardos/issue" certifies exactly this key.
        sigSpki_ = spki;
        return true;
    }

    // The block selects 3F00, DF01 and C000 in plain, writes the signature certificate in
    // protected chunks, then sends the PUK (P2 83) encrypted. The transport PIN command is kept
    // separate from the block, and its MAC is taken right after it is wrapped.
    bool Step30(Fields& out) {
        ApduBlock cert;
        cert.Plain("00A4000C023F00");
        cert.Plain("00A4000C02DF01");
        cert.Plain("00A4000C02C000");
        cert.WriteBinary(sm_, issued_.front());
        std::string puk = profile::CardosSigPuk(chipId_);
        cert.Protected(sm_, 0x00, 0x24, 0x01, 0x83, profile::AsciiPinBlock(puk, 16), true);
        Bytes tpin =
            sm_.WrapCommand(0x00, 0x24, 0x01, 0x81, profile::AsciiPinBlock(profile::kTransportPin, 8), true, -1);
        Bytes tpinMac = sm_.ResponseMac({}, 0x9000);
        out["sig_cert_apdu"] = cert.Commands();
        out["sig_cert_resp"] = cert.Expected();
        out["sig_set_tpin_apdu"] = ToHex(tpin);
        out["sig_set_tpin_resp"] = ToHex(tpinMac);
        // The PUK also goes back in clear for the client's own use.
        out["sig_puk"] = puk;
        return true;
    }

    bool Step40(const Fields& in, Fields& out, std::string& error) {
        // This starts the secrecy application's authentication, and step50 finishes it. The
        // signature state from step10 is overwritten.
        if (!StatusOf(in, "C_X509_CH_AUT", true, error) || !StatusOf(in, "C_X509_CA_CS", false, error)) return false;
        return Challenge(in, profile::kCardosDecEnc, profile::kCardosDecMac, out, error);
    }

    // The secrecy key is made here and imported under SM encryption.
    bool Step60(Fields& out, std::string& error) {
        // The secrecy key pair is made by this side, unlike the signature key, which came from the
        // card. IssueFor appends its certificate, so issued_.back() is the secrecy certificate and
        // front() stays the signature one.
        EcKey key = EcKey::Generate();
        if (!key.Valid() || !IssueFor(key.Spki(), false, error)) return false;
        ApduBlock cert;
        cert.Plain("00A4000C023F00");
        cert.Plain("00A4000C02DF02");
        cert.Plain("00A4000C022F01");
        cert.WriteBinary(sm_, issued_.back());
        ApduBlock keyBlock;
        // The PKCS#8 private key is sent with encrypt set, as one protected command with INS DA.
        keyBlock.Protected(sm_, 0x00, 0xDA, 0x01, 0x84, key.Pkcs8(), true);
        out["enc_cert_apdu"] = cert.Commands();
        out["enc_cert_resp"] = cert.Expected();
        out["enc_key_apdu"] = keyBlock.Commands();
        out["enc_key_resp"] = keyBlock.Expected();
        return true;
    }

    bool Step70(const Fields& in, Fields& out, std::string& error) {
        return Challenge(in, profile::kCardosMfEnc, profile::kCardosMfMac, out, error);
    }

    // CIN and CSN into EF D001 of the MF (short id 01); the CSN is the first
    // 8 bytes of SHA-256 over the signature certificate.
    bool Step80(const Fields& in, Fields& out, std::string& error) {
        // This finishes the MF authentication that step70 started. The data written is the CIN
        // followed by 8 bytes of SHA-256 over issued_.front().
        if (!Authenticated(in, error)) return false;
        Bytes data = Concat({profile::CardCin(chipId_), Slice(Sha256(issued_.front()), 0, 8)});
        out["PersData"] = ToHex(sm_.WrapCommand(0x00, 0xD6, 0x81, 0x00, data, false, -1));
        sm_.ResponseMac({}, 0x9000);
        return true;
    }

    bool Step90(Fields& out) {
        // The PIN is padded into an 8-byte block and the PUK into a 16-byte block. Both are
        // derived from the chip id. Each wrap is followed by its ResponseMac, as in
        // ApduBlock::Protected.
        out["card_set_pin"] = ToHex(sm_.WrapCommand(
            0x00, 0x24, 0x01, 0x81, profile::AsciiPinBlock(profile::CardosMfPin(chipId_), 8), true, -1));
        sm_.ResponseMac({}, 0x9000);
        out["card_set_puk"] = ToHex(sm_.WrapCommand(
            0x00, 0x24, 0x01, 0x83, profile::AsciiPinBlock(profile::CardosMfPuk(chipId_), 16), true, -1));
        sm_.ResponseMac({}, 0x9000);
        return true;
    }

    Bytes rndIcc_, rndIfd_, kIfd_, enc_, mac_, readKey_, sigSpki_;
};

} // namespace

// extCardNr must decode to 12 bytes starting with 5A 0A: "5A0A" followed by 20 more hex digits
// passes, while "5A0B..." or 11 bytes fails. chipType must be exactly "CARDOS". chipVersion is not
// checked here.
std::unique_ptr<Activation> StartCardosActivation(const ContractInfo& contract, CertificateIssuer& issuer,
                                                  std::string& error) {
    Bytes chipId;
    if (!FromHex(contract.extCardNr, chipId) || chipId.size() != 12 || chipId[0] != 0x5A || chipId[1] != 0x0A) {
        error = "extCardNr must be the 12-byte CardOS chip id (5A0A...) in hex";
        return nullptr;
    }
    if (contract.chipType != "CARDOS") {
        error = "chipType must be CARDOS";
        return nullptr;
    }
    if (!CheckContract(contract, error)) return nullptr;
    return std::make_unique<CardosActivation>(contract, issuer, chipId);
}

} // namespace fenrola::testbed
