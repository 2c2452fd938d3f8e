#pragma once
// The middleware's configuration store: small XML files of
// <section name="..."><value name="...">text</value></section>.
#include <string>

namespace Quarvel {

// A version of exactly four parts "a.b.c.d", each plain decimal digits that
// fit an int (no sign, no blanks, nothing after the last part). numbers is
// only changed on success.
bool ParseFourPartVersion(const std::string& text, int (&numbers)[4]);

// The trimmed text of <value name="key"> inside <section name="section">;
// empty when there is none. Comments hide what they enclose; an unclosed
// comment hides the rest of the text.
std::string XmlConfigValue(const std::string& xml, const std::string& section, const std::string& key);

// The value from the user's $HOME/.quarvel/<name>/config, else from the
// machine-wide /etc/quarvel/<name>/config; empty when neither holds it.
std::string ReadConfigString(const std::string& name, const std::string& section, const std::string& key);

} // namespace Quarvel
