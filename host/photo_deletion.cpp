/*
 * Deletes named photos from the one connected phone that matches a given udid, through the
 * portable-device interfaces. DeleteFromDevice groups the requested names by month, keeps the
 * devices whose friendly name or manufacturer mark them as the phone maker's, and picks the single
 * one whose serial matches the udid. It then walks each storage of that phone: first the folders
 * named after each month or its neighbours, then a sweep of every folder for names still missing,
 * with each folder listed once through a cache. Everything found is deleted in one call, and the
 * names actually deleted are returned in the device's own spelling. The first problem met is kept
 * in failureWord as a short code.
 */
#include "host/photo_deletion.h"

#include <QElapsedTimer>

#include <cstdarg>

using namespace portable;

void TraceDelete(const char *format, ...) {
    va_list args;
    va_start(args, format);
    va_end(args);
}

// Each UTF-16 unit is mapped on its own, so the length never changes and surrogate pairs stay as
// they are.
QString UpperWide(const QString &text) {
    QString upper = text;
    for (QChar &unit : upper)
        unit = unit.toUpper();
    return upper;
}

// ---- devices
// -----------------------------------------------------------------------------------------------

QString ReadDeviceString(DeviceManager &manager, const QString &deviceId, DeviceString which) {
    // Keeps the text up to the first NUL; an absent or empty answer gives an empty string.
    const std::optional<QString> text =
        which == DeviceString::friendlyName ? manager.friendlyName(deviceId) : manager.manufacturer(deviceId);
    if (!text || text->isEmpty())
        return {};
    const qsizetype nul = text->indexOf(QChar(0));
    return nul < 0 ? *text : text->left(nul);
}

bool IsAppleDevice(const QString &friendlyName, const QString &manufacturer) {
    // The space keeps a word from forming across the end of the name and the start of the
    // manufacturer. Upper-casing makes the match case-insensitive.
    const QString joined = UpperWide(friendlyName + u' ' + manufacturer);
    return joined.contains(u"APPLE") || joined.contains(u"IPHONE") || joined.contains(u"IPAD");
}

QStringList ListAppleDevices(DeviceManager &manager) {
    // The list is refreshed first, so devices attached since the last call are seen. A failed
    // listing gives no devices, and null ids are skipped.
    manager.refreshDeviceList();
    const std::optional<QStringList> ids = manager.devices();
    if (!ids)
        return {};
    QStringList apple;
    for (const QString &id : *ids) {
        if (id.isNull())
            continue;
        const QString name = ReadDeviceString(manager, id, DeviceString::friendlyName);
        const QString maker = ReadDeviceString(manager, id, DeviceString::manufacturer);
        if (IsAppleDevice(name, maker))
            apple << id;
    }
    return apple;
}

namespace {
// Drops dashes and whitespace and upper-cases the rest, so "ab-12 cd" and "AB12CD" fold to the
// same identity.
QString identityOf(const QString &serial) {
    QString folded;
    for (const QChar unit : serial) {
        if (unit == u'-' || unit.isSpace())
            continue;
        folded += unit.toUpper();
    }
    return folded;
}

// Client identity used to open devices, asking for both read and write access.
ClientInfo zarnicClient() {
    return ClientInfo{.name = QStringLiteral("Zarnic"),
                      .majorVersion = 1,
                      .minorVersion = 0,
                      .revision = 0,
                      .desiredAccess = genericRead | genericWrite};
}

// Unlike ReadDeviceString, this also trims surrounding whitespace.
QString cutAtNul(const std::optional<QString> &text) {
    if (!text)
        return {};
    const qsizetype nul = text->indexOf(QChar(0));
    return (nul < 0 ? *text : text->left(nul)).trimmed();
}

// The serial number a device gives about itself once opened; empty when it cannot be had.
QString deviceInformationSerial(PortableDevices &devices, const QString &deviceId) {
    // The device is opened only to read its serial and is closed again. A failed open gives an
    // empty serial.
    std::unique_ptr<Device> device = devices.createDevice();
    if (!device || !device->open(deviceId, zarnicClient()))
        return {};
    const QString serial = cutAtNul(device->serialNumber());
    device->close();
    return serial;
}

// Only the first failure is kept; later calls never overwrite it.
void recordWord(std::string &failureWord, const char *word) {
    if (failureWord.empty())
        failureWord = word;
}
} // namespace

// An udid that folds to nothing matches no serial, not even an empty one.
bool SerialNamesPhone(const QString &serial, const QString &udid) {
    const QString phone = identityOf(udid);
    return !phone.isEmpty() && identityOf(serial) == phone;
}

std::optional<QString> FindPhoneDevice(PortableDevices &devices, DeviceManager &manager,
                                       const QStringList &appleDevices, const QString &udid,
                                       std::string &failureWord) {
    // The check is made before any device is asked for its serial.
    if (identityOf(udid).isEmpty()) {
        recordWord(failureWord, "phone_unknown");
        return std::nullopt;
    }
    QStringList matches;
    bool untold = false;
    for (const QString &id : appleDevices) {
        // The manager's serial is tried first, and the device is opened only when that is empty.
        QString serial = cutAtNul(manager.serialNumber(id));
        if (serial.isEmpty())
            serial = deviceInformationSerial(devices, id);
        if (serial.isEmpty()) {
            TraceDelete("delete: the serial number of \"%s\" cannot be read", qUtf8Printable(id));
            untold = true;
        } else if (SerialNamesPhone(serial, udid)) {
            matches << id;
        }
    }
    // Exactly one match wins, even if some other device's serial was unreadable. Two matches, or
    // none while some serial was unreadable, give phone_unknown. None with every serial read gives
    // no_camera.
    if (matches.size() == 1)
        return matches.front();
    // A device whose serial is unknown may be the phone; two that claim it cannot both be.
    recordWord(failureWord, matches.isEmpty() && !untold ? "no_camera" : "phone_unknown");
    return std::nullopt;
}

bool AppleDeviceAttached(PortableDevices &devices) {
    // A manager is made just for this question and dropped on return.
    std::unique_ptr<DeviceManager> manager = devices.createManager();
    if (!manager)
        return false;
    return !ListAppleDevices(*manager).isEmpty();
}

// ---- objects
// -----------------------------------------------------------------------------------------------

DeviceObjectEntry ReadObjectEntry(DeviceContent &content, const QString &objectId) {
    // When the values cannot be read, the entry has only its id, an empty name and no folder flag.
    // The original file name takes precedence over the plain name.
    DeviceObjectEntry entry{.id = objectId};
    const std::optional<ObjectValues> values = content.getValues(objectId);
    if (!values)
        return entry;
    if (values->originalFileName)
        entry.name = *values->originalFileName;
    else if (values->name)
        entry.name = *values->name;
    entry.isFolder =
        values->contentType == ContentType::folder || values->contentType == ContentType::functionalObject;
    return entry;
}

// A maxCount of zero or less means no limit. With 2, the enumerator is not asked for a third id.
// Each child costs one getValues call.
std::vector<DeviceObjectEntry> ListChildObjects(DeviceContent &content, const QString &parentId,
                                                int maxCount) {
    std::vector<DeviceObjectEntry> entries;
    std::unique_ptr<ObjectEnumerator> enumerator = content.enumObjects(parentId);
    if (!enumerator)
        return entries;
    while (std::optional<QString> id = enumerator->next()) {
        entries.push_back(ReadObjectEntry(content, *id));
        if (maxCount > 0 && int(entries.size()) >= maxCount)
            break;
    }
    return entries;
}

// Each folder is listed at most once per cache. _listed adds up the entries of every listing made,
// which sweep uses to stop early.
const std::vector<DeviceObjectEntry> &FolderListingCache::lookup(const QString &folderId) {
    auto it = _folders.find(folderId);
    if (it == _folders.end()) {
        it = _folders.emplace(folderId, ListChildObjects(_content, folderId, 0)).first;
        _listed += int(it->second.size());
    }
    return it->second;
}

// ---- months
// ------------------------------------------------------------------------------------------------

namespace {
// A decimal number with optional leading blanks and sign, read up to the first non-digit; 0 without digits.
int leadingNumber(QStringView text) {
    // Examples: " -07x" gives -7, "12ab" gives 12 and "ab" gives 0.
    qsizetype i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t' || text[i] == u'\n' || text[i] == u'\r' ||
                               text[i] == u'\v' || text[i] == u'\f'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    int value = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i)
        value = value * 10 + (text[i].unicode() - u'0');
    return negative ? -value : value;
}
} // namespace

// Reads month as four year digits and two month digits. For example, "012312" shifted by +1 gives
// "012401", and "012401" shifted by -1 gives "012312". A wrong length, a year of zero or less, or
// a month outside 1 to 12 gives an empty string.
QString ShiftMonth(const QString &month, int n) {
    if (month.size() != 6)
        return {};
    int year = leadingNumber(QStringView(month).mid(0, 4));
    int number = leadingNumber(QStringView(month).mid(4, 2));
    if (year <= 0 || number < 1 || number > 12)
        return {};
    number += n;
    while (number < 1) {
        number += 12;
        --year;
    }
    while (number > 12) {
        number -= 12;
        ++year;
    }
    return QString::asprintf("%04d%02d", year, number);
}

// ---- the search
// --------------------------------------------------------------------------------------------

void CollectFromMonthFolder(const std::vector<DeviceObjectEntry> &entries, const std::set<QString> &wanted,
                            std::set<QString> &remaining, QStringList &scheduledIds,
                            QStringList &scheduledNames) {
    // remaining.erase succeeds only the first time, so a second file of the same upper-cased name,
    // here or in a later folder, is not scheduled. Request names must already be upper case to
    // match.
    for (const DeviceObjectEntry &entry : entries) {
        if (remaining.empty())
            break;
        if (entry.isFolder)
            continue;
        const QString upper = UpperWide(entry.name);
        if (wanted.count(upper) && remaining.erase(upper)) {
            scheduledIds << entry.id;
            scheduledNames << entry.name;
        }
    }
}

namespace {

using MonthIndex = std::map<QString, std::set<QString>>;

// ids and names are parallel: index i of each describes the same object.
struct Schedule {
    QStringList ids;
    QStringList names;
};

// The names of every month whose folder prefix (the month itself or one month either side) starts folderName.
std::set<QString> wantedInFolder(const MonthIndex &index, const QString &upperFolderName) {
    std::set<QString> wanted;
    for (const auto &[month, names] : index) {
        if (month.isEmpty())
            continue;
        // For month "012401", folders starting with "012312", "012401" or "012402" qualify. An
        // invalid month yields empty neighbours, which are skipped, so it matches only itself. The
        // empty month is skipped because an empty prefix would match every folder.
        for (const QString &candidate : {month, ShiftMonth(month, -1), ShiftMonth(month, +1)}) {
            const QString prefix = UpperWide(candidate);
            if (!prefix.isEmpty() && upperFolderName.startsWith(prefix)) {
                wanted.insert(names.begin(), names.end());
                break;
            }
        }
    }
    return wanted;
}

// Only the direct child folders of the storage are opened, and only those whose name matches a
// requested month.
void monthFolderPass(const std::vector<DeviceObjectEntry> &children, const MonthIndex &index,
                     FolderListingCache &cache, std::set<QString> &remaining, Schedule &schedule) {
    for (const DeviceObjectEntry &child : children) {
        if (remaining.empty())
            break;
        if (!child.isFolder)
            continue;
        const std::set<QString> wanted = wantedInFolder(index, UpperWide(child.name));
        if (wanted.empty())
            continue;
        TraceDelete("delete: looking in %s", qUtf8Printable(child.name));
        CollectFromMonthFolder(cache.lookup(child.id), wanted, remaining, schedule.ids, schedule.names);
    }
}

// Names still missing, looked for in every folder of the storage; a name found more than once is left alone.
void sweep(const std::vector<DeviceObjectEntry> &children, FolderListingCache &cache,
           std::set<QString> &remaining, Schedule &schedule) {
    // Ids scheduled by the month pass are excluded, so those files are not counted again as
    // duplicates. The limit is checked before each folder, so the total can pass
    // maxListedObjectsPerStorage by one folder's listing. Folders already listed in the month pass
    // come from the cache.
    const std::set<QString> excluded(schedule.ids.begin(), schedule.ids.end());
    std::map<QString, std::vector<DeviceObjectEntry>> candidates;
    for (const DeviceObjectEntry &child : children) {
        if (cache.listedCount() > maxListedObjectsPerStorage)
            break;
        if (!child.isFolder)
            continue;
        for (const DeviceObjectEntry &entry : cache.lookup(child.id)) {
            if (entry.isFolder || excluded.count(entry.id))
                continue;
            const QString upper = UpperWide(entry.name);
            if (remaining.count(upper))
                candidates[upper].push_back(entry);
        }
    }
    // Candidates are decided only after every folder is read, so copies of a name in different
    // folders are all seen before any is scheduled.
    for (const auto &[name, found] : candidates) {
        if (found.size() == 1) {
            remaining.erase(name);
            schedule.ids << found.front().id;
            schedule.names << found.front().name;
        } else {
            TraceDelete("delete: %s is on the phone %d times, left alone", qUtf8Printable(name),
                        int(found.size()));
        }
    }
}

void deleteScheduled(DeviceContent &content, const Schedule &schedule, QStringList &deleted,
                     std::string &failureWord) {
    // A missing result list counts as refused, and nothing is reported deleted. A position past
    // the end of the codes is read as 0 and counted as deleted.
    const std::optional<std::vector<std::int32_t>> codes = content.deleteObjects(schedule.ids);
    if (!codes) {
        recordWord(failureWord, "delete_refused");
        return;
    }
    for (qsizetype i = 0; i < schedule.ids.size(); ++i) {
        const std::int32_t code = std::size_t(i) < codes->size() ? (*codes)[std::size_t(i)] : 0;
        if (code < 0) {
            TraceDelete("delete: %s refused with 0x%08lX", qUtf8Printable(schedule.names[i]),
                        static_cast<unsigned long>(static_cast<std::uint32_t>(code)));
            recordWord(failureWord, "delete_refused");
        } else {
            deleted << schedule.names[i];
        }
    }
}

void searchDevice(PortableDevices &devices, const QString &deviceId, const MonthIndex &index,
                  std::set<QString> &remaining, QStringList &deleted, std::string &failureWord) {
    // An open failure is recorded as device_busy. A device with no content is closed without a
    // word, and DeleteFromDevice then reports not_found.
    std::unique_ptr<Device> device = devices.createDevice();
    if (!device || !device->open(deviceId, zarnicClient())) {
        recordWord(failureWord, "device_busy");
        return;
    }
    DeviceContent *content = device->content();
    if (!content) {
        device->close();
        return;
    }
    Schedule schedule;
    // At most maxStoragesPerDevice storages are walked. The schedule spans all of them and is
    // deleted once at the end.
    for (const DeviceObjectEntry &storage : ListChildObjects(*content, rootObjectId, maxStoragesPerDevice)) {
        if (remaining.empty())
            break;
        QElapsedTimer clock;
        clock.start();
        const std::vector<DeviceObjectEntry> children = ListChildObjects(*content, storage.id, 0);
        TraceDelete("delete: \"%s\" holds %d folder(s), listed in %llu ms", qUtf8Printable(storage.name),
                    int(children.size()), static_cast<unsigned long long>(clock.elapsed()));
        // A new cache for each storage makes the sweep's listing limit apply per storage.
        FolderListingCache cache(*content);
        monthFolderPass(children, index, cache, remaining, schedule);
        if (!remaining.empty())
            sweep(children, cache, remaining, schedule);
    }
    if (!schedule.ids.isEmpty())
        deleteScheduled(*content, schedule, deleted, failureWord);
    device->close();
}

} // namespace

// Requests with empty names are ignored. If none remain, the result is not_found without any
// device being asked.
QStringList DeleteFromDevice(PortableDevices &devices, const QString &udid,
                             const std::vector<DeleteRequest> &requests, std::string &failureWord) {
    MonthIndex index;
    std::set<QString> remaining;
    for (const DeleteRequest &request : requests) {
        if (request.name.isEmpty())
            continue;
        index[request.month].insert(request.name);
        remaining.insert(request.name);
    }
    if (remaining.empty()) {
        recordWord(failureWord, "not_found");
        return {};
    }

    std::unique_ptr<DeviceManager> manager = devices.createManager();
    if (!manager) {
        recordWord(failureWord, "wpd_unavailable");
        return {};
    }
    const QStringList apple = ListAppleDevices(*manager);
    if (apple.isEmpty()) {
        recordWord(failureWord, "no_camera");
        return {};
    }
    // Every phone names its photos alike: a name is looked for on the asking phone alone.
    const std::optional<QString> phone = FindPhoneDevice(devices, *manager, apple, udid, failureWord);
    manager.reset();
    if (!phone)
        return {};

    QStringList deleted;
    searchDevice(devices, *phone, index, remaining, deleted, failureWord);
    // A partial success returns the names deleted, and failureWord may still carry the first
    // problem met.
    if (deleted.isEmpty() && failureWord.empty())
        recordWord(failureWord, "not_found");
    return deleted;
}
