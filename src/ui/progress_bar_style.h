#pragma once

#include <QFont>
#include <QImage>
#include <QProxyStyle>
#include <QRect>

#include <array>
#include <optional>

class QStyleOptionProgressBar;

// The application's style for the progress bar, with what it computes kept between steps. The
// pixels stay the style's own; only less of them is computed again:
// - setValue and every paint ask for the bar's rectangles, and the common style shapes the
//   percentage text and "100%" for each; they are remembered while the rest of the option and
//   the font, compared by value, stay the same. Not the text: Fusion gives the bar's own rectangle
//   whatever the common style measured, and the percentage changes on every paint of a bar that
//   moves each file;
// - a visible step repaints the whole bar, and drawing the rounded, antialiased groove and chunk
//   is most of it. The bar is kept as an image of groove and chunk, and a step renders anew
//   only the few columns around the old and the new end of the chunk, then copies the image.
// Both engage only under Fusion, the style whose drawing they are proven against at every fill;
// under any other style, or a bar that is vertical, inverted, right-to-left or busy, everything
// goes straight to the style.
class CProgressBarStyle : public QProxyStyle
{
public:
    CProgressBarStyle();

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override;
    QRect subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const override;

private:
    // The look everything in the image depends on, apart from the fill.
    struct LookKey
    {
        QSize size;
        qint64 paletteKey;
        int state;
        bool operator==(const LookKey&) const = default;
    };

    // One remembered rectangle and what it was computed from.
    struct RectMemo
    {
        QRect rect;
        QFont font;
        int state = 0;
        int direction = 0;
        int alignment = 0;
        bool textVisible = false;
        std::optional<QRect> result;
    };

    enum class Layers { Groove, GrooveAndChunk };

    bool IsPlainHorizontalFill(const QStyleOptionProgressBar& bar) const;
    void Render(QImage& image, Layers layers, const QStyleOptionProgressBar& bar, const QWidget* widget,
                int fromColumn, int toColumn) const;
    void BringUpToDate(const QStyleOptionProgressBar& bar, const QWidget* widget) const;

    mutable std::optional<LookKey> m_look;
    mutable QImage m_groove;  // background and groove
    mutable QImage m_bar;     // background, groove and the chunk as m_chunkEnd and m_started say
    mutable int m_chunkEnd = 0;
    mutable bool m_started = false;
    mutable std::array<RectMemo, 3> m_rects;  // groove, contents, label
};
