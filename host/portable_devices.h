#pragma once

// Our own portable-device layer: the calls the photo deletion needs of a camera-like device, in the order it
// makes them. Every operation reports failure instead of throwing. Objects are named by opaque ids; the root
// object of a device is rootObjectId, its children are the storages.

#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace portable {

inline const QString rootObjectId = QStringLiteral("DEVICE");

enum class ContentType { folder, functionalObject, other };

// Who opens a device, and for what.
struct ClientInfo {
    QString name;
    int majorVersion = 0;
    int minorVersion = 0;
    int revision = 0;
    std::uint32_t desiredAccess = 0;
};

inline constexpr std::uint32_t genericRead = 0x80000000u;
inline constexpr std::uint32_t genericWrite = 0x40000000u;

// The properties of one object; an absent value could not be read.
struct ObjectValues {
    std::optional<QString> originalFileName;
    std::optional<QString> name;
    std::optional<ContentType> contentType;
};

// Ids of the children of one object, one at a time.
class ObjectEnumerator {
public:
    virtual ~ObjectEnumerator() = default;
    // None when there are no more (or listing failed part way).
    virtual std::optional<QString> next() = 0;
};

// Enumerates a list of object ids known in advance.
class ListEnumerator : public ObjectEnumerator {
public:
    explicit ListEnumerator(QStringList ids) : _ids(std::move(ids)) {}
    std::optional<QString> next() override {
        if (_next >= _ids.size())
            return std::nullopt;
        return _ids[_next++];
    }

private:
    QStringList _ids;
    qsizetype _next = 0;
};

class DeviceContent {
public:
    virtual ~DeviceContent() = default;
    // Null when the children cannot be listed.
    virtual std::unique_ptr<ObjectEnumerator> enumObjects(const QString &parentId) = 0;
    // None when the object's properties cannot be read.
    virtual std::optional<ObjectValues> getValues(const QString &objectId) = 0;
    // Deletes the objects without recursing into folders. None when the call fails as a whole; otherwise one
    // code per object, in order, negative for an object that was not deleted (the list may be shorter).
    virtual std::optional<std::vector<std::int32_t>> deleteObjects(const QStringList &objectIds) = 0;
};

class Device {
public:
    virtual ~Device() = default;
    virtual bool open(const QString &deviceId, const ClientInfo &client) = 0;
    // The open device's content, owned by the device; null when it cannot be had.
    virtual DeviceContent *content() = 0;
    // The serial number in the open device's own device information; none when it cannot be read.
    virtual std::optional<QString> serialNumber() = 0;
    virtual void close() = 0;
};

class DeviceManager {
public:
    virtual ~DeviceManager() = default;
    virtual void refreshDeviceList() = 0;
    // None when the list cannot be read.
    virtual std::optional<QStringList> devices() = 0;
    virtual std::optional<QString> friendlyName(const QString &deviceId) = 0;
    virtual std::optional<QString> manufacturer(const QString &deviceId) = 0;
    // The serial number the device reports on its USB port; none when it cannot be read.
    virtual std::optional<QString> serialNumber(const QString &deviceId) = 0;
};

// The entry point of one implementation. Each call makes fresh objects, so two threads may delete at once,
// each with its own objects.
class PortableDevices {
public:
    virtual ~PortableDevices() = default;
    // Null when the device manager cannot be created.
    virtual std::unique_ptr<DeviceManager> createManager() = 0;
    // Null when the device object cannot be created.
    virtual std::unique_ptr<Device> createDevice() = 0;
};

} // namespace portable
