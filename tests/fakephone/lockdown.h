#pragma once

// The phone's pairing with this computer, as the state folder describes it (devices/<udid>/pairing and
// pair_attempts), and what the phone's lockdown service answers a tool that wants a session.

#include <QString>

#include <optional>

namespace fake {

enum class Pairing { paired, trust, passcode, denied, notPaired, pending, error };

struct PairingState {
    Pairing kind = Pairing::paired;
    int pendingAfter = 0; // pending:N: paired after N pair requests
    int attempts = 0;     // pair requests seen so far
};

// An absent or unknown pairing file reads as paired.
PairingState pairing(const QString &udid);
// Paired, or a pending device that has seen enough pair requests.
bool isPaired(const PairingState &state);
bool isPaired(const QString &udid);
// Counts one pair request (pair_attempts) and returns the state after it.
PairingState countPairAttempt(const QString &udid);

// Why a tool cannot open a lockdown session with the device, as libimobiledevice names it.
struct LockdownError {
    int code;
    QString text; // lockdownd_strerror's wording
};

// None when the device is paired.
std::optional<LockdownError> lockdownError(const QString &udid);

} // namespace fake
