// idevice_id: "-l" (with or without "-d") prints the attached device ids, one a line; with nothing attached
// it prints nothing and exits 0. Other forms are not emulated.
#include "args.h"
#include "fakephone.h"

namespace {

int ideviceId(const QStringList &arguments) {
    QStringList args = arguments;
    fake::takeFlag(args, "-d", "--debug");
    if (!fake::takeFlag(args, "-l", "--list") || !args.isEmpty()) {
        fake::err("Usage: idevice_id [OPTIONS] [UDID]\n(fake phone: only -l is emulated)\n");
        return 1;
    }
    for (const QString &udid : fake::attachedDevices())
        fake::out(udid + "\n");
    return 0;
}

const bool registered = fake::registerTool("idevice_id", ideviceId);

} // namespace
