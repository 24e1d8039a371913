#pragma once

#include <QString>

#include <string>

// A file name as the boxes and the window show it: its raw file-system bytes read as UTF-8, on one
// line, with newlines, carriage returns and tabs as blanks, and with the controls that a text
// layout would obey (bidirectional overrides, C1 controls, separators) and the bytes that are no
// UTF-8 shown as escapes, as NameForReading writes them. The file itself is opened by its bytes.
QString DisplayedName(const std::string& rawName);
