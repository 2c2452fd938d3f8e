#pragma once
// Constructors of the card families (blank layout not yet built).
#include <memory>

#include "emu/IsoCard.h"

namespace fenrola::testbed {

std::unique_ptr<IsoCard> MakeAcosCard(CardKind kind, const Bytes& chipId);
std::unique_ptr<IsoCard> MakeCardosCard(const Bytes& chipId);
// The cards the program does not activate: only the ISO core, an MF and a
// CIN file.
std::unique_ptr<IsoCard> MakeBasicCard(CardKind kind, const Bytes& chipId);

} // namespace fenrola::testbed
