#pragma once

// Qt's own folder picker made readable in both interface languages: under Persian its paths, file names and
// dates still read left to right, whole, at the leading edge; it opens at a size at which its side panel and
// its list show their entries; and it can carry a note for the user under its buttons.

#include <QString>

class QDateTime;
class QFileDialog;

// Sets up a picker made with Qt's own widgets (a platform's native picker has none of these and is left as it
// is). Call before it is shown.
void prepareFolderPicker(QFileDialog *picker);

// Puts note in a line of the picker under its buttons; false when the picker has no widgets of Qt's to put it
// in (a native picker).
bool addFolderPickerNote(QFileDialog *picker, const QString &note);

// A modification time as the picker's list shows it: year/month/day and the time of day, under Persian in the
// Jalali calendar and Persian digits ("۱۴۰۵/۰۹/۲۵  ۱۴:۵۰").
QString folderPickerDate(const QDateTime &time, bool fa);

// The picker's own size, at which its side panel and its four columns show their entries.
inline constexpr int folderPickerWidth = 900;
inline constexpr int folderPickerHeight = 560;
inline constexpr int folderPickerSidePanelWidth = 200;
