/*
 * Maps a card's ATR hex and its token's model to a card type code through a prefix table, sorts
 * codes into card families, and looks up a token's key properties by model and label. Every match
 * compares a prefix character for character, so case counts, and the first matching row wins. The
 * ACOS ATR is the one row whose code depends on the model; both tables are static, so returned
 * pointers stay valid.
 */
#include "lib/CardTypes.h"

#include <cstring>

namespace Quarvel {

namespace {

// True when the text begins with the prefix; a text shorter than the prefix never matches.
bool StartsWith(const std::string& text, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return text.size() >= n && text.compare(0, n, prefix) == 0;
}

// One constant for the table row and for IsAcosAtr, so the two always agree.
const char kAcosAtr[] = "3BBF11008131FE45455041";

} // namespace

unsigned int CardTypeOf(const std::string& atr, const std::string& model) {
    // First match wins, in this order.
    static const struct {
        const char* prefix;
        unsigned int code;
    } kCardTypes[] = {
        {kAcosAtr, CARD_TYPE_ACOS_A03},
        {"3BBF94008131FE65454C55204175737472696129312E313B", CARD_TYPE_OTHER},
        {"3BBD18008131FE45805102", CARD_TYPE_ECARD_3},
        {"3BDD96FF81B1FE451F038031B0520203", CARD_TYPE_ECARD_7},
        {"3BDF18008131FE588031B05202046405C903AC73B7B1D422", CARD_TYPE_ECARD_8},
        {"3BDF18008131FE588031905241016405C903AC73B7B1D444", CARD_TYPE_CARDOS},
    };
    for (const auto& row : kCardTypes) {
        if (!StartsWith(atr, row.prefix)) continue;
        // The ACOS ATR is refined by the model: A04 and A05 models give their own codes, and any
        // other model, the empty one included, stays A03.
        if (row.code == CARD_TYPE_ACOS_A03) {
            if (StartsWith(model, "ACOS EMV-A04")) return CARD_TYPE_ACOS_A04;
            if (StartsWith(model, "ACOS EMV-A05")) return CARD_TYPE_ACOS_A05;
        }
        return row.code;
    }
    // No prefix matched; since the comparison is case-sensitive, lower-case ATR hex also ends
    // here.
    return CARD_TYPE_UNKNOWN;
}

bool IsAcosAtr(const std::string& atrHex) { return StartsWith(atrHex, kAcosAtr); }

bool IsAcosType(unsigned int code) {
    return code == CARD_TYPE_ACOS_A03 || code == CARD_TYPE_ACOS_A04 || code == CARD_TYPE_ACOS_A05;
}

bool IsAcos4Type(unsigned int code) { return code == CARD_TYPE_ACOS_A04 || code == CARD_TYPE_ACOS_A05; }

bool IsCardOSType(unsigned int code) { return code == CARD_TYPE_CARDOS; }

bool IsECardType(unsigned int code) {
    return code == CARD_TYPE_ECARD_3 || code == CARD_TYPE_ECARD_7 || code == CARD_TYPE_ECARD_8;
}

// Row order matters: "Starcos SPK 3.4+" comes before "Starcos SPK 3.4", whose prefix also matches
// "Starcos SPK 3.4+" models.
const TokenModelKeys* FindTokenModel(const std::string& model, const std::string& label) {
    static const struct {
        const char* model;
        const char* label; // null: any label
        TokenModelKeys keys;
    } kModels[] = {
        {"ACOS EMV-A03", nullptr, {0, 0, 1536, 1, 192, false}},
        {"ACOS EMV-A04", nullptr, {1, 0, 1536, 1, 256, true}},
        {"ACOS EMV-A05", nullptr, {2, 0, 1536, 1, 256, true}},
        {"ATOS 5.3", "Selvio premium e", {6, 0, 2048, 1, 256, true}},
        {"Starcos SPK 3.4+", "Selvio premium e", {5, 0, 1536, 1, 256, true}},
        {"Starcos SPK 3.4", "Selvio premium e", {4, 0, 1536, 1, 256, false}},
        {"Starcos SPK 3.1", "Selvio premium e", {3, 1, 192, 1, 192, false}},
        {"CardOS 5.3", nullptr, {7, 0, 2048, 1, 256, true}},
    };
    for (const auto& row : kModels) {
        if (!StartsWith(model, row.model)) continue;
        // A label mismatch moves on to later rows rather than ending the search, so a Starcos
        // model with another label returns null.
        if (row.label && !StartsWith(label, row.label)) continue;
        // Points into the static table and stays valid for the program's lifetime.
        return &row.keys;
    }
    return nullptr;
}

} // namespace Quarvel
