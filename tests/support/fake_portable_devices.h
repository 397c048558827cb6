#pragma once

// An in-memory portable-device layer for tests: devices with storages, folders and files, knobs for the
// failures the deletion must survive, and a record of what was listed, opened and deleted. Safe to use from
// the delete worker thread while the test thread reads it.

#include "host/portable_devices.h"

#include <QString>
#include <QStringList>

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

class FakePortableDevices : public portable::PortableDevices {
public:
    struct Object {
        QString parent;
        std::optional<QString> originalFileName;
        std::optional<QString> name;
        std::optional<portable::ContentType> type;
        bool valuesFail = false;
        bool refuseDelete = false;
        // A file the object stands for (the phone's copy that the other tools see); removed with the object.
        std::optional<QString> backingFile;
    };
    struct FakeDevice {
        QString friendlyName;
        QString manufacturer;
        // What its USB port and its own device information say its serial number is; none: unreadable.
        std::optional<QString> usbSerial;
        std::optional<QString> informationSerial;
        bool openFails = false;
        bool noContent = false;
        bool deleteFails = false;
        std::map<QString, QStringList> children;
        std::map<QString, Object> objects;
    };

    // ---- building (before the code under test runs) ----
    bool managerFails = false;
    bool deviceListFails = false;
    // The device's serial number (on its port and in its information) is serial, or its id when none is
    // given.
    void addDevice(const QString &id, const QString &friendlyName, const QString &manufacturer,
                   const std::optional<QString> &serial = std::nullopt);
    FakeDevice &device(const QString &id);
    // A child of parent (portable::rootObjectId for a storage) with that name as both original file name and
    // name; answers its id.
    QString add(const QString &deviceId, const QString &parent, const QString &name,
                portable::ContentType type);
    QString addFolder(const QString &deviceId, const QString &parent, const QString &name) {
        return add(deviceId, parent, name, portable::ContentType::folder);
    }
    QString addFile(const QString &deviceId, const QString &parent, const QString &name) {
        return add(deviceId, parent, name, portable::ContentType::other);
    }
    QString addStorage(const QString &deviceId, const QString &name) {
        return add(deviceId, portable::rootObjectId, name, portable::ContentType::functionalObject);
    }
    Object &object(const QString &deviceId, const QString &objectId);
    // From now on every device-list refresh waits (as a device that is slow to answer) until release().
    void holdDeviceList();
    void release();
    // Whether a refresh is waiting in holdDeviceList, waiting at most timeoutMs for one to arrive.
    bool waitUntilHeld(int timeoutMs);

    // ---- observing ----
    int managersCreated() const;
    int devicesOpened() const;
    // Each delete call: the device and the ids asked for.
    std::vector<std::pair<QString, QStringList>> deleteCalls() const;
    // How often the children of an object were listed.
    int listings(const QString &objectId) const;
    bool exists(const QString &deviceId, const QString &objectId) const;
    std::set<std::thread::id> deletingThreads() const;
    // The threads that refreshed a device list.
    std::set<std::thread::id> listingThreads() const;

    // ---- the layer ----
    std::unique_ptr<portable::DeviceManager> createManager() override;
    std::unique_ptr<portable::Device> createDevice() override;

private:
    friend class FakeManager;
    friend class FakeDeviceHandle;
    mutable std::mutex _lock;
    std::vector<QString> _order;
    std::map<QString, FakeDevice> _devices;
    int _nextId = 1;
    int _managers = 0;
    int _opened = 0;
    std::vector<std::pair<QString, QStringList>> _deleteCalls;
    std::map<QString, int> _listings;
    std::set<std::thread::id> _deletingThreads;
    std::set<std::thread::id> _listingThreads;

    void waitWhileHeld();
    std::mutex _holdLock;
    std::condition_variable _holdChanged;
    bool _holding = false;
    int _held = 0;
};
