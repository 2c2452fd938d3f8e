/*
 * Turns a manual page's roff source into filled plain text, and tells from a routing table whether
 * a default route exists. RenderManPage reads the source line by line. Requests change the
 * Filler's indent, paragraph state or fill mode, while text lines and font requests reach the
 * Filler as words, which Unescape cleans one at a time. Filler holds one unfinished line and
 * writes it out when a word would pass the width or a break comes. Its pending-blank and
 * after-heading flags decide where blank lines fall.
 */
#include "app/ManualPage.h"

#include <cstdlib>
#include <sstream>
#include <vector>

namespace {

// Body text starts seven columns in, and each RS level and each tagged paragraph's text go
// kTagIndent further in.
constexpr size_t kBodyIndent = 7;
constexpr size_t kTagIndent = 7;

// Font changes go; named characters become their UTF-8 letters.
std::string Unescape(const std::string& text) {
    // Two-letter names a \( escape may use; a name not listed here produces no text at all.
    static const struct {
        const char* name;
        const char* text;
    } kNamed[] = {{"lq", "\xE2\x80\x9C"}, {"rq", "\xE2\x80\x9D"}, {"em", "\xE2\x80\x94"},
                  {"en", "\xE2\x80\x93"}, {"co", "\xC2\xA9"},     {"aq", "'"},
                  {"dq", "\""},           {"bu", "\xE2\x80\xA2"}};
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A backslash that is the last character of the text is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        // i now stands on the escape letter, so the loop's ++i moves past it.
        const char next = text[++i];
        switch (next) {
        case '-': out += '-'; break;
        case 'e': out += '\\'; break;
        // \& is a zero-width mark and adds nothing.
        case '&': break;
        case ' ': out += ' '; break;
        case 'f': // \fB, \fI, \fR, \fP, \f(XX
            // \f( is followed by two font letters, so i moves over three characters; a one-letter
            // font moves it over one. For example, \fBname\fR gives name.
            if (i + 1 < text.size() && text[i + 1] == '(')
                i += 3;
            else
                ++i;
            break;
        case '(': {
            // Near the end of the text substr yields fewer than two characters, and then no entry
            // matches.
            const std::string name = text.substr(i + 1, 2);
            i += 2;
            for (const auto& named : kNamed)
                if (name == named.name) out += named.text;
            break;
        }
        // Any other escaped character stands for itself, so \. gives a dot.
        default: out += next; break;
        }
    }
    return out;
}

// A request's arguments: blank-separated, "quoted" ones may hold blanks.
std::vector<std::string> Arguments(const std::string& rest) {
    // For example, "Exit status" 0 gives the two arguments Exit status and 0. An unclosed quote
    // takes the rest of the line.
    std::vector<std::string> args;
    size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
        if (i >= rest.size()) break;
        std::string arg;
        if (rest[i] == '"') {
            for (++i; i < rest.size() && rest[i] != '"'; ++i) arg += rest[i];
            // Steps over the closing quote.
            ++i;
        } else {
            for (; i < rest.size() && rest[i] != ' ' && rest[i] != '\t'; ++i) arg += rest[i];
        }
        args.push_back(arg);
    }
    return args;
}

// Collects words into lines of at most m_Width columns. Output goes to m_Out, and only Text()
// flushes the last open line.
class Filler {
public:
    explicit Filler(size_t width) : m_Width(width) {}

    void Words(const std::string& text) {
        std::istringstream in(text);
        // Words split at whitespace, so runs of blanks in the source become a single space.
        for (std::string word; in >> word;) Word(word);
    }
    void Verbatim(const std::string& text) {
        // A verbatim line never joins the open line: that line is ended first and this text is
        // written at the current indent.
        Break();
        m_AfterHeading = false;
        m_Out << std::string(m_Indent, ' ') << text << '\n';
    }
    void Break() {
        if (!m_Line.empty()) m_Out << m_Line << '\n';
        m_Line.clear();
        // The next line starts at the indent in force now. A line already written keeps the indent
        // it was started with.
        m_LineIndent = m_Indent;
    }
    void Paragraph() {
        Break();
        // Right below a heading a paragraph starts without a blank line.
        m_BlankPending = !m_AfterHeading;
    }
    void Heading(const std::string& text, size_t indent) {
        Break();
        // Forces a blank line before the heading, except at the very start of the output, and none
        // after it.
        m_BlankPending = true;
        Blank();
        m_Out << std::string(indent, ' ') << text << '\n';
        m_BlankPending = false;
        m_AfterHeading = true;
    }
    void SetIndent(size_t indent) {
        m_Indent = indent;
        // An open line keeps its indent; only a line that has not started yet takes the new one.
        if (m_Line.empty()) m_LineIndent = indent;
    }
    size_t Indent() const { return m_Indent; }
    std::string Text() {
        Break();
        std::string text = m_Out.str();
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text + "\n";
    }

private:
    void Blank() {
        // tellp() > 0 keeps the output from starting with a blank line.
        if (m_BlankPending && m_Out.tellp() > 0) m_Out << '\n';
        m_BlankPending = false;
    }
    void Word(const std::string& raw) {
        const std::string word = Unescape(raw);
        m_AfterHeading = false;
        if (m_Line.empty()) {
            Blank();
            m_Line = std::string(m_LineIndent, ' ') + word;
            return;
        }
        // A word that would pass the width starts a new line. For example, with width 78 a line of
        // 70 columns and a word of 8 columns give 70 + 1 + 8 = 79, so the word moves down.
        if (Columns(m_Line) + 1 + Columns(word) > m_Width) {
            m_Out << m_Line << '\n';
            m_LineIndent = m_Indent;
            m_Line = std::string(m_LineIndent, ' ') + word;
            return;
        }
        m_Line += ' ' + word;
    }
    // UTF-8 letters count once.
    static size_t Columns(const std::string& text) {
        size_t n = 0;
        for (unsigned char c : text)
            if ((c & 0xC0) != 0x80) ++n;
        return n;
    }

    size_t m_Width;
    size_t m_Indent = kBodyIndent;
    size_t m_LineIndent = kBodyIndent;
    bool m_BlankPending = false;
    bool m_AfterHeading = false;
    std::string m_Line;
    std::ostringstream m_Out;
};

} // namespace

// base is the indent that RS/RE nesting sets, tagNext marks the line after TP as a tag, and fill
// is turned off by nf.
std::string RenderManPage(const std::string& roff, size_t width) {
    Filler out(width);
    std::istringstream in(roff);
    bool tagNext = false;
    bool fill = true;
    size_t base = kBodyIndent;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Comment lines in either control-character form are dropped.
        if (line.rfind(".\\\"", 0) == 0 || line.rfind("'\\\"", 0) == 0) continue;
        std::string text;
        if (!line.empty() && line[0] == '.') {
            const size_t end = line.find_first_of(" \t");
            // The request name is what follows the dot, up to the first blank.
            const std::string request = line.substr(1, end == std::string::npos ? std::string::npos : end - 1);
            const std::vector<std::string> args =
                Arguments(end == std::string::npos ? std::string() : line.substr(end + 1));
            std::string joined;
            if (request == "TH") {
                // TH gives the name(section) heading at column 0.
                if (!args.empty()) out.Heading(args[0] + (args.size() > 1 ? "(" + args[1] + ")" : ""), 0);
                continue;
            } else if (request == "SH" || request == "SS") {
                std::string heading;
                for (const std::string& arg : args) heading += (heading.empty() ? "" : " ") + Unescape(arg);
                // A section heading ends any RS nesting that is still open.
                base = kBodyIndent;
                out.SetIndent(base);
                out.Heading(heading, request == "SH" ? 0 : 3);
                continue;
            } else if (request == "PP" || request == "P" || request == "LP") {
                out.SetIndent(base);
                out.Paragraph();
                continue;
            } else if (request == "TP") {
                out.SetIndent(base);
                out.Paragraph();
                // The next text line is the tag; its body follows further in.
                tagNext = true;
                continue;
            } else if (request == "br") {
                out.Break();
                continue;
            } else if (request == "RS") {
                base += kTagIndent;
                out.SetIndent(base);
                out.Break();
                continue;
            } else if (request == "RE") {
                // RE never goes below the body indent, even when it comes without a matching RS.
                base = base > kBodyIndent ? base - kTagIndent : kBodyIndent;
                out.SetIndent(base);
                out.Break();
                continue;
            } else if (request == "nf") {
                out.Break();
                fill = false;
                continue;
            } else if (request == "fi") {
                // fi changes only the mode; words then join the line that is open.
                fill = true;
                continue;
            } else if (request == "B" || request == "I" || request == "SM" || request == "SB") {
                // The font is dropped, and the arguments are joined with blanks.
                for (const std::string& arg : args) joined += (joined.empty() ? "" : " ") + arg;
            } else if (request == "BR" || request == "RB" || request == "BI" || request == "IB" || request == "IR" ||
                       request == "RI") {
                // The alternating forms are joined without blanks, so .BR ls (1) gives ls(1).
                for (const std::string& arg : args) joined += arg;
            } else {
                continue; // layout requests this page does not need
            }
            text = joined;
        } else {
            text = line;
        }
        if (tagNext) {
            // The tag on its own line, the text below it further in.
            out.Break();
            out.Words(text);
            out.Break();
            // The body text after the tag starts kTagIndent further in, until the next paragraph
            // request resets the indent to base.
            out.SetIndent(base + kTagIndent);
            tagNext = false;
            continue;
        }
        // In no-fill mode each source line is written as it stands, after unescaping.
        if (!fill)
            out.Verbatim(Unescape(text));
        else
            out.Words(text);
    }
    return out.Text();
}

// Each line after the header holds the interface, destination, gateway and flags in hex. Lines
// with fewer fields are skipped. For example, destination 00000000 with flags 0003 gives the value
// 3, whose lowest bit is set, so the result is true.
bool HasDefaultRoute(const std::string& routeTable) {
    std::istringstream in(routeTable);
    std::string line;
    std::getline(in, line); // the header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway, flags;
        if (!(fields >> iface >> destination >> gateway >> flags)) continue;
        // RTF_UP is 0x1.
        const unsigned long value = std::strtoul(flags.c_str(), nullptr, 16);
        if (destination == "00000000" && (value & 0x1) != 0) return true;
    }
    return false;
}
