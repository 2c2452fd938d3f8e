/*
 * Emulates the ISO 7816-4 side of a card: a tree of FileNode DFs and EFs rooted at the MF, and an
 * APDU pipeline over it. Transmit parses a short APDU and, when the class byte carries 0x0C,
 * unwraps it through the secure-messaging channel. It then passes a Command to Execute, which lets
 * the family's HandleFamily claim it before the core instructions run, and wraps or concatenates
 * the Response. The commands share currentDf_ and currentEf_ (set only through SelectNode), the
 * verified (DF, reference) pairs, the last challenge and the session scope. Touch bumps the
 * generation whenever file content or a PIN's value or counter changes.
 */
#include "emu/IsoCard.h"

#include <algorithm>
#include <sstream>

#include "common/Crypto.h"
#include "common/OpenSslPtr.h"
#include "common/Profile.h"
#include "common/Tlv.h"
#include "emu/StatusWords.h"

namespace fenrola::testbed {

// ---------------------------------------------------------------- files

FileNode* FileNode::AddDf(std::uint16_t id, const std::string& dfName, const Bytes& dfAid) {
    // The child is owned by this node's children vector, and the returned pointer stays valid
    // while the parent lives because the unique_ptr keeps the node at a fixed address as the
    // vector grows. Duplicate fids are not rejected; Child finds the first one added.
    auto node = std::make_unique<FileNode>();
    node->type = Type::Df;
    node->fid = id;
    node->name = dfName;
    node->aid = dfAid;
    node->parent = this;
    children.push_back(std::move(node));
    return children.back().get();
}

// The content's size at creation becomes the file's fixed size: UpdateBinary writes only inside it
// and Restore demands the same length. A shortId of 0 leaves the file reachable only as the
// current EF, since SFI lookups reject or skip SFI 0.
FileNode* FileNode::AddBinary(std::uint16_t id, const std::string& efName, const Bytes& content, Access r, Access u,
                              std::uint8_t shortId) {
    auto node = std::make_unique<FileNode>();
    node->type = Type::Binary;
    node->fid = id;
    node->name = efName;
    node->data = content;
    node->read = r;
    node->update = u;
    node->sfi = shortId;
    node->parent = this;
    children.push_back(std::move(node));
    return children.back().get();
}

// Record files get no update rule, so update stays Never, and no core command writes records; only
// Restore replaces them.
FileNode* FileNode::AddRecords(std::uint16_t id, const std::string& efName, const std::vector<Bytes>& content,
                               Access r) {
    auto node = std::make_unique<FileNode>();
    node->type = Type::Records;
    node->fid = id;
    node->name = efName;
    node->records = content;
    node->read = r;
    node->parent = this;
    children.push_back(std::move(node));
    return children.back().get();
}

// Only direct children are searched, and the first match wins; nullptr when none has the fid.
FileNode* FileNode::Child(std::uint16_t id) const {
    for (const auto& c : children)
        if (c->fid == id) return c.get();
    return nullptr;
}

// Recurses up to the root, printing each fid as four hex digits. For example, EF D001 under DF
// DF71 gives "3F00/DF71/D001", the form Find parses back.
std::string FileNode::Path() const {
    std::string own = ToHex(U16(fid));
    return parent ? parent->Path() + "/" + own : own;
}

// Starts at the node itself, so a node counts as within itself; DF scope checks for sessions and
// PIN pruning rely on this.
bool FileNode::IsWithin(const FileNode* ancestor) const {
    for (const FileNode* n = this; n; n = n->parent)
        if (n == ancestor) return true;
    return false;
}

void FileNode::Walk(const std::function<void(const FileNode*)>& visit) const {
    visit(this);
    for (const auto& c : children) c->Walk(visit);
}

namespace {

// Pre-order search of the whole subtree for the first DF whose non-empty AID equals aid byte for
// byte; partial AIDs never match.
FileNode* FindByAid(FileNode* node, const Bytes& aid) {
    if (node->type == FileNode::Type::Df && !node->aid.empty() && node->aid == aid) return node;
    for (auto& c : node->children)
        if (FileNode* hit = FindByAid(c.get(), aid)) return hit;
    return nullptr;
}

// Accepts short APDUs only. Four bytes give case 1; five give case 2 with Le only. Longer input is
// Lc, exactly Lc data bytes and an optional Le byte. For example, 00 A4 00 0C 02 3F 00 is seven
// bytes: Lc 2, data 3F00, no Le.
bool ParseApdu(const Bytes& raw, std::uint8_t& cla, std::uint8_t& ins, std::uint8_t& p1, std::uint8_t& p2, Bytes& data,
               bool& hasLe, std::size_t& le) {
    if (raw.size() < 4) return false;
    cla = raw[0];
    ins = raw[1];
    p1 = raw[2];
    p2 = raw[3];
    data.clear();
    hasLe = false;
    le = 0;
    if (raw.size() == 4) return true;
    if (raw.size() == 5) {
        hasLe = true;
        // An Le byte of 00 means 256, which READ BINARY and READ RECORD treat as "as much as there
        // is".
        le = raw[4] == 0 ? 256 : raw[4];
        return true;
    }
    std::size_t lc = raw[4];
    if (lc == 0) return false; // extended lengths are not supported
    // Any other total length is malformed. For example, Lc 2 in an 8-byte APDU fails here, and
    // Transmit answers kWrongLength.
    if (raw.size() == 5 + lc || raw.size() == 6 + lc) {
        data.assign(raw.begin() + 5, raw.begin() + 5 + static_cast<long>(lc));
        if (raw.size() == 6 + lc) {
            hasLe = true;
            le = raw.back() == 0 ? 256 : raw.back();
        }
        return true;
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------- card

IsoCard::IsoCard(CardKind kind, Bytes chipId) : kind_(kind), chipId_(std::move(chipId)) {
    // The MF exists before the family's Build runs, so every Find path starts from it; the current
    // DF starts at the MF.
    mf_ = std::make_unique<FileNode>();
    mf_->type = FileNode::Type::Df;
    mf_->fid = 0x3F00;
    mf_->name = "MF";
    currentDf_ = mf_.get();
}

Bytes IsoCard::Atr() const {
    switch (kind_) {
    case CardKind::AcosA03:
    case CardKind::AcosA04:
    case CardKind::AcosA05: return HexBytes("3BBF11008131FE454550410000000000000000000000000000");
    case CardKind::CardOS53: return HexBytes("3BDF18008131FE588031905241016405C903AC73B7B1D444A3");
    case CardKind::ECard3: return HexBytes("3BBD18008131FE45805102670518B102020201A99B");
    case CardKind::Other4: return HexBytes("3BBF94008131FE65454C55204175737472696129312E313B35");
    case CardKind::ECard7: return HexBytes("3BDD96FF81B1FE451F038031B05202036405C903AC73B7B1D44B");
    case CardKind::ECard8: return HexBytes("3BDF18008131FE588031B05202046405C903AC73B7B1D422B9");
    case CardKind::Unknown: break;
    }
    // CardKind::Unknown breaks out of the switch to this generic ATR.
    return HexBytes("3B8F8001804F0CA000000306030001000000006A");
}

std::string IsoCard::TokenModel() const {
    switch (kind_) {
    case CardKind::AcosA03: return "ACOS EMV-A03";
    case CardKind::AcosA04: return "ACOS EMV-A04";
    case CardKind::AcosA05: return "ACOS EMV-A05";
    case CardKind::CardOS53: return "CardOS 5.3";
    case CardKind::ECard3: return "e-card G3";
    case CardKind::Other4: return "Other 4";
    case CardKind::ECard7: return "e-card G7";
    case CardKind::ECard8: return "e-card G8";
    case CardKind::Unknown: break;
    }
    return "Unknown card";
}

std::string IsoCard::CinHex() const {
    // Every family keeps CIN (8 bytes) and CSN (8 bytes) in a file D001.
    FileNode* file = Find("3F00/D001");
    // Falls back to the file under DF71; with neither present, the CIN is an empty string.
    if (!file) file = Find("3F00/DF71/D001");
    return file ? ToHex(Slice(file->data, 0, 8)) : std::string();
}

Bytes IsoCard::Reset() {
    // Only volatile state is cleared here (session, verified PINs, challenge, selection); file
    // data, PIN counters and the generation survive a reset.
    DropSession();
    verified_.clear();
    challenge_.clear();
    currentDf_ = mf_.get();
    currentEf_ = nullptr;
    OnReset();
    return Atr();
}

// The first segment must be "3F00", and each later segment must decode to exactly two bytes. Any
// bad or unknown segment yields nullptr; "3F00" alone returns the MF.
FileNode* IsoCard::Find(const std::string& path) const {
    std::vector<std::string> parts;
    std::stringstream s(path);
    std::string part;
    while (std::getline(s, part, '/')) parts.push_back(part);
    if (parts.empty() || parts[0] != "3F00") return nullptr;
    FileNode* node = mf_.get();
    for (std::size_t i = 1; i < parts.size(); ++i) {
        Bytes id;
        if (!FromHex(parts[i], id) || id.size() != 2) return nullptr;
        node = node->Child(static_cast<std::uint16_t>(id[0] << 8 | id[1]));
        if (!node) return nullptr;
    }
    return node;
}

void IsoCard::StartSession(SmChannel channel, FileNode* scope) {
    // Sm access is granted from then on only to nodes inside scope, through SessionCovers.
    session_ = std::move(channel);
    sessionScope_ = scope;
}

void IsoCard::DropSession() {
    session_ = SmChannel();
    // With the scope cleared, SessionCovers answers false for every node whatever the channel
    // reports.
    sessionScope_ = nullptr;
}

bool IsoCard::SessionCovers(const FileNode* node) const {
    // A null node is never covered.
    return session_.Active() && sessionScope_ && node && node->IsWithin(sessionScope_);
}

// Verification is keyed by DF node and reference, so the same reference in two DFs is tracked
// separately.
bool IsoCard::PinVerified(const FileNode* df, std::uint8_t ref) const { return verified_.count({df, ref}) > 0; }

bool IsoCard::DecodePin(const Bytes& block, std::string& digits) const {
    if (Format() == PinFormat::Format2) return profile::ParseFormat2Block(block, digits);
    // The ASCII format accepts only 8- or 16-byte blocks; Format2 leaves length checks to the
    // profile parser.
    return (block.size() == 8 || block.size() == 16) && profile::ParseAsciiPinBlock(block, digits);
}

Bytes IsoCard::Transmit(const Bytes& apdu) {
    Command c;
    // A malformed APDU gets a bare status word with no data.
    if (!ParseApdu(apdu, c.cla, c.ins, c.p1, c.p2, c.data, c.hasLe, c.le)) return U16(sw::kWrongLength);
    if (c.cla != 0x00 && c.cla != 0x0C && c.cla != 0x80 && c.cla != 0x8C) return U16(sw::kClaNotSupported);
    // Classes 0C and 8C land here. The header is passed to UnwrapCommand with the class as sent.
    // The inner command gets the class with the SM bits cleared, so 0C becomes 00 and 8C becomes
    // 80, and sm marks it as authenticated.
    if ((c.cla & 0x0C) == 0x0C) {
        if (!session_.Active()) return U16(sw::kSecurityNotSatisfied);
        Command inner;
        inner.cla = static_cast<std::uint8_t>(c.cla & ~0x0C);
        inner.ins = c.ins;
        inner.p1 = c.p1;
        inner.p2 = c.p2;
        inner.sm = true;
        // A wrong or replayed MAC ends the session.
        if (session_.UnwrapCommand(Bytes{c.cla, c.ins, c.p1, c.p2}, c.data, inner.data, inner.hasLe, inner.le) !=
            SmChannel::Unwrap::Ok) {
            DropSession();
            return U16(sw::kSmDataIncorrect);
        }
        Response r = Execute(inner);
        // Any status other than kOk ends the session and comes back unwrapped; warnings count too,
        // so a READ BINARY that hits kEndOfFile under SM closes the session. A command that
        // dropped the session itself also lands here.
        if (r.sw != sw::kOk || !session_.Active()) {
            DropSession();
            return U16(r.sw);
        }
        return session_.WrapResponse(r.data, r.sw);
    }
    Response r = Execute(c);
    // Plain commands answer with the data followed by the status word.
    return Concat({r.data, U16(r.sw)});
}

IsoCard::Response IsoCard::Execute(const Command& c) {
    Response r;
    // The family sees every command first, including core instructions it wants to override. Only
    // class 00 reaches the core switch, so an unclaimed class 80 command answers kInsNotSupported.
    if (HandleFamily(c, r)) return r;
    if (c.cla != 0x00) return Status(sw::kInsNotSupported);
    switch (c.ins) {
    case 0xA4: return Select(c);
    case 0xB0: return ReadBinary(c);
    case 0xD6: return UpdateBinary(c);
    case 0xB2: return ReadRecord(c);
    case 0x84: return GetChallenge(c);
    case 0x20: return Verify(c);
    case 0x24: return ChangeReferenceData(c);
    default: return Status(sw::kInsNotSupported);
    }
}

void IsoCard::SelectNode(FileNode* node) {
    // Selecting an EF makes its parent the current DF.
    FileNode* df = node->type == FileNode::Type::Df ? node : node->parent;
    // Leaving a DF forgets the PINs verified in it.
    for (auto it = verified_.begin(); it != verified_.end();) {
        // A verified pair survives only if its DF is the new DF or one of its ancestors. For
        // example, a PIN verified in DF71 is dropped on selecting the MF, but kept on selecting an
        // EF in DF71 or a DF below it.
        if (!df->IsWithin(it->first))
            it = verified_.erase(it);
        else
            ++it;
    }
    currentDf_ = df;
    currentEf_ = node->type == FileNode::Type::Df ? nullptr : node;
}

IsoCard::Response IsoCard::Select(const Command& c) {
    // P2 00 asks for the FCP; 0C asks for no response data.
    if (c.p2 != 0x0C && c.p2 != 0x00) return Status(sw::kWrongP1P2);
    FileNode* hit = nullptr;
    if (c.p1 == 0x00) {
        if (c.data.size() != 2) return Status(sw::kWrongLength);
        std::uint16_t fid = static_cast<std::uint16_t>(c.data[0] << 8 | c.data[1]);
        // The search order is MF, the current DF itself, a child of the current DF, then a
        // sibling. A child therefore shadows a sibling with the same fid.
        if (fid == 0x3F00)
            hit = mf_.get();
        else if (fid == currentDf_->fid)
            hit = currentDf_;
        else if ((hit = currentDf_->Child(fid)) == nullptr && currentDf_->parent)
            hit = currentDf_->parent->Child(fid);
    } else if (c.p1 == 0x04) {
        // AIDs of 1 to 16 bytes are searched across the whole tree, not only below the current DF.
        if (c.data.empty() || c.data.size() > 16) return Status(sw::kWrongLength);
        hit = FindByAid(mf_.get(), c.data);
    } else {
        return Status(sw::kWrongP1P2);
    }
    if (!hit) return Status(sw::kFileNotFound);
    // A failed SELECT returns before this line and leaves the selection and verified PINs
    // untouched.
    SelectNode(hit);
    Response r;
    if (c.p2 == 0x00) {
        // The FCP holds tag 82 (one value for DFs, another for every EF type), tag 83 with the
        // fid, tag 80 with the size for binary files only, and tag 84 when an AID exists, all
        // inside tag 62.
        Bytes fcp = EncodeTlv(0x82, {static_cast<std::uint8_t>(hit->type == FileNode::Type::Df ? 0x38 : 0x01)});
        fcp = Concat({fcp, EncodeTlv(0x83, U16(hit->fid))});
        if (hit->type == FileNode::Type::Binary) fcp = Concat({fcp, EncodeTlv(0x80, U16(hit->data.size()))});
        if (!hit->aid.empty()) fcp = Concat({fcp, EncodeTlv(0x84, hit->aid)});
        r.data = EncodeTlv(0x62, fcp);
    }
    return r;
}

bool IsoCard::MayAccess(const Command& c, const FileNode* ef, Access access) const {
    if (access == Access::Always) return true;
    // Sm access needs both a MAC-checked command and an EF inside the session's DF scope; Never
    // falls through to refusal.
    if (access == Access::Sm) return c.sm && SessionCovers(ef);
    return false;
}

FileNode* IsoCard::ResolveEf(const Command& c, std::size_t& offset, Response& error) {
    // With P1 bit 8 set, the low five bits name an SFI and bits 6 and 7 must be clear. For
    // example, P1 81 P2 10 means SFI 1 at offset 16. Without it, P1 and P2 form the offset in the
    // current EF, so P1 01 P2 10 means offset 272.
    if (c.p1 & 0x80) {
        std::uint8_t sfi = c.p1 & 0x1F;
        if ((c.p1 & 0x60) != 0 || sfi == 0) {
            error = Status(sw::kWrongP1P2);
            return nullptr;
        }
        for (auto& child : currentDf_->children) {
            if (child->type != FileNode::Type::Df && child->sfi == sfi) {
                // The SFI file becomes current even if the later access check refuses the command.
                SelectNode(child.get());
                offset = c.p2;
                return child.get();
            }
        }
        error = Status(sw::kFileNotFound);
        return nullptr;
    }
    if (!currentEf_) {
        error = Status(sw::kNoCurrentEf);
        return nullptr;
    }
    offset = static_cast<std::size_t>(c.p1) << 8 | c.p2;
    return currentEf_;
}

IsoCard::Response IsoCard::ReadBinary(const Command& c) {
    if (!c.hasLe || !c.data.empty()) return Status(sw::kWrongLength);
    std::size_t offset = 0;
    Response error;
    FileNode* ef = ResolveEf(c, offset, error);
    if (!ef) return error;
    if (ef->type != FileNode::Type::Binary) return Status(sw::kIncompatibleFile);
    if (!MayAccess(c, ef, ef->read)) return Status(sw::kSecurityNotSatisfied);
    // An offset equal to the size is also rejected, so an empty binary file can never be read.
    if (offset >= ef->data.size()) return Status(sw::kWrongOffset);
    std::size_t available = ef->data.size() - offset;
    Response r;
    // For example, in a 20-byte file at offset 16, Le 8 returns 4 bytes with kEndOfFile, while Le
    // 00 returns the same 4 bytes with kOk.
    r.data = Slice(ef->data, offset, std::min(available, c.le));
    // Le 00 asks for up to 256 bytes; an explicit Le beyond the end is a warning.
    if (c.le != 256 && c.le > available) r.sw = sw::kEndOfFile;
    return r;
}

IsoCard::Response IsoCard::UpdateBinary(const Command& c) {
    // The files never grow: the whole write must fit. For example, 3 bytes at offset 8 of a
    // 10-byte file are refused with nothing written.
    if (c.data.empty()) return Status(sw::kWrongLength);
    std::size_t offset = 0;
    Response error;
    FileNode* ef = ResolveEf(c, offset, error);
    if (!ef) return error;
    if (ef->type != FileNode::Type::Binary) return Status(sw::kIncompatibleFile);
    if (!MayAccess(c, ef, ef->update)) return Status(sw::kSecurityNotSatisfied);
    if (offset >= ef->data.size()) return Status(sw::kWrongOffset);
    if (c.data.size() > ef->data.size() - offset) return Status(sw::kWrongLength);
    std::copy(c.data.begin(), c.data.end(), ef->data.begin() + static_cast<long>(offset));
    Touch();
    return Response{};
}

IsoCard::Response IsoCard::ReadRecord(const Command& c) {
    if (!c.hasLe || !c.data.empty()) return Status(sw::kWrongLength);
    // P2 splits into a 3-bit mode and a 5-bit SFI. Only mode 4 (record number in P1) or mode 0
    // with P1 0 is accepted, and SFI 31 is refused.
    std::uint8_t mode = c.p2 & 0x07;
    std::uint8_t sfi = c.p2 >> 3;
    if (sfi == 0x1F || (mode != 0x04 && !(mode == 0x00 && c.p1 == 0x00))) return Status(sw::kWrongP1P2);
    FileNode* ef = currentEf_;
    if (sfi != 0) {
        ef = nullptr;
        // This loop does not stop at the first hit, so the last matching child is used; ResolveEf
        // uses the first.
        for (auto& child : currentDf_->children)
            if (child->type != FileNode::Type::Df && child->sfi == sfi) ef = child.get();
        if (!ef) return Status(sw::kFileNotFound);
        SelectNode(ef);
    }
    if (!ef) return Status(sw::kNoCurrentEf);
    if (ef->type != FileNode::Type::Records) return Status(sw::kIncompatibleFile);
    if (!MayAccess(c, ef, ef->read)) return Status(sw::kSecurityNotSatisfied);
    // Records are numbered from 1, and P1 0 reads record 1.
    std::size_t number = c.p1 == 0 ? 1 : c.p1;
    if (number > ef->records.size()) return Status(sw::kRecordNotFound);
    Response r;
    const Bytes& record = ef->records[number - 1];
    r.data = Slice(record, 0, std::min(record.size(), c.le));
    if (c.le != 256 && c.le > record.size()) r.sw = sw::kEndOfFile;
    return r;
}

IsoCard::Response IsoCard::GetChallenge(const Command& c) {
    if (c.p1 != 0 || c.p2 != 0) return Status(sw::kWrongP1P2);
    if (!c.hasLe || c.le != 8 || !c.data.empty()) return Status(sw::kWrongLength);
    // The challenge stays in the protected member for family commands to use until the next GET
    // CHALLENGE or Reset.
    challenge_ = RandomBytes(8);
    return Response{challenge_, sw::kOk};
}

IsoCard::Response IsoCard::CheckPin(Pin& pin, const std::string& digits, FileNode* df, std::uint8_t ref) {
    // A blocked PIN is refused before the digits are compared, so it spends no further tries.
    if (pin.retries <= 0) return Status(sw::kAuthBlocked);
    if (digits != pin.value) {
        // The counter is persistent state, so Touch marks it. For example, 3 tries left and a
        // wrong PIN gives 2 and TriesLeft(2).
        --pin.retries;
        Touch();
        verified_.erase({df, ref});
        return Status(sw::TriesLeft(pin.retries));
    }
    // A correct PIN touches the generation only when the counter actually changes.
    if (pin.retries != pin.maxRetries) {
        pin.retries = pin.maxRetries;
        Touch();
    }
    verified_.insert({df, ref});
    return Response{};
}

IsoCard::Response IsoCard::Verify(const Command& c) {
    if (c.p1 != 0x00) return Status(sw::kWrongP1P2);
    auto it = currentDf_->pins.find(c.p2);
    if (it == currentDf_->pins.end()) return Status(sw::kRefNotFound);
    Pin& pin = it->second;
    if (pin.terminated || pin.value.empty()) return Status(sw::kDataUnusable);
    if (pin.retries <= 0) return Status(sw::kAuthBlocked);
    // Empty data only asks for status: kOk if already verified in this DF, otherwise the tries
    // left, with no counter change.
    if (c.data.empty()) return PinVerified(currentDf_, c.p2) ? Response{} : Status(sw::TriesLeft(pin.retries));
    std::string digits;
    if (!DecodePin(c.data, digits)) return Status(sw::kWrongData);
    return CheckPin(pin, digits, currentDf_, c.p2);
}

IsoCard::Response IsoCard::ChangeReferenceData(const Command& c) {
    int mode = ChangeMode(c.p1);
    if (mode < 0) return Status(sw::kWrongP1P2);
    auto it = currentDf_->pins.find(c.p2);
    if (it == currentDf_->pins.end()) return Status(sw::kRefNotFound);
    Pin& pin = it->second;
    std::string newValue;
    if (mode == 0) {
        // In mode 0 the data is the old block followed by the new block, split into equal halves,
        // so 16 bytes of ASCII format give two 8-byte blocks.
        if (c.data.empty() || c.data.size() % 2 != 0) return Status(sw::kWrongLength);
        std::size_t half = c.data.size() / 2;
        std::string oldValue;
        if (!DecodePin(Slice(c.data, 0, half), oldValue) || !DecodePin(Slice(c.data, half, half), newValue))
            return Status(sw::kWrongData);
        if (pin.terminated || pin.value.empty()) return Status(sw::kDataUnusable);
        if (newValue.size() < 4) return Status(sw::kWrongData);
        // The old value goes through CheckPin, so a wrong one costs a try and a right one marks
        // the PIN verified.
        Response check = CheckPin(pin, oldValue, currentDf_, c.p2);
        if (check.sw != sw::kOk) return check;
    } else {
        if (c.data.empty()) return Status(sw::kWrongLength);
        if (!DecodePin(c.data, newValue)) return Status(sw::kWrongData);
        // Mode 1 needs either secure messaging covering the current DF, with the family's
        // MaySetUnderSm consent, or the family's MaySetWithoutOld permission.
        bool underSm = c.sm && SessionCovers(currentDf_);
        if (!underSm && !MaySetWithoutOld(currentDf_, c.p2)) return Status(sw::kSecurityNotSatisfied);
        if (underSm && !MaySetUnderSm(currentDf_, c.p2, pin)) return Status(sw::kConditionsNotSatisfied);
        // An empty new value never reaches the store: the family decides between a silent kOk and
        // kWrongData.
        if (newValue.empty()) return KeepOnEmptyValue(currentDf_, c.p2, pin) ? Response{} : Status(sw::kWrongData);
        if (newValue.size() < 4) return Status(sw::kWrongData);
    }
    // Storing a value resets the counter and clears terminated, so setting a new PIN revives a
    // used-up transport PIN; OnPinSet runs before the generation bump.
    pin.value = newValue;
    pin.retries = pin.maxRetries;
    pin.terminated = false;
    OnPinSet(currentDf_, c.p2);
    Touch();
    return Response{};
}

// ---------------------------------------------------------------- certificates

std::vector<CertificateObject> IsoCard::Certificates() const {
    std::vector<CertificateObject> out;
    for (const auto& [path, label] : CertificateFiles()) {
        FileNode* file = Find(path);
        // Missing or empty files are skipped, as are files whose first byte is not the DER
        // SEQUENCE tag 0x30.
        if (!file || file->data.empty() || file->data[0] != 0x30) continue;
        const unsigned char* p = file->data.data();
        // d2i_X509 advances p past the certificate, so trailing bytes of a fixed-size file are
        // excluded. For example, a 2048-byte file holding a 1200-byte certificate yields 1200
        // bytes; unparsable content is skipped silently.
        X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(file->data.size())));
        if (!cert) continue;
        std::size_t len = static_cast<std::size_t>(p - file->data.data());
        out.push_back(CertificateObject{label, Slice(file->data, 0, len)});
    }
    return out;
}

} // namespace fenrola::testbed
