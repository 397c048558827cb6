#pragma once

// Command-line pieces shared by the fake tools.

#include <QString>
#include <QStringList>

#include <optional>

namespace fake {

// Removes an option and its value ("-u X", "--udid X" or "--udid=X") from args; none when it is absent.
std::optional<QString> takeOption(QStringList &args, const QString &shortName, const QString &longName);
// Removes a flag ("-l" or "--list") from args; true when it was there.
bool takeFlag(QStringList &args, const QString &shortName, const QString &longName);

} // namespace fake
