/*
 * Puts the portable-device layer on libgphoto2. A manager lists the cameras detected on the ports,
 * plus an optional extra camera, under ids made of model and port, and a device opens one such id
 * and shows its top folders as storages with their DCIM contents below. Every library call is
 * passed through the one shared library thread by LibraryUser, and each object makes and releases
 * its own GPContext there. Object ids are camera paths recorded in _known while listing, so
 * getValues and deleteObjects only know ids listed since the last open.
 */
#include "host/gphoto2_portable_devices.h"

#include "host/device_thread.h"

#include <gphoto2/gphoto2.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <map>
#include <memory>
#include <vector>

namespace portable {

namespace {

// libgphoto2 loads its camera and port drivers through libltdl, and camera exit and free unload them again,
// so no two threads may be inside it at once. Every call into it is made on this one thread, which lives as
// long as anything made here still needs it.
std::shared_ptr<DeviceThread> libraryThread() {
    // Made on the first call and shared by every Gphoto2PortableDevices and by all they create, so
    // one thread serves them all.
    static const std::shared_ptr<DeviceThread> thread = std::make_shared<DeviceThread>();
    return thread;
}

// The list of camera drivers and the models they know, loaded once (it takes a good part of a second) and
// kept for the process; only touched on the library thread. Null when it cannot be loaded.
CameraAbilitiesList *sharedAbilities(GPContext *context) {
    // The list is set only after a full successful load, so a failed load is tried again on the
    // next call rather than cached half-made.
    static CameraAbilitiesList *list = nullptr;
    if (list)
        return list;
    CameraAbilitiesList *loading = nullptr;
    if (gp_abilities_list_new(&loading) < GP_OK)
        return nullptr;
    if (gp_abilities_list_load(loading, context) < GP_OK) {
        gp_abilities_list_free(loading);
        return nullptr;
    }
    list = loading;
    return list;
}

struct PortListDeleter {
    void operator()(GPPortInfoList *list) const { gp_port_info_list_free(list); }
};
using PortListPtr = std::unique_ptr<GPPortInfoList, PortListDeleter>;

PortListPtr loadPorts() {
    GPPortInfoList *list = nullptr;
    if (gp_port_info_list_new(&list) < GP_OK)
        return nullptr;
    PortListPtr owned(list);
    // On failure, owned frees the list as it goes out of scope.
    if (gp_port_info_list_load(list) < GP_OK)
        return nullptr;
    return owned;
}

// A device id carries what opening the camera needs.
constexpr QChar idSeparator = QChar(0x1f);

// Example: model "Maker X" and port "usb:001,004" give "Maker X", the separator, then
// "usb:001,004".
QString makeId(const QString &model, const QString &port) {
    return model + idSeparator + port;
}

// Cuts at the first separator, so the port part may hold the separator but the model must not. An
// id without one is rejected.
bool splitId(const QString &id, QString &model, QString &port) {
    const qsizetype at = id.indexOf(idSeparator);
    if (at < 0)
        return false;
    model = id.left(at);
    port = id.mid(at + 1);
    return true;
}

struct ListDeleter {
    void operator()(CameraList *list) const { gp_list_free(list); }
};
using ListPtr = std::unique_ptr<CameraList, ListDeleter>;

ListPtr newList() {
    CameraList *list = nullptr;
    if (gp_list_new(&list) < GP_OK)
        return nullptr;
    return ListPtr(list);
}

// An initialised camera on one port, closed and freed with the object. Used on the library thread only.
class OpenCamera {
public:
    OpenCamera() = default;
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;
    ~OpenCamera() { close(); }

    bool open(GPContext *context, const QString &model, const QString &port) {
        // Closing first means a reopen never leaves the previous camera open.
        close();
        _context = context;
        CameraAbilitiesList *abilitiesList = sharedAbilities(context);
        const PortListPtr portList = loadPorts();
        if (!abilitiesList || !portList)
            return false;
        const int modelIndex = gp_abilities_list_lookup_model(abilitiesList, model.toUtf8().constData());
        const int portIndex = gp_port_info_list_lookup_path(portList.get(), port.toUtf8().constData());
        CameraAbilities abilities;
        GPPortInfo portInfo;
        // Fails when the model is not in the abilities list or the port path is not among the
        // loaded ports.
        if (modelIndex < 0 || portIndex < 0 ||
            gp_abilities_list_get_abilities(abilitiesList, modelIndex, &abilities) < GP_OK ||
            gp_port_info_list_get_info(portList.get(), portIndex, &portInfo) < GP_OK)
            return false;
        if (gp_camera_new(&_camera) < GP_OK) {
            _camera = nullptr;
            return false;
        }
        // The steps short-circuit, so a failed set skips init, and the camera is then freed
        // without gp_camera_exit.
        _initialised = gp_camera_set_abilities(_camera, abilities) >= GP_OK &&
                       gp_camera_set_port_info(_camera, portInfo) >= GP_OK &&
                       gp_camera_init(_camera, context) >= GP_OK;
        if (!_initialised) {
            gp_camera_free(_camera);
            _camera = nullptr;
        }
        return _initialised;
    }

    void close() {
        if (!_camera)
            return;
        // gp_camera_exit runs only after a successful init.
        if (_initialised)
            gp_camera_exit(_camera, _context);
        gp_camera_free(_camera);
        _camera = nullptr;
        _initialised = false;
    }

    // Forgets the camera without touching the library (its thread is gone).
    void abandon() {
        // The Camera is left unfreed rather than freed off the library thread.
        _camera = nullptr;
        _initialised = false;
    }

    Camera *camera() const { return _camera; }

private:
    Camera *_camera = nullptr;
    GPContext *_context = nullptr;
    bool _initialised = false;
};

// The value of one line of an open camera's summary ("Manufacturer:", "Serial Number:"), which PTP cameras
// fill from their device information; empty when there is none.
QString summaryValue(Camera *camera, GPContext *context, QLatin1String key) {
    CameraText summary;
    if (gp_camera_get_summary(camera, &summary, context) < GP_OK)
        return {};
    // The first trimmed line that starts with key wins. Example: "Serial Number:  123 " gives
    // "123".
    const QStringList lines = QString::fromUtf8(summary.text).split(u'\n');
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(key))
            return trimmed.mid(key.size()).trimmed();
    }
    return {};
}

QString manufacturerFromSummary(GPContext *context, const QString &model, const QString &port) {
    OpenCamera camera;
    if (!camera.open(context, model, port))
        return {};
    return summaryValue(camera.camera(), context, QLatin1String("Manufacturer:"));
}

// The serial number the kernel read from the USB device on a libgphoto2 port "usb:BUS,DEVICE"; empty when
// the port is no such port or the device has none.
QString usbSerialOfPort(const QString &port) {
    // Example: "usb:001,004" gives bus 1 and device 4. These are matched by number against each
    // sysfs entry's busnum and devnum, where an unreadable file reads as -1 and never matches. The
    // first match decides, and a missing serial file gives "".
    static const QRegularExpression shape(QStringLiteral("^usb:(\\d+),(\\d+)$"));
    const QRegularExpressionMatch match = shape.match(port);
    if (!match.hasMatch())
        return {};
    const int bus = match.captured(1).toInt();
    const int number = match.captured(2).toInt();
    const auto readNumber = [](const QString &path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()).trimmed().toInt() : -1;
    };
    const QDir devices(QStringLiteral("/sys/bus/usb/devices"));
    for (const QString &name : devices.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString dir = devices.filePath(name);
        if (readNumber(dir + QStringLiteral("/busnum")) != bus ||
            readNumber(dir + QStringLiteral("/devnum")) != number)
            continue;
        QFile serial(dir + QStringLiteral("/serial"));
        return serial.open(QIODevice::ReadOnly) ? QString::fromUtf8(serial.readAll()).trimmed() : QString();
    }
    return {};
}

// What every object of this layer holds: the library thread, and a context of its own made and released
// there. Its members may be called from any thread; each call waits for the library thread.
class LibraryUser {
public:
    explicit LibraryUser(std::shared_ptr<DeviceThread> thread) : _thread(std::move(thread)) {
        // Blocks until the context is made. If the thread has stopped, the context stays null and
        // usable() is false.
        _thread->run([this] { _context = gp_context_new(); });
    }
    ~LibraryUser() {
        // When the thread has stopped, run() refuses and the context is not released.
        if (_context)
            _thread->run([this] { gp_context_unref(_context); });
    }
    LibraryUser(const LibraryUser &) = delete;
    LibraryUser &operator=(const LibraryUser &) = delete;

    bool usable() const { return _context != nullptr; }

protected:
    // Runs work on the library thread; false when the thread has stopped (work not run).
    template <typename Work> bool onLibraryThread(Work &&work) { return _thread->run(work); }
    GPContext *context() const { return _context; }

private:
    std::shared_ptr<DeviceThread> _thread;
    GPContext *_context = nullptr;
};

// ---- manager
// -----------------------------------------------------------------------------------------------

class Gphoto2Manager : public DeviceManager, private LibraryUser {
public:
    Gphoto2Manager(std::shared_ptr<DeviceThread> thread, std::optional<Gphoto2Camera> extra)
        : LibraryUser(std::move(thread)), _extra(std::move(extra)) {}

    using LibraryUser::usable;

    // Rebuilds from scratch, which drops manufacturers cached by an earlier refresh. Detected
    // cameras come first and the extra camera last.
    void refreshDeviceList() override {
        _cameras.clear();
        _ids.clear();
        std::vector<Gphoto2Camera> detected;
        // When the thread has stopped, detected stays empty and only the extra camera is listed.
        onLibraryThread([&] { detected = detect(); });
        for (Gphoto2Camera &camera : detected)
            add(std::move(camera), false);
        if (_extra)
            add(*_extra, true);
    }

    std::optional<QStringList> devices() override { return _ids; }

    std::optional<QString> friendlyName(const QString &deviceId) override {
        const auto it = _cameras.find(deviceId);
        if (it == _cameras.end())
            return std::nullopt;
        // Only the extra camera is added as named; detected cameras show their model.
        return it->second.named ? it->second.camera.friendlyName : it->second.camera.model;
    }

    std::optional<QString> manufacturer(const QString &deviceId) override {
        const auto it = _cameras.find(deviceId);
        if (it == _cameras.end())
            return std::nullopt;
        Entry &entry = it->second;
        if (entry.named)
            return entry.camera.manufacturer;
        // Looked up once per entry until the next refresh. A refused run returns none without
        // caching, while an empty result is cached.
        if (!entry.manufacturer) {
            QString found;
            if (!onLibraryThread([&] { found = lookUpManufacturer(entry.camera); }))
                return std::nullopt;
            entry.manufacturer = found;
        }
        return entry.manufacturer;
    }

    std::optional<QString> serialNumber(const QString &deviceId) override {
        const auto it = _cameras.find(deviceId);
        if (it == _cameras.end())
            return std::nullopt;
        // The extra camera gives its own field; a detected camera's serial is read from sysfs
        // through its port, with no library call.
        const QString serial =
            it->second.named ? it->second.camera.serialNumber : usbSerialOfPort(it->second.camera.port);
        if (serial.isEmpty())
            return std::nullopt;
        return serial;
    }

private:
    struct Entry {
        Gphoto2Camera camera;
        bool named = false;
        std::optional<QString> manufacturer;
    };

    // On the library thread.
    std::vector<Gphoto2Camera> detect() {
        std::vector<Gphoto2Camera> cameras;
        ListPtr found = newList();
        if (!found)
            return cameras;
        CameraAbilitiesList *abilities = sharedAbilities(context());
        const PortListPtr ports = loadPorts();
        if (!abilities || !ports ||
            gp_abilities_list_detect(abilities, ports.get(), found.get(), context()) < GP_OK)
            return cameras;
        // Each detected entry's name is the model and its value the port path; an entry whose name
        // or value cannot be read is skipped.
        for (int i = 0; i < gp_list_count(found.get()); ++i) {
            const char *model = nullptr;
            const char *port = nullptr;
            if (gp_list_get_name(found.get(), i, &model) < GP_OK || gp_list_get_value(found.get(), i, &port) < GP_OK)
                continue;
            cameras.push_back(Gphoto2Camera{.model = QString::fromUtf8(model), .port = QString::fromUtf8(port)});
        }
        return cameras;
    }

    void add(Gphoto2Camera camera, bool named) {
        const QString id = makeId(camera.model, camera.port);
        // An id already present keeps its first entry, so an extra camera with the model and port
        // of a detected one is dropped.
        if (_cameras.count(id))
            return;
        _cameras.emplace(id, Entry{.camera = std::move(camera), .named = named});
        _ids << id;
    }

    // On the library thread. libgphoto2 names the models it knows by their USB ids "<maker> <model>"; a camera
    // matched only by its USB class ("USB PTP Class Camera") is asked itself.
    QString lookUpManufacturer(const Gphoto2Camera &camera) {
        bool knownModel = false;
        if (CameraAbilitiesList *list = sharedAbilities(context())) {
            const int index = gp_abilities_list_lookup_model(list, camera.model.toUtf8().constData());
            CameraAbilities abilities;
            knownModel = index >= 0 && gp_abilities_list_get_abilities(list, index, &abilities) >= GP_OK &&
                         abilities.usb_vendor != 0;
        }
        // Example: a known model "Maker Model X" gives "Maker". Otherwise the camera is opened to
        // read its summary, which is slower.
        if (knownModel)
            return camera.model.section(u' ', 0, 0);
        return manufacturerFromSummary(context(), camera.model, camera.port);
    }

    std::optional<Gphoto2Camera> _extra;
    std::map<QString, Entry> _cameras;
    QStringList _ids;
};

// ---- device and content
// ------------------------------------------------------------------------------------

QString joinPath(const QString &folder, const QString &name) {
    // Avoids a double slash at the root: "/" and "a" give "/a", while "/a" and "b" give "/a/b".
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

class Gphoto2Device : public Device, public DeviceContent, private LibraryUser {
public:
    explicit Gphoto2Device(std::shared_ptr<DeviceThread> thread) : LibraryUser(std::move(thread)) {}
    ~Gphoto2Device() override {
        // When the thread has stopped, the camera is only forgotten.
        if (!onLibraryThread([this] { _camera.close(); }))
            _camera.abandon();
    }

    using LibraryUser::usable;

    bool open(const QString &deviceId, const ClientInfo &) override {
        QString model;
        QString port;
        // Ids from any earlier camera are forgotten before the new one is tried.
        _known.clear();
        if (!splitId(deviceId, model, port))
            return false;
        bool opened = false;
        // When the thread has stopped, opened stays false.
        onLibraryThread([&] { opened = _camera.open(context(), model, port); });
        _isOpen = opened;
        return opened;
    }

    DeviceContent *content() override { return _isOpen ? this : nullptr; }

    std::optional<QString> serialNumber() override {
        if (!_isOpen)
            return std::nullopt;
        QString serial;
        // Read from the camera's summary on each call, not cached.
        onLibraryThread(
            [&] { serial = summaryValue(_camera.camera(), context(), QLatin1String("Serial Number:")); });
        if (serial.isEmpty())
            return std::nullopt;
        return serial;
    }

    void close() override {
        onLibraryThread([this] { _camera.close(); });
        _isOpen = false;
    }

    std::unique_ptr<ObjectEnumerator> enumObjects(const QString &parentId) override {
        if (!_isOpen)
            return nullptr;
        std::optional<QStringList> ids;
        // None when the thread has stopped or the folder cannot be listed.
        if (!onLibraryThread([&] { ids = childIds(parentId); }) || !ids)
            return nullptr;
        return std::make_unique<ListEnumerator>(*ids);
    }

    std::optional<ObjectValues> getValues(const QString &objectId) override {
        // Answers from _known only, with no library call; the file name serves as both names.
        const auto it = _known.find(objectId);
        if (it == _known.end())
            return std::nullopt;
        return ObjectValues{
            .originalFileName = it->second.name, .name = it->second.name, .contentType = it->second.type};
    }

    std::optional<std::vector<std::int32_t>> deleteObjects(const QStringList &objectIds) override {
        if (!_isOpen)
            return std::nullopt;
        std::vector<std::int32_t> codes;
        for (const QString &id : objectIds) {
            const auto it = _known.find(id);
            // Only ids listed as files are deleted. Unknown ids, storages and folders get
            // GP_ERROR_BAD_PARAMETERS, so there is one code per id, in order.
            if (it == _known.end() || it->second.type != ContentType::other) {
                codes.push_back(GP_ERROR_BAD_PARAMETERS);
                continue;
            }
            const qsizetype slash = id.lastIndexOf(u'/');
            // Example: "/s/DCIM/100/a.jpg" gives folder "/s/DCIM/100". An id whose only slash is
            // the first character gives "/".
            const QByteArray folder = (slash <= 0 ? QStringLiteral("/") : id.left(slash)).toUtf8();
            const QByteArray name = it->second.name.toUtf8();
            int code = GP_ERROR;
            // Each file is deleted in its own library-thread call. When the thread has stopped,
            // the code stays GP_ERROR. Deleted ids stay in _known.
            onLibraryThread([&] {
                code = gp_camera_file_delete(_camera.camera(), folder.constData(), name.constData(), context());
            });
            codes.push_back(code);
        }
        return codes;
    }

private:
    struct Known {
        QString name;
        ContentType type;
    };

    // On the library thread. None when the folder cannot be listed.
    std::optional<QStringList> childIds(const QString &parentId) {
        QStringList ids;
        // Each top-level folder of the camera counts as a storage.
        if (parentId == rootObjectId) {
            QStringList folders;
            if (!listNames("/", true, folders))
                return std::nullopt;
            for (const QString &name : folders)
                ids << remember(joinPath("/", name), name, ContentType::functionalObject);
            return ids;
        }
        QString folder = parentId;
        // A storage shows the contents of its DCIM folder, the first name matching
        // case-insensitively, and not the folder itself. Without one it shows nothing. Any other
        // id, known or not, is listed as a folder path.
        if (isStorage(parentId)) {
            QStringList folders;
            if (!listNames(parentId, true, folders))
                return std::nullopt;
            const auto dcim = std::find_if(folders.begin(), folders.end(), [](const QString &n) {
                return n.compare(u"DCIM", Qt::CaseInsensitive) == 0;
            });
            if (dcim == folders.end())
                return ids;
            folder = joinPath(parentId, *dcim);
        }
        QStringList folders;
        QStringList files;
        if (!listNames(folder, true, folders) || !listNames(folder, false, files))
            return std::nullopt;
        for (const QString &name : folders)
            ids << remember(joinPath(folder, name), name, ContentType::folder);
        for (const QString &name : files)
            ids << remember(joinPath(folder, name), name, ContentType::other);
        return ids;
    }

    QString remember(const QString &id, const QString &name, ContentType type) {
        // Listing a path again overwrites its name and type.
        _known[id] = Known{name, type};
        return id;
    }

    bool isStorage(const QString &id) const {
        const auto it = _known.find(id);
        return it != _known.end() && it->second.type == ContentType::functionalObject;
    }

    bool listNames(const QString &folder, bool folders, QStringList &names) {
        ListPtr list = newList();
        if (!list)
            return false;
        const QByteArray path = folder.toUtf8();
        const int result = folders ? gp_camera_folder_list_folders(_camera.camera(), path.constData(), list.get(),
                                                                   context())
                                   : gp_camera_folder_list_files(_camera.camera(), path.constData(), list.get(),
                                                                 context());
        if (result < GP_OK)
            return false;
        for (int i = 0; i < gp_list_count(list.get()); ++i) {
            const char *name = nullptr;
            // Entries whose name cannot be read are skipped, and the listing still counts as a
            // success.
            if (gp_list_get_name(list.get(), i, &name) >= GP_OK && name)
                names << QString::fromUtf8(name);
        }
        return true;
    }

    OpenCamera _camera; // touched on the library thread only
    bool _isOpen = false;
    std::map<QString, Known> _known;
};

} // namespace

Gphoto2PortableDevices::Gphoto2PortableDevices() : _thread(libraryThread()) {}

Gphoto2PortableDevices::Gphoto2PortableDevices(Gphoto2Camera extraCamera)
    : _extraCamera(std::move(extraCamera)), _thread(libraryThread()) {}

Gphoto2PortableDevices::~Gphoto2PortableDevices() = default;

std::unique_ptr<DeviceManager> Gphoto2PortableDevices::createManager() {
    auto manager = std::make_unique<Gphoto2Manager>(_thread, _extraCamera);
    // Not usable when its context could not be made on the library thread, and then null is
    // returned.
    if (!manager->usable())
        return nullptr;
    return manager;
}

std::unique_ptr<Device> Gphoto2PortableDevices::createDevice() {
    auto device = std::make_unique<Gphoto2Device>(_thread);
    if (!device->usable())
        return nullptr;
    return device;
}

} // namespace portable
