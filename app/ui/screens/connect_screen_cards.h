#pragma once

// The cards under the connect screen's main card: missing runtime libraries, the Apple mobile-device driver, the
// connection steps and the status of the six phone tools. They hold no state of their own: the connect screen
// calls refresh() on each device-session notification and they update their children in place.

#include "core/theme/material_icons.h"
#include "services/binary_locator.h"
#include "ui/widgets/common.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class DeviceProvider;
class PlatformAccess;
class QLabel;
class QPushButton;
class GradientButton;
struct TextStyle;

namespace ConnectCards {

// Puts text on label in style, unless the label shows exactly that already (so that a selection in a
// selectable label survives a refresh that changes nothing).
void setStyledText(QLabel *label, const TextStyle &style, const QString &text);

// The machine-text style ("Consolas", or the monospaced stand-in) of a base style.
TextStyle machineText(const TextStyle &base);
// The same for a text that may be a translation: a right-to-left sentence keeps the base font, as the
// monospaced stand-in draws Persian letters one cell apart.
TextStyle machineTextFor(const TextStyle &base, const QString &text);

// One icon drawn from the icon font in a colour.
class IconView : public QWidget {
    Q_OBJECT
public:
    IconView(Icon icon, int size, QWidget *parent = nullptr);
    void setIcon(Icon icon);
    void setColor(const QColor &color);
    Icon icon() const { return _icon; }
    QColor color() const { return _color; }
    QSize sizeHint() const override { return {_size, _size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon _icon;
    int _size;
    QColor _color;
};

// A square tile filled with a colour at 15 % that holds an icon in that colour.
class IconTile : public QWidget {
    Q_OBJECT
public:
    IconTile(Icon icon, int size, double radius, QWidget *parent = nullptr);
    void setIcon(Icon icon);
    void setColor(const QColor &color);
    QColor color() const { return _color; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Icon _icon;
    double _radius;
    QColor _color;
};

// A rounded button of Qt's (outlined by the theme's style sheet) with a Material icon.
QPushButton *outlinedButton(Icon icon, QWidget *parent);
// Restyles such a button: its text and its icon in the primary colour.
void setOutlinedButton(QPushButton *button, Icon icon, const QString &text);

// The runtime libraries that the phone tools need and that are not beside them.
class MissingLibsCard : public AppCard {
    Q_OBJECT
public:
    explicit MissingLibsCard(QWidget *parent = nullptr);
    void setLibs(const QStringList &libs);
    QStringList libs() const { return _libs; }
    QLabel *libsLabel() const { return _list; }

private:
    QStringList _libs;
    IconTile *_tile;
    QLabel *_title;
    QLabel *_hint;
    QLabel *_list;
};

// The Apple mobile-device service when it is missing or stopped: the way to install it, its help page, retry.
class AppleDriverCard : public AppCard {
    Q_OBJECT
public:
    AppleDriverCard(DeviceProvider &device, PlatformAccess *platform, QWidget *parent = nullptr);
    void refresh();
    QLabel *title() const { return _title; }
    QLabel *hint() const { return _hint; }
    GradientButton *installButton() const { return _install; }
    QPushButton *helpButton() const { return _help; }
    QPushButton *retryButton() const { return _retry; }

private:
    DeviceProvider &_device;
    PlatformAccess *_platform;
    IconTile *_tile;
    QLabel *_title;
    QLabel *_hint;
    GradientButton *_install;
    QPushButton *_help;
    QPushButton *_retry;
};

// The four steps from plugging the phone in to copying.
class StepsCard : public AppCard {
    Q_OBJECT
public:
    explicit StepsCard(QWidget *parent = nullptr);
    void refresh();
    // The number shown on step i's badge (0 to 3).
    QString badgeText(int i) const;

private:
    QLabel *_title;
    QList<QWidget *> _badges;
    QList<IconView *> _icons;
    QList<QLabel *> _texts;
};

// One tool: found or missing, and where it was found.
class ToolRow : public QWidget {
    Q_OBJECT
public:
    ToolRow(QString name, bool optional, QWidget *parent = nullptr);
    void setInfo(std::optional<BinaryInfo> info);
    void restyle();

    QString name() const { return _name; }
    bool optional() const { return _optional; }
    bool found() const { return _info && _info->found(); }
    // The row's colour: success when found, muted when missing and optional, danger when missing and required.
    QColor color() const;
    IconView *icon() const { return _icon; }
    QLabel *source() const { return _source; }

private:
    QString _name;
    bool _optional;
    std::optional<BinaryInfo> _info;
    IconView *_icon;
    QLabel *_label;
    QLabel *_source;
};

// The six tools, the file backend that will be used, and the install hint when something is missing.
class ToolsCard : public AppCard {
    Q_OBJECT
public:
    ToolsCard(DeviceProvider &device, PlatformAccess *platform, QWidget *parent = nullptr);
    void refresh();

    // The backend label's key: afcclient is preferred, as when the file backend is made.
    static QString _backendLabel(const ToolTable &tools);

    ToolRow *row(const QString &tool) const;
    QLabel *backendText() const { return _backend; }
    QLabel *installHint() const { return _hint; }
    ToolIconButton *diagnosticsButton() const { return _diagnostics; }
    ToolIconButton *refreshButton() const { return _refresh; }

private:
    DeviceProvider &_device;
    PlatformAccess *_platform;
    QLabel *_title;
    ToolIconButton *_diagnostics;
    ToolIconButton *_refresh;
    QList<ToolRow *> _rows;
    IconView *_folder;
    QLabel *_backend;
    QWidget *_hintBox;
    QLabel *_hint;
};

} // namespace ConnectCards
