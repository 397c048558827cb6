#pragma once

// A sample phone for the fake tools: a camera roll of real small JPEG, HEIC and MOV files spread over several
// months (live-photo pairs, a hidden photo, some favourites), its photo-library database with albums, the
// phone's own thumbnails for part of the roll, and ideviceinfo's keys. Made once with ImageMagick and ffmpeg
// into a template folder; every run works on a fresh copy of it, so a run never changes the template.

#include <QString>
#include <QStringList>

namespace demo_phone {

inline const QString kUdid = QStringLiteral("00008120-001A2B3C4D5E6F70");

// The fake tools' names; each is a link to the fakephone program in a run's tool folder.
const QStringList &toolNames();

// Makes the template in dir unless a complete one is there. Progress and problems go to standard error.
// Returns false (with a message) when a converter is missing or fails.
bool ensureTemplate(const QString &dir, QString *error);

// A run folder: run/state (a copy of the template's state) and run/tools (links to fakephone). pairing is the
// device's pairing word ("pending:2": the phone asks to trust this computer and pairs when the user continues;
// "paired").
bool prepareRun(const QString &templateDir, const QString &runDir, const QString &fakephoneBinary,
                const QString &pairing, QString *error);

} // namespace demo_phone
