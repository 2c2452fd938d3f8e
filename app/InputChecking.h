#pragma once
// Normalisation and validation of the operator's inputs: the identifying
// number (UID, GLN or Steuernummer) and the e-mail address. No state, no GUI.
#include <string>

class InputChecking {
public:
    InputChecking() = delete;

    static bool CheckEMail(const std::string& text);
    static bool CheckVatNumber(const std::string& text);
    static bool CheckGlnNumber(const std::string& text);
    static bool CheckStNrNumber(const std::string& text);
    // For a number that passed CheckVatNumber: false when an Austrian UID
    // ("ATU") has the wrong check digit (its eighth digit). Other countries'
    // numbers are not verified and pass.
    static bool CheckVatCheckDigit(const std::string& text);

    // Remove every ASCII white-space byte.
    static void FormatVatNumber(std::string& text);
    static void FormatGlnNumber(std::string& text);
    // Into the form "AABBB/CCCC" that CheckStNrNumber accepts.
    static void FormatStNrNumber(std::string& text);
};
