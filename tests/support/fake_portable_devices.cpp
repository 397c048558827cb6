/*
 * Implements the in-memory device layer. Tests build devices and object trees with addDevice and
 * add. The code under test reaches the same maps through FakeManager and FakeDeviceHandle, which
 * the factory methods hand out and which work under the fake's one _lock. The handles also record
 * what they do (threads, listing counts, delete calls) for the observers to read back. A second
 * lock and condition variable stall device-list refreshes: holdDeviceList sets the flag, refreshes
 * park in waitWhileHeld, waitUntilHeld sees them arrive, and release lets them go.
 */
#include "fake_portable_devices.h"

#include <QFile>

using namespace portable;

void FakePortableDevices::addDevice(const QString &id, const QString &friendlyName,
                                    const QString &manufacturer, const std::optional<QString> &serial) {
    std::lock_guard guard(_lock);
    // _order gives devices() its order; adding the same id twice pushes it twice while the map
    // entry is replaced.
    _order.push_back(id);
    // Without a serial, id "D1" gives both serials "D1"; device() can change either one afterwards
    // so they disagree.
    const QString number = serial.value_or(id);
    _devices[id] = FakeDevice{.friendlyName = friendlyName,
                              .manufacturer = manufacturer,
                              .usbSerial = number,
                              .informationSerial = number};
}

FakePortableDevices::FakeDevice &FakePortableDevices::device(const QString &id) {
    std::lock_guard guard(_lock);
    // at() throws std::out_of_range for an unknown id; the returned reference is used after the
    // lock is dropped, so changes belong before the code under test runs.
    return _devices.at(id);
}

QString FakePortableDevices::add(const QString &deviceId, const QString &parent, const QString &name,
                                 ContentType type) {
    std::lock_guard guard(_lock);
    FakeDevice &dev = _devices.at(deviceId);
    // One counter serves every device: the first add anywhere gives "o1", the next "o2", so ids
    // never repeat across devices.
    const QString id = QStringLiteral("o%1").arg(_nextId++);
    dev.objects[id] = Object{.parent = parent, .originalFileName = name, .name = name, .type = type};
    // The parent need not be an object; rootObjectId is only a key in children.
    dev.children[parent] << id;
    return id;
}

FakePortableDevices::Object &FakePortableDevices::object(const QString &deviceId, const QString &objectId) {
    std::lock_guard guard(_lock);
    return _devices.at(deviceId).objects.at(objectId);
}

int FakePortableDevices::managersCreated() const {
    std::lock_guard guard(_lock);
    return _managers;
}

int FakePortableDevices::devicesOpened() const {
    std::lock_guard guard(_lock);
    return _opened;
}

std::vector<std::pair<QString, QStringList>> FakePortableDevices::deleteCalls() const {
    std::lock_guard guard(_lock);
    return _deleteCalls;
}

int FakePortableDevices::listings(const QString &objectId) const {
    std::lock_guard guard(_lock);
    const auto it = _listings.find(objectId);
    return it == _listings.end() ? 0 : it->second;
}

bool FakePortableDevices::exists(const QString &deviceId, const QString &objectId) const {
    std::lock_guard guard(_lock);
    return _devices.at(deviceId).objects.count(objectId) != 0;
}

std::set<std::thread::id> FakePortableDevices::deletingThreads() const {
    std::lock_guard guard(_lock);
    return _deletingThreads;
}

std::set<std::thread::id> FakePortableDevices::listingThreads() const {
    std::lock_guard guard(_lock);
    return _listingThreads;
}

void FakePortableDevices::holdDeviceList() {
    std::lock_guard guard(_holdLock);
    _holding = true;
}

void FakePortableDevices::release() {
    {
        std::lock_guard guard(_holdLock);
        _holding = false;
    }
    // Every parked refresh rechecks !_holding after this notify and returns.
    _holdChanged.notify_all();
}

bool FakePortableDevices::waitUntilHeld(int timeoutMs) {
    std::unique_lock guard(_holdLock);
    // True once any refresh has entered waitWhileHeld, false after timeoutMs; it does not check
    // that holdDeviceList was called.
    return _holdChanged.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return _held > 0; });
}

void FakePortableDevices::waitWhileHeld() {
    std::unique_lock guard(_holdLock);
    // _held counts parked refreshes and the notify wakes waitUntilHeld; when nothing is held the
    // predicate is already true and the call returns at once.
    ++_held;
    _holdChanged.notify_all();
    _holdChanged.wait(guard, [this] { return !_holding; });
    --_held;
}

class FakeManager : public DeviceManager {
public:
    explicit FakeManager(FakePortableDevices &fake) : _fake(fake) {}
    void refreshDeviceList() override {
        {
            std::lock_guard guard(_fake._lock);
            // The thread is recorded under _lock, which is released before waiting, so a held
            // refresh does not block other fake calls.
            _fake._listingThreads.insert(std::this_thread::get_id());
        }
        _fake.waitWhileHeld();
    }
    std::optional<QStringList> devices() override {
        std::lock_guard guard(_fake._lock);
        // With the knob set the list is unreadable; otherwise ids come in addDevice order.
        if (_fake.deviceListFails)
            return std::nullopt;
        return QStringList(_fake._order.begin(), _fake._order.end());
    }
    std::optional<QString> friendlyName(const QString &id) override {
        std::lock_guard guard(_fake._lock);
        return _fake._devices.at(id).friendlyName;
    }
    std::optional<QString> manufacturer(const QString &id) override {
        std::lock_guard guard(_fake._lock);
        return _fake._devices.at(id).manufacturer;
    }
    std::optional<QString> serialNumber(const QString &id) override {
        std::lock_guard guard(_fake._lock);
        // The manager answers the port serial, the opened handle the information serial, so the
        // two can differ.
        return _fake._devices.at(id).usbSerial;
    }

private:
    FakePortableDevices &_fake;
};


class FakeDeviceHandle : public Device, public DeviceContent {
public:
    explicit FakeDeviceHandle(FakePortableDevices &fake) : _fake(fake) {}

    bool open(const QString &deviceId, const ClientInfo &client) override {
        std::lock_guard guard(_fake._lock);
        const auto it = _fake._devices.find(deviceId);
        // The client must say who it is and ask for reading and writing.
        if (it == _fake._devices.end() || it->second.openFails || client.name != QLatin1String("Zarnic") ||
            client.majorVersion != 1 || client.minorVersion != 0 || client.revision != 0 ||
            client.desiredAccess != (genericRead | genericWrite))
            return false;
        // enumObjects, getValues and deleteObjects look _id up with at() and do not check for an
        // empty id.
        _id = deviceId;
        // Only successful opens are counted.
        ++_fake._opened;
        return true;
    }

    DeviceContent *content() override {
        std::lock_guard guard(_fake._lock);
        // Null before a successful open or with noContent; otherwise the handle itself, which also
        // implements DeviceContent.
        if (_id.isEmpty() || _fake._devices.at(_id).noContent)
            return nullptr;
        return this;
    }

    std::optional<QString> serialNumber() override {
        std::lock_guard guard(_fake._lock);
        if (_id.isEmpty())
            return std::nullopt;
        return _fake._devices.at(_id).informationSerial;
    }

    // Only forgets the device; _opened is not lowered.
    void close() override { _id.clear(); }

    std::unique_ptr<ObjectEnumerator> enumObjects(const QString &parentId) override {
        std::lock_guard guard(_fake._lock);
        // Counted even for an unknown parent or one with no children.
        ++_fake._listings[parentId];
        const auto &children = _fake._devices.at(_id).children;
        const auto it = children.find(parentId);
        return std::make_unique<ListEnumerator>(it == children.end() ? QStringList() : it->second);
    }

    std::optional<ObjectValues> getValues(const QString &objectId) override {
        std::lock_guard guard(_fake._lock);
        const auto &objects = _fake._devices.at(_id).objects;
        const auto it = objects.find(objectId);
        // Unknown ids and objects with valuesFail both give nullopt.
        if (it == objects.end() || it->second.valuesFail)
            return std::nullopt;
        return ObjectValues{.originalFileName = it->second.originalFileName,
                            .name = it->second.name,
                            .contentType = it->second.type};
    }

    std::optional<std::vector<std::int32_t>> deleteObjects(const QStringList &objectIds) override {
        std::lock_guard guard(_fake._lock);
        // Recorded before deleteFails is checked, so failed calls also appear in deleteCalls and
        // deletingThreads.
        _fake._deleteCalls.emplace_back(_id, objectIds);
        _fake._deletingThreads.insert(std::this_thread::get_id());
        FakePortableDevices::FakeDevice &dev = _fake._devices.at(_id);
        if (dev.deleteFails)
            return std::nullopt;
        std::vector<std::int32_t> codes;
        for (const QString &id : objectIds) {
            const auto it = dev.objects.find(id);
            // One code per id, in request order: asking for {o1, o9} with o9 unknown gives {0, the
            // denied code}.
            if (it == dev.objects.end() || it->second.refuseDelete) {
                codes.push_back(std::int32_t(0x80070005u)); // access denied
                continue;
            }
            // Only this object goes; the entries of its own children stay in objects and children.
            dev.children[it->second.parent].removeAll(id);
            if (it->second.backingFile)
                QFile::remove(*it->second.backingFile);
            dev.objects.erase(it);
            codes.push_back(0);
        }
        return codes;
    }

private:
    FakePortableDevices &_fake;
    QString _id;
};

std::unique_ptr<DeviceManager> FakePortableDevices::createManager() {
    std::lock_guard guard(_lock);
    // Counts attempts, including those that fail.
    ++_managers;
    if (managerFails)
        return nullptr;
    return std::make_unique<FakeManager>(*this);
}

std::unique_ptr<Device> FakePortableDevices::createDevice() {
    // Each handle starts unopened and needs no lock to make.
    return std::make_unique<FakeDeviceHandle>(*this);
}
