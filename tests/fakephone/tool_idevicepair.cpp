// idevicepair [-u UDID] validate|pair, answering from the device's pairing state (see lockdown.h) with
// libimobiledevice 1.3's wording, all on stdout:
//   paired      validate/pair: "SUCCESS: Validated pairing with device U" / "SUCCESS: Paired with device U",
//   0 trust       the trust-dialog message, 1 passcode    "ERROR: Could not validate with device U because a
//   passcode is set. ...", 1 denied      "ERROR: Device U said that the user denied the trust dialog.", 1
//   notpaired   validate: "ERROR: Device U is not paired with this host", 1; pair: the trust-dialog message,
//   1
//               (the phone now asks; the state stays until the test changes it)
//   pending:N   every pair request is counted in pair_attempts; from the Nth on the device is paired, before
//               that both commands give the trust-dialog message
//   error       "ERROR: Device U returned unhandled error code -256", 1
// A udid that is not attached: "No device found with udid U.", 1; no -u and nothing attached: "No device
// found.", 1.
#include "args.h"
#include "fakephone.h"
#include "lockdown.h"

namespace {

using fake::Pairing;

const char *kUsage = "Usage: idevicepair [OPTIONS] COMMAND\n";

QString trustDialog(const QString &udid) {
    return "ERROR: Please accept the trust dialog on the screen of device " + udid +
           ", then attempt to pair again.\n";
}

int answer(const QString &udid, bool pairing) {
    const fake::PairingState s = pairing ? fake::countPairAttempt(udid) : fake::pairing(udid);
    if (fake::isPaired(s)) {
        fake::out((pairing ? "SUCCESS: Paired with device " : "SUCCESS: Validated pairing with device ") +
                  udid + "\n");
        return 0;
    }
    switch (s.kind) {
    case Pairing::passcode:
        fake::out("ERROR: Could not validate with device " + udid +
                  " because a passcode is set. Please enter the passcode on the device and retry.\n");
        break;
    case Pairing::denied:
        fake::out("ERROR: Device " + udid + " said that the user denied the trust dialog.\n");
        break;
    case Pairing::notPaired:
        fake::out(pairing ? trustDialog(udid) : "ERROR: Device " + udid + " is not paired with this host\n");
        break;
    case Pairing::error:
        fake::out("ERROR: Device " + udid + " returned unhandled error code -256\n");
        break;
    default:
        fake::out(trustDialog(udid));
        break;
    }
    return 1;
}

int idevicePair(const QStringList &arguments) {
    QStringList args = arguments;
    fake::takeFlag(args, "-d", "--debug");
    const std::optional<QString> udidArg = fake::takeOption(args, "-u", "--udid");
    if (args.isEmpty()) {
        fake::out(QString("ERROR: You need to specify a COMMAND!\n") + kUsage);
        return 1;
    }
    const QString command = args.first();
    if (command != "validate" && command != "pair") {
        fake::out("ERROR: Invalid command '" + command + "' specified\n" + kUsage);
        return 1;
    }
    QString udid;
    if (udidArg) {
        if (!fake::isAttached(*udidArg)) {
            fake::out("No device found with udid " + *udidArg + ".\n");
            return 1;
        }
        udid = *udidArg;
    } else {
        const QStringList attached = fake::attachedDevices();
        if (attached.isEmpty()) {
            fake::out("No device found.\n");
            return 1;
        }
        udid = attached.first();
    }
    return answer(udid, command == "pair");
}

const bool registered = fake::registerTool("idevicepair", idevicePair);

} // namespace
