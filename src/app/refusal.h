#pragma once

#include <string>
#include <vector>

// Says why nothing was converted, one line per problem on stderr, each after the program's name.
// When a box may show, stderr is no terminal (a file manager's action, say) and a display answers,
// the same text also shows in a message box, since nobody would read stderr there. Returns the exit
// status for a refusal, 2.
enum class Box { MayShow, Never };
int RefuseToConvert(const std::vector<std::string>& problems, Box box);

// Shows what an undo did, for a start from a file manager (stderr no terminal, a display answers):
// the lines already written to stdout and stderr, in one box.
void ShowUndoneBox(const std::vector<std::string>& lines, bool anyLeft);
