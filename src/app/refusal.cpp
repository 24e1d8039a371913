#include "app/refusal.h"

#include "app/descriptor_room.h"
#include "app/display_check.h"
#include "ui/caption_room.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

namespace {

constexpr const char* kNothingConverted = "Nothing was converted.";

void ShowRefusalBox(const std::vector<std::string>& problems)
{
    QString text;
    for (const std::string& problem : problems) {
        text += QString::fromStdString(problem) + '\n';
    }
    text += '\n' + QString::fromLatin1(kNothingConverted);
    // Only the program's name: the arguments were refused, and Qt must not take any as its own
    // options (-platform, -display).
    int argc = 1;
    std::array<char*, 2> argv{program_invocation_name, nullptr};
    HoldQtMessagesWhilePlatformStarts();
    QApplication application(argc, argv.data());
    PassOnQtMessages();
    QMessageBox box(QMessageBox::Critical, QString::fromLocal8Bit(program_invocation_short_name), text,
                    QMessageBox::Ok);
    box.setTextFormat(Qt::PlainText);
    MakeRoomForCaption(box);
    box.exec();
}

}  // namespace

int RefuseToConvert(const std::vector<std::string>& problems)
{
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, problem.c_str());
    }
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, kNothingConverted);
    std::fflush(stderr);
    // Qt would need more descriptors than are free; the lines above have said it all.
    if (isatty(STDERR_FILENO) == 0 && DescriptorShortage().empty() && SettleOnDisplay()) {
        ShowRefusalBox(problems);
    }
    return 2;
}
