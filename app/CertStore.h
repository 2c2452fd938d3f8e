#pragma once
// The certificate file in ~/CertStore that a successful activation leaves,
// the same for the window and the unattended mode. No toolkit display needed.
#include <ctime>
#include <string>
#include <vector>

// "Registrierkasse_<number>_<date>_<time>.txt": the number as the operator
// typed it (not normalised), with the characters a file name cannot hold
// replaced by "_", and the local date and time of when.
std::string CertStoreFileName(const std::string& typedNumber, std::time_t when);

// The file's PEM text for a certificate's DER bytes.
std::string CertStorePem(const std::vector<unsigned char>& der);

// Writes the certificate into <home>/CertStore (made when missing, logged as
// "CertStore folder created") under CertStoreFileName for now. The full path,
// or empty when the file could not be written (logged as an error).
std::string SaveToCertStore(const std::vector<unsigned char>& der, const std::string& typedNumber);
