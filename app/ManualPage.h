#pragma once
// The program's manual page as plain text for the help window when no
// browser or network is there, and whether the machine has a network route.
#include <string>

// The roff source of a manual page (the macros the program's own page uses:
// TH, SH, SS, PP, TP, B, I and their alternating forms, br, RS/RE, nf/fi)
// as filled text of at most width columns.
std::string RenderManPage(const std::string& roff, size_t width = 78);

// A routing table as /proc/net/route lists it has a default route (the
// destination 00000000 on an interface that is up).
bool HasDefaultRoute(const std::string& routeTable);
