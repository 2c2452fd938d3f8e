// The card tool's human-readable description of a card.
#include "emu/IsoCard.h"

#include <sstream>

#include "common/OpenSslPtr.h"
#include "common/Profile.h"

namespace fenrola::testbed {

namespace {

const char* AccessName(Access a) { return a == Access::Always ? "always" : a == Access::Sm ? "SM" : "never"; }

// Parses the DER again for display and answers "unreadable" when OpenSSL rejects it. The one-line
// subject is cut to the 256-byte buffer, and the serial is left empty if its hex conversion fails.
std::string CertSummary(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return "unreadable";
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(cert.get()), subject, sizeof subject);
    BignumPtr bn(ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr));
    OpenSslString hex(bn ? BN_bn2hex(bn.get()) : nullptr);
    return std::string("subject ") + subject + ", serial " + (hex ? hex.get() : "");
}

} // namespace

std::string IsoCard::Describe() const {
    std::ostringstream out;
    out << "Card:    " << TokenModel() << " (" << CardKindName(kind_) << ")\n";
    out << "ATR:     " << ToHex(Atr()) << "\n";
    out << "Chip id: " << ToHex(chipId_) << "\n";
    out << "CIN:     " << CinHex() << "\n";
    out << "PINs:\n";
    // Walk visits parents before children in the order they were added, so PINs and files print in
    // tree order.
    mf_->Walk([&](const FileNode* n) {
        for (const auto& [ref, pin] : n->pins) {
            out << "  " << n->Path() << " " << ToHex(Bytes{ref}) << ": ";
            // The checks run in order: an unset value wins over terminated, which wins over
            // blocked. Only a live PIN is compared with the profile's transport PIN.
            if (pin.value.empty())
                out << "not set";
            else if (pin.terminated)
                out << "used up";
            else if (pin.retries == 0)
                out << "blocked";
            else
                out << (pin.value == profile::kTransportPin ? "transport PIN, " : "set, ") << pin.retries << " of "
                    << pin.maxRetries << " tries left";
            out << "\n";
        }
    });
    out << "Files:\n";
    mf_->Walk([&](const FileNode* n) {
        out << "  " << n->Path();
        if (!n->name.empty()) out << " " << n->name;
        if (n->type == FileNode::Type::Df) {
            if (!n->aid.empty()) out << " AID " << ToHex(n->aid);
        } else if (n->type == FileNode::Type::Binary) {
            out << ", " << n->data.size() << " bytes";
        } else {
            out << ", " << n->records.size() << " records";
        }
        // DFs carry no access rules of their own, so only EFs show them.
        if (n->type != FileNode::Type::Df)
            out << ", read " << AccessName(n->read) << ", update " << AccessName(n->update);
        out << "\n";
    });
    out << "Certificates:\n";
    auto certs = Certificates();
    if (certs.empty()) out << "  none\n";
    // Lists only certificates that Certificates could parse, one per line.
    for (const auto& c : certs) out << "  " << c.label << ": " << CertSummary(c.der) << "\n";
    return out.str();
}

} // namespace fenrola::testbed
