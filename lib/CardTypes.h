#pragma once
// Which card a token holds: the card type codes, the ATR table that sets
// them and the model table for the token's key properties.
#include <string>

namespace Quarvel {

// Card type codes (scPKCS11::GetCardType). 2 is never assigned.
enum CardTypeCode : unsigned int {
    CARD_TYPE_UNKNOWN = 0,
    CARD_TYPE_ACOS_A03 = 1,
    CARD_TYPE_ECARD_3 = 3,
    CARD_TYPE_OTHER = 4,
    CARD_TYPE_ACOS_A04 = 5,
    CARD_TYPE_ACOS_A05 = 6,
    CARD_TYPE_ECARD_7 = 7,
    CARD_TYPE_ECARD_8 = 8,
    CARD_TYPE_CARDOS = 9
};

// Card type code of an ATR (upper-case hex) and the token's model. The
// model only tells the ACOS versions apart.
unsigned int CardTypeOf(const std::string& atrHex, const std::string& model);
// Whether the ATR is the ACOS one, whose code needs the token's model.
bool IsAcosAtr(const std::string& atrHex);

bool IsAcosType(unsigned int code);
// ACOS EMV-A04 and A05, the version 4 chips.
bool IsAcos4Type(unsigned int code);
bool IsCardOSType(unsigned int code);
bool IsECardType(unsigned int code);

// Key properties of a token model.
struct TokenModelKeys {
    int tokenKind;
    int keyType;
    int keySize;
    int hashType;
    int hashSize;
    bool keyFlag;
};

// The first row of the model table that matches the token's model and
// label, or null for a token the table does not know.
const TokenModelKeys* FindTokenModel(const std::string& model, const std::string& label);

} // namespace Quarvel
