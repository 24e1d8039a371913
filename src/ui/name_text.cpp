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

bool SameGlyphAt(const QGlyphRun& before, qsizetype i, const QGlyphRun& after, qsizetype j)
{
    return before.glyphIndexes().at(i) == after.glyphIndexes().at(j) && before.positions().at(i) == after.positions().at(j);
}

void AddInk(QRectF& bounds, const QGlyphRun& run, qsizetype from, qsizetype to)
{
    const QRawFont font = run.rawFont();
    for (qsizetype i = from; i < to; ++i) {
        bounds |= font.boundingRect(run.glyphIndexes().at(i)).translated(run.positions().at(i));
    }
}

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
        const qsizetype oldCount = old.glyphIndexes().size();
        const qsizetype newCount = now.glyphIndexes().size();
        qsizetype head = 0;
        while (head < std::min(oldCount, newCount) && SameGlyphAt(old, head, now, head)) {
            ++head;
        }
        qsizetype tail = 0;
        while (tail < std::min(oldCount, newCount) - head
               && SameGlyphAt(old, oldCount - 1 - tail, now, newCount - 1 - tail)) {
            ++tail;
        }
        AddInk(bounds, old, head, oldCount - tail);
        AddInk(bounds, now, head, newCount - tail);
    }
    return bounds;
}
