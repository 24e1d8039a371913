/*
 * Makes the raw bytes readable first, then decodes them for Qt.
 */
#include "ui/displayed_name.h"

#include "batch/name_on_one_line.h"

QString DisplayedName(const std::string& rawName)
{
    return QString::fromStdString(NameForReading(rawName));
}
