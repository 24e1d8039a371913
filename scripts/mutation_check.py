#!/usr/bin/python3
"""Breaks the code on purpose, one change at a time, and says which change no test noticed.

    mutation_check.py SCRATCH [ROW...]

Copies the tree into SCRATCH/tree (only files that differ, so that SCRATCH/build stays an
incremental build), builds it, checks that the labelled tests pass as they are, then for each row
of MUTATIONS replaces the text in the copy, builds, runs `ctest -L LABEL` and puts the text back.
A mutation that every test passes survived: some fault there goes unseen. Exit 1 if any survived,
2 if the tree did not build or pass as it is, or a row does not fit the code (its text is not in
its file exactly once, or the mutated tree does not build). With ROW numbers, only those rows.
"""
import os
import subprocess
import sys

# (file, exact text, replacement, ctest label regex). Each text must occur exactly once in its file.
MUTATIONS = [
    # The header checks, the stride, the key's position, the remap's end, the palette block.
    ("src/bitmap/rewrite_plan.cpp", "if (!HasKnownInfoSize(header)) {", "if (false) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "{40, 52, 56, 64, 108, 124}", "{40, 52, 56, 64, 108, 108}", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (header.width == 0) {", "if (false) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (header.width < 0) {", "if (false) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (header.height == 0) {", "if (false) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "header.bitsPerPixel == 8", "header.bitsPerPixel >= 8", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "header.compression == kUncompressed", "true", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (tableStart >= length) {", "if (tableStart > length) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (rowsEnd > length) {", "if (rowsEnd > length + 1) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "if (rowsEnd > length) {", "if (rowsEnd >= length) {", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "(std::int64_t{header.width} + 3) / 4 * 4", "std::int64_t{header.width}", "unit"),
    ("src/bitmap/rewrite_plan.cpp", ": -std::int64_t{header.height}", ": std::int64_t{header.height}", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "offset + stride * (rows - 1) : offset", "offset + stride * rows : offset", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "offset + stride * (rows - 1) : offset", "offset : offset", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "kClassicInfoSize ? length : rowsEnd", "kClassicInfoSize ? rowsEnd : rowsEnd", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "kClassicInfoSize ? length : rowsEnd", "kClassicInfoSize ? length : length", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "std::min<std::int64_t>(kPaletteBlockSize, length - tableStart)",
     "std::int64_t{kPaletteBlockSize}", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "kEntrySize * (key + 1)", "kEntrySize * key", "unit"),
    ("src/bitmap/rewrite_plan.cpp", "return entryEnd <= plan.remapBegin", "return entryEnd < plan.remapBegin", "unit"),
    # The pixel exchange.
    ("src/bitmap/exchange_zero_and_key.h", "(byte == 0 || byte == key)", "(byte == key)", "unit"),
    ("src/bitmap/exchange_zero_and_key.h", "(byte == 0 || byte == key)", "(byte == 0)", "unit"),
    ("src/bitmap/exchange_zero_and_key.h", "byte ^ (hit & key)", "byte ^ hit", "unit"),
    # The walk.
    ("src/conversion/move_transparent_to_zero.cpp", "std::ranges::move(m_group.TakeTold(), std::back_inserter(m_unconverted));", "(void)m_group.TakeTold();", "unit"),
    ("src/conversion/move_transparent_to_zero.cpp", "m_unconverted.size() > toldAtItsStep ? m_unconverted.back().result : result", "result", "unit"),
    ("src/batch/bitmap_walk.cpp", "            ++m_totalCount;", "            m_totalCount = 1;", "unit"),
    ("src/batch/bitmap_walk.cpp", "    ++m_processedCount;\n", "", "unit"),
    ("src/batch/bitmap_walk.cpp", "    m_currentName = step.name;\n", "", "unit"),
    ("src/batch/bitmap_walk.cpp", "    m_conversion.EndRewrites();\n", "", "unit"),
    ("src/batch/bitmap_walk.cpp", "NameOnOneLine(PathIn(folder, file.name)).c_str()", "PathIn(folder, file.name).c_str()", "unit"),
    # The directory search.
    ("src/batch/directory_search.cpp", "FNM_CASEFOLD", "0", "unit"),
    ("src/batch/directory_search.cpp", "name->data(), name->size() + 1);", "name->data(), name->size());", "unit"),
    ("src/batch/directory_search.cpp", "        return {};\n    }\n    return search;", "    }\n    return search;", "unit"),
    ("src/batch/directory_search.cpp", "    if (!m_listing) {\n        return -1;", "    if (!m_listing) {\n        return 0;", "unit"),
    # Names on one line.
    ("src/batch/name_on_one_line.cpp", "line += \"\\\\\\\\\";", "line += \"\\\\\";", "unit"),
    ("src/batch/name_on_one_line.cpp", "code < 0x20 || (code >= 0x7F && code <= 0x9F)", "code < 0x20", "unit"),
    ("src/batch/name_on_one_line.cpp", "code < 0x20 || (code >= 0x7F && code <= 0x9F)",
     "code < 0x1f || (code >= 0x7F && code <= 0x9F)", "unit"),
    ("src/batch/name_on_one_line.cpp", "(code >= 0x202A && code <= 0x202E)", "(code >= 0x202A && code <= 0x202D)", "unit"),
    ("src/batch/name_on_one_line.cpp", "AppendEscape(line, \"\\\\x%02x\", static_cast<unsigned char>(name[0]));",
     "line += name[0];", "unit"),
    ("src/batch/name_on_one_line.cpp", "line += \"\\\\t\";", "line += \"\\t\";", "unit"),
    # The launcher.
    ("src/app/launcher.cpp", "        kill(g_toolInHand, signalNumber);\n", "", "launcher"),
    ("src/app/launcher.cpp", "if (IsIgnoredSignal(signalNumber)) {", "if (false) {", "launcher"),
    ("src/app/launcher.cpp", "    setrlimit(RLIMIT_CORE, &noCoreFile);\n", "", "launcher"),
    ("src/app/launcher.cpp", "            EndByRunSignal(end.signal);\n", "", "launcher"),
    ("src/app/launcher.cpp", "        if (result == 0) {\n", "        if (true) {\n", "launcher"),
    ("src/app/launcher.cpp", "        if (end.exitStatus == 2) {", "        if (end.exitStatus == 3) {", "launcher"),
    ("src/app/launcher.cpp", "        if (g_quitSignal != 0) {\n            break;", "        if (false) {\n            break;", "launcher"),
    ("src/app/launcher.cpp", "        EndBySignal(g_quitSignal);\n", "", "launcher"),
    ("src/app/launcher.cpp", "        checked.folders.clear();\n", "", "unit|launcher"),
    ("src/app/launcher.cpp", "|| std::isalpha(static_cast<unsigned char>(name[0])) == 0", "", "unit|launcher"),
    ("src/app/launcher.cpp", "c != '+' && c != '-' && c != '.'", "c != '+' && c != '-'", "unit|launcher"),
    ("src/app/launcher.cpp", "if (access(path.c_str(), R_OK | X_OK) != 0) {", "if (false) {", "unit|launcher"),
    ("src/app/launcher.cpp", "} else if (text == \"--\") {", "} else if (text == \"---\") {", "unit|launcher"),
    ("src/app/launcher.cpp", "    sigprocmask(SIG_SETMASK, &launcherMask, nullptr);\n    if (fchdir",
     "    if (fchdir", "launcher"),
    # main: the start-up.
    ("src/app/main.cpp", "window).\"));\n    }\n    EndByStopSignal();\n",
     "window).\"));\n    }\n", "gui"),
    ("src/app/main.cpp", "    WatchStopSignals();\n", "", "gui"),
    ("src/app/main.cpp", "window).\"));\n    }\n    EndByStopSignal",
     "window).\")) - 2;\n    }\n    EndByStopSignal", "gui"),
    # The translations: found beside the program, and each marker filled with its own value.
    ("src/app/transparency_in_folder.cpp", "    InstallOwnTranslation();\n", "", "launcher"),
    ("src/app/main.cpp", "    InstallOwnTranslation();\n", "", "gui"),
    ("src/app/qt_translation.cpp", "QStringLiteral(TRANSPARENCY_TRANSLATIONS_FROM_BIN)", "QStringLiteral(\"share\")",
     "launcher"),
    ("src/bitmap/translated_text.cpp", "static_cast<std::size_t>(m_text[i + 1] - '1')", "std::size_t{0}", "unit"),
    # The window's arithmetic.
    ("src/ui/shown_progress.cpp", "std::max(total, 1)", "total", "unit"),
    ("src/ui/shown_progress.cpp", "std::clamp(processed, 0, maximum)", "processed", "unit"),
    ("src/ui/frame_geometry.cpp", "(screenWidth - kFrameWidth) / 2", "screenWidth / 2", "unit"),
    ("src/ui/frame_geometry.cpp", "(screenHeight - kFrameHeight) / 2", "(screenHeight - kFrameHeight) / 3", "unit"),
    ("src/ui/frame_geometry.cpp", "top + kFrameHeight}", "top + kFrameWidth}", "unit"),
    # The converter: the rewrite loop, the identity check, the record, the put-back, recovery, undo.
    ("src/journal/rewrite_loop.cpp", "reached < exchange.remapEnd;)", "reached < exchange.remapEnd - 1;)", "unit"),
    ("src/journal/rewrite_loop.cpp", "+ std::int64_t(kChunkSize), exchange.remapEnd)",
     "+ std::int64_t(kChunkSize), exchange.remapEnd - 1)", "unit"),
    ("src/journal/rewrite_loop.cpp", "if (!LengthUnchanged(rewrite)) {", "if (false) {", "unit"),
    ("src/journal/rewrite_loop.cpp", "&& !OnlyOursSoFar(rewrite, sectors, begin, end)) {", "&& false) {", "unit"),
    ("src/conversion/room_and_leases.cpp", "&& status.st_size == inspection.length", "", "unit"),
    ("src/conversion/room_and_leases.cpp", "&& status.st_ino == inspection.inode", "", "unit"),
    ("src/conversion/room_and_leases.cpp", "&& (!changeTimeTells || SameTime(status.st_ctim, inspection.changed))", "", "unit"),
    ("src/conversion/rewrite_group.cpp", "    if (!synced.Failed()) {\n        return true;", "    if (true) {\n        return true;", "unit"),
    ("src/conversion/room_and_leases.cpp", "- pendingBytesOn(inspection.device) < bytes", "< bytes", "unit"),
    ("src/journal/put_back.cpp", "    if (changed.empty()) {\n        changed = bytes;", "    if (changed.empty()) {\n        return true;", "rig"),
    ("src/journal/put_back.cpp", "for (const auto& at : notWritten) {\n                    AddToStretches(refused, at.first, at.second);",
     "for (const auto& at : notWritten) {\n                    (void)at;", "unit"),
    ("src/bitmap/file_exchange.cpp", "for (std::int64_t cut = position + 1; cut < end; ++cut) {",
     "for (std::int64_t cut = end; cut < end; ++cut) {", "unit"),
    ("src/bitmap/file_exchange.cpp", "forward ? exchange.entryKey : exchange.entryZero", "exchange.entryZero", "unit"),
    ("src/journal/journal.cpp", "    if (side == Direction::Forward) {\n        const std::int64_t from",
     "    if (false) {\n        const std::int64_t from", "unit"),
    ("src/journal/journal.cpp", "    if (!*holds) {", "    if (false) {", "unit"),
    ("src/journal/frames.cpp", "return Crc32c(payload) == header.crc;", "return true;", "unit"),
    ("src/journal/record.cpp", "if (g_fileCalls.lockFile(lock.Get(), LOCK_EX | LOCK_NB) != 0) {", "if (false) {", "unit"),
    ("src/journal/frames.cpp", "if (syncedEnd ? scan.wholeEnd < *syncedEnd", "if (syncedEnd ? false", "unit"),
    ("src/journal/record.cpp", "return IsOneComponent(rewrite.name) && rewrite.length >= 0", "return rewrite.length >= 0", "unit"),
    ("src/journal/record.cpp", "if (!whole && g_fileCalls.truncateFile(own.Get()", "if (whole && !whole && g_fileCalls.truncateFile(own.Get()", "unit"),
    ("src/journal/record.cpp", "if (owner.birth != folder.birth || owner.inode != folder.inode) {", "if (owner.inode != folder.inode) {", "unit"),
    ("src/journal/state_folder.cpp", "(status.st_mode & (S_IWGRP | S_IWOTH)) == 0", "true", "unit"),
    # A call that fails is told, and a conversion whose name cannot be looked at stays on record.
    ("src/bitmap/inspection.cpp", "return Result(Outcome::Unreadable, errno);\n    }\n    if (!S_ISREG", "return notABitmap;\n    }\n    if (!S_ISREG", "unit"),
    ("src/journal/journal.cpp", "!= 0 && !IsGone(errno)) {", "!= 0 && false) {", "unit"),
    # A put-back cut by a file-size limit is whole where what could be written brings it back.
    ("src/journal/put_back.cpp", "if (error == EFBIG && ReadAt(", "if (false && ReadAt(", "unit"),
    # Checksums of no rewrite begun are damage, and a rewrite without checksums whose palette reads
    # changed is left alone.
    ("src/journal/record.cpp", "if (Expect(rewrite != nullptr && SectorsFit(rewrite->rewrite, entry->sectors))) {",
     "if (rewrite != nullptr && Expect(SectorsFit(rewrite->rewrite, entry->sectors))) {", "unit"),
    ("src/journal/journal.cpp", "    if (SectorsOf(rewrite).Empty() && !PaletteAsFound(rewrite)) {",
     "    if (SectorsOf(rewrite).Empty() && !PaletteAsFound(rewrite) && false) {", "unit"),
    # An undo the disk refused can be made again.
    ("src/journal/record.cpp", "        if (beingUndone.contains(rewrite.id)) {", "        if (false) {", "unit"),
    ("src/journal/journal.cpp", "if (HoldsWhatTheConversionLeft(rewrite, conversion, nullptr).value_or(false)) {", "if (false) {", "unit"),
    ("src/journal/journal.cpp", "            KeepWhereStillConverted(undone->second);", "", "unit"),
    ("src/journal/journal.cpp", "begin = std::max(begin, SectorsOf(rewrite).End()", "begin = std::min(begin, SectorsOf(rewrite).End()",
     "unit"),
    # The C library speaks the session's language.
    ("src/app/qt_translation.cpp", "    std::setlocale(LC_ALL, \"\");\n", "", "launcher"),
    # A walk's summary counts a file named at its group's sync as failed.
    ("src/batch/bitmap_walk.cpp", "named.contains(step.name) ? Outcome::WriteFailed", "false ? Outcome::WriteFailed", "unit"),
    # An overlong three-byte form is no character.
    ("src/batch/name_on_one_line.cpp", "form = {3, lead & 0x0Fu, 0x800};", "form = {3, lead & 0x0Fu, 0x80};", "unit"),
    # A lease break noticed while sprites are grouped lets the group go before the next file.
    ("src/conversion/rewrite_group.cpp", "    if (g_leaseBreakNoticed != 0) {\n        Sync();", "    if (false) {\n        Sync();", "unit"),
    # No more than four groups beside the walk.
    ("src/conversion/rewrite_group.cpp", "while (m_beside.size() >= kMostGroupsBeside) {", "while (m_beside.size() > kMostGroupsBeside) {",
     "unit"),
    # The last group written while those beside go on; a big file recorded whole, written in hand
    # and synced beside the next files.
    ("src/conversion/rewrite_group.cpp",
     "    // The pending files are written here and now while the groups beside go on, and finished after\n"
     "    // them below.\n", "    FinishGroupsBeside();\n", "unit"),
    ("src/conversion/rewrite_group.cpp",
     "return rewrites.size() == 1 && BytesWritten(rewrites.front().exchange) > kRecordWindow;", "return false;", "unit"),
    ("src/journal/journal.h", "return BytesWritten(exchange) > m_mostRecordedWhole;",
     "return BytesWritten(exchange) > kRecordWindow;", "unit"),
    # A big file's checksums read back from the record: checked again, and nothing written without them.
    ("src/journal/recorded_sectors.cpp", "if (whole && payload.front() == kSectorsEntry) {",
     "if ((whole || !whole) && payload.front() == kSectorsEntry) {", "unit"),
    ("src/journal/put_back.cpp", "brought.sectorsLeft = sectors.Count();\n                return brought;",
     "brought.sectorsLeft = sectors.Count();\n                continue;", "unit"),
    ("src/app/thread_room.cpp", "pthread_setattr_default_np(&attributes);", "", "gui"),
    # The display: X first, a Wayland compositor only where one answers; the name and the icon shown.
    ("src/app/display_check.cpp", "connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0",
     "true", "gui"),
    ("src/app/display_check.cpp", "if (XServerAnswers()) {", "if (!WaylandCompositorAnswers() && XServerAnswers()) {",
     "gui"),
    ("src/app/app_identity.cpp", "    QGuiApplication::setDesktopFileName(id);\n", "", "gui"),
    ("src/app/app_identity.cpp", "QIcon::fromTheme(id, builtIn)", "builtIn", "gui"),
    ("src/app/app_identity.cpp", "QIcon::fromTheme(id, builtIn)", "QIcon::fromTheme(id)", "gui"),
    # A full group written and synced beside the next, and the next file converted beside the window.
    ("src/conversion/rewrite_group.cpp", "group->thread = StartSideThread([&beside = *group, bringToDisk] {",
     "group->thread = std::thread();\n    (void)([&beside = *group, bringToDisk] {", "unit"),
    ("src/conversion/rewrite_group.cpp", "    if (!RecordPending()) {\n        return nullptr;\n    }\n    auto group",
     "    auto group", "unit"),
    ("src/batch/steps_ahead.cpp", "    if (!MayUseTwoProcessors()) {", "    if (false) {", "unit"),
    ("src/batch/steps_ahead.cpp", "    if (!MayUseTwoProcessors()) {", "    if (true) {", "unit"),
    ("src/app/transparency_app.cpp", "if (step.more != 0 && running && StopSignal() == 0) {", "if (step.more != 0 && running) {",
     "gui"),
    ("src/app/transparency_app.cpp", "if (step.more != 0 && running && StopSignal() == 0) {",
     "if (step.more != 0 && StopSignal() == 0) {", "gui"),
]

SOURCE = os.path.realpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))


def run(command, log):
    with open(log, "w") as out:
        return subprocess.run(command, stdout=out, stderr=subprocess.STDOUT).returncode


def tree_files():
    """The tree as it is now, uncommitted changes and new files included."""
    listing = subprocess.run(["git", "-C", SOURCE, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                             check=True, capture_output=True).stdout.decode()
    return [name for name in listing.split("\0") if name and os.path.isfile(os.path.join(SOURCE, name))]


def read(path):
    with open(path, "rb") as source:
        return source.read()


def write_if_changed(path, data):
    if not os.path.exists(path) or read(path) != data:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(data)


def copy_tree(tree):
    for name in tree_files():
        source = os.path.join(SOURCE, name)
        write_if_changed(os.path.join(tree, name), read(source))
        os.chmod(os.path.join(tree, name), os.stat(source).st_mode & 0o777)


def shown(text):
    return " ".join(text.split()) or "(nothing)"


def ctest(build, label, log):
    return run(["ctest", "--test-dir", build, "-L", label, "--no-tests=error", "--stop-on-failure"], log)


def main():
    scratch = os.path.realpath(sys.argv[1])
    tree, build, logs = (os.path.join(scratch, part) for part in ("tree", "build", "logs"))
    os.makedirs(logs, exist_ok=True)
    copy_tree(tree)

    chosen = {int(row) for row in sys.argv[2:]}
    problems = [f"there is no row {row}; the rows are 1 to {len(MUTATIONS)}"
                for row in sorted(chosen) if not 1 <= row <= len(MUTATIONS)]
    for file, text, _, _ in MUTATIONS:
        count = read(os.path.join(tree, file)).decode().count(text)
        if count != 1:
            problems.append(f"{file}: {text!r} occurs {count} times")
    if problems:
        print("Rows that cannot be run:", *problems, sep="\n  ")
        return 2

    configured = run(["cmake", "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                      "-DTRANSPARENCY_BUILD_BENCH=OFF"], os.path.join(logs, "configure.log"))
    if configured != 0 or run(["cmake", "--build", build], os.path.join(logs, "build.log")) != 0:
        print(f"The tree does not build as it is; see {logs}")
        return 2
    for label in sorted({row[3] for index, row in enumerate(MUTATIONS, 1) if not chosen or index in chosen}):
        log = os.path.join(logs, f"as-it-is-{label.replace('|', '+')}.log")
        if ctest(build, label, log) != 0:
            print(f"The tests labelled {label} fail on the tree as it is; see {log}")
            return 2

    survived, unbuilt = [], []
    tried = 0
    for index, (file, text, replacement, label) in enumerate(MUTATIONS, 1):
        if chosen and index not in chosen:
            continue
        tried += 1
        path = os.path.join(tree, file)
        original = read(path)
        what = f"{index:2d} {file}: `{shown(text)}` -> `{shown(replacement)}` [{label}]"
        log = os.path.join(logs, f"mutation-{index:02d}.log")
        try:
            write_if_changed(path, original.decode().replace(text, replacement, 1).encode())
            if run(["cmake", "--build", build], log) != 0:
                unbuilt.append(what)
                print(f"did not build  {what}")
                continue
            caught = ctest(build, label, log) != 0
            print(f"{'caught' if caught else 'SURVIVED':<14} {what}", flush=True)
            if not caught:
                survived.append(what)
        finally:
            write_if_changed(path, original)
    run(["cmake", "--build", build], os.path.join(logs, "build.log"))  # the tree as it is, again

    print(f"\n{tried} mutations: {tried - len(survived) - len(unbuilt)} caught, "
          f"{len(survived)} survived, {len(unbuilt)} did not build (logs in {logs})")
    for what in survived:
        print(f"  survived: {what}")
    for what in unbuilt:
        print(f"  did not build (a row to mend): {what}")
    return 1 if survived else 2 if unbuilt else 0


if __name__ == "__main__":
    sys.exit(main())
