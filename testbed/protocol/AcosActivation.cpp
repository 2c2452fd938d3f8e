// Server side of an ACOS activation: steps 0, 10, issue, 20, 30, 40, done.
#include "common/Crypto.h"
#include "common/EcKey.h"
#include "common/Profile.h"
#include "common/Tlv.h"
#include "protocol/Engine.h"

namespace fenrola::testbed {

namespace {

// The step names in run order, handed to EngineBase; Run dispatches on the same strings.
const char* const kAcosSteps[] = {"acos/step0",  "acos/step10", "acos/issue", "acos/step20",
                                  "acos/step30", "acos/step40", "acos/done"};

class AcosActivation : public EngineBase {
public:
    AcosActivation(ContractInfo contract, CertificateIssuer& issuer, Bytes chipId)
        : EngineBase(std::move(contract), issuer, std::move(chipId),
                     std::vector<std::string>(std::begin(kAcosSteps), std::end(kAcosSteps))) {}

protected:
    // acos/issue uses sigSpki_ from acos/step10, and acos/step20 uses the certificate it issues,
    // so the steps depend on this order. Names not listed here also return true.
    bool Run(const std::string& step, const Fields& in, Fields& out, std::string& error) override {
        if (step == "acos/step0") return Step0(in, out, error);
        if (step == "acos/step10") return Step10(in, error);
        if (step == "acos/issue") return IssueFor(sigSpki_, true, error);
        if (step == "acos/step20") return Step20(out);
        if (step == "acos/step30") return Step30(in, out, error);
        if (step == "acos/step40") return Step40(in, out, error);
        return true; // acos/done
    }

private:
    // Each key comes from a profile constant and the chip id, so every chip gets its own set.
    Bytes IccEnc() const { return profile::DeriveKey(profile::kAcosIccEnc, chipId_); }
    Bytes IccMac() const { return profile::DeriveKey(profile::kAcosIccMac, chipId_); }
    Bytes DecEnc() const { return profile::DeriveKey(profile::kAcosDecEnc, chipId_); }
    Bytes DecMac() const { return profile::DeriveKey(profile::kAcosDecMac, chipId_); }

    // The two protected commands of step 10, replayed on a channel.
    static Bytes ReadKeyCommand(SmChannel& sm) { return sm.WrapCommand(0x00, 0xB0, 0x00, 0x00, {}, false, 0); }
    static Bytes ProofCommand(SmChannel& sm) { return sm.WrapCommand(0x80, 0xFE, 0x88, 0x00, {}, false, 0); }
    // Takes 4 bytes ending one byte before the end: for a 20-byte command, bytes 15 to 18.
    static Bytes MacOf(const Bytes& command) { return Bytes(command.end() - 5, command.end() - 1); }

    bool Step0(const Fields& in, Fields& out, std::string& error) {
        Bytes cert, rndIcc, authIcc, rndIfd, idIfd;
        // Each field is hex with fixed byte lengths: a 129-byte certificate, 8-byte randoms and
        // ids, and a 96-byte AUTH_ICC.
        if (!Hex(in, "PK_ICC_AUTH_CV_Cert", 129, 129, cert, error) || !Hex(in, "RND_ICC", 8, 8, rndIcc, error) ||
            !Hex(in, "AUTH_ICC", 96, 96, authIcc, error) || !Hex(in, "RND_IFD", 8, 8, rndIfd, error) ||
            !Hex(in, "ID_IFD", 8, 8, idIfd, error))
            return false;
        if (!profile::CheckCardCvCert(cert, chipId_, error)) return false;
        Bytes plain;
        // The opened block holds 80 bytes: RND_IFD at 0, RND_ICC at 8, ID_IFD at 16, the chip id
        // at 24, the card's 32-byte key share at 32 and, at 64, the first 16 bytes of the
        // certificate's SHA-256.
        if (!OpenAuthBlock(IccEnc(), IccMac(), authIcc, 80, {}, 16, plain)) {
            error = "AUTH_ICC does not verify with this chip's key";
            return false;
        }
        if (Slice(plain, 0, 8) != rndIfd || Slice(plain, 8, 8) != rndIcc || Slice(plain, 16, 8) != idIfd ||
            Slice(plain, 24, 8) != chipId_ || Slice(plain, 64, 16) != Slice(Sha256(cert), 0, 16)) {
            error = "AUTH_ICC does not match RND_IFD, RND_ICC, ID_IFD, the chip id or the CV certificate";
            return false;
        }
        Bytes terminalCert = profile::BuildTerminalCvCert();
        Bytes kIfd = RandomBytes(32);
        Bytes authIfd =
            SealAuthBlock(IccEnc(), IccMac(),
                          Concat({rndIcc, rndIfd, idIfd, chipId_, kIfd, Slice(Sha256(terminalCert), 0, 16)}), {}, 16);
        // The channel is derived from the card's key share, the fresh kIfd and both randoms, and
        // is kept in sm_ for step 10 and step 20.
        sm_ = SmChannel::Derive(Slice(plain, 32, 32), kIfd, rndIcc, rndIfd, 4);
        rndIcc_ = rndIcc;
        rndIfd_ = rndIfd;
        // Works on a copy, so sm_ is not advanced. The copy wraps the key-read command, takes an
        // empty 9000 answer, then wraps the proof command, to predict both MACs the card will see.
        SmChannel probe = sm_;
        Bytes macRb = MacOf(ReadKeyCommand(probe));
        probe.ResponseMac({}, 0x9000);
        Bytes macCp = MacOf(ProofCommand(probe));
        out["PK_CGA_AUTH"] = ToHex(terminalCert);
        out["AUTH_IFD"] = ToHex(authIfd);
        out["MAC_RB"] = ToHex(macRb);
        out["MAC_CP"] = ToHex(macCp);
        return true;
    }

    bool Step10(const Fields& in, std::string& error) {
        Bytes rb, cp, spki, signature;
        std::uint16_t sw = 0;
        if (!Hex(in, "RESPONSE_RB", 12, 512, rb, error) || !Hex(in, "RESPONSE_CP", 12, 512, cp, error)) return false;
        // Wrapping the same command again brings sm_ to the state the card had when it answered,
        // before its response is unwrapped; the wrapped bytes are discarded.
        ReadKeyCommand(sm_);
        std::string reason;
        if (!sm_.UnwrapResponse(rb, spki, sw, reason) || sw != 0x9000) {
            error = "RESPONSE_RB: " + (reason.empty() ? std::string("status is not 9000") : reason);
            return false;
        }
        if (!EcKey::IsP256Spki(spki)) {
            error = "RESPONSE_RB holds no EC P-256 public key";
            return false;
        }
        ProofCommand(sm_);
        if (!sm_.UnwrapResponse(cp, signature, sw, reason) || sw != 0x9000) {
            error = "RESPONSE_CP: " + (reason.empty() ? std::string("status is not 9000") : reason);
            return false;
        }
        // Proves the key read out belongs to the card by checking a signature over the chip id and
        // the step-0 randoms.
        if (!EcKey::Verify(spki, profile::CorrespondenceMessage(chipId_, rndIcc_, rndIfd_), signature)) {
            error = "the correspondence proof does not verify with the card's signature key";
            return false;
        }
        // Stored only after the proof verifies; acos/issue certifies this key.
        sigSpki_ = spki;
        return true;
    }

    bool Step20(Fields& out) {
        ApduBlock cert;
        cert.Plain("00A4000C02DF70");
        cert.Plain("00A4000C02C000");
        // issued_.front() is the certificate issued for the signature key in acos/issue.
        cert.WriteBinary(sm_, issued_.front());
        ApduBlock pins;
        pins.Plain("00A4000C02DF01");
        // Each Protected call advances sm_, so the card must run these commands in the order
        // given.
        pins.Protected(sm_, 0x00, 0x24, 0x01, 0x83, profile::Format2Block(profile::AcosSigPuk(chipId_)), true);
        out["sig_cert_apdu"] = cert.Commands();
        out["sig_cert_resp"] = cert.Expected();
        out["sig_pin_puk_apdu"] = pins.Commands();
        out["sig_pin_puk_resp"] = pins.Expected();
        return true;
    }

    bool Step30(const Fields& in, Fields& out, std::string& error) {
        // RND_ICC from this request overwrites the step-0 value.
        if (!Hex(in, "VK_DEC", 16, 256, vkDec_, error) || !Hex(in, "RND_ICC", 8, 8, rndIcc_, error)) return false;
        if (!EcKey::IsP256Spki(vkDec_)) {
            error = "VK_DEC is not an EC P-256 public key";
            return false;
        }
        // New randoms for the decryption key exchange; kIfd is 16 bytes here against 32 in step 0.
        rndIfd_ = RandomBytes(8);
        kIfd_ = RandomBytes(16);
        out["AUTH_IFD"] = ToHex(SealAuthBlock(DecEnc(), DecMac(), Concat({rndIcc_, rndIfd_, kIfd_}), {}, 16));
        return true;
    }

    bool Step40(const Fields& in, Fields& out, std::string& error) {
        Bytes answer, plain;
        if (!Hex(in, "AUTH_ICC_DEC", 48, 48, answer, error)) return false;
        // The MAC also covers VK_DEC, so the key certified is the card's.
        if (!OpenAuthBlock(DecEnc(), DecMac(), answer, 32, vkDec_, 16, plain) || Slice(plain, 0, 8) != rndIfd_ ||
            Slice(plain, 8, 8) != rndIcc_) {
            error = "AUTH_ICC_DEC does not verify";
            return false;
        }
        // Replaces the step-0 channel; every block below is wrapped on the new one.
        sm_ = SmChannel::Derive(Slice(plain, 16, 16), kIfd_, rndIcc_, rndIfd_, 4);
        // The decryption key's certificate is then the last entry of issued_, which the cert block
        // writes.
        if (!IssueFor(vkDec_, false, error)) return false;

        ApduBlock cert;
        cert.Plain("00A4000C02DF71");
        cert.Plain("00A4000C02C000");
        cert.WriteBinary(sm_, issued_.back());
        ApduBlock data;
        data.Plain("00A4000C02C100");
        // Three TLVs with tags 0x80 to 0x82 and fixed values.
        data.WriteBinary(sm_, Concat({EncodeTlv(0x80, {0x84}), EncodeTlv(0x81, {0xC0, 0x00}),
                                      EncodeTlv(0x82, AsciiBytes("C.CH.EKEY"))}));
        ApduBlock pins;
        pins.Plain("00A4000C02DF71");
        pins.Protected(sm_, 0x00, 0x24, 0x01, 0x81, profile::Format2Block(profile::AcosDecPin(chipId_)), true);
        pins.Protected(sm_, 0x00, 0x24, 0x01, 0x83, profile::Format2Block(profile::AcosDecPuk(chipId_)), true);
        ApduBlock info;
        info.Plain("00A4000C02D100");
        // The contract's prefix, number and e-mail and the chip id, as TLVs with tags 0x80 to
        // 0x83.
        info.WriteBinary(
            sm_, Concat({EncodeTlv(0x80, AsciiBytes(contract_.prefix)), EncodeTlv(0x81, AsciiBytes(contract_.number)),
                         EncodeTlv(0x82, AsciiBytes(contract_.email)), EncodeTlv(0x83, chipId_)}));
        out["dec_cert_apdu"] = cert.Commands();
        out["dec_cert_resp"] = cert.Expected();
        out["dec_data_apdu"] = data.Commands();
        out["dec_data_resp"] = data.Expected();
        out["dec_pin_puk_apdu"] = pins.Commands();
        out["dec_pin_puk_resp"] = pins.Expected();
        out["dec_infobox_apdu"] = info.Commands();
        out["dec_infobox_resp"] = info.Expected();
        return true;
    }

    // Carried between steps: the step-0 randoms feed the step-10 proof and are then replaced in
    // step 30.
    Bytes rndIcc_, rndIfd_, kIfd_, sigSpki_, vkDec_;
};

} // namespace

std::unique_ptr<Activation> StartAcosActivation(const ContractInfo& contract, CertificateIssuer& issuer,
                                                std::string& error) {
    Bytes chipId;
    // The chip id is checked before CheckContract, so a bad extCardNr is reported first.
    if (!FromHex(contract.extCardNr, chipId) || chipId.size() != 8) {
        error = "extCardNr must be the 8-byte ACOS chip id in hex";
        return nullptr;
    }
    if (!CheckContract(contract, error)) return nullptr;
    return std::make_unique<AcosActivation>(contract, issuer, chipId);
}

} // namespace fenrola::testbed
