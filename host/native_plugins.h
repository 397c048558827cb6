#pragma once

// The six native plug-ins of the host. Each registers its service with the registrar the engine gives for the
// plug-in's name.

class PluginRegistrar;
class Engine;
class QWidget;

void VideoPlayerLibrariesRegister(PluginRegistrar &registrar);
void VideoOutputRegister(PluginRegistrar &registrar);
void ScreenInfoRegister(PluginRegistrar &registrar, QWidget *window);
void SqliteLibraryRegister(PluginRegistrar &registrar);
void UrlLauncherRegister(PluginRegistrar &registrar);
void WindowManagerRegister(PluginRegistrar &registrar, QWidget *window);

// All six, in the order the application expects them.
void RegisterPlugins(Engine &engine, QWidget *window);
