#pragma once

#include <QGlyphRun>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <Qt>

#include <optional>

class QFont;
class QPainter;
class QTextLayout;

// The name strip's text, laid out once and then both measured and drawn, pixel for pixel as
// QPainter::drawText(rect, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine, text) draws it:
// an '&' is a letter like any other, lines (broken by separators other than a newline) stop once
// the rectangle is full, and the text is clipped to the rectangle only when it does not fit.
// The text comes as DisplayedName gives it, with its newlines, carriage returns and tabs already
// blanks, as drawText's single-line rule would make them. drawText shapes the text again on every
// call; a layout kept between paints does not.

// False for text that drawText treats in a way of its own: U+009C separates length variants, of
// which it draws the first that fits. Such text is left to drawText.
bool CanLayOutAsDrawTextDoes(const QString& text);

// Lays out TEXT in FONT for a rectangle RECT_HEIGHT high; returns the size drawText measures.
QSizeF LayOutAsDrawTextDoes(QTextLayout& layout, const QString& text, const QFont& font,
                            Qt::LayoutDirection direction, qreal rectHeight);

// Draws the text laid out at SIZE with its top left at RECT's, as drawText would into RECT.
void DrawLaidOutText(QPainter& painter, const QTextLayout& layout, QSizeF size, const QRectF& rect);

// Where the ink of two layouts of the strip may differ: the bounding rectangle, in layout
// coordinates, of every glyph that is not the same glyph of the same font at the same place in
// both; a null rectangle when none differs. nullopt when the layouts cannot be matched glyph for
// glyph (their runs differ in number, font or flags, or draw lines of their own), and the whole of
// what either covers must be taken instead. Pixels outside the rectangle, widened by the glyphs'
// antialiasing, come out the same from either layout.
std::optional<QRectF> ChangedGlyphBounds(const QList<QGlyphRun>& before, const QList<QGlyphRun>& after);
