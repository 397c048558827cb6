#pragma once

#include <QString>

#include <optional>

// Facts of one attached device, as ideviceinfo reports them.
struct DeviceInfo {
    QString deviceName;
    QString productType;    // model identifier, "iPhone15,2"
    QString productVersion; // iOS version
    std::optional<qint64> totalDiskCapacity;
    std::optional<qint64> freeDiskSpace;
    std::optional<int> batteryPercent;

    // The name the user gave the phone, or "iPhone".
    QString displayName() const;
    // The marketing name of the model, else the model identifier, else "iPhone".
    QString modelName() const;

    bool operator==(const DeviceInfo &) const = default;
};
