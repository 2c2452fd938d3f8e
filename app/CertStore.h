#pragma once
// The certificate file in ~/CertStore that a successful activation leaves,
// the same for the window and the unattended mode. No toolkit display needed.
#include <ctime>
#include <string>
#include <vector>

// "Registrierkasse_<number>_<date>_<time>.txt": the number as the operator
// typed it (not normalised, blanks kept), with the characters a file name
// cannot hold and control characters (below 0x20, and 0x7F) replaced by "_",
// and the local date and time of when.
std::string CertStoreFileName(const std::string& typedNumber, std::time_t when);

// The file's PEM text for a certificate's DER bytes.
std::string CertStorePem(const std::vector<unsigned char>& der);

// Writes the certificate into <home>/CertStore (made when missing, logged as
// "CertStore folder created") under CertStoreFileName for now, or, when a
// file of that name exists, under the first free "<name>-2.txt", "-3", ...
// The file is always a new one (O_EXCL): no earlier file is overwritten. The
// full path, or empty when the file could not be written (logged as an error).
std::string SaveToCertStore(const std::vector<unsigned char>& der, const std::string& typedNumber);
