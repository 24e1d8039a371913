#pragma once

class QMessageBox;

// A message box is as wide as its text needs, and a window manager then cuts its caption short
// ("t…") when the text is short. This widens the box until its caption fits beside the title bar's
// icon and buttons. The window manager's title font is not ours to know: the caption is measured
// in the platform's title bar font, bold, with room to spare. On Wayland, where Qt may draw the
// title bar itself, the box is also as wide as Qt's own title bar needs.
void MakeRoomForCaption(QMessageBox& box);
