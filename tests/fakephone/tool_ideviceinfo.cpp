// ideviceinfo [-u UDID] [-q DOMAIN] [-k KEY]: prints the device's info.txt, or domains/<DOMAIN>.txt, as it
// stands; with -k only that key's value. An absent domain file or key prints nothing (exit 0), as the real
// tool does for a value the phone does not have. Without -u the first attached device answers.
// Failures, worded as libimobiledevice 1.3 does: a device that is not attached prints "ERROR: Device UDID not
// found!" (stdout, exit 255); a device that is not paired (see lockdown.h) prints "ERROR: Could not connect
// to lockdownd: <reason> (<code>)" on stderr, exit 255.
#include "args.h"
#include "fakephone.h"
#include "lockdown.h"

namespace {

int ideviceInfo(const QStringList &arguments) {
    QStringList args = arguments;
    fake::takeFlag(args, "-s", "--simple");
    fake::takeFlag(args, "-d", "--debug");
    const std::optional<QString> udidArg = fake::takeOption(args, "-u", "--udid");
    const std::optional<QString> domain = fake::takeOption(args, "-q", "--domain");
    const std::optional<QString> key = fake::takeOption(args, "-k", "--key");

    QString udid;
    if (udidArg) {
        if (!fake::isAttached(*udidArg)) {
            fake::out("ERROR: Device " + *udidArg + " not found!\n");
            return 255;
        }
        udid = *udidArg;
    } else {
        const QStringList attached = fake::attachedDevices();
        if (attached.isEmpty()) {
            fake::out("ERROR: No device found!\n");
            return 255;
        }
        udid = attached.first();
    }
    if (const auto error = fake::lockdownError(udid)) {
        fake::err(
            QString("ERROR: Could not connect to lockdownd: %1 (%2)\n").arg(error->text).arg(error->code));
        return 255;
    }

    const QString file =
        domain ? fake::deviceDir(udid) + "/domains/" + *domain + ".txt" : fake::deviceDir(udid) + "/info.txt";
    if (key) {
        for (const auto &[k, v] : fake::readKeyValues(file)) {
            if (k == *key) {
                fake::out(v + "\n");
                break;
            }
        }
        return 0;
    }
    QString text = QString::fromUtf8(fake::readAll(file));
    if (!text.isEmpty() && !text.endsWith('\n'))
        text += '\n';
    fake::out(text);
    return 0;
}

const bool registered = fake::registerTool("ideviceinfo", ideviceInfo);

} // namespace
