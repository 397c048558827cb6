#pragma once

class SettingsProvider;
class DeviceProvider;
class LibraryProvider;
class TransferService;
class UpdateProvider;
class PlatformAccess;

// The objects published to every screen, in publication order. They live for the whole process.
struct AppContext {
    SettingsProvider *settings = nullptr;
    DeviceProvider *device = nullptr;
    LibraryProvider *library = nullptr;
    TransferService *transfers = nullptr;
    UpdateProvider *update = nullptr;
    // The desktop (addresses, folders, clipboard, folder picker, video output); not one of the state objects.
    PlatformAccess *platform = nullptr;
};
