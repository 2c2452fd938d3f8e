// CardOS 5.3 cards: three applications (signature DF01, decryption DF02,
// master file), each with its own key for MUTUAL AUTHENTICATE; key import
// into the decryption application under secure messaging; PINs as ASCII
// digits padded with zero bytes.
#include "common/Crypto.h"
#include "common/Profile.h"
#include "common/Tlv.h"
#include "emu/Families.h"
#include "emu/StatusWords.h"

namespace fenrola::testbed {

namespace {

// The key pair for MUTUAL AUTHENTICATE is chosen by the current DF. Only the signature key is
// generated at build time; the decryption key arrives through ImportKey.
class CardosCard : public IsoCard {
public:
    explicit CardosCard(const Bytes& chipId) : IsoCard(CardKind::CardOS53, chipId) {}

    void Build() override {
        keys_["sig"] = EcKey::Generate();
        // The master file holds empty PIN slots 81 and 83; the signature DF's PIN 81 starts as the
        // transport PIN.
        mf_->pins[0x81];
        mf_->pins[0x83];
        mf_->AddRecords(0x0032, "EF_Version",
                        {Concat({EncodeTlv(0x80, {0x05, 0x03}), EncodeTlv(0x81, AsciiBytes("FENROLA-TB1"))})},
                        Access::Always);
        mf_->AddBinary(0x2F02, "EF_GDO", chipId_, Access::Always, Access::Never);
        mf_->AddBinary(0xD001, "EF_CIN_CSN", Concat({profile::CardCin(chipId_), Bytes(8, 0)}), Access::Always,
                       Access::Sm, 0x01);
        FileNode* sig = mf_->AddDf(0xDF01, "DF_SIG", HexBytes(profile::kSigAid));
        sig->pins[0x81].value = profile::kTransportPin;
        sig->pins[0x83];
        sig->AddBinary(0xC000, "C_X509_CH_DS", Bytes(2048, 0), Access::Always, Access::Sm);
        sig->AddBinary(0xC608, "EF_C_X509_CA_CS", Bytes(2048, 0), Access::Always, Access::Sm);
        sig->AddBinary(0xB001, "EF_PK_CH_SIG", keys_["sig"].Spki(), Access::Sm, Access::Never, 0x01);
        FileNode* enc = mf_->AddDf(0xDF02, "DF_ENC");
        enc->AddBinary(0x2F01, "C_X509_CH_AUT", Bytes(2048, 0), Access::Always, Access::Sm);
        enc->AddBinary(0x2F02, "C_X509_CA_CS", Bytes(2048, 0), Access::Always, Access::Sm);
        mf_->AddDf(0xDF70, "DF_SIG_ALIAS");
    }

protected:
    PinFormat Format() const override { return PinFormat::Ascii; }

    // P1 10: old and new value as 8-byte ASCII blocks.
    int ChangeMode(std::uint8_t p1) const override { return p1 == 0x00 || p1 == 0x10 ? 0 : p1 == 0x01 ? 1 : -1; }

    std::vector<std::pair<std::string, std::string>> CertificateFiles() const override {
        return {{"3F00/DF01/C000", "C.CH.SIG"}, {"3F00/DF02/2F01", "C.CH.EKEY"}};
    }

    // The service may put the signature PIN into its transport state only
    // while it is there: once the holder chose a PIN, a second activation
    // cannot take the key back.
    bool MaySetUnderSm(const FileNode* df, std::uint8_t ref, const Pin& pin) const override {
        // PINs in other DFs, and other references in DF01, are not restricted.
        if (df->fid != 0xDF01 || ref != 0x81) return true;
        return pin.value == profile::kTransportPin;
    }

    bool HandleFamily(const Command& c, Response& r) override {
        if (c.cla == 0x00 && c.ins == 0x82)
            r = MutualAuthenticate(c);
        else if (c.cla == 0x00 && c.ins == 0xDA)
            r = ImportKey(c);
        else
            return false;
        return true;
    }

private:
    Response MutualAuthenticate(const Command& c) {
        if (c.p1 != 0x00 || c.p2 != 0x81) return Status(sw::kWrongP1P2);
        const char* encLabel = nullptr;
        const char* macLabel = nullptr;
        // The key labels depend only on the current DF: the master file, or DF01 or DF02 directly
        // below it. Any other selection is refused.
        if (currentDf_ == mf_.get()) {
            encLabel = profile::kCardosMfEnc;
            macLabel = profile::kCardosMfMac;
        } else if (currentDf_->fid == 0xDF01 && currentDf_->parent == mf_.get()) {
            encLabel = profile::kCardosSigEnc;
            macLabel = profile::kCardosSigMac;
        } else if (currentDf_->fid == 0xDF02 && currentDf_->parent == mf_.get()) {
            encLabel = profile::kCardosDecEnc;
            macLabel = profile::kCardosDecMac;
        } else {
            return Status(sw::kRefNotFound);
        }
        if (challenge_.empty()) return Status(sw::kConditionsNotSatisfied);
        // A challenge must be pending, and the data must be 56 bytes, opened with an 8-byte tag
        // size into 48 bytes of plaintext.
        if (c.data.size() != 56) return Status(sw::kWrongLength);
        Bytes enc = profile::DeriveKey(encLabel, chipId_);
        Bytes mac = profile::DeriveKey(macLabel, chipId_);
        Bytes plain;
        if (!OpenAuthBlock(enc, mac, c.data, 48, {}, 8, plain) || Slice(plain, 8, 8) != challenge_)
            return Status(sw::kVerificationFailed);
        // Plaintext layout: RND.IFD at 0-7, echoed RND.ICC at 8-15 and the terminal's 32-byte
        // share at 16-47, in the reverse nonce order of the ACOS blocks.
        Bytes rndIfd = Slice(plain, 0, 8);
        Bytes rndIcc = challenge_;
        Bytes kIcc = RandomBytes(32);
        // The answer carries RND.ICC, RND.IFD and the card's 32-byte share, with no extra MAC
        // input.
        Bytes answer = SealAuthBlock(enc, mac, Concat({rndIcc, rndIfd, kIcc}), {}, 8);
        // The session is scoped to the authenticated DF, and clearing the challenge makes a second
        // authentication fail the challenge check.
        StartSession(SmChannel::Derive(kIcc, Slice(plain, 16, 32), rndIcc, rndIfd, 8), currentDf_);
        challenge_.clear();
        return Response{answer, sw::kOk};
    }

    // PUT DATA 01 84: the decryption key as PKCS#8, only encrypted under SM.
    Response ImportKey(const Command& c) {
        if (c.p1 != 0x01 || c.p2 != 0x84) return Status(sw::kWrongP1P2);
        // Needs secure messaging, a session covering the current DF, and DF02 as the current DF.
        if (!c.sm || !SessionCovers(currentDf_) || currentDf_->fid != 0xDF02) return Status(sw::kSecurityNotSatisfied);
        EcKey key;
        // Malformed PKCS#8 data leaves any earlier decryption key in place.
        if (!EcKey::FromPkcs8(c.data, key)) return Status(sw::kWrongData);
        keys_["dec"] = std::move(key);
        // Touch is reached only after the new key has replaced the old one.
        Touch();
        return Response{};
    }
};

// Serves every kind that is neither ACOS nor CardOS: one DF71 with the CIN file, and no keys,
// PINs, certificate files or family commands.
class BasicCard : public IsoCard {
public:
    BasicCard(CardKind kind, const Bytes& chipId) : IsoCard(kind, chipId) {}

    void Build() override {
        FileNode* df = mf_->AddDf(0xDF71, "DF_ENC");
        df->AddBinary(0xD001, "EF_CIN_CSN", Concat({profile::CardCin(chipId_), chipId_}), Access::Always,
                      Access::Never);
    }

protected:
    PinFormat Format() const override { return PinFormat::Ascii; }
    std::vector<std::pair<std::string, std::string>> CertificateFiles() const override { return {}; }
    bool HandleFamily(const Command&, Response&) override { return false; }
};

} // namespace

std::unique_ptr<IsoCard> MakeCardosCard(const Bytes& chipId) { return std::make_unique<CardosCard>(chipId); }

std::unique_ptr<IsoCard> MakeBasicCard(CardKind kind, const Bytes& chipId) {
    return std::make_unique<BasicCard>(kind, chipId);
}

} // namespace fenrola::testbed
