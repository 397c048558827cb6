/*
 * Reads a device's pairing from two files in its state folder and turns it into the error a
 * lockdown session would meet. countPairAttempt rereads the state, bumps the attempt counter and
 * rewrites it. lockdownError maps any unpaired state to a code and a text.
 */
#include "lockdown.h"

#include "fakephone.h"

namespace fake {

static QString attemptsPath(const QString &udid) {
    return deviceDir(udid) + "/pair_attempts";
}

PairingState pairing(const QString &udid) {
    PairingState s;
    // A missing file reads as empty, so attempts starts at 0.
    s.attempts = QString::fromUtf8(readAll(attemptsPath(udid))).trimmed().toInt();
    const QString word = QString::fromUtf8(readAll(deviceDir(udid) + "/pairing")).trimmed();
    if (word == "trust")
        s.kind = Pairing::trust;
    else if (word == "passcode")
        s.kind = Pairing::passcode;
    else if (word == "denied")
        s.kind = Pairing::denied;
    else if (word == "notpaired")
        s.kind = Pairing::notPaired;
    else if (word == "error")
        s.kind = Pairing::error;
    else if (word.startsWith("pending:")) {
        s.kind = Pairing::pending;
        // The count follows the eight characters of "pending:", so "pending:3" waits for 3 pair
        // requests. Any word not listed here keeps the default, paired.
        s.pendingAfter = word.mid(8).toInt();
    }
    return s;
}

bool isPaired(const PairingState &s) {
    // With pending:2 and attempts 1 the device is unpaired; after one more countPairAttempt it is
    // paired.
    return s.kind == Pairing::paired || (s.kind == Pairing::pending && s.attempts >= s.pendingAfter);
}

bool isPaired(const QString &udid) {
    return isPaired(pairing(udid));
}

PairingState countPairAttempt(const QString &udid) {
    PairingState s = pairing(udid);
    s.attempts += 1;
    // The new count is written before returning, so a later pairing call in any run sees it.
    writeAll(attemptsPath(udid), QByteArray::number(s.attempts) + '\n');
    return s;
}

std::optional<LockdownError> lockdownError(const QString &udid) {
    const PairingState s = pairing(udid);
    if (isPaired(s))
        return std::nullopt;
    switch (s.kind) {
    case Pairing::passcode:
        return LockdownError{-17, "Password protected"};
    case Pairing::denied:
        return LockdownError{-18, "User denied pairing"};
    case Pairing::error:
        return LockdownError{-256, "Unknown Error"};
    default:
        break;
    }
    // An unpaired phone is asked to pair when a session is opened, so it now shows the trust question.
    return LockdownError{-19, "Pairing dialog response pending"};
}

} // namespace fake
