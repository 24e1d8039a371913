/*
 * Tells a person that nothing was converted, or what an undo did, in a message box when nobody
 * reads stderr. Both entry points share that test and ShowBox, which creates its own QApplication,
 * so neither may be called while another exists.
 */
#include "app/refusal.h"

#include "app/app_identity.h"
#include "app/descriptor_room.h"
#include "app/display_check.h"
#include "app/qt_translation.h"
#include "bitmap/translated_text.h"
#include "ui/caption_room.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

void ShowBox(QMessageBox::Icon icon, const QString& text)
{
    // Only the program's name: Qt must not take any argument as its own option (-platform, -display).
    int argc = 1;
    // QApplication keeps references to argc and this array, so both must outlive it.
    std::array<char*, 2> argv{program_invocation_name, nullptr};
    HoldQtMessagesWhilePlatformStarts();
    QApplication application(argc, argv.data());
    PassOnQtMessages();
    PresentAsInstalledApplication();
    InstallQtTranslation(application);
    QMessageBox box(icon, QString::fromLocal8Bit(program_invocation_short_name), text, QMessageBox::Ok);
    // A name such as <b>x</b> must appear literally, not as markup.
    box.setTextFormat(Qt::PlainText);
    MakeRoomForCaption(box);
    box.exec();
}

QString Lines(const std::vector<std::string>& lines)
{
    QString text;
    for (const std::string& line : lines) {
        text += QString::fromStdString(line) + '\n';
    }
    return text;
}

// Evaluation stops at the first failed test, so a terminal on stderr means no display is chosen.
bool NobodyReadsStderr()
{
    // Qt would need more descriptors than are free; the lines written have said it all then.
    return isatty(STDERR_FILENO) == 0 && DescriptorShortage().empty() && ChooseDisplayPlatform();
}

}  // namespace

int RefuseToConvert(const std::vector<std::string>& problems, Box box)
{
    const std::string nothingConverted = Translated("Refusal", "Nothing was converted.");
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, problem.c_str());
    }
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, nothingConverted.c_str());
    std::fflush(stderr);
    if (box == Box::MayShow && NobodyReadsStderr()) {
        // Problems "a" and "b" give "a\nb\n\n" before the closing sentence, a blank line between.
        ShowBox(QMessageBox::Critical, Lines(problems) + '\n' + QString::fromStdString(nothingConverted));
    }
    return 2;
}

// Writes nothing to stderr itself; without a box, the lines are dropped here.
void ShowUndoneBox(const std::vector<std::string>& lines, bool anyLeft)
{
    if (NobodyReadsStderr()) {
        ShowBox(anyLeft ? QMessageBox::Warning : QMessageBox::Information, Lines(lines));
    }
}
