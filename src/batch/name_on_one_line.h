#pragma once

#include <string>

// A file name for a line of text on a terminal: control characters (a newline in a name, say)
// and backslashes written as escapes, so that each name keeps to its line and reads back unambiguously.
std::string NameOnOneLine(const std::string& name);
