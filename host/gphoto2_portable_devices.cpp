#include "host/gphoto2_portable_devices.h"

#include <gphoto2/gphoto2.h>

#include <QMap>

#include <map>
#include <mutex>

namespace portable {

namespace {

// libgphoto2 loads its camera and port drivers through libltdl, which must not run on two threads at once;
// the delete worker and the main thread's "available" may both get here.
std::mutex &driverLoadLock() {
    static std::mutex lock;
    return lock;
}

// The list of camera drivers and the models they know, loaded once (it takes a good part of a second) and
// kept for the process; read under driverLoadLock. Null when it cannot be loaded.
CameraAbilitiesList *sharedAbilities(GPContext *context) {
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
    if (gp_port_info_list_load(list) < GP_OK)
        return nullptr;
    return owned;
}

// A device id carries what opening the camera needs.
constexpr QChar idSeparator = QChar(0x1f);

QString makeId(const QString &model, const QString &port) {
    return model + idSeparator + port;
}

bool splitId(const QString &id, QString &model, QString &port) {
    const qsizetype at = id.indexOf(idSeparator);
    if (at < 0)
        return false;
    model = id.left(at);
    port = id.mid(at + 1);
    return true;
}

struct ContextDeleter {
    void operator()(GPContext *context) const { gp_context_unref(context); }
};
using ContextPtr = std::unique_ptr<GPContext, ContextDeleter>;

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

// An initialised camera on one port, closed and freed with the object.
class OpenCamera {
public:
    OpenCamera() = default;
    OpenCamera(const OpenCamera &) = delete;
    OpenCamera &operator=(const OpenCamera &) = delete;
    ~OpenCamera() { close(); }

    bool open(GPContext *context, const QString &model, const QString &port) {
        close();
        _context = context;
        std::lock_guard guard(driverLoadLock());
        CameraAbilitiesList *abilitiesList = sharedAbilities(context);
        const PortListPtr portList = loadPorts();
        if (!abilitiesList || !portList)
            return false;
        const int modelIndex = gp_abilities_list_lookup_model(abilitiesList, model.toUtf8().constData());
        const int portIndex = gp_port_info_list_lookup_path(portList.get(), port.toUtf8().constData());
        CameraAbilities abilities;
        GPPortInfo portInfo;
        if (modelIndex < 0 || portIndex < 0 ||
            gp_abilities_list_get_abilities(abilitiesList, modelIndex, &abilities) < GP_OK ||
            gp_port_info_list_get_info(portList.get(), portIndex, &portInfo) < GP_OK)
            return false;
        if (gp_camera_new(&_camera) < GP_OK) {
            _camera = nullptr;
            return false;
        }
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
        if (_initialised)
            gp_camera_exit(_camera, _context);
        gp_camera_free(_camera);
        _camera = nullptr;
        _initialised = false;
    }

    Camera *camera() const { return _camera; }
    GPContext *context() const { return _context; }

private:
    Camera *_camera = nullptr;
    GPContext *_context = nullptr;
    bool _initialised = false;
};

// The value of the summary's "Manufacturer:" line, which PTP cameras fill from their device information.
QString manufacturerFromSummary(GPContext *context, const QString &model, const QString &port) {
    OpenCamera camera;
    if (!camera.open(context, model, port))
        return {};
    CameraText summary;
    if (gp_camera_get_summary(camera.camera(), &summary, context) < GP_OK)
        return {};
    const QStringList lines = QString::fromUtf8(summary.text).split(u'\n');
    for (const QString &line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.startsWith(QLatin1String("Manufacturer:")))
            return trimmed.mid(13).trimmed();
    }
    return {};
}

// ---- manager
// -----------------------------------------------------------------------------------------------

class Gphoto2Manager : public DeviceManager {
public:
    Gphoto2Manager(ContextPtr context, std::optional<Gphoto2Camera> extra)
        : _context(std::move(context)), _extra(std::move(extra)) {}

    void refreshDeviceList() override {
        _cameras.clear();
        _ids.clear();
        ListPtr found = newList();
        int detected = GP_ERROR;
        if (found) {
            std::lock_guard guard(driverLoadLock());
            CameraAbilitiesList *abilities = sharedAbilities(_context.get());
            const PortListPtr ports = loadPorts();
            if (abilities && ports)
                detected = gp_abilities_list_detect(abilities, ports.get(), found.get(), _context.get());
        }
        if (detected >= GP_OK) {
            for (int i = 0; i < gp_list_count(found.get()); ++i) {
                const char *model = nullptr;
                const char *port = nullptr;
                if (gp_list_get_name(found.get(), i, &model) < GP_OK ||
                    gp_list_get_value(found.get(), i, &port) < GP_OK)
                    continue;
                add(Gphoto2Camera{.model = QString::fromUtf8(model), .port = QString::fromUtf8(port)}, false);
            }
        }
        if (_extra)
            add(*_extra, true);
    }

    std::optional<QStringList> devices() override { return _ids; }

    std::optional<QString> friendlyName(const QString &deviceId) override {
        const auto it = _cameras.find(deviceId);
        if (it == _cameras.end())
            return std::nullopt;
        return it->second.named ? it->second.camera.friendlyName : it->second.camera.model;
    }

    std::optional<QString> manufacturer(const QString &deviceId) override {
        const auto it = _cameras.find(deviceId);
        if (it == _cameras.end())
            return std::nullopt;
        Entry &entry = it->second;
        if (entry.named)
            return entry.camera.manufacturer;
        if (!entry.manufacturer)
            entry.manufacturer = lookUpManufacturer(entry.camera);
        return entry.manufacturer;
    }

private:
    struct Entry {
        Gphoto2Camera camera;
        bool named = false;
        std::optional<QString> manufacturer;
    };

    void add(const Gphoto2Camera &camera, bool named) {
        const QString id = makeId(camera.model, camera.port);
        if (_cameras.count(id))
            return;
        _cameras.emplace(id, Entry{.camera = camera, .named = named});
        _ids << id;
    }

    // libgphoto2 names the models it knows by their USB ids "<maker> <model>"; a camera matched only by its
    // USB class ("USB PTP Class Camera") is asked itself.
    QString lookUpManufacturer(const Gphoto2Camera &camera) {
        bool knownModel = false;
        {
            std::lock_guard guard(driverLoadLock());
            if (CameraAbilitiesList *list = sharedAbilities(_context.get())) {
                const int index = gp_abilities_list_lookup_model(list, camera.model.toUtf8().constData());
                CameraAbilities abilities;
                knownModel = index >= 0 &&
                             gp_abilities_list_get_abilities(list, index, &abilities) >= GP_OK &&
                             abilities.usb_vendor != 0;
            }
        }
        if (knownModel)
            return camera.model.section(u' ', 0, 0);
        return manufacturerFromSummary(_context.get(), camera.model, camera.port);
    }

    ContextPtr _context;
    std::optional<Gphoto2Camera> _extra;
    std::map<QString, Entry> _cameras;
    QStringList _ids;
};

// ---- device and content
// ------------------------------------------------------------------------------------


QString joinPath(const QString &folder, const QString &name) {
    return folder == QLatin1String("/") ? u'/' + name : folder + u'/' + name;
}

class Gphoto2Device : public Device, public DeviceContent {
public:
    explicit Gphoto2Device(ContextPtr context) : _context(std::move(context)) {}

    bool open(const QString &deviceId, const ClientInfo &) override {
        QString model;
        QString port;
        _known.clear();
        return splitId(deviceId, model, port) && _camera.open(_context.get(), model, port);
    }

    DeviceContent *content() override { return _camera.camera() ? this : nullptr; }

    void close() override { _camera.close(); }

    std::unique_ptr<ObjectEnumerator> enumObjects(const QString &parentId) override {
        if (!_camera.camera())
            return nullptr;
        QStringList ids;
        if (parentId == rootObjectId) {
            QStringList folders;
            if (!listNames("/", true, folders))
                return nullptr;
            for (const QString &name : folders)
                ids << remember(joinPath("/", name), name, ContentType::functionalObject);
            return std::make_unique<ListEnumerator>(ids);
        }
        QString folder = parentId;
        if (isStorage(parentId)) {
            QStringList folders;
            if (!listNames(parentId, true, folders))
                return nullptr;
            const auto dcim = std::find_if(folders.begin(), folders.end(), [](const QString &n) {
                return n.compare(u"DCIM", Qt::CaseInsensitive) == 0;
            });
            if (dcim == folders.end())
                return std::make_unique<ListEnumerator>(ids);
            folder = joinPath(parentId, *dcim);
        }
        QStringList folders;
        QStringList files;
        if (!listNames(folder, true, folders) || !listNames(folder, false, files))
            return nullptr;
        for (const QString &name : folders)
            ids << remember(joinPath(folder, name), name, ContentType::folder);
        for (const QString &name : files)
            ids << remember(joinPath(folder, name), name, ContentType::other);
        return std::make_unique<ListEnumerator>(ids);
    }

    std::optional<ObjectValues> getValues(const QString &objectId) override {
        const auto it = _known.find(objectId);
        if (it == _known.end())
            return std::nullopt;
        return ObjectValues{
            .originalFileName = it->second.name, .name = it->second.name, .contentType = it->second.type};
    }

    std::optional<std::vector<std::int32_t>> deleteObjects(const QStringList &objectIds) override {
        if (!_camera.camera())
            return std::nullopt;
        std::vector<std::int32_t> codes;
        for (const QString &id : objectIds) {
            const auto it = _known.find(id);
            if (it == _known.end() || it->second.type != ContentType::other) {
                codes.push_back(GP_ERROR_BAD_PARAMETERS);
                continue;
            }
            const qsizetype slash = id.lastIndexOf(u'/');
            const QString folder = slash <= 0 ? QStringLiteral("/") : id.left(slash);
            codes.push_back(gp_camera_file_delete(_camera.camera(), folder.toUtf8().constData(),
                                                  it->second.name.toUtf8().constData(), _context.get()));
        }
        return codes;
    }

private:
    struct Known {
        QString name;
        ContentType type;
    };

    QString remember(const QString &id, const QString &name, ContentType type) {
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
        const int result = folders ? gp_camera_folder_list_folders(_camera.camera(), path.constData(),
                                                                   list.get(), _context.get())
                                   : gp_camera_folder_list_files(_camera.camera(), path.constData(),
                                                                 list.get(), _context.get());
        if (result < GP_OK)
            return false;
        for (int i = 0; i < gp_list_count(list.get()); ++i) {
            const char *name = nullptr;
            if (gp_list_get_name(list.get(), i, &name) >= GP_OK && name)
                names << QString::fromUtf8(name);
        }
        return true;
    }

    ContextPtr _context;
    OpenCamera _camera;
    std::map<QString, Known> _known;
};

} // namespace

std::unique_ptr<DeviceManager> Gphoto2PortableDevices::createManager() {
    ContextPtr context(gp_context_new());
    if (!context)
        return nullptr;
    return std::make_unique<Gphoto2Manager>(std::move(context), _extraCamera);
}

std::unique_ptr<Device> Gphoto2PortableDevices::createDevice() {
    ContextPtr context(gp_context_new());
    if (!context)
        return nullptr;
    return std::make_unique<Gphoto2Device>(std::move(context));
}

} // namespace portable
