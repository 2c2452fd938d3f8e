#pragma once
// The middleware's configuration store: small XML files of
// <section name="..."><value name="...">text</value></section>.
#include <string>

namespace Quarvel {

// The trimmed text of <value name="key"> inside <section name="section">;
// empty when there is none. Comments hide what they enclose; an unclosed
// comment hides the rest of the text.
std::string XmlConfigValue(const std::string& xml, const std::string& section, const std::string& key);

// The value from the user's $HOME/.quarvel/<name>/config, else from the
// machine-wide /etc/quarvel/<name>/config; empty when neither holds it.
std::string ReadConfigString(const std::string& name, const std::string& section, const std::string& key);

} // namespace Quarvel
