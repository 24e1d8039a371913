#pragma once

#include <string>

// File names for people to read. A name may hold any byte but '/' and NUL: bytes that are not
// UTF-8, and characters that a terminal or a text layout obeys instead of showing them. Those are
// the C0 and C1 controls (a newline, ESC, CSI, which some terminals obey even as the single byte
// 0x9B), the line and paragraph separators, and the bidirectional controls, which reorder what
// follows them ("spoof" RLO "gnp.bmp" reads as "spoofpmb.png"). Both forms below write them as
// visible escapes: \xNN for a C0 control, DEL and each byte that is not part of a UTF-8
// character, \uNNNN for the other characters. Everything else stays as it is.

// For a line on a terminal or in a log: also newlines and tabs as \n and \t and backslashes
// doubled, so that each name keeps to its line and reads back to its bytes unambiguously.
std::string NameOnOneLine(const std::string& name);

// For a box or a window, in UTF-8: newlines, carriage returns and tabs as blanks and backslashes as
// they are, so that the name reads as a person expects; the other controls escaped as above.
std::string NameForReading(const std::string& name);
