#pragma once
// The ISO 7816-4 core that both card families share: APDU parsing, file
// system (MF/DF/EF, transparent and record files), SELECT, READ/UPDATE
// BINARY, READ RECORD, GET CHALLENGE, VERIFY, CHANGE REFERENCE DATA and the
// secure-messaging wrapper (IsoCard.cpp); the saved state (IsoCardState.cpp)
// and the card tool's description (IsoCardDescription.cpp) live apart.
// A family adds its own commands through HandleFamily and a few rules.
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/EcKey.h"
#include "common/Hex.h"
#include "common/SecureMessaging.h"
#include "emu/CardEmulator.h"

namespace fenrola::testbed {

enum class Access { Always, Sm, Never };

struct Pin {
    std::string value; // decimal digits; empty: not set
    int retries = 3;
    int maxRetries = 3;
    bool terminated = false; // a used-up transport PIN
};

struct FileNode {
    enum class Type { Df, Binary, Records };
    Type type = Type::Df;
    std::uint16_t fid = 0;
    Bytes aid;
    std::uint8_t sfi = 0;
    std::string name;
    Access read = Access::Always;
    Access update = Access::Never;
    Bytes data;                 // Binary: fixed size
    std::vector<Bytes> records; // Records
    std::map<std::uint8_t, Pin> pins;
    std::vector<std::unique_ptr<FileNode>> children;
    FileNode* parent = nullptr;

    FileNode* AddDf(std::uint16_t id, const std::string& dfName, const Bytes& dfAid = {});
    FileNode* AddBinary(std::uint16_t id, const std::string& efName, const Bytes& content, Access r, Access u,
                        std::uint8_t shortId = 0);
    FileNode* AddRecords(std::uint16_t id, const std::string& efName, const std::vector<Bytes>& content, Access r);
    FileNode* Child(std::uint16_t id) const;
    std::string Path() const; // "3F00/DF70/C000"
    bool IsWithin(const FileNode* ancestor) const;
    // This node, then its subtree depth first in the order files were added.
    void Walk(const std::function<void(const FileNode*)>& visit) const;
};

class IsoCard : public CardEmulator {
public:
    IsoCard(CardKind kind, Bytes chipId);

    CardKind Kind() const override { return kind_; }
    Bytes Atr() const override;
    Bytes Reset() override;
    Bytes Transmit(const Bytes& apdu) override;
    std::string TokenModel() const override;
    std::string ChipIdHex() const override { return ToHex(chipId_); }
    std::string CinHex() const override;
    std::vector<CertificateObject> Certificates() const override;
    std::uint64_t Generation() const override { return generation_; }
    std::string Serialize() const override;
    std::string Describe() const override;

    // Lays down the blank card: files, PINs, keys.
    virtual void Build() = 0;
    // Overlays the persistent state of Serialize() on a freshly built card.
    bool Restore(const std::string& serialized, std::string& error);

protected:
    struct Command {
        std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
        Bytes data;
        bool hasLe = false;
        std::size_t le = 0; // 256 for Le 00
        bool sm = false;    // arrived under secure messaging with a good MAC
    };
    struct Response {
        Bytes data;
        std::uint16_t sw = 0x9000;
    };
    enum class PinFormat { Format2, Ascii };

    // Family commands; false: not a family command, the core handles it.
    virtual bool HandleFamily(const Command& c, Response& r) = 0;
    virtual PinFormat Format() const = 0;
    // CHANGE REFERENCE DATA P1 as the family reads it: 0 old and new, 1 new only, -1 unsupported.
    virtual int ChangeMode(std::uint8_t p1) const { return p1 == 0x00 ? 0 : p1 == 0x01 ? 1 : -1; }
    // May the new value be set without the old one outside secure messaging?
    virtual bool MaySetWithoutOld(const FileNode* /*df*/, std::uint8_t /*ref*/) const { return false; }
    // May secure messaging set this PIN now? False answers 6985.
    virtual bool MaySetUnderSm(const FileNode* /*df*/, std::uint8_t /*ref*/, const Pin& /*pin*/) const { return true; }
    // An empty new value: true to answer 9000 without change; false: 6A80.
    virtual bool KeepOnEmptyValue(const FileNode* /*df*/, std::uint8_t /*ref*/, const Pin& /*pin*/) const {
        return false;
    }
    virtual void OnPinSet(FileNode* /*df*/, std::uint8_t /*ref*/) {}
    virtual void OnReset() {}
    // (path, label) of the certificate files.
    virtual std::vector<std::pair<std::string, std::string>> CertificateFiles() const = 0;

    FileNode* Find(const std::string& path) const;
    void StartSession(SmChannel channel, FileNode* scope);
    void DropSession();
    bool SessionCovers(const FileNode* node) const;
    bool PinVerified(const FileNode* df, std::uint8_t ref) const;
    bool DecodePin(const Bytes& block, std::string& digits) const;
    void Touch() { ++generation_; }
    static Response Status(std::uint16_t status) { return Response{{}, status}; }

    CardKind kind_;
    Bytes chipId_;
    std::unique_ptr<FileNode> mf_;
    FileNode* currentDf_ = nullptr;
    FileNode* currentEf_ = nullptr;
    Bytes challenge_;
    std::map<std::string, EcKey> keys_; // "sig", "dec"

private:
    Response Execute(const Command& c);
    Response Select(const Command& c);
    Response ReadBinary(const Command& c);
    Response UpdateBinary(const Command& c);
    Response ReadRecord(const Command& c);
    Response GetChallenge(const Command& c);
    Response Verify(const Command& c);
    Response ChangeReferenceData(const Command& c);
    Response CheckPin(Pin& pin, const std::string& digits, FileNode* df, std::uint8_t ref);
    FileNode* ResolveEf(const Command& c, std::size_t& offset, Response& error);
    bool MayAccess(const Command& c, const FileNode* ef, Access access) const;
    void SelectNode(FileNode* node);

    SmChannel session_;
    FileNode* sessionScope_ = nullptr;
    std::set<std::pair<const FileNode*, std::uint8_t>> verified_;
    std::uint64_t generation_ = 1;
};

} // namespace fenrola::testbed
