#pragma once
// What the readers hold, read without a display and without changing any
// card: the module, each slot, the card family the activation would use, the
// serial of the card's signing certificate and, for a card that holds one,
// its chip id. No reset is done; the only APDUs are the reading commands of
// the chip id, sent only to a card with a signing certificate (a blank card
// gets none) and only once while that card stays in its reader.
//
// Uses the process's PKCS#11 module: a module that is loaded already (an
// activation in progress) is used as it is; otherwise it is loaded for the
// inventory and unloaded again, so each call sees the readers afresh. Not
// meant to run beside an activation worker, which unloads the module at its
// end. Logs only failures (a reader can be polled without filling the log).
#include <string>
#include <vector>

struct SlotInventory {
    unsigned long slotId = 0;
    std::string reader;    // the slot description
    bool removable = true; // the activation looks only at removable readers
    bool tokenPresent = false;
    std::string model;                // token model, empty without a token
    std::string tokenSerial;          // token serial, empty without a token
    std::string family;               // "ACOS", "CardOS", empty: not a card the program activates
    std::string certificateSerialHex; // of "C.CH.SIG", upper-case without "0x"; empty: none
    std::string chipId;               // upper-case hex; empty: no certificate, or not readable
};

struct CardInventory {
    bool moduleLoaded = false;
    std::string reason; // why the module could not be loaded
    std::vector<SlotInventory> slots;

    // Cards present in readers the activation would look at, counted as card
    // selection counts them (one card seen through two slots is one).
    int CardCount() const;
};

// withDetails false: slots, token fields and presence only (no session is
// opened): enough to wait for a card.
CardInventory TakeCardInventory(bool withDetails = true);

// "ACOS", "CardOS" or empty for a card type code.
std::string CardFamilyName(unsigned int cardTypeCode);
