#include "ui/caption_room.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QSpacerItem>

#include <algorithm>

namespace {

// The window icon and the iconify, maximise and close buttons with their padding, in lines of the
// title font: under openbox's default theme six are just enough, and eight leave room for a
// larger title font.
constexpr int kTitleBarButtonLines = 8;

// Where a Wayland compositor leaves the title bar to its clients, as weston does, Qt draws its own:
// the caption in a 14-pixel font, centred over the whole bar and cut where the buttons begin, 77
// pixels from the bar's right end. Centred, it needs that room on both sides.
constexpr int kClientCaptionPixelSize = 14;
constexpr int kClientButtonsRoom = 77;

int WindowManagerTitleBarWidth(const QString& caption)
{
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics metrics(font);
    return metrics.horizontalAdvance(caption) + kTitleBarButtonLines * metrics.height();
}

int ClientTitleBarWidth(const QString& caption)
{
    QFont font = QApplication::font();
    font.setPixelSize(kClientCaptionPixelSize);
    return QFontMetrics(font).horizontalAdvance(caption) + 2 * kClientButtonsRoom;
}

}  // namespace

void MakeRoomForCaption(QMessageBox& box)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (grid == nullptr) {
        return;
    }
    int width = WindowManagerTitleBarWidth(box.windowTitle());
    if (QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        width = std::max(width, ClientTitleBarWidth(box.windowTitle()));
    }
    // QMessageBox sizes itself from its layout's minimum size when shown; the layout owns the item.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Minimum, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}
