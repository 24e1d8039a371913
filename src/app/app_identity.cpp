/*
 * Derives the desktop file name and the themed icon from one id, with two built-in PNG sizes as
 * the fallback icon.
 */
#include "app/app_identity.h"

#include <QGuiApplication>
#include <QIcon>
#include <QString>

void PresentAsInstalledApplication()
{
    const QString id = QStringLiteral(TRANSPARENCY_APP_ID);
    QGuiApplication::setDesktopFileName(id);
    QIcon builtIn;
    builtIn.addFile(QStringLiteral(":/icons/icon-48.png"));
    builtIn.addFile(QStringLiteral(":/icons/icon-128.png"));
    QGuiApplication::setWindowIcon(QIcon::fromTheme(id, builtIn));
}
