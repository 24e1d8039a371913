/*
 * Looks a text up once, at construction, through one process-wide function pointer, then fills the
 * collected values in when the text is read out.
 */
#include "bitmap/translated_text.h"

#include <atomic>

namespace {

std::atomic<TextTranslation> g_translation = nullptr;

}  // namespace

void InstallTextTranslation(TextTranslation translation)
{
    g_translation = translation;
}

TranslatedText::TranslatedText(const char* context, const char* english)
    : m_text(g_translation != nullptr ? g_translation.load()(context, english) : english)
{
}

TranslatedText&& TranslatedText::Arg(std::string_view value) &&
{
    m_values.emplace_back(value);
    return std::move(*this);
}

TranslatedText&& TranslatedText::Arg(std::int64_t value) &&
{
    return std::move(*this).Arg(std::to_string(value));
}

std::string TranslatedText::Text() const
{
    std::string text;
    text.reserve(m_text.size());
    for (std::size_t i = 0; i < m_text.size(); ++i) {
        // For "%2" the digit gives '2' - '1' = 1, the second value. A character below '1' gives a
        // negative number that wraps to a huge index, so the percent sign is copied as it stands,
        // as is one whose value was not supplied.
        const std::size_t marker = i + 1 < m_text.size() && m_text[i] == '%'
            ? static_cast<std::size_t>(m_text[i + 1] - '1')
            : m_values.size();
        if (marker < m_values.size()) {
            text += m_values[marker];
            ++i;
        } else {
            text += m_text[i];
        }
    }
    return text;
}
