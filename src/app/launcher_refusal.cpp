/*
 * Ends a refused command: the problems and a closing line go to stderr first, and a message box
 * repeats them only where stderr is no terminal and SettleOnDisplay agrees.
 */
#include "app/launcher_refusal.h"

#include "app/display_check.h"

#include <QApplication>
#include <QMessageBox>
#include <QString>

#include <unistd.h>

#include <cstdio>

namespace {

constexpr const char* kNothingConverted = "Nothing was converted.";

void ShowRefusalBox(const std::vector<std::string>& problems, int argc, char** argv)
{
    QString text;
    for (const std::string& problem : problems) {
        text += QString::fromLocal8Bit(problem.c_str()) + '\n';
    }
    text += '\n' + QString::fromLatin1(kNothingConverted);
    QApplication application(argc, argv);
    QMessageBox::critical(nullptr, QStringLiteral("transparency-in-folder"), text);
}

}  // namespace

int RefuseToConvert(const std::vector<std::string>& problems, int argc, char** argv)
{
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "transparency-in-folder: %s\n", problem.c_str());
    }
    std::fprintf(stderr, "transparency-in-folder: %s\n", kNothingConverted);
    std::fflush(stderr);
    // SettleOnDisplay has to come before the box: constructing a QApplication with no usable
    // display ends the process, and the status 2 would be lost.
    if (isatty(STDERR_FILENO) == 0 && SettleOnDisplay()) {
        ShowRefusalBox(problems, argc, argv);
    }
    return 2;
}
