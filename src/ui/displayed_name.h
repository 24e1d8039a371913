#pragma once

#include <QString>

#include <string>

// A file name as the program shows it: its raw file-system bytes decoded the way Qt decodes local
// file names (a byte that does not decode becomes a replacement character), on one line, with
// newlines, carriage returns and tabs shown as spaces. The file itself is opened by its bytes.
QString DisplayedName(const std::string& rawName);
