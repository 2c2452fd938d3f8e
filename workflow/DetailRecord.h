#pragma once
// The machine-wide detail record of every activation attempt, beside the
// issuance log: one JSON object per line in
// /var/lib/quarvel-fenrola/activations.jsonl (below $FENROLA_SYSROOT when set).
// It answers what the issuance log cannot: which card (token serial, chip id)
// went to which business, which certificate it got, and whether a card was
// left with its PIN changed but the activation never confirmed.
//
// Written like the issuance log: one write() on an O_APPEND descriptor under
// an exclusive flock(), synced before success is reported; a line cut short
// by a crash is closed first, and readers skip lines they cannot read.
#include <string>
#include <vector>

struct ActivationDetail {
    std::string time;    // ISO 8601 UTC, "2026-12-13T06:40:00Z"
    std::string user;    // login name of the process's user (or its uid)
    std::string version; // program version
    std::string prefix;  // "UID", "GLN" or "Steuernummer"
    std::string number;
    std::string email;
    std::string result; // "activated" or "failed"
    int errorCode = 0;
    std::string stage;  // the last stage label the run reached
    std::string family; // "ACOS", "CardOS"; empty: unknown
    std::string model;
    std::string tokenSerial;
    std::string chipId;
    std::string certificateSerialHex; // upper-case hex without "0x"; empty: unknown
    std::string notAfter;             // ISO 8601 UTC; empty: unknown
    std::string certStorePath;        // empty: no file written
    bool pinChangeReached = false;    // the card's signature PIN was changed in this run
    bool doneConfirmed = false;       // the service confirmed the activation ("done")
};

// <state folder>/quarvel-fenrola/activations.jsonl
std::string DetailRecordPath();

// One line for the attempt, appended to DetailRecordPath() (its folder made
// when missing). False when it could not be written and synced.
bool AppendDetailRecord(const ActivationDetail& detail);
// The same, to a file of the caller's choice.
bool AppendDetailRecordTo(const std::string& path, const ActivationDetail& detail);

// The records in file order; lines that are not a readable record are skipped.
// A missing file has no records.
std::vector<ActivationDetail> ReadDetailRecords(const std::string& path);

// One record as its JSON line (without the line feed), and back.
std::string DetailRecordLine(const ActivationDetail& detail);
bool ParseDetailRecordLine(const std::string& line, ActivationDetail& detail);

// The card with this chip id had its PIN changed in a run the service never
// confirmed, and no later run of it was confirmed.
bool IsCardStuck(const std::vector<ActivationDetail>& records, const std::string& chipId);
// Some run on the card with this token serial was confirmed by the service.
bool HasConfirmedRecord(const std::vector<ActivationDetail>& records, const std::string& tokenSerial);

// The current time as ISO 8601 UTC.
std::string DetailRecordTime();
// Serial (upper-case hex, no "0x") and notAfter (ISO 8601 UTC) of a DER
// certificate; false when it cannot be read.
bool CertificateSerialAndNotAfter(const std::vector<unsigned char>& der, std::string& serialHex, std::string& notAfter);
