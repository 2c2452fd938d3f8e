/*
 * Keeps the set of activated chip ids in memory, mirrored to a file with one id per line, and
 * writes each activation's certificates as PEM files. One mutex guards the folder path and the
 * set. Open has to run first, because RecordActivation builds its paths from the folder it stores.
 */
#include "service/ServiceState.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>

#include <openssl/pem.h>

#include "common/OpenSslPtr.h"
#include "service/TlsCredentials.h"

namespace fenrola::testbed::service {
namespace {

// Wraps the DER bytes as "CERTIFICATE" PEM without parsing them. Failure gives an empty string,
// which RecordActivation treats as an error.
std::string DerToPem(const Bytes& der) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio(bio.get(), "CERTIFICATE", "", der.data(), static_cast<long>(der.size())) <= 0) return {};
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(len));
}

// Index 0 gives "sig", 1 gives "enc", and 2 gives "cert3".
std::string CertificateFileSuffix(size_t index) {
    if (index == 0) return "sig";
    if (index == 1) return "enc";
    return "cert" + std::to_string(index + 1);
}

} // namespace

// Non-empty and at most 64 hex digits. The unsigned char cast keeps isxdigit defined for bytes
// above 127.
bool IsHexChipId(const std::string& chipId) {
    return !chipId.empty() && chipId.size() <= 64 &&
           std::all_of(chipId.begin(), chipId.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

std::string NormalizeChipId(const std::string& chipId) {
    std::string out = chipId;
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

bool ServiceState::Open(const std::string& dir, std::string& error) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::error_code ec;
    std::filesystem::create_directories(dir + "/" + kCertificatesFolder, ec);
    if (ec) {
        error = "cannot create " + dir + ": " + ec.message();
        return false;
    }
    dir_ = dir;
    activated_.clear();
    std::string path = dir + "/" + kActivatedFile, content;
    // With no list file yet, the state opens with no activated chips.
    if (!std::filesystem::exists(path, ec)) return true;
    if (!ReadWholeFile(path, content)) {
        error = "cannot read " + path;
        return false;
    }
    std::istringstream lines(content);
    std::string line;
    while (std::getline(lines, line)) {
        // Strips the CR of CRLF lines. Lines that are not hex are skipped, and spellings that
        // differ only in case collapse into one id.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (IsHexChipId(line)) activated_.insert(NormalizeChipId(line));
    }
    return true;
}

bool ServiceState::IsActivated(const std::string& chipId) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return activated_.count(NormalizeChipId(chipId)) != 0;
}

bool ServiceState::RecordActivation(const std::string& chipId, const std::vector<Bytes>& certificatesDer,
                                    std::string& error) {
    // The id becomes part of file names: nothing but hex gets that far.
    if (!IsHexChipId(chipId)) {
        error = "chip id is not hex";
        return false;
    }
    const std::string id = NormalizeChipId(chipId);
    std::lock_guard<std::mutex> lock(mutex_);
    // Certificates are written before the list. A failure part-way leaves the earlier PEM files on
    // disk while the chip stays unrecorded.
    for (size_t i = 0; i < certificatesDer.size(); ++i) {
        std::string pem = DerToPem(certificatesDer[i]);
        std::string path = dir_ + "/" + kCertificatesFolder + "/" + id + "-" + CertificateFileSuffix(i) + ".pem";
        if (pem.empty()) {
            error = "cannot encode " + path;
            return false;
        }
        if (!WriteFileAtomically(path, pem, false, error)) return false;
    }
    // Works on a copy and swaps it in only after the list file is written, so a failed write
    // leaves memory matching the file. The file is rewritten whole, in sorted order.
    std::set<std::string> next = activated_;
    next.insert(id);
    std::string content;
    for (const auto& chip : next) content += chip + "\n";
    if (!WriteFileAtomically(dir_ + "/" + kActivatedFile, content, false, error)) return false;
    activated_ = std::move(next);
    return true;
}

std::vector<std::string> ServiceState::ActivatedChips() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // The ids come out sorted, since the set is ordered.
    return {activated_.begin(), activated_.end()};
}

} // namespace fenrola::testbed::service
