/*
 * Loads two translators, both function-local statics, since Qt does not take ownership of an
 * installed translator and lookups go on after the loading function returns. The program's own
 * texts go through a plain function handed to InstallTextTranslation, which needs no application
 * object; Qt's texts are installed on the application itself.
 */
#include "app/qt_translation.h"

#include "bitmap/translated_text.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <clocale>
#include <filesystem>

#ifndef TRANSPARENCY_TRANSLATIONS_FROM_BIN
#define TRANSPARENCY_TRANSLATIONS_FROM_BIN "../share/transparency/translations"
#endif

namespace {

QTranslator& OwnTranslator()
{
    static QTranslator translator;  // lives as long as the process may translate
    return translator;
}

std::string TranslatedByQt(const char* context, const char* english)
{
    const QString translation = OwnTranslator().translate(context, english);
    // An empty result means that no entry matched, so the English source text stands in for it.
    return translation.isEmpty() ? std::string(english) : translation.toStdString();
}

bool LoadOwnTranslation(const QString& folder)
{
    return OwnTranslator().load(QLocale::system(), QStringLiteral("transparency"), QStringLiteral("_"), folder);
}

}  // namespace

void InstallOwnTranslation()
{
    std::setlocale(LC_ALL, "");
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        return;
    }
    const QString bin = QString::fromStdString(self.parent_path().string());
    // With the default path and an executable in /usr/bin,
    // /usr/bin/../share/transparency/translations is tried first, and /usr/bin/translations only
    // if that load fails.
    if (LoadOwnTranslation(QDir(bin).filePath(QStringLiteral(TRANSPARENCY_TRANSLATIONS_FROM_BIN)))
        || LoadOwnTranslation(QDir(bin).filePath(QStringLiteral("translations")))) {
        InstallTextTranslation(TranslatedByQt);
    }
}

void InstallQtTranslation(QCoreApplication& app)
{
    static QTranslator qtbase;  // lives as long as the application may translate
    if (qtbase.load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                    QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        app.installTranslator(&qtbase);
    }
}
