#pragma once

#include <string>
#include <vector>

// Says why nothing was converted, one line per problem on stderr, each after the program's name.
// When stderr is no terminal (a file manager's action, say) and a display answers, the same text
// also shows in a message box, since nobody would read stderr there. Returns the exit status for
// a refusal, 2.
int RefuseToConvert(const std::vector<std::string>& problems);
