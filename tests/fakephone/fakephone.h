#pragma once

// The fake phone: one program that behaves like the phone tool suite for the devices described in the state
// folder named by FAKEPHONE_STATE. Each tool lives in its own tool_<name>.cpp and registers itself.

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <functional>

namespace fake {

using ToolMain = std::function<int(const QStringList &args)>;

// Registers a tool under the name it is started as; returns true so it can initialise a static.
bool registerTool(const QString &name, ToolMain main);

QString stateDir();
QStringList attachedDevices();
bool isAttached(const QString &udid);
QString deviceDir(const QString &udid);
QString mediaDir(const QString &udid);

// The device's knobs/<name> file: whether it exists, and its content.
bool knob(const QString &udid, const QString &name);
QByteArray knobValue(const QString &udid, const QString &name);

// "Key: value" lines, in file order.
QList<std::pair<QString, QString>> readKeyValues(const QString &path);
QByteArray readAll(const QString &path);
bool writeAll(const QString &path, const QByteArray &data);

void out(const QString &text); // standard output, UTF-8, no newline added
void err(const QString &text); // standard error

} // namespace fake
