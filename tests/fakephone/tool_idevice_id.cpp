// idevice_id: "-l" (with or without "-d") prints the attached device ids, one a line; with nothing attached
// it prints nothing and exits 0. Other forms are not emulated. Knob: the state folder's file idevice_id_slow,
// milliseconds to wait before the listing is taken (a usbmuxd that is slow to answer).
#include "args.h"
#include "fakephone.h"

#include <QFileInfo>
#include <QThread>

namespace {

int ideviceId(const QStringList &arguments) {
    QStringList args = arguments;
    fake::takeFlag(args, "-d", "--debug");
    if (!fake::takeFlag(args, "-l", "--list") || !args.isEmpty()) {
        fake::err("Usage: idevice_id [OPTIONS] [UDID]\n(fake phone: only -l is emulated)\n");
        return 1;
    }
    const QString slow = fake::stateDir() + "/idevice_id_slow";
    if (QFileInfo::exists(slow))
        QThread::msleep(fake::readAll(slow).trimmed().toULong());
    for (const QString &udid : fake::attachedDevices())
        fake::out(udid + "\n");
    return 0;
}

const bool registered = fake::registerTool("idevice_id", ideviceId);

} // namespace
