#pragma once

#include <QString>

class CMainFrame;

// The name strip as assistive technology sees it: a read-only label, the window's first child
// before the progress bar, whose text is the name of the file in hand. It is not a widget of its
// own, so that the window's painting stays exactly as it is.

// Has the progress window's accessible made with the label in it. Called before the window is
// first asked for, since the interface made first for an object is the one it keeps.
void InstallNameAccessibility();

// Tells assistive technology that the label's text changed from BEFORE to the window's current
// name. Costs nothing while none listens.
void AnnounceNameChange(CMainFrame& frame, const QString& before);
