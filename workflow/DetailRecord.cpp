/*
 * Turns each activation attempt into one JSON line, appends it to a shared file under a lock with
 * fsync, and reads the lines back as ActivationDetail records for checks on a card's history. On
 * the write side, DetailRecordLine puts the fields in a fixed order, repairs text to UTF-8 and
 * writes empty optional facts as null; AppendDetailRecordTo then appends the line. On the read
 * side, ReadDetailRecords parses each line with ParseDetailRecordLine and drops any that fail.
 * IsCardStuck and HasConfirmedRecord scan the records in file order and compare chip ids and token
 * serials through Key, so blanks and letter case do not matter.
 */
#include "workflow/DetailRecord.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <chrono>
#include <sstream>

#include <openssl/bn.h>
#include <openssl/x509.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "lib/FileAndDirectory.h"
#include "lib/FileLock.h"
#include "lib/OpenSslPtr.h"
#include "lib/SafeOpen.h"
#include "lib/slCertificate.h"

namespace {

// Operators share the file through their group, as the issuance log; it
// holds e-mail addresses, so nobody else may read it.
constexpr mode_t kFileMode = 0660;

// JSON text must be UTF-8: a byte that does not start or continue a valid
// sequence becomes U+FFFD instead of spoiling the whole line.
std::string ValidUtf8(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The lead byte fixes the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three,
        // 11110xxx four. Any other byte, such as a lone continuation byte or 0xF8 and above, gets
        // length 0 and is replaced. Example: 0xC3 has 110 as its top three bits, so its length is
        // 2.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length > 0 && i + length <= text.size();
        // Each following byte must have the form 10xxxxxx. A sequence cut off by the end of the
        // text has already failed the bounds check above.
        for (size_t k = 1; valid && k < length; ++k) valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
            unsigned long code = c & (0x7F >> length);
            // The lead byte keeps its low bits (0x7F >> 2 = 0x1F for a two-byte lead), and each
            // continuation byte adds six bits. Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9,
            // which reaches the two-byte minimum of 0x80.
            for (size_t k = 1; k < length; ++k) code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            // Indexed by length. Entries 0 and 1 are never read, because single bytes skip this
            // check. An overlong C0 80 decodes to 0 and fails the 0x80 minimum.
            static const unsigned long kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
            valid = code >= kMinimum[length] && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        }
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only the one bad byte is replaced, and the scan goes on at the next byte, so a valid
            // sequence right after it is kept.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Every string value passes through ValidUtf8 and is handed over with its explicit length, so an
// embedded NUL byte does not cut the value short.
void Text(Writer& json, const char* key, const std::string& value) {
    json.Key(key);
    const std::string text = ValidUtf8(value);
    json.String(text.c_str(), static_cast<rapidjson::SizeType>(text.size()));
}

// Facts that may be unknown are null rather than "".
void Optional(Writer& json, const char* key, const std::string& value) {
    if (value.empty()) {
        json.Key(key);
        json.Null();
    } else {
        Text(json, key, value);
    }
}

void Flag(Writer& json, const char* key, bool value) {
    json.Key(key);
    json.Bool(value);
}

// A missing member and a null both read as empty, matching Optional on the write side. Only a
// value of another type makes the whole line unreadable.
bool ReadText(const rapidjson::Value& object, const char* key, std::string& out) {
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd() || member->value.IsNull()) {
        out.clear();
        return true;
    }
    if (!member->value.IsString()) return false;
    out.assign(member->value.GetString(), member->value.GetStringLength());
    return true;
}

// A missing flag reads as false, so lines written without it still parse. A value that is not a
// bool rejects the line.
bool ReadFlag(const rapidjson::Value& object, const char* key, bool& out) {
    const auto member = object.FindMember(key);
    if (member == object.MemberEnd()) {
        out = false;
        return true;
    }
    if (!member->value.IsBool()) return false;
    out = member->value.GetBool();
    return true;
}

// Chip ids and token serials: blanks around them and letter case do not count.
std::string Key(const std::string& text) {
    // Only spaces are trimmed, not tabs. An empty or all-blank id gives an empty key, which
    // callers treat as never matching. Example: " ab12 " becomes "AB12".
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return std::string();
    std::string key = text.substr(first, text.find_last_not_of(' ') - first + 1);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// How long a record waits for another process's lock before it is written
// without: a colleague holding the lock must not hang the run.
constexpr std::chrono::milliseconds kLockPatience{5000};

} // namespace

std::string DetailRecordPath() {
    return Quarvel::CombinePaths(Quarvel::GetSystemStateDir(), "quarvel-fenrola/activations.jsonl");
}

// The member order here is the order on disk. errorCode is always written as an int, because
// ParseDetailRecordLine refuses a line without it.
std::string DetailRecordLine(const ActivationDetail& d) {
    rapidjson::StringBuffer buffer;
    Writer json(buffer);
    json.StartObject();
    Text(json, "time", d.time);
    Text(json, "user", d.user);
    Text(json, "version", d.version);
    Text(json, "prefix", d.prefix);
    Text(json, "number", d.number);
    Text(json, "email", d.email);
    Text(json, "result", d.result);
    json.Key("errorCode");
    json.Int(d.errorCode);
    Text(json, "stage", d.stage);
    Optional(json, "family", d.family);
    Optional(json, "model", d.model);
    Optional(json, "tokenSerial", d.tokenSerial);
    Optional(json, "chipId", d.chipId);
    Optional(json, "certificateSerial", d.certificateSerialHex);
    Optional(json, "notAfter", d.notAfter);
    Optional(json, "certStorePath", d.certStorePath);
    Flag(json, "pinChangeReached", d.pinChangeReached);
    Flag(json, "doneConfirmed", d.doneConfirmed);
    json.EndObject();
    return std::string(buffer.GetString(), buffer.GetSize());
}

bool ParseDetailRecordLine(const std::string& line, ActivationDetail& d) {
    rapidjson::Document doc;
    doc.Parse(line.c_str(), line.size());
    // A line that is not a single JSON object is refused here, for example a line torn by a crash.
    if (doc.HasParseError() || !doc.IsObject()) return false;
    const auto code = doc.FindMember("errorCode");
    if (code == doc.MemberEnd() || !code->value.IsInt()) return false;
    // Fields are read into a fresh record, and d is replaced only when every field succeeded, so a
    // refused line leaves the caller's record untouched.
    ActivationDetail out;
    out.errorCode = code->value.GetInt();
    const bool ok =
        ReadText(doc, "time", out.time) && ReadText(doc, "user", out.user) && ReadText(doc, "version", out.version) &&
        ReadText(doc, "prefix", out.prefix) && ReadText(doc, "number", out.number) &&
        ReadText(doc, "email", out.email) && ReadText(doc, "result", out.result) && ReadText(doc, "stage", out.stage) &&
        ReadText(doc, "family", out.family) && ReadText(doc, "model", out.model) &&
        ReadText(doc, "tokenSerial", out.tokenSerial) && ReadText(doc, "chipId", out.chipId) &&
        ReadText(doc, "certificateSerial", out.certificateSerialHex) && ReadText(doc, "notAfter", out.notAfter) &&
        ReadText(doc, "certStorePath", out.certStorePath) && ReadFlag(doc, "pinChangeReached", out.pinChangeReached) &&
        ReadFlag(doc, "doneConfirmed", out.doneConfirmed);
    // A line that parses but has an empty or missing result does not count as a record.
    if (!ok || out.result.empty()) return false;
    d = std::move(out);
    return true;
}

bool AppendDetailRecord(const ActivationDetail& detail) {
    const std::string path = DetailRecordPath();
    // rfind('/') + 1 keeps the trailing slash, so ".../quarvel-fenrola/activations.jsonl" gives
    // ".../quarvel-fenrola/", the folder with its slash.
    Quarvel::CreateDirectories(path.substr(0, path.rfind('/') + 1));
    return AppendDetailRecordTo(path, detail);
}

bool AppendDetailRecordTo(const std::string& path, const ActivationDetail& detail) {
    // SafeOpen: no FIFO, device or link of another user in place of the file.
    Quarvel::SafeOpenResult fd = Quarvel::SafeOpen(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, kFileMode);
    if (!fd && fd.error == EEXIST) {
        fd = Quarvel::SafeOpen(path, O_RDWR | O_APPEND);
        // Write access alone is enough; the check of the last byte is then skipped.
        if (!fd && fd.problem == Quarvel::FileProblem::Permission) fd = Quarvel::SafeOpen(path, O_WRONLY | O_APPEND);
    }
    if (!fd) return false;
    // Applied only by the process that created the file, so the group gets write access whatever
    // the umask removed.
    if (fd.created) fchmod(fd.fd.Get(), kFileMode);
    const std::string line = DetailRecordLine(detail) + '\n';
    // The lock keeps the check of the last byte and the write together when
    // another operator's process appends at the same moment.
    Quarvel::FileLock lock(fd.fd.Get(), kLockPatience);
    // When the last byte is not a line feed, for example after a line cut short, a line feed goes
    // first so this record starts on its own line.
    const std::string out = Quarvel::EndsWithLineFeed(fd.fd.Get()) ? line : '\n' + line;
    // Success needs both the complete write and the fsync. The lock is released before the
    // descriptor, because it was declared after it.
    if (!Quarvel::WriteAllTo(fd.fd.Get(), out)) return false;
    return fsync(fd.fd.Get()) == 0;
}

std::vector<ActivationDetail> ReadDetailRecords(const std::string& path) {
    std::vector<ActivationDetail> records;
    // Read without waiting on a FIFO in place of the file.
    Quarvel::SafeOpenResult fd = Quarvel::SafeOpen(path, O_RDONLY, 0, Quarvel::OwnerRule::Anyone);
    std::string content;
    char chunk[65536];
    ssize_t n;
    // Reads interrupted by EINTR are repeated. Any other error or end of file stops the loop, and
    // whatever was read so far is still parsed. A failed open leaves content empty, so a missing
    // file gives no records.
    while (fd && ((n = read(fd.fd.Get(), chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) content.append(chunk, static_cast<size_t>(n));
    std::istringstream in(content);
    std::string line;
    // getline splits on line feeds. A blank or torn line fails to parse and is skipped.
    while (std::getline(in, line)) {
        ActivationDetail detail;
        if (ParseDetailRecordLine(line, detail)) records.push_back(std::move(detail));
    }
    return records;
}

// The last matching record decides. A confirmed run clears the stuck state, an unconfirmed run
// that reached the PIN change sets it, and a run that did neither leaves it as it was. Example: a
// record with the PIN changed but unconfirmed, then a record that reached nothing, gives true;
// adding a confirmed record after them gives false.
bool IsCardStuck(const std::vector<ActivationDetail>& records, const std::string& chipId) {
    const std::string wanted = Key(chipId);
    if (wanted.empty()) return false;
    bool stuck = false;
    for (const ActivationDetail& record : records) {
        if (Key(record.chipId) != wanted) continue;
        if (record.doneConfirmed)
            stuck = false;
        else if (record.pinChangeReached)
            stuck = true;
    }
    return stuck;
}

// An empty serial never matches, so records without a token serial can never confirm a card.
bool HasConfirmedRecord(const std::vector<ActivationDetail>& records, const std::string& tokenSerial) {
    const std::string wanted = Key(tokenSerial);
    if (wanted.empty()) return false;
    for (const ActivationDetail& record : records) {
        if (record.doneConfirmed && Key(record.tokenSerial) == wanted) return true;
    }
    return false;
}

// gmtime_r gives UTC, so records from machines in different time zones compare directly. The 20
// characters plus the terminator fit the 32-byte buffer.
std::string DetailRecordTime() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Both outputs are set only on success. On any failure they keep what the caller put in them.
bool CertificateSerialAndNotAfter(const std::vector<unsigned char>& der, std::string& serialHex,
                                  std::string& notAfter) {
    Quarvel::slCertificate cert;
    if (der.empty() || !cert.LoadFromBuffer(der)) return false;
    const std::string serial = cert.GetSerialNumber(); // "0x" + hex
    const std::string until = cert.GetNotAfter();
    // A serial of two characters or fewer has nothing after the "0x" prefix, so it counts as
    // unreadable.
    if (serial.size() <= 2 || until.empty()) return false;
    serialHex = serial.substr(2);
    notAfter = until;
    return true;
}
