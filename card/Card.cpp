/*
 * Wraps one scPKCS11 token as the card being activated. Every command passes through SendApdu,
 * which checks the hex APDU, consults the command gate, sends the command, keeps the answer's last
 * four digits as lastStatus and, when asked, compares the answer's tail. ExecuteApduBlock
 * validates a whole server-built block before sending any item, then checks each answer's fixed
 * prefix and trailing MAC. The ACOS and CardOS steps chain fixed commands through Send. Steps
 * without a reset run on whatever state the previous call left the card in. cardType stays unknown
 * until InitFamily runs.
 */
#include "card/Card.h"

#include <vector>

#include "lib/CommandApdu.h"
#include "lib/HexConversion.h"
#include "lib/LogText.h"
#include "lib/Logging.h"

namespace {

// Terminal challenge and identity, the same for every activation.
const char kRndIfd[] = "F69A7581B79E239F";
// ReadPubKeys0 sends this after kRndIfd in its 0088 command and returns it as idIfd. Cardos0,
// Cardos4 and Cardos7 also hand out kRndIfd.
const char kIdIfd[] = "3130333031303031";
// Most steps require this status at the end of each answer, and ReadPubKeys1 appends it back to
// the answers it returns.
const char kOk[] = "9000";
// Read command shared by the two ACOS reads that follow a reset.
const char kReadBinary[] = "00B0000000";

// Both log helpers write through logger 0 and drop the text when GetHandle returns no logger.
void LogCardError(const std::string& text) {
    if (Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0)) log->LogError(text);
}

void LogCardMessage(const std::string& text) {
    if (Quarvel::LibLogging* log = Quarvel::LibLogging::GetHandle(0)) log->LogMessage(text);
}

// Splits on "|", dropping empty items.
std::vector<std::string> SplitItems(const std::string& text) {
    std::vector<std::string> items;
    size_t start = 0;
    // Example: "A||B|" yields {"A","B"}, because the empty span between the bars and the one after
    // the last bar are skipped; an empty text yields no items. Using start <= size lets the loop
    // see a final span with no bar after it.
    while (start <= text.size()) {
        size_t end = text.find('|', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) items.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

// Hex digits compare equal in either case; anything that is not a hex digit never matches.
bool SameText(const std::string& a, size_t pos, const std::string& b) {
    // The first test keeps pos inside a and the second leaves room for all of b, so the loop never
    // reads past a's end. An empty b matches at any pos up to a.size().
    if (pos > a.size() || a.size() - pos < b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
        // The comparison goes by digit value, so "6a82" matches "6A82". A non-hex character in b
        // fails even against the same character in a.
        const int digit = Quarvel::HexDigitValue(b[i]);
        if (digit < 0 || Quarvel::HexDigitValue(a[pos + i]) != digit) return false;
    }
    return true;
}

// A status part to compare with the end of an answer: a status word, or a
// longer tail ending in one.
bool IsStatusPart(const std::string& status) { return status.size() >= 4 && Quarvel::IsHexText(status); }

bool IsCommand(const std::string& apdu) {
    std::vector<unsigned char> bytes;
    // The parsed bytes are discarded; only whether CommandApduFromHex accepts the text matters.
    return Quarvel::CommandApduFromHex(apdu, bytes);
}

// An exact number of bytes as hex digits.
bool IsField(const std::string& hex, size_t bytes) { return hex.size() == 2 * bytes && Quarvel::IsHexText(hex); }

// One parsed block item: the command text before any ";", and the expected status after it when
// hasStatus is set.
struct BlockItem {
    std::string command;
    std::string status;
    bool hasStatus = false;
};

} // namespace

// Until InitFamily runs, ChipType gives "unknown" and both version getters give 3.
Card::Card() : pkcs11(nullptr), cardType(Quarvel::CARD_TYPE_UNKNOWN) {}

// Only forgets the token, which SetPKCS11 does not hand over to this object.
Card::~Card() { pkcs11 = nullptr; }

void Card::SetPKCS11(Quarvel::scPKCS11* token) { pkcs11 = token; }

bool Card::Init() { return InitFamily(false); }

bool Card::InitCardOS() { return InitFamily(true); }

// Without a token nothing is read. Otherwise every check runs even after one fails, so each
// problem is logged, and the result is true only when all four pass. cardType is stored even when
// it is unknown.
bool Card::InitFamily(bool cardos) {
    if (!pkcs11) {
        LogCardError("error loading card type");
        return false;
    }
    bool ok = true;
    cardType = pkcs11->GetCardType();
    if (cardType == Quarvel::CARD_TYPE_UNKNOWN) {
        LogCardError("error loading card type");
        ok = false;
    }
    // InitCardOS requires IsCardOS and Init requires IsAcos.
    if (!(cardos ? pkcs11->IsCardOS() : pkcs11->IsAcos())) {
        LogCardError("unsupported card type");
        ok = false;
    }
    if (!pkcs11->GetCinCsn(cinCsn)) {
        LogCardError("error loading cincsn");
        ok = false;
    }
    if (!pkcs11->GetChipId(chipId)) {
        LogCardError("error loading chipid");
        ok = false;
    }
    return ok;
}

std::string Card::GetCinCsn() const { return cinCsn; }

std::string Card::GetChipId() const { return chipId; }

// Every type that is not ACOS 4, CardOS included, reports 3.
float Card::AcosVers() const { return Quarvel::IsAcos4Type(cardType) ? 4.0f : 3.0f; }

std::string Card::ChipType() const {
    // Only the version 4 ACOS chips are named; an A03 card stays "unknown".
    if (Quarvel::IsAcos4Type(cardType)) return "ACOS";
    if (Quarvel::IsCardOSType(cardType)) return "CARDOS";
    return "unknown";
}

// Types that are neither ACOS 4 nor CardOS fall through to "3.0", matching AcosVers.
std::string Card::ChipVersion() const {
    if (Quarvel::IsAcos4Type(cardType)) return "4.0";
    if (Quarvel::IsCardOSType(cardType)) return "5.3";
    return "3.0";
}

// The argument checks come before any traffic, so a malformed apdu or expected value sends nothing
// and leaves lastStatus as it was.
bool Card::SendApdu(const std::string& apdu, const std::string& expected, std::string& data) {
    if (!IsCommand(apdu)) {
        LogCardError("error invalid APDU");
        return false;
    }
    if (!expected.empty() && !IsStatusPart(expected)) {
        LogCardError("error invalid expected status");
        return false;
    }
    std::string response;
    // Cleared before the gate and the send, so a held-back or failed transmission leaves no status
    // word for NoteTransportPinAnswer to act on.
    lastStatus.clear();
    if (!GateOpen()) return false;
    if (!pkcs11 || !pkcs11->SendAPDU_HEX(apdu, response)) {
        LogCardError("error in SendAPDU");
        return false;
    }
    // An answer shorter than four digits leaves lastStatus empty.
    if (response.size() >= 4) lastStatus = response.substr(response.size() - 4);
    if (expected.empty()) {
        data = response;
        return true;
    }
    if (response.size() < expected.size()) {
        LogCardError("length < expected length");
        return false;
    }
    // Example: the answer "0102039000" with expected "9000" splits at 6, giving tail "9000" and
    // data "010203". data is set even when the tail then fails to match.
    const size_t split = response.size() - expected.size();
    const std::string tail = response.substr(split);
    data = response.substr(0, split);
    if (SameText(tail, 0, expected)) return true;
    LogCardError("ACOS Error: " + tail);
    return false;
}

bool Card::ExecuteApduBlock(const std::string& apdus, const std::string& responses, bool longMac, bool mustWrite) {
    const std::vector<std::string> commands = SplitItems(apdus);
    const std::vector<std::string> expectedMacs = SplitItems(responses);
    // Counts are taken after SplitItems, so empty items on either side are ignored before the
    // lengths are compared. An empty block with mustWrite false passes and sends nothing.
    if (commands.size() != expectedMacs.size()) {
        LogCardError("error apdulist length != resplist length");
        return false;
    }
    if (mustWrite && commands.empty()) {
        LogCardError("error apdu block is empty");
        return false;
    }
    // The whole block is checked before its first command reaches the card.
    std::vector<BlockItem> items(commands.size());
    for (size_t i = 0; i < commands.size(); ++i) {
        BlockItem& item = items[i];
        item.command = commands[i];
        // Only the first ";" splits; everything after it becomes the expected status that SendApdu
        // later compares.
        const size_t semicolon = item.command.find(';');
        if (semicolon != std::string::npos) {
            item.status = item.command.substr(semicolon + 1);
            item.command.erase(semicolon);
            item.hasStatus = true;
        }
        if (!IsCommand(item.command)) {
            LogCardError("error invalid APDU in apdu block, item " + std::to_string(i + 1));
            return false;
        }
        if (item.hasStatus && !IsStatusPart(item.status)) {
            LogCardError("error invalid expected status in apdu block, item " + std::to_string(i + 1));
            return false;
        }
        const std::string& mac = expectedMacs[i];
        // mac is never empty, since SplitItems drops empty items, so mac[0] is in range. A leading
        // 'x' exempts the item from both this hex check and the MAC comparison below.
        if (mac[0] != 'x' && !Quarvel::IsHexText(mac)) {
            LogCardError("error invalid expected MAC in apdu block, item " + std::to_string(i + 1));
            return false;
        }
    }

    // Each checked answer must start with this prefix; the two forms differ only in their last
    // byte. minExtra is the number of digits the answer must hold beyond the expected MAC.
    const std::string tlvStart = longMac ? "990290008E08" : "990290008E04";
    const size_t minExtra = longMac ? 8 : 6;
    for (size_t i = 0; i < items.size(); ++i) {
        const BlockItem& item = items[i];
        std::string response;
        if (!SendApdu(item.command, item.status, response)) {
            LogCardError("error sending APDU from persodata");
            return false;
        }
        const std::string& expected = expectedMacs[i];
        // Skipped items are still sent, and SendApdu still checks their status.
        if (expected[0] == 'x') continue;
        if (response.size() <= 11) {
            LogCardError("apdu response invalid length");
            return false;
        }
        if (!SameText(response, 0, tlvStart)) {
            LogCardError("apdu response hat keine TLV Struktur");
            return false;
        }
        if (response.size() < expected.size() + minExtra) {
            LogCardError("apdu response hat ung\xC3\xBCltige L\xC3\xA4nge");
            return false;
        }
        // A bare item leaves the status word at the end of the response.
        const size_t end = item.hasStatus ? response.size() : response.size() - 4;
        // Example: a bare item answers prefix + MAC + "9000", so end is size-4 and the MAC is
        // compared just before the status word. With ";9000", SendApdu has already removed the
        // status, so the MAC must end the data. The length check above keeps end - expected.size()
        // from going below zero.
        if (!SameText(response, end - expected.size(), expected)) {
            LogCardError("apdu mac verify error");
            return false;
        }
    }
    return true;
}

// On failure two messages are logged: SendApdu's own reason first, then failureMessage.
bool Card::Send(const std::string& apdu, const std::string& expected, std::string& data, const char* failureMessage) {
    if (SendApdu(apdu, expected, data)) return true;
    LogCardError(failureMessage);
    return false;
}

bool Card::Refuse(const char* message) {
    LogCardError(message);
    return false;
}

// Without a token nothing is reset.
void Card::ResetCard() {
    // A held-back reset leaves the next command to fail at the gate.
    if (pkcs11 && (!commandGate || commandGate())) pkcs11->Reset();
}

// With no gate set, every command may go.
bool Card::GateOpen() {
    if (!commandGate || commandGate()) return true;
    LogCardError("card command not sent: the activation was cancelled");
    return false;
}

// A failed select ends the read before the read command is sent, and only the final read writes
// data.
bool Card::ReadFileAfterReset(const Step& directory, const Step& file, const char* read, std::string& data) {
    ResetCard();
    std::string unused;
    if (!Send(directory.apdu, kOk, unused, directory.failureMessage)) return false;
    if (!Send(file.apdu, kOk, unused, file.failureMessage)) return false;
    return Send(read, kOk, data, "error READ BINARY (size=200)");
}

// ---- ACOS ----

bool Card::ReadPubKeys0(std::string& cert, std::string& rndIcc, std::string& authIcc, std::string& rndIfd,
                        std::string& idIfd) {
    // Set before the first command, so the caller gets both fixed values even when a later step
    // fails.
    rndIfd = kRndIfd;
    idIfd = kIdIfd;
    if (!ReadFileAfterReset({"00A4000C02DF70", "error SELECT DF_SIG"},
                            {"00A4000C02C001", "error SELECT EF_PK_ICC_AUTH_CV_CERT"}, kReadBinary, cert))
        return false;
    if (!Send("0084000008", kOk, rndIcc, "error generiern und auslesen der Zufallszahl RND_ICC")) return false;
    std::string unused;
    if (!Send("002241A406840189800119", kOk, unused, "error MANAGE_SECURITY_ENVIRONMENT")) return false;
    // The 16 data bytes announced in the header are the two fixed 8-byte values, 16 digits each.
    if (!Send("0088110010" + rndIfd + idIfd + "00", kOk, authIcc, "error apdu after MSE")) return false;
    // Example: a read of 300 digits is cut to its first 258 digits (129 bytes). A shorter read
    // fails even though the challenge and authentication commands have already run.
    if (cert.size() < 258) {
        LogCardError("PK_ICC_AUTH_CV_Cert invalid length");
        return false;
    }
    cert.resize(258);
    return true;
}

bool Card::ReadPubKeys1(const std::string& pkCgaAuth, const std::string& authIfd, const std::string& macRb,
                        const std::string& macCp, std::string& responseRb, std::string& responseCp) {
    // The service's values are checked before the first command.
    const std::string certLc = Quarvel::ShortLc(pkCgaAuth);
    // AUTH_IFD must be exactly 96 bytes (192 digits) and each MAC 4 bytes (8 digits). An empty
    // certLc refuses the step before any command is sent.
    const std::string authLc = Quarvel::ShortLc(authIfd);
    if (certLc.empty()) return Refuse("error invalid PK_CGA_AUTH length");
    if (!IsField(authIfd, 96)) return Refuse("error invalid AUTH_IFD length");
    if (!IsField(macRb, 4)) return Refuse("error invalid MAC_RB length");
    if (!IsField(macCp, 4)) return Refuse("error invalid MAC_CP length");
    std::string unused;
    if (!Send("002241B60D8308A000000118454302800114", kOk, unused, "error SELECT Security Environment in der Karte"))
        return false;
    if (!Send("002A00AE" + certLc + pkCgaAuth, kOk, unused,
              "error Schreiben des CV Zertifikats PK_CGA_AUTH.CV_Cert in die Smartcard"))
        return false;
    if (!Send("002281A40D8308A000000118454303800119", kOk, unused,
              "error Selektieren des Security Environment in der Karte"))
        return false;
    if (!Send("00821100" + authLc + authIfd, kOk, unused, "error Externe Authentifizierung mit Smartcard"))
        return false;
    if (!Send("00A4000C02B001", kOk, unused, "error Select File EF_PK_CH_SIG")) return false;
    // Send removed the matching "9000" tail, so kOk is appended to responseRb and responseCp; the
    // caller sees each answer ending in upper-case "9000".
    if (!Send("0CB00000099701008E04" + macRb + "00", kOk, responseRb, "error READ_BINARY_SM")) return false;
    responseRb += kOk;
    if (!Send("8CFE8800099701008E04" + macCp + "00", kOk, responseCp, "error CORRESPONDENCE_PROOF_SM")) return false;
    responseCp += kOk;
    return true;
}

// Reads the file in the encryption directory after a reset, then returns a fresh card challenge in
// rndIcc. Unlike ReadPubKeys0, no terminal values are handed out.
bool Card::StartWriteEnc(std::string& vk, std::string& rndIcc) {
    if (!ReadFileAfterReset({"00A4000C02DF71", "error SELECT DF_ENC"}, {"00A4000C02C003", "error SELECT EF_VK"},
                            kReadBinary, vk))
        return false;
    return Send("0084000008", kOk, rndIcc, "error generiern und auslesen der Zufallszahl RND_ICC");
}

bool Card::AuthEnc(const std::string& authIfd, std::string& authIccDec) {
    // AUTH_IFD is fixed at 48 bytes here, half the length ReadPubKeys1 requires.
    if (!IsField(authIfd, 48)) return Refuse("error invalid AUTH_IFD length");
    return Send("808A1085" + Quarvel::ShortLc(authIfd) + authIfd + "00", kOk, authIccDec, "error auth enc");
}

// Starts from a reset, so it does not rely on state from earlier steps. The two families use
// different directories and PIN formats.
bool Card::SetSigPin(const std::string& puk) {
    ResetCard();
    std::string unused;
    if (Quarvel::IsCardOSType(cardType)) {
        if (!Send("00A4000C02DF70", kOk, unused, "error SELECT DF_SIG")) return false;
        if (!Send("00A4040C07A0000001184543", kOk, unused, "error SELECT DF SIG PRIV KEY")) return false;
        // Transport PIN 47913 and the new PIN 582604 as ASCII, zero-padded to 8 bytes.
        if (!Send("0024108110"
                  "3437393133000000"
                  "3538323630340000",
                  kOk, unused, "error CHANGE PIN")) {
            // Only a card refusal of the transport PIN sets transportPinRefused. A gate or
            // transmission failure leaves lastStatus empty and the flag unchanged.
            NoteTransportPinAnswer();
            return false;
        }
        pinChanged = true;
    } else {
        if (!Send("00A4000C02DF01", kOk, unused, "error SELECT DF_SIG")) return false;
        // ISO 9564 format-2 PIN blocks: transport PIN 47913, new PIN 582604.
        if (!Send("0020009E082547913FFFFFFFFF", kOk, unused, "error verify tpin")) {
            NoteTransportPinAnswer();
            return false;
        }
        if (!Send("002401810826582604FFFFFFFF", kOk, unused, "error set sigpin")) return false;
        // Set as soon as the new PIN is accepted, so a PUK failure below still reports the PIN as
        // changed.
        pinChanged = true;
        if (puk.size() > 14) {
            LogCardError("error invalid puk len > 14; " + Quarvel::LogSafeText(puk));
            return false;
        }
        // Builds an 8-byte block of 16 digits: "2", the PUK length as one hex digit, the PUK, then
        // F padding. For example, an 8-digit PUK gives "28", its digits and six F. The length
        // check above keeps the index within the 15-character table.
        const std::string pukBlock =
            "2" + std::string(1, "0123456789ABCDE"[puk.size()]) + puk + std::string(14 - puk.size(), 'F');
        if (!Send("002401830"
                  "8" +
                      pukBlock,
                  kOk, unused, "error set sig puk"))
            return false;
    }
    LogCardMessage("SetSigPin success");
    return true;
}

// ---- CardOS ----

bool Card::Cardos0(std::string& version, std::string& chDs, std::string& caCs, std::string& rndIcc,
                   std::string& rndIfd) {
    // rndIfd is set before any command, as in the ACOS read.
    rndIfd = kRndIfd;
    if (!ReadFileAfterReset({"00A4000C023F00", "error SELECT MF"}, {"00A4000C020032", "error SELECT EF_Version"},
                            "00B2000000", version))
        return false;
    std::string unused;
    if (!Send("00A4000C02DF01", kOk, unused, "error SELECT DF_SIG")) return false;
    // A missing certificate file is reported to the server, not an error.
    if (!Send("00A4000C02C000", "", chDs, "error SELECT C_X509_CH_DS")) return false;
    // With expected empty, chDs and caCs receive the whole answer, status word included, so the
    // caller sees the card's status for each file.
    if (!Send("00A4000C02C608", "", caCs, "error SELECT EF_C_X509_CA_CS")) return false;
    return Send("0084000008", kOk, rndIcc, "error get challange");
}

bool Card::MutualAuthenticate(const std::string& authIfd, std::string& authIcc) {
    // An empty lc refuses the step before anything is sent. Cardos1, Cardos5 and Cardos8 all end
    // here and differ only in the challenge step that came before them.
    const std::string lc = Quarvel::ShortLc(authIfd);
    if (lc.empty()) return Refuse("error invalid AUTH_IFD length");
    return Send("00820081" + lc + authIfd + "00", kOk, authIcc, "error get AuthIcc");
}

bool Card::Cardos1(const std::string& authIfd, std::string& authIcc) { return MutualAuthenticate(authIfd, authIcc); }

// macRequest is sent as given. Its answer must end in "9000", which is removed from smPuKss.
bool Card::Cardos2(const std::string& macRequest, std::string& smPuKss) {
    return Send(macRequest, kOk, smPuKss, "error get SMPuKSS");
}

// A failed write whose answer is a refusal status marks the transport PIN as refused.
bool Card::WriteTPin(const std::string& apdu) {
    std::string unused;
    if (Send(apdu, kOk, unused, "error write sig tpin")) return true;
    NoteTransportPinAnswer();
    return false;
}

// Reads the lastStatus left by the latest SendApdu and compares the card's text as answered; "63C"
// is tested as a prefix.
void Card::NoteTransportPinAnswer() {
    // 6983 blocked, 6984 used up, 6985 no longer the transport PIN, 63Cx wrong PIN.
    if (lastStatus == "6983" || lastStatus == "6984" || lastStatus == "6985" || lastStatus.rfind("63C", 0) == 0)
        transportPinRefused = true;
}

// Resets, then selects through MF into the encryption directory before reading two files and a
// challenge. As in Cardos0, the file answers keep their status words.
bool Card::Cardos4(std::string& chAut, std::string& caCs, std::string& rndIcc, std::string& rndIfd) {
    rndIfd = kRndIfd;
    ResetCard();
    std::string unused;
    if (!Send("00A4000C023F00", kOk, unused, "error SELECT MF")) return false;
    if (!Send("00A4000C02DF02", kOk, unused, "error SELECT DF_ENC")) return false;
    if (!Send("00A4000C022F01", "", chAut, "error SELECT C_X509_CH_AUT")) return false;
    if (!Send("00A4000C022F02", "", caCs, "error SELECT C_X509_CA_CS")) return false;
    return Send("0084000008", kOk, rndIcc, "error get challange");
}

bool Card::Cardos5(const std::string& authIfd, std::string& authIcc) { return MutualAuthenticate(authIfd, authIcc); }

// Only resets, selects MF and fetches a challenge for the mutual authentication that follows.
bool Card::Cardos7(std::string& rndIcc, std::string& rndIfd) {
    rndIfd = kRndIfd;
    ResetCard();
    std::string unused;
    if (!Send("00A4000C023F00", kOk, unused, "error SELECT MF")) return false;
    return Send("0084000008", kOk, rndIcc, "error get challange");
}

bool Card::Cardos8(const std::string& authIfd, std::string& authIcc) { return MutualAuthenticate(authIfd, authIcc); }

// The apdu comes from the caller unchecked here; SendApdu still rejects a malformed one.
bool Card::WriteCinCsnCardos(const std::string& apdu) {
    std::string unused;
    return Send(apdu, kOk, unused, "error write cin csn");
}

bool Card::WriteMfPinPukCardos(const std::string& pinApdu, const std::string& pukApdu) {
    // Neither goes to the card unless both are whole commands.
    if (!IsCommand(pinApdu) || !IsCommand(pukApdu)) {
        LogCardError("error invalid APDU");
        LogCardError("error write cin csn");
        return false;
    }
    std::string unused;
    if (!Send(pinApdu, kOk, unused, "error write cin csn")) return false;
    return Send(pukApdu, kOk, unused, "error write cin csn");
}
