#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The texts the tool writes for a person. Their English is the source text of each translation;
// the core has no Qt, so the program puts its Qt translation in (src/app/qt_translation.cpp) and
// until then, or where a text has none, the English stands. lupdate finds the texts because it is
// told to read Translated as QCoreApplication::translate: the context and the English must be
// string literals there.

using TextTranslation = std::string (*)(const char* context, const char* english);

// From now on every text is looked up through TRANSLATION.
void InstallTextTranslation(TextTranslation translation);

class TranslatedText
{
public:
    TranslatedText(const char* context, const char* english);

    // The value for the next marker: the first Arg's stands for %1, the second's for %2, up to %9.
    TranslatedText&& Arg(std::string_view value) &&;
    TranslatedText&& Arg(std::int64_t value) &&;

    // The text with every marker replaced, in one pass, so that a value holding "%2" (a file's name,
    // say) stays as it is.
    std::string Text() const;
    operator std::string() const { return Text(); }

private:
    std::string m_text;
    std::vector<std::string> m_values;
};

inline TranslatedText Translated(const char* context, const char* english)
{
    return {context, english};
}
