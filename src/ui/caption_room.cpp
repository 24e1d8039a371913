#include "ui/caption_room.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

namespace {

// The window icon and the iconify, maximise and close buttons with their padding, in lines of the
// title font: under openbox's default theme six are just enough, and eight leave room for a
// larger title font.
constexpr int kTitleBarButtonLines = 8;

}  // namespace

void MakeRoomForCaption(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int width = metrics.horizontalAdvance(box.windowTitle()) + kTitleBarButtonLines * metrics.height();
    // QMessageBox sizes itself from its layout's minimum size when shown; the layout owns the item.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}
