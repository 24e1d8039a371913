#include "ui/name_text.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QTextLayout>

#include <algorithm>

namespace {

constexpr QChar kLengthVariantSeparator{0x9c};
constexpr qreal kUnboundedLineWidth = 0x01000000;  // what drawText gives a line it does not wrap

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
