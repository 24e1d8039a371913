#include "ui/progress_bar_style.h"

#include <QPaintEngine>
#include <QPainter>
#include <QStyleOptionProgressBar>
#include <QWidget>

#include <algorithm>
#include <cmath>

namespace {

// How far from the end of the chunk its rounded, antialiased edge and the lines that close it
// reach, in columns, on either side. Everything farther away is the same at every fill.
constexpr int kEndReach = 6;

bool IsFusion(const QStyle* style)
{
    return style->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) == 0;
}

// The columns the chunk fills: the share of the width that the progress is of the range.
int ChunkEnd(const QStyleOptionProgressBar& bar)
{
    const qint64 total = qint64(bar.maximum) - bar.minimum;
    const qint64 done = std::max(qint64(bar.progress), qint64(bar.minimum)) - bar.minimum;
    return static_cast<int>(done * bar.rect.width() / total);
}

// The brush the bar's own background is filled with, under the groove.
QBrush Background(const QStyleOption& option, const QWidget* widget)
{
    return option.palette.brush(widget != nullptr ? widget->backgroundRole() : QPalette::Window);
}

// A copy can stand in for drawing only on a raster device, one pixel per pixel, at whole pixels.
bool PaintsWholePixels(const QPainter& painter)
{
    const QTransform transform = painter.deviceTransform();
    return painter.paintEngine() != nullptr && painter.paintEngine()->type() == QPaintEngine::Raster
        && painter.device()->devicePixelRatio() == 1.0 && transform.type() <= QTransform::TxTranslate
        && transform.dx() == std::floor(transform.dx()) && transform.dy() == std::floor(transform.dy());
}

int RectIndex(QStyle::SubElement element)
{
    switch (element) {
    case QStyle::SE_ProgressBarGroove:
        return 0;
    case QStyle::SE_ProgressBarContents:
        return 1;
    case QStyle::SE_ProgressBarLabel:
        return 2;
    default:
        return -1;
    }
}

}  // namespace

CProgressBarStyle::CProgressBarStyle() = default;

bool CProgressBarStyle::IsPlainHorizontalFill(const QStyleOptionProgressBar& bar) const
{
    return IsFusion(baseStyle()) && (bar.state & State_Horizontal) && !bar.invertedAppearance
        && bar.direction == Qt::LeftToRight && bar.maximum > bar.minimum && bar.progress <= bar.maximum
        && !bar.rect.isEmpty();
}

void CProgressBarStyle::Render(QImage& image, Layers layers, const QStyleOptionProgressBar& bar,
                               const QWidget* widget, int fromColumn, int toColumn) const
{
    // Into an image of just these columns, moved to the left by the first: the style replaces
    // clip rectangles as it draws, but nothing lands outside the image it draws on.
    QImage columns(toColumn - fromColumn, bar.rect.height(), image.format());
    QStyleOptionProgressBar atOrigin = bar;
    atOrigin.rect.moveTopLeft(QPoint(-fromColumn, 0));
    {
        QPainter painter(&columns);
        painter.fillRect(columns.rect(), Background(bar, widget));
        baseStyle()->drawControl(CE_ProgressBarGroove, &atOrigin, &painter, widget);
        if (layers == Layers::GrooveAndChunk) {
            baseStyle()->drawControl(CE_ProgressBarContents, &atOrigin, &painter, widget);
        }
    }
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(fromColumn, 0, columns);
}

void CProgressBarStyle::BringUpToDate(const QStyleOptionProgressBar& bar, const QWidget* widget) const
{
    // The state says which of the palette's colour groups the style draws with.
    const LookKey look{bar.rect.size(), bar.palette.cacheKey(), int(bar.state)};
    const int chunkEnd = ChunkEnd(bar);
    const bool started = bar.progress > bar.minimum;
    const int width = bar.rect.width();
    if (m_look != look) {
        m_look = look;
        m_groove = QImage(bar.rect.size(), QImage::Format_ARGB32_Premultiplied);
        m_bar = QImage(bar.rect.size(), QImage::Format_ARGB32_Premultiplied);
        Render(m_groove, Layers::Groove, bar, widget, 0, width);
        Render(m_bar, Layers::GrooveAndChunk, bar, widget, 0, width);
    } else if (chunkEnd != m_chunkEnd || started != m_started) {
        const int from = std::max(0, std::min(chunkEnd, m_chunkEnd) - kEndReach);
        const int to = std::min(width, std::max(chunkEnd, m_chunkEnd) + kEndReach);
        Render(m_bar, Layers::GrooveAndChunk, bar, widget, from, to);
    }
    m_chunkEnd = chunkEnd;
    m_started = started;
}

void CProgressBarStyle::drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                                    const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    // Fusion leaves the whole bar to the common style, which asks itself, not this style, for the
    // three rectangles, shaping the percentage and "100%" for each on every paint. The same parts
    // are asked for here instead, where the rectangles are remembered.
    if (bar != nullptr && element == CE_ProgressBar && IsFusion(baseStyle())) {
        QStyleOptionProgressBar part = *bar;
        part.rect = subElementRect(SE_ProgressBarGroove, bar, widget);
        drawControl(CE_ProgressBarGroove, &part, painter, widget);
        part.rect = subElementRect(SE_ProgressBarContents, bar, widget);
        drawControl(CE_ProgressBarContents, &part, painter, widget);
        if (bar->textVisible) {
            part.rect = subElementRect(SE_ProgressBarLabel, bar, widget);
            drawControl(CE_ProgressBarLabel, &part, painter, widget);
        }
        return;
    }
    const bool copies = bar != nullptr && (element == CE_ProgressBarGroove || element == CE_ProgressBarContents)
        && IsPlainHorizontalFill(*bar) && PaintsWholePixels(*painter)
        && Background(*bar, widget).style() == Qt::SolidPattern;
    if (!copies) {
        QProxyStyle::drawControl(element, option, painter, widget);
        return;
    }
    BringUpToDate(*bar, widget);
    painter->drawImage(bar->rect.topLeft(), element == CE_ProgressBarGroove ? m_groove : m_bar);
}

QRect CProgressBarStyle::subElementRect(SubElement element, const QStyleOption* option, const QWidget* widget) const
{
    const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
    const int index = RectIndex(element);
    if (bar == nullptr || widget == nullptr || index < 0 || !IsFusion(baseStyle())) {
        return QProxyStyle::subElementRect(element, option, widget);
    }
    RectMemo& memo = m_rects[std::size_t(index)];
    const bool same = memo.rect == bar->rect && memo.state == int(bar->state) && memo.direction == int(bar->direction)
        && memo.alignment == int(bar->textAlignment) && memo.textVisible == bar->textVisible
        && memo.font == widget->font() && memo.result.has_value();
    if (!same) {
        memo = {bar->rect, widget->font(), int(bar->state), int(bar->direction), int(bar->textAlignment),
                bar->textVisible, QProxyStyle::subElementRect(element, option, widget)};
    }
    return *memo.result;
}
