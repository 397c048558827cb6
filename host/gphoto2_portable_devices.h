#pragma once

// The portable-device layer over libgphoto2, for cameras that speak PTP (an iPhone or iPad shows up as one).
// Device ids are opaque. The storages of a device are the camera's top-level folders; the children of a
// storage are the entries of its DCIM folder, where the month folders lie; every other object id is a camera
// path. Deleting is one camera file delete per object, each with its own result code (libgphoto2's, negative
// on failure). libgphoto2 knows no client identity: the client information is accepted and not sent anywhere.
// libgphoto2 is used from one thread of its own for the whole process: the objects made here may be used from
// any thread, and each of their calls waits for that thread.

#include "host/portable_devices.h"

#include <memory>
#include <optional>

class DeviceThread;

namespace portable {

// A camera named explicitly: its libgphoto2 model and port ("disk:/some/folder" for the directory camera),
// the names under which it is listed and the serial number its port reports (empty: none).
struct Gphoto2Camera {
    QString model;
    QString port;
    QString friendlyName;
    QString manufacturer;
    QString serialNumber;
};

class Gphoto2PortableDevices : public PortableDevices {
public:
    Gphoto2PortableDevices();
    // For tests: list this camera as attached, besides those that autodetection finds.
    explicit Gphoto2PortableDevices(Gphoto2Camera extraCamera);
    ~Gphoto2PortableDevices() override;

    std::unique_ptr<DeviceManager> createManager() override;
    std::unique_ptr<Device> createDevice() override;

private:
    std::optional<Gphoto2Camera> _extraCamera;
    std::shared_ptr<DeviceThread> _thread;
};

} // namespace portable
