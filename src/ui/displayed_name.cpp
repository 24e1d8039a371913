#include "ui/displayed_name.h"

#include <QByteArray>
#include <QFile>

QString DisplayedName(const std::string& rawName)
{
    QString name = QFile::decodeName(QByteArray(rawName.data(), static_cast<qsizetype>(rawName.size())));
    for (QChar& c : name) {
        if (c == u'\n' || c == u'\r' || c == u'\t') {
            c = u' ';
        }
    }
    return name;
}
