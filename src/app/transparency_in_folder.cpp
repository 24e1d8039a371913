// transparency-in-folder FOLDER...: the tool, started in each folder named, one after another.
#include "app/launcher.h"
#include "app/qt_translation.h"
#include "app/refusal.h"
#include "batch/stop_signals.h"

#include <cstdio>
#include <span>

int main(int argc, char** argv)
{
    InstallOwnTranslation();
    LauncherRequest request = ReadLauncherArguments(std::span<const char* const>(argv + 1, argv + argc));
    if (request.action == LauncherAction::ShowHelp) {
        return PrintToStdout(LauncherUsage());
    }
    if (request.action == LauncherAction::ShowVersion) {
        return PrintToStdout(LauncherVersion());
    }
    CheckedFolders checked = CheckFolders(request.folders);
    request.problems.insert(request.problems.end(), checked.problems.begin(), checked.problems.end());
    const std::string tool = ToolBesideLauncher();
    if (std::string problem = ToolProblem(tool); !problem.empty()) {
        request.problems.push_back(std::move(problem));
    }
    if (!request.problems.empty()) {
        return RefuseToConvert(request.problems, request.windowless ? Box::Never : Box::MayShow);
    }
    // A folder below that cannot be read is told, and the others go on: the exit says some were left.
    bool partly = false;
    if (request.recursive) {
        checked = FoldersBelow(std::move(checked));
        for (const std::string& problem : checked.problems) {
            std::fprintf(stderr, "transparency-in-folder: %s\n", problem.c_str());
        }
        partly = !checked.problems.empty();
    }
    const auto leftSome = [partly](int status) { return partly && status == 0 ? 1 : status; };
    if (request.action == LauncherAction::ConvertWithoutWindow) {
        return leftSome(ConvertInFoldersWithoutWindow(checked.folders, checked.shown, request.detail));
    }
    if (request.action == LauncherAction::CheckOnly) {
        return leftSome(ListFilesToConvert(checked.folders, checked.shown));
    }
    if (request.action == LauncherAction::UndoFolders) {
        const UndoReport report = UndoInFolders(checked.folders, checked.shown, request.detail);
        if (!request.windowless) {
            // The undo is over: a stop asked for now is the box's to obey at once.
            EndAtOnceByStopSignals();
            ShowUndoneBox(report.lines, report.status != 0);
        }
        return leftSome(report.status);
    }
    return RunToolInFolders(tool, std::move(checked.folders));
}
