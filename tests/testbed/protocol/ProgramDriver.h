/*
 * Drives an emulated card through the card-side command sequences, keeping every command, response
 * and result as a hex string. SendApdu is the single path to the card: it decodes the command,
 * transmits it through the referenced CardEmulator and splits the expected status word off the
 * response. Several steps begin with card_.Reset() and so start from a fresh card state. The steps
 * that don't reset rely on the selection and security state the previous step left, so, for
 * example, ReadPubKeys1 only works after ReadPubKeys0. Any failure returns false and leaves a
 * message in lastError.
 */
#pragma once
// Plays the program's card side against an emulated card: the APDUs are
// built as hex strings exactly as the product builds them, and blocks run
// through the same checks as its ExecuteApduBlock. Test equipment only.
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "common/Hex.h"
#include "emu/CardEmulator.h"

namespace fenrola::testbed::testing {

class ProgramDriver {
public:
    // Keeps only a reference, so the emulator must outlive the driver, and every step changes that
    // emulator's state.
    explicit ProgramDriver(CardEmulator& card) : card_(card) {}

    // Holds the message of the most recent failure and is not cleared by a later success. When
    // SendApdu fails inside a step, the step's own Fail call replaces SendApdu's more specific
    // message.
    std::string lastError;

    // With an empty expected, any response is accepted and data receives all of it, status word
    // included. Otherwise the response must end with expected and data gets only what comes before
    // it; e.g. response "01029000" with expected "9000" yields data "0102".
    bool SendApdu(const std::string& apdu, const std::string& expected, std::string& data) {
        Bytes command;
        // A command that does not decode, or decodes to nothing, fails before anything reaches the
        // card.
        if (!FromHex(apdu, command) || command.empty()) return Fail("error in SendAPDU");
        std::string response = ToHex(card_.Transmit(command));
        if (expected.empty()) {
            data = response;
            return true;
        }
        if (response.size() < expected.size()) return Fail("length < expected length");
        std::string tail = response.substr(response.size() - expected.size());
        data = response.substr(0, response.size() - expected.size());
        if (tail != expected) return Fail("ACOS Error: " + tail);
        return true;
    }

    // apdus and responses are '|'-separated lists paired by position. A command may carry ';'
    // followed by its expected status. A response entry starting with 'x' skips verification; any
    // other entry is the MAC that the card's response must contain.
    bool ExecuteApduBlock(const std::string& apdus, const std::string& responses, bool longMac) {
        std::vector<std::string> commands = Split(apdus);
        std::vector<std::string> expected = Split(responses);
        if (commands.size() != expected.size()) return Fail("error apdulist length != resplist length");
        for (std::size_t i = 0; i < commands.size(); ++i) {
            std::string command = commands[i];
            std::string status;
            std::size_t semi = command.find(';');
            if (semi != std::string::npos) {
                status = command.substr(semi + 1);
                command = command.substr(0, semi);
            }
            std::string response;
            if (!SendApdu(command, status, response)) return Fail("error sending APDU from persodata");
            const std::string& mac = expected[i];
            // Split drops empty items, so mac has at least one character here and mac[0] is in
            // range.
            if (mac[0] == 'x') continue;
            // At least 12 hex characters are needed for the 12-character prefix comparison below.
            if (response.size() <= 11) return Fail("apdu response invalid length");
            if (response.compare(0, 12, longMac ? "990290008E08" : "990290008E04") != 0)
                return Fail("apdu response hat keine TLV Struktur");
            if (response.size() < mac.size() + (longMac ? 8 : 6)) return Fail("apdu response hat ungueltige Laenge");
            // When no status was given (fewer than 4 characters), SendApdu left the 4-character
            // status word on the response, so the MAC ends 4 characters earlier. E.g.
            // "990290008E04AABBCCDD9000" with mac "AABBCCDD": end is 20, so characters 12 to 19
            // are compared.
            std::size_t end = response.size() - (status.size() < 4 ? 4 : 0);
            if (response.substr(end - mac.size(), mac.size()) != mac) return Fail("apdu mac verify error");
        }
        return true;
    }

    // ---------------------------------------------------------- identity

    bool ReadChipId(bool acos, std::string& chipId) {
        // ACOS cards answer one proprietary command. Other cards select a file and read it, and
        // only the last response in a is checked. Because expected is empty the status word stays
        // on the response, so the lengths are 16 or 24 id characters plus 4.
        std::string a;
        if (acos) {
            if (!SendApdu("80F6000008", "", a) || a.size() < 16 + 4) return Fail("error loading chipid");
            chipId = a.substr(0, 16);
            return true;
        }
        if (!SendApdu("00A4000C023F00", "", a) || !SendApdu("00A4000C022F02", "", a) ||
            !SendApdu("00B0000000", "", a) || a.size() < 24 + 4)
            return Fail("error loading chipid");
        chipId = a.substr(0, 24);
        return true;
    }

    // ---------------------------------------------------------- ACOS

    bool ReadPubKeys0(std::string& cert, std::string& rndIcc, std::string& authIcc, std::string& rndIfd,
                      std::string& idIfd) {
        // Fixed host values are handed back so the caller uses exactly what the card received in
        // the authenticate command below.
        rndIfd = "F69A7581B79E239F";
        idIfd = "3130333031303031";
        card_.Reset();
        std::string d;
        if (!SendApdu("00A4000C02DF70", "9000", d)) return Fail("error SELECT DF_SIG");
        if (!SendApdu("00A4000C02C001", "9000", d)) return Fail("error SELECT EF_PK_ICC_AUTH_CV_CERT");
        if (!SendApdu("00B0000000", "9000", cert)) return Fail("error READ BINARY (size=200)");
        if (!SendApdu("0084000008", "9000", rndIcc)) return Fail("error generiern und auslesen der Zufallszahl RND_ICC");
        if (!SendApdu("002241A406840189800119", "9000", d)) return Fail("error MANAGE_SECURITY_ENVIRONMENT");
        // Sends rndIfd followed by idIfd; the card's answer becomes authIcc.
        if (!SendApdu("0088110010" + rndIfd + idIfd + "00", "9000", authIcc)) return Fail("error apdu after MSE");
        // Only the first 258 hex characters (129 bytes) are kept; shorter data fails.
        if (cert.size() < 258) return Fail("PK_ICC_AUTH_CV_Cert invalid length");
        cert = cert.substr(0, 258);
        return true;
    }

    bool ReadPubKeys1(const std::string& pkCgaAuth, const std::string& authIfd, const std::string& macRb,
                      const std::string& macCp, std::string& responseRb, std::string& responseCp) {
        // No reset here: this continues in the state ReadPubKeys0 left, so it must follow it.
        std::string d;
        if (!SendApdu("002241B60D8308A000000118454302800114", "9000", d))
            return Fail("error SELECT Security Environment in der Karte");
        // The Lc byte is the certificate's byte count from LengthByte.
        if (!SendApdu("002A00AE" + LengthByte(pkCgaAuth) + pkCgaAuth, "9000", d))
            return Fail("error Schreiben des CV Zertifikats PK_CGA_AUTH.CV_Cert in die Smartcard");
        if (!SendApdu("002281A40D8308A000000118454303800119", "9000", d))
            return Fail("error Selektieren des Security Environment in der Karte");
        if (!SendApdu("0082110060" + authIfd, "9000", d)) return Fail("error Externe Authentifizierung mit Smartcard");
        if (!SendApdu("00A4000C02B001", "9000", d)) return Fail("error Select File EF_PK_CH_SIG");
        if (!SendApdu("0CB00000099701008E04" + macRb + "00", "9000", responseRb)) return Fail("error READ_BINARY_SM");
        // Adds back the status word SendApdu stripped, so the caller receives the complete
        // response; the same is done for responseCp.
        responseRb += "9000";
        if (!SendApdu("8CFE8800099701008E04" + macCp + "00", "9000", responseCp))
            return Fail("error CORRESPONDENCE_PROOF_SM");
        responseCp += "9000";
        return true;
    }

    bool StartWriteEnc(std::string& vk, std::string& rndIcc) {
        card_.Reset();
        std::string d;
        if (!SendApdu("00A4000C02DF71", "9000", d)) return Fail("error SELECT DF_ENC");
        if (!SendApdu("00A4000C02C003", "9000", d)) return Fail("error SELECT EF_VK");
        if (!SendApdu("00B0000000", "9000", vk)) return Fail("error READ BINARY (size=200)");
        if (!SendApdu("0084000008", "9000", rndIcc)) return Fail("error generiern und auslesen der Zufallszahl RND_ICC");
        return true;
    }

    bool AuthEnc(const std::string& authIfd, std::string& authIccDec) {
        if (!SendApdu("808A108530" + authIfd + "00", "9000", authIccDec)) return Fail("error auth enc");
        return true;
    }

    // For CardOS a single CHANGE PIN with a fixed 16-byte data field is sent. Other cards verify a
    // fixed transport PIN, set a fixed signature PIN, then set the PUK.
    bool SetSigPin(bool cardos, const std::string& puk) {
        card_.Reset();
        std::string d;
        if (cardos) {
            if (!SendApdu("00A4000C02DF70", "9000", d)) return Fail("error SELECT DF_SIG");
            if (!SendApdu("00A4040C07A0000001184543", "9000", d)) return Fail("error SELECT DF SIG PRIV KEY");
            if (!SendApdu("0024108110" "3437393133000000" "3538323630340000", "9000", d)) return Fail("error CHANGE PIN");
            return true;
        }
        if (!SendApdu("00A4000C02DF01", "9000", d)) return Fail("error SELECT DF_SIG");
        if (!SendApdu("0020009E082547913FFFFFFFFF", "9000", d)) return Fail("error verify tpin");
        if (!SendApdu("002401810826582604FFFFFFFF", "9000", d)) return Fail("error set sigpin");
        // Keeps puk.size() within the 15-character digit table indexed below.
        if (puk.size() > 14) return Fail("error invalid puk len > 14; " + puk);
        // The data field is '2', one hex digit for the PUK length, the PUK, then 'F' padding,
        // always 16 hex characters to match Lc 08. E.g. PUK "123456" gives "26123456FFFFFFFF".
        std::string apdu = "00240183082" + std::string(1, "0123456789ABCDE"[puk.size()]) + puk +
                           std::string(14 - puk.size(), 'F');
        if (!SendApdu(apdu, "9000", d)) return Fail("error set sig puk");
        return true;
    }

    // ---------------------------------------------------------- CardOS

    bool Cardos0(std::string& version, std::string& chDs, std::string& caCs, std::string& rndIcc,
                 std::string& rndIfd) {
        rndIfd = "F69A7581B79E239F";
        card_.Reset();
        std::string d;
        if (!SendApdu("00A4000C023F00", "9000", d)) return Fail("error SELECT MF");
        if (!SendApdu("00A4000C020032", "9000", d)) return Fail("error SELECT EF_Version");
        if (!SendApdu("00B2000000", "9000", version)) return Fail("error READ BINARY (size=200)");
        if (!SendApdu("00A4000C02DF01", "9000", d)) return Fail("error SELECT DF_SIG");
        // Empty expected: the whole SELECT response, status included, goes to chDs and caCs, and
        // no status is checked for these two commands.
        if (!SendApdu("00A4000C02C000", "", chDs)) return Fail("error SELECT C_X509_CH_DS");
        if (!SendApdu("00A4000C02C608", "", caCs)) return Fail("error SELECT EF_C_X509_CA_CS");
        if (!SendApdu("0084000008", "9000", rndIcc)) return Fail("error get challange");
        return true;
    }

    bool Cardos1(const std::string& authIfd, std::string& authIcc) {
        // The length byte counts only authIfd; the trailing "00" comes after the data.
        if (!SendApdu("00820081" + LengthByte(authIfd) + authIfd + "00", "9000", authIcc))
            return Fail("error get AuthIcc");
        return true;
    }

    bool Cardos2(const std::string& macRequest, std::string& smPuKss) {
        if (!SendApdu(macRequest, "9000", smPuKss)) return Fail("error get SMPuKSS");
        return true;
    }

    bool WriteTPin(const std::string& apdu) {
        std::string d;
        // Fail returns false, so the result is SendApdu's, and lastError is replaced on failure.
        return SendApdu(apdu, "9000", d) || Fail("error write sig tpin");
    }

    bool Cardos4(std::string& chAut, std::string& caCs, std::string& rndIcc, std::string& rndIfd) {
        rndIfd = "F69A7581B79E239F";
        card_.Reset();
        std::string d;
        if (!SendApdu("00A4000C023F00", "9000", d)) return Fail("error SELECT MF");
        if (!SendApdu("00A4000C02DF02", "9000", d)) return Fail("error SELECT DF_ENC");
        // As in Cardos0, these SELECTs return their full responses with status and are not
        // checked.
        if (!SendApdu("00A4000C022F01", "", chAut)) return Fail("error SELECT C_X509_CH_AUT");
        if (!SendApdu("00A4000C022F02", "", caCs)) return Fail("error SELECT C_X509_CA_CS");
        if (!SendApdu("0084000008", "9000", rndIcc)) return Fail("error get challange");
        return true;
    }

    bool Cardos7(std::string& rndIcc, std::string& rndIfd) {
        rndIfd = "F69A7581B79E239F";
        card_.Reset();
        std::string d;
        if (!SendApdu("00A4000C023F00", "9000", d)) return Fail("error SELECT MF");
        if (!SendApdu("0084000008", "9000", rndIcc)) return Fail("error get challange");
        return true;
    }

    bool WriteCinCsnCardos(const std::string& apdu) {
        std::string d;
        return SendApdu(apdu, "9000", d) || Fail("error write cin csn");
    }

    // The PIN is written first, and a failure there stops the PUK from being sent. Both failures
    // leave the same message.
    bool WriteMfPinPukCardos(const std::string& pinApdu, const std::string& pukApdu) {
        std::string d;
        if (!SendApdu(pinApdu, "9000", d)) return Fail("error write cin csn");
        return SendApdu(pukApdu, "9000", d) || Fail("error write cin csn");
    }

private:
    // Returning false lets each step write return Fail(...).
    bool Fail(const std::string& message) {
        lastError = message;
        return false;
    }

    // Gives two lowercase hex digits for the byte count hex.size()/2, masked to one byte: 96 hex
    // characters give "30", and counts of 256 bytes or more wrap around.
    static std::string LengthByte(const std::string& hex) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(hex.size() / 2) & 0xFF);
        return buf;
    }

    // Splits on '|' and drops empty items, so "a||b|" gives two items. ExecuteApduBlock compares
    // the counts after that dropping.
    static std::vector<std::string> Split(const std::string& list) {
        std::vector<std::string> out;
        std::stringstream s(list);
        std::string item;
        while (std::getline(s, item, '|'))
            if (!item.empty()) out.push_back(item);
        return out;
    }

    CardEmulator& card_;
};

} // namespace fenrola::testbed::testing
