/*
 * Turns a device's stored name and product identifier into text for display. Either falls back to
 * a generic "iPhone" when it is empty, and an identifier missing from the table is shown as it is.
 */
#include "models/device_info.h"

#include <QHash>

namespace {

const QHash<QString, QString> &modelNames() {
    // Built once on first use and shared by every call; several identifiers map to one name, e.g.
    // iPhone10,1 and iPhone10,4 both give iPhone 8.
    static const QHash<QString, QString> names{
        {"iPhone10,1", "iPhone 8"},
        {"iPhone10,2", "iPhone 8 Plus"},
        {"iPhone10,3", "iPhone X"},
        {"iPhone10,4", "iPhone 8"},
        {"iPhone10,5", "iPhone 8 Plus"},
        {"iPhone10,6", "iPhone X"},
        {"iPhone11,2", "iPhone XS"},
        {"iPhone11,4", "iPhone XS Max"},
        {"iPhone11,6", "iPhone XS Max"},
        {"iPhone11,8", "iPhone XR"},
        {"iPhone12,1", "iPhone 11"},
        {"iPhone12,3", "iPhone 11 Pro"},
        {"iPhone12,5", "iPhone 11 Pro Max"},
        {"iPhone12,8", "iPhone SE (2nd gen)"},
        {"iPhone13,1", "iPhone 12 mini"},
        {"iPhone13,2", "iPhone 12"},
        {"iPhone13,3", "iPhone 12 Pro"},
        {"iPhone13,4", "iPhone 12 Pro Max"},
        {"iPhone14,2", "iPhone 13 Pro"},
        {"iPhone14,3", "iPhone 13 Pro Max"},
        {"iPhone14,4", "iPhone 13 mini"},
        {"iPhone14,5", "iPhone 13"},
        {"iPhone14,6", "iPhone SE (3rd gen)"},
        {"iPhone14,7", "iPhone 14"},
        {"iPhone14,8", "iPhone 14 Plus"},
        {"iPhone15,2", "iPhone 14 Pro"},
        {"iPhone15,3", "iPhone 14 Pro Max"},
        {"iPhone15,4", "iPhone 15"},
        {"iPhone15,5", "iPhone 15 Plus"},
        {"iPhone16,1", "iPhone 15 Pro"},
        {"iPhone16,2", "iPhone 15 Pro Max"},
        {"iPhone17,1", "iPhone 16 Pro"},
        {"iPhone17,2", "iPhone 16 Pro Max"},
        {"iPhone17,3", "iPhone 16"},
        {"iPhone17,4", "iPhone 16 Plus"},
        {"iPhone17,5", "iPhone 16e"},
        {"iPhone18,1", "iPhone 17 Pro"},
        {"iPhone18,2", "iPhone 17 Pro Max"},
        {"iPhone18,3", "iPhone 17"},
        {"iPhone18,4", "iPhone Air"},
    };
    return names;
}

} // namespace

// An empty device name shows as "iPhone" rather than as a blank.
QString DeviceInfo::displayName() const { return deviceName.isEmpty() ? QStringLiteral("iPhone") : deviceName; }

QString DeviceInfo::modelName() const {
    // One lookup in the table, keyed by the exact identifier text, so case and spacing must match.
    if (const auto it = modelNames().constFind(productType); it != modelNames().constEnd())
        return *it;
    // An unlisted identifier, e.g. iPhone9,1, comes back unchanged; only an empty one becomes the
    // generic name.
    return productType.isEmpty() ? QStringLiteral("iPhone") : productType;
}
