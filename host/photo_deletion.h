#pragma once

// Finds photos by file name and capture month on the attached Apple device that is the phone named by its
// UDID and deletes them there, in one delete call. Runs on the delete channel's worker thread (or, as a
// fallback, on the main thread).

#include "host/portable_devices.h"

#include <QString>
#include <QStringList>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct DeleteRequest {
    QString name;  // upper-cased
    QString month; // "YYYYMM" as received, or empty
};

struct DeviceObjectEntry {
    QString id;
    QString name; // the device's spelling
    bool isFolder = false;
};

// Fixed limits of one search.
inline constexpr int maxStoragesPerDevice = 20;
inline constexpr int maxListedObjectsPerStorage = 15000;

// Upper-cases each UTF-16 unit on its own, so the length never changes.
QString UpperWide(const QString &text);

bool AppleDeviceAttached(portable::PortableDevices &devices);
// The deleted names in the device's spelling; failureWord gets the first reason recorded (left as it is when
// it already holds one). Deletes only on the device that is the phone udid names; where no device, or more
// than one, can be told to be that phone, nothing is deleted.
QStringList DeleteFromDevice(portable::PortableDevices &devices, const QString &udid,
                             const std::vector<DeleteRequest> &requests, std::string &failureWord);

// The pieces, exposed for their tests.
QStringList ListAppleDevices(portable::DeviceManager &manager);
enum class DeviceString { friendlyName, manufacturer };
QString ReadDeviceString(portable::DeviceManager &manager, const QString &deviceId, DeviceString which);
bool IsAppleDevice(const QString &friendlyName, const QString &manufacturer);
// Whether a device serial number names the phone with that UDID: newer UDIDs carry a dash that the serial
// leaves out, and letter case does not count.
bool SerialNamesPhone(const QString &serial, const QString &udid);
// Of the Apple devices, the one that is the phone udid names: told by its USB serial number, else by the
// serial number in its device information. None, with the reason recorded in failureWord, when no device is
// that phone ("no_camera") or when it cannot be told ("phone_unknown": no UDID, a serial that cannot be read,
// two devices that both claim it).
std::optional<QString> FindPhoneDevice(portable::PortableDevices &devices, portable::DeviceManager &manager,
                                       const QStringList &appleDevices, const QString &udid,
                                       std::string &failureWord);
// The children of parentId, at most maxCount of them (0: no limit).
std::vector<DeviceObjectEntry> ListChildObjects(portable::DeviceContent &content, const QString &parentId,
                                                int maxCount);
DeviceObjectEntry ReadObjectEntry(portable::DeviceContent &content, const QString &objectId);
// month ("YYYYMM") moved by n months, or empty when month is not a valid month.
QString ShiftMonth(const QString &month, int n);

// Each folder of one storage listed at most once, with a count of all the objects listed so far.
class FolderListingCache {
public:
    explicit FolderListingCache(portable::DeviceContent &content) : _content(content) {}
    const std::vector<DeviceObjectEntry> &lookup(const QString &folderId);
    int listedCount() const { return _listed; }

private:
    portable::DeviceContent &_content;
    std::map<QString, std::vector<DeviceObjectEntry>> _folders;
    int _listed = 0;
};

void CollectFromMonthFolder(const std::vector<DeviceObjectEntry> &entries, const std::set<QString> &wanted,
                            std::set<QString> &remaining, QStringList &scheduledIds,
                            QStringList &scheduledNames);

// Diagnostic lines of a deletion; they are dropped.
void TraceDelete(const char *format, ...) __attribute__((format(printf, 1, 2)));
