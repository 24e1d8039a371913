#include "ui/name_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QRawFont>
#include <QTextLayout>

#include <algorithm>

namespace {

constexpr QChar kLengthVariantSeparator{0x9c};
constexpr qreal kUnboundedLineWidth = 0x01000000;  // what drawText gives a line it does not wrap

// Runs whose glyphs can be compared one by one: the rest draw lines of their own across them.
const QGlyphRun::GlyphRunFlags kDecorations{QGlyphRun::Overline, QGlyphRun::Underline, QGlyphRun::StrikeOut};

bool CanBeMatched(const QGlyphRun& before, const QGlyphRun& after)
{
    return before.rawFont() == after.rawFont() && before.flags() == after.flags() && !(before.flags() & kDecorations);
}

// One run's glyphs and where they are drawn, taken out of the run once.
struct Glyphs
{
    explicit Glyphs(const QGlyphRun& run) : font(run.rawFont()), indexes(run.glyphIndexes()), positions(run.positions()) {}

    bool SameAs(qsizetype i, const Glyphs& other, qsizetype j) const
    {
        return indexes.at(i) == other.indexes.at(j) && positions.at(i) == other.positions.at(j);
    }

    void AddInk(QRectF& bounds, qsizetype from, qsizetype to) const
    {
        for (qsizetype i = from; i < to; ++i) {
            bounds |= font.boundingRect(indexes.at(i)).translated(positions.at(i));
        }
    }

    QRawFont font;
    QList<quint32> indexes;
    QList<QPointF> positions;
};

}  // namespace

bool CanLayOutAsDrawTextDoes(const QString& text)
{
    return !text.contains(kLengthVariantSeparator);
}

QSizeF LayOutAsDrawTextDoes(QTextLayout& layout, const QString& text, const QFont& font,
                            Qt::LayoutDirection direction, qreal rectHeight)
{
    layout.setText(text);
    if (text.isEmpty()) {
        return {0, 0};  // nothing to draw, and no font to load for it
    }
    layout.setFont(font);
    QTextOption option;
    option.setTextDirection(direction);
    option.setAlignment(Qt::AlignLeft);
    layout.setTextOption(option);
    layout.setCacheEnabled(true);

    // Other line separators than a newline still break the line; drawText stacks the lines
    // with the font's leading between them until the rectangle is full.
    const qreal leading = QFontMetricsF(font).leading();
    qreal height = -leading;
    qreal width = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kUnboundedLineWidth);
        height += leading;
        line.setPosition(QPointF(0, height));
        height += line.height();
        width = std::max(width, line.naturalTextWidth());
        if (height >= rectHeight) {
            break;
        }
    }
    layout.endLayout();
    return {width, height};
}

void DrawLaidOutText(QPainter& painter, const QTextLayout& layout, QSizeF size, const QRectF& rect)
{
    if (layout.text().isEmpty()) {
        return;
    }
    const bool clipped = !rect.contains(QRectF(rect.topLeft(), size));
    if (clipped) {
        painter.save();
        painter.setClipRect(rect, Qt::IntersectClip);
    }
    for (int i = 0; i < layout.lineCount(); ++i) {
        layout.lineAt(i).draw(&painter, rect.topLeft());
    }
    if (clipped) {
        painter.restore();
    }
}

std::optional<QRectF> ChangedGlyphBounds(const QList<QGlyphRun>& before, const QList<QGlyphRun>& after)
{
    if (before.size() != after.size()) {
        return std::nullopt;
    }
    QRectF bounds;
    for (qsizetype r = 0; r < before.size(); ++r) {
        const QGlyphRun& old = before.at(r);
        const QGlyphRun& now = after.at(r);
        if (!CanBeMatched(old, now)) {
            return std::nullopt;
        }
        // The glyphs that stay where they were at either end; those between them changed.
        const Glyphs oldGlyphs(old);
        const Glyphs newGlyphs(now);
        const qsizetype oldCount = oldGlyphs.indexes.size();
        const qsizetype newCount = newGlyphs.indexes.size();
        const qsizetype shorter = std::min(oldCount, newCount);
        qsizetype head = 0;
        while (head < shorter && oldGlyphs.SameAs(head, newGlyphs, head)) {
            ++head;
        }
        qsizetype tail = 0;
        while (tail < shorter - head && oldGlyphs.SameAs(oldCount - 1 - tail, newGlyphs, newCount - 1 - tail)) {
            ++tail;
        }
        oldGlyphs.AddInk(bounds, head, oldCount - tail);
        newGlyphs.AddInk(bounds, head, newCount - tail);
    }
    return bounds;
}
