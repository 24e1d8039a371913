#pragma once

class QCoreApplication;

// The program's own texts (translated_text.h) in the user's language, from the translations built
// with it: those installed beside it (share/transparency/translations) or, in a build, those beside
// the executable. Needs no application object, so that the launcher's paths without a window and
// the refusals before one speak the language too; the C library's messages (an errno's text)
// follow the same locale. English, the source, stays where no translation matches the locale.
void InstallOwnTranslation();

// Qt's own texts (the box's button) in the user's language, from Qt's translations of qtbase.
void InstallQtTranslation(QCoreApplication& app);
