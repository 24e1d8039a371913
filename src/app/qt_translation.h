#pragma once

class QCoreApplication;

// Qt's own texts (the box's button) in the user's language, from Qt's translations of qtbase.
// The program's own texts are not translated.
void InstallQtTranslation(QCoreApplication& app);
