#include "batch/name_on_one_line.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <string_view>

namespace {

enum class Reader { Terminal, Person };

struct Character
{
    char32_t code = 0;
    std::size_t length = 0;  // bytes taken; 0 when the bytes at hand are not a UTF-8 character
};

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The UTF-8 character at the start of TEXT. Stray continuation bytes, truncated and overlong
// sequences, surrogates and values past U+10FFFF are no character.
Character CharacterAt(std::string_view text)
{
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // The lead byte gives the length and the first bits; the smallest value of each length
    // rules out overlong forms.
    struct Form
    {
        std::size_t length;
        char32_t bits;
        char32_t smallest;
    };
    Form form{};
    if (lead >= 0xC2 && lead <= 0xDF) {
        form = {2, lead & 0x1Fu, 0x80};
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        form = {3, lead & 0x0Fu, 0x800};
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        form = {4, lead & 0x07u, 0x10000};
    } else {
        return {};
    }
    const std::size_t length = form.length;
    char32_t code = form.bits;
    if (text.size() < length) {
        return {};
    }
    for (std::size_t i = 1; i < length; ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (!IsContinuation(byte)) {
            return {};
        }
        code = code << 6 | (byte & 0x3Fu);
    }
    if (code < form.smallest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return {};
    }
    return {code, length};
}

// Characters that a terminal or a text layout acts on instead of showing.
bool IsObeyed(char32_t code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F)  // C0, DEL, C1
        || code == 0x061C || code == 0x200E || code == 0x200F  // the Arabic, left-to-right and right-to-left marks
        || (code >= 0x202A && code <= 0x202E)  // embeddings and overrides
        || (code >= 0x2066 && code <= 0x2069)  // isolates
        || code == 0x2028 || code == 0x2029;  // line and paragraph separators
}

void AppendEscape(std::string& line, const char* format, unsigned value)
{
    std::array<char, 8> escape{};
    std::snprintf(escape.data(), escape.size(), format, value);
    line += escape.data();
}

std::string Escaped(std::string_view name, Reader reader)
{
    std::string line;
    line.reserve(name.size());
    while (!name.empty()) {
        const Character c = CharacterAt(name);
        if (c.length == 0) {
            AppendEscape(line, "\\x%02x", static_cast<unsigned char>(name[0]));
            name.remove_prefix(1);
            continue;
        }
        const bool whitespace = c.code == '\n' || c.code == '\t' || c.code == '\r';
        if (reader == Reader::Person && whitespace) {
            line += ' ';
        } else if (reader == Reader::Terminal && c.code == '\n') {
            line += "\\n";
        } else if (reader == Reader::Terminal && c.code == '\t') {
            line += "\\t";
        } else if (reader == Reader::Terminal && c.code == '\\') {
            line += "\\\\";
        } else if (IsObeyed(c.code)) {
            AppendEscape(line, c.code < 0x80 ? "\\x%02x" : "\\u%04x", static_cast<unsigned>(c.code));
        } else {
            line.append(name.substr(0, c.length));
        }
        name.remove_prefix(c.length);
    }
    return line;
}

}  // namespace

std::string NameOnOneLine(const std::string& name)
{
    return Escaped(name, Reader::Terminal);
}

std::string NameForReading(const std::string& name)
{
    return Escaped(name, Reader::Person);
}
