/*
 * Shows modal dialogs drawn inside the window they belong to. AppDialog is a child of the
 * top-level window that covers it, dims it and centres a rounded panel holding a scrolling content
 * column and an optional footer row. open() remembers the focus to restore, sizes the panel to its
 * content, shows it and refits again after polishing. done() hides it, restores focus and emits
 * finished, which openDialog awaits. The panel follows window resizes and content layout requests,
 * animating height changes once settled, and an application-wide filter stops shortcuts owned
 * outside the topmost dialog of their window.
 */
#include "ui/dialog_host.h"

#include "core/theme/app_theme.h"
#include "core/utils/change_notifier.h"
#include "core/utils/signal_wait.h"
#include "ui/widgets/common.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QScrollBar>
#include <QShortcut>
#include <QVBoxLayout>

namespace {

constexpr int panelRadius = 20;
constexpr int inset = 24;
constexpr int windowMargin = 24;   // least room between the panel and the window's sides
constexpr int heightAllowance = 120; // the panel is at most the window's height minus this
constexpr int clearOfGap = 12;       // between the panel and the part of the window it leaves in sight

// True also when widget is ancestor itself; a null widget gives false.
bool isInside(const QWidget *widget, const QWidget *ancestor) {
    for (const QWidget *w = widget; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

// The dialog on top of the window that holds widget, or null.
AppDialog *topDialogOf(const QWidget *widget) {
    if (!widget || !widget->window())
        return nullptr;
    // The last visible, unfinished dialog in the window's child list counts as the top one.
    const QList<AppDialog *> open = openDialogs(widget->window());
    return open.isEmpty() ? nullptr : open.last();
}

// Shortcuts of the window below an open dialog must not fire: key events already stay in the dialog, but
// window-wide shortcuts are dispatched by the application's shortcut map.
class ShortcutGuard : public QObject {
public:
    static void ensureInstalled() {
        // Installed on the first dialog constructed while qApp exists, then kept for the
        // application's life as qApp's child.
        static ShortcutGuard *guard = nullptr;
        if (!guard && qApp) {
            guard = new ShortcutGuard(qApp);
            qApp->installEventFilter(guard);
        }
    }

protected:
    // Returning true swallows the Shortcut event so the shortcut does not trigger. Owners are a
    // QShortcut's parent widget or a QAction's associated widgets. A shortcut parented to the main
    // window is blocked while a dialog is open there, because the window is not inside the dialog.
    // One on a button inside the dialog passes, and so does any shortcut in a window without an
    // open dialog.
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (event->type() != QEvent::Shortcut)
            return false;
        QList<QWidget *> owners;
        if (auto *shortcut = qobject_cast<QShortcut *>(watched)) {
            if (auto *w = qobject_cast<QWidget *>(shortcut->parent()))
                owners.append(w);
        } else if (auto *action = qobject_cast<QAction *>(watched)) {
            // Only widget owners count; an action with no associated widget is never blocked.
            for (QObject *o : action->associatedObjects())
                if (auto *w = qobject_cast<QWidget *>(o))
                    owners.append(w);
        }
        for (QWidget *owner : owners) {
            AppDialog *top = topDialogOf(owner);
            if (top && !isInside(owner, top))
                return true;
        }
        return false;
    }

private:
    using QObject::QObject;
};

// The framed panel: surface fill, border, rounded corners.
class DialogPanel : public QWidget {
public:
    explicit DialogPanel(QWidget *parent) : QWidget(parent) {
        setAttribute(Qt::WA_NoMousePropagation);
        // Colours are read from the theme tokens at paint time, so a theme change only needs a
        // repaint.
        connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { update(); });
    }

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const AppTokens &t = AppThemeX::tokens(this);
        // The half-pixel inset puts the 1px border on pixel centres so it is not clipped at the
        // widget's edges.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        QPainterPath path;
        path.addRoundedRect(box, panelRadius, panelRadius);
        p.fillPath(path, t.surface);
        p.setPen(QPen(t.border, 1));
        p.drawPath(path);
    }
    // Clicks on the panel's own background stay in the dialog.
    void mousePressEvent(QMouseEvent *event) override { event->accept(); }
};

} // namespace

// ---- AppDialog ----

AppDialog::AppDialog(QWidget *context, DialogOptions options)
    : QWidget(context ? context->window() : nullptr), _options(options) {
    // The dialog is parented to the context's top-level window, which lets it cover that window
    // and be found by openDialogs.
    ShortcutGuard::ensureInstalled();
    setObjectName(QStringLiteral("appDialog"));
    setAttribute(Qt::WA_NoMousePropagation);
    // The dialog itself can hold focus, so Escape works even when no inner widget takes Tab focus.
    setFocusPolicy(Qt::StrongFocus);
    // Stays hidden until open(), even if the window is already shown.
    hide();
    setToastHost(this);

    _panel = new DialogPanel(this);
    _panel->setObjectName(QStringLiteral("dialogPanel"));
    auto *column = new QVBoxLayout(_panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _scroll = new QScrollArea(_panel);
    _scroll->setFrameShape(QFrame::NoFrame);
    _scroll->setFocusPolicy(Qt::NoFocus);
    _scroll->setWidgetResizable(true);
    _scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _scroll->viewport()->setAutoFillBackground(false);
    // The panel paints the surface; the application style sheet would fill scroll areas with another colour.
    _scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget#dialogContent "
                                          "{ background: transparent; border: none; }"));
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("dialogContent"));
    _body = new QVBoxLayout(content);
    _body->setContentsMargins(inset, inset, inset, inset);
    _body->setSpacing(16);
    _scroll->setWidget(content);
    // The panel's surface shows through (setWidget turns the content's own fill on, which would square the
    // panel's top corners and paint them in the window colour).
    content->setAutoFillBackground(false);
    // Content layout requests reach eventFilter, which refits the panel when the content grows or
    // shrinks.
    content->installEventFilter(this);
    column->addWidget(_scroll, 1);

    _footerBox = new QWidget(_panel);
    _footer = new QHBoxLayout(_footerBox);
    _footer->setContentsMargins(inset, 0, inset, inset);
    _footer->setSpacing(10);
    _footerBox->hide();
    column->addWidget(_footerBox);

    // Window resizes reach eventFilter, which refits the overlay and panel.
    if (parentWidget())
        parentWidget()->installEventFilter(this);

    // Without a positive duration there is no animation object, and every height change is placed
    // directly.
    if (_options.sizeAnimationMs > 0) {
        _heightAnimation = new QVariantAnimation(this);
        _heightAnimation->setDuration(_options.sizeAnimationMs);
        connect(_heightAnimation, &QVariantAnimation::valueChanged, this,
                [this](const QVariant &value) { _placePanel(value.toInt()); });
        // While the height moves the content stays at its top and shows no scroll bar of its own.
        connect(_heightAnimation, &QVariantAnimation::finished, this, [this] {
            // Restores the policy that the animation start turned off.
            _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
            _placePanel(_targetHeight);
        });
    }
}

AppDialog::~AppDialog() = default;

void AppDialog::open() {
    // A dialog opens once: reopening a visible or finished one does nothing.
    if (_finished || isVisible())
        return;
    QWidget *window = parentWidget();
    if (window) {
        // Only focus outside the dialog is kept, to be restored by done().
        QWidget *focus = window->focusWidget();
        if (focus && !isInside(focus, this))
            _previousFocus = focus;
    }
    // Fitting before show() gives the first frame the right geometry.
    _fitToWindow();
    show();
    raise();
    // Word-wrapped texts know their height only once shown and polished: fit again then.
    _fitToWindow();
    // Queued so it runs after pending polish and layout events; only then does _settled allow
    // animation, so the initial sizing never animates.
    QMetaObject::invokeMethod(this, [this] {
        _fitToWindow();
        _settled = true;
    }, Qt::QueuedConnection);
    // The first widget inside that takes focus by Tab, else the dialog itself (it handles Escape).
    setFocus(Qt::OtherFocusReason);
    focusNextPrevChild(true);
}

void AppDialog::done(int result) {
    // Ignored while busy or once finished, so the result is set only once.
    if (_busy || _finished)
        return;
    _finished = true;
    _result = result;
    hide();
    // Focus is not moved into a window part that another open dialog still covers; this dialog is
    // hidden now, so it no longer counts.
    if (_previousFocus && !topDialogOf(_previousFocus))
        _previousFocus->setFocus(Qt::OtherFocusReason);
    // Emitted after hide(), so openDialogs no longer lists this dialog for finished handlers.
    emit finished(result);
}

void AppDialog::_fitToWindow(bool animate) {
    QWidget *window = parentWidget();
    if (!window)
        return;
    setGeometry(window->rect());
    _footerBox->setVisible(_footer->count() > 0);
    // Example: a window 600 high with no maxHeight option gives max(200, 480) = 480.
    const int maxHeight =
        _options.maxHeight > 0 ? _options.maxHeight : std::max(200, window->height() - heightAllowance);
    // Example: maxWidth 520 in a 1000-wide window gives 520; a 300-wide window gives 252; a
    // 200-wide one still gets 240.
    const int width = std::max(240, std::min(_options.maxWidth, window->width() - 2 * windowMargin));
    QWidget *content = _scroll->widget();
    QLayout *layout = content->layout();
    // Height-for-width is used because word-wrapped labels get taller as the width shrinks.
    const int contentHeight = layout->hasHeightForWidth() ? layout->totalHeightForWidth(width)
                                                          : layout->totalSizeHint().height();
    const int footerHeight = _footerBox->isVisible() ? _footerBox->sizeHint().height() : 0;
    // Example: content 500 plus footer 60 in a 600-high window gives min(480, min(576, 560)) =
    // 480, and the rest scrolls.
    const int height = std::min(maxHeight, std::min(window->height() - windowMargin, contentHeight + footerHeight));
    // Only the width is set here; _placePanel sets height and position.
    _panel->resize(width, _panel->height());
    // Animation needs a caller request, a settled, visible dialog, an animation object, a known
    // previous target and an actual change.
    animate = animate && _settled && _heightAnimation && _targetHeight >= 0 && height != _targetHeight && isVisible();
    _targetHeight = height;
    if (!animate) {
        // A running animation is retargeted instead of being cut by a jump.
        if (!_heightAnimation || _heightAnimation->state() != QAbstractAnimation::Running)
            _placePanel(height);
        else
            _heightAnimation->setEndValue(height);
        return;
    }
    // Restarting from the current panel height continues smoothly from wherever an earlier
    // animation had reached.
    _heightAnimation->stop();
    _heightAnimation->setStartValue(_panel->height());
    _heightAnimation->setEndValue(height);
    _scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _heightAnimation->start();
}

void AppDialog::_placePanel(int height) {
    QWidget *window = parentWidget();
    if (!window)
        return;
    const int width = _panel->width();
    // Centred by default; a visible clearOf widget inside the window pushes the panel 12px below
    // it, but only downward and only if it still fits. Example: window 800, height 400 gives top
    // 200; a clearOf bottom at 250 gives 262, and 662 ≤ 776, so top becomes 262.
    int top = (window->height() - height) / 2;
    if (const QWidget *clear = _options.clearOf.data();
        clear && clear->isVisible() && window->isAncestorOf(clear)) {
        const int below = clear->mapTo(window, QPoint(0, clear->height())).y() + clearOfGap;
        if (below > top && below + height <= window->height() - windowMargin)
            top = below;
    }
    _panel->setGeometry((window->width() - width) / 2, top, width, height);
}

bool AppDialog::eventFilter(QObject *watched, QEvent *event) {
    // Resizes refit at once; content layout requests refit queued and animated, after the layout
    // has settled.
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible())
        _fitToWindow();
    else if (watched == _scroll->widget() && event->type() == QEvent::LayoutRequest && isVisible())
        QMetaObject::invokeMethod(this, [this] { _fitToWindow(true); }, Qt::QueuedConnection);
    // Events are only observed, never consumed.
    return QWidget::eventFilter(watched, event);
}

void AppDialog::paintEvent(QPaintEvent *) {
    QPainter p(this);
    // A translucent black veil dims the window, darker in a dark theme.
    p.fillRect(rect(), QColor(0, 0, 0, AppThemeX::isDark(this) ? 140 : 100));
}

void AppDialog::mousePressEvent(QMouseEvent *event) {
    // Accepted either way so no click reaches the window below; only a click outside the panel can
    // dismiss.
    event->accept();
    if (_options.dismissOnOutsideClick && !_panel->geometry().contains(event->position().toPoint()))
        reject();
}

void AppDialog::keyPressEvent(QKeyEvent *event) {
    // Keys that the dialog's widgets leave alone never reach the window below.
    event->accept();
    // Only a plain Escape rejects; Escape with modifiers is just swallowed.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier)
        reject();
}

bool AppDialog::focusNextPrevChild(bool next) {
    // Tab cycles among the dialog's own widgets.
    QWidget *start = focusWidget() && isInside(focusWidget(), this) ? focusWidget() : this;
    QWidget *w = start;
    do {
        w = next ? w->nextInFocusChain() : w->previousInFocusChain();
        if (w != this && isInside(w, _panel) && (w->focusPolicy() & Qt::TabFocus) && w->isVisibleTo(this) &&
            w->isEnabled()) {
            w->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
            return true;
        }
    } while (w && w != start);
    // With no eligible widget, focus stays on the dialog; returning true keeps Qt from moving
    // focus out of it.
    if (!isInside(focusWidget(), this))
        setFocus(Qt::OtherFocusReason);
    return true;
}

QCoro::Task<int> openDialog(QPointer<AppDialog> dialog) {
    // A deleted dialog counts as rejected; an already finished one returns its stored result
    // without reopening.
    if (!dialog)
        co_return AppDialog::Rejected;
    if (dialog->isFinished())
        co_return dialog->result();
    // The wait is set up before open() so no finished signal can be missed.
    SignalWait closed(dialog.data(), &AppDialog::finished);
    dialog->open();
    const bool came = co_await std::move(closed);
    // The dialog may be deleted while awaited, so the QPointer is checked again.
    if (!came || !dialog)
        co_return AppDialog::Rejected;
    co_return dialog->result();
}

QList<AppDialog *> openDialogs(QWidget *context) {
    QList<AppDialog *> open;
    if (!context || !context->window())
        return open;
    // Only direct children of the window count, in child-list order.
    for (QObject *child : context->window()->children())
        if (auto *d = qobject_cast<AppDialog *>(child); d && d->isVisible() && !d->isFinished())
            open.append(d);
    return open;
}

// ---- DialogHeader ----

class DialogHeader::Tile : public QWidget {
public:
    static constexpr int size = 44;

    Tile(Icon icon, QWidget *parent) : QWidget(parent), icon(icon) { setFixedSize(size, size); }

    Icon icon;
    std::optional<QColor> tone;

protected:
    void paintEvent(QPaintEvent *) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 12, 12);
        QColor iconColor = Qt::white;
        // With a tone the tile gets a faint tone fill and a tone-coloured icon; otherwise a brand
        // gradient and a white icon.
        if (tone) {
            p.fillPath(path, withOpacity(*tone, 0.15));
            iconColor = *tone;
        } else {
            p.fillPath(path, brandGradient(QRectF(rect())));
        }
        // The 10px inset leaves a 24px icon box in the 44px tile.
        MaterialIcons::paint(p, QRectF(rect()).adjusted(10, 10, -10, -10), icon, iconColor, 24);
    }
};

DialogHeader::DialogHeader(Icon icon, const QString &title, QWidget *parent)
    : QWidget(parent), _tile(new Tile(icon, this)), _label(new QLabel(this)) {
    setObjectName(QStringLiteral("dialogHeader"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(14);
    row->addWidget(_tile, 0, Qt::AlignVCenter);
    _label->setWordWrap(true);
    // The title is kept in a dynamic property, which title() reads back and _restyle passes to
    // applyTo.
    _label->setProperty("plainText", title);
    row->addWidget(_label, 1, Qt::AlignVCenter);
    // Restyled on each theme change so the title's colour follows the theme.
    connect(AppThemeX::notifier(), &ChangeNotifier::changed, this, [this] { _restyle(); });
    _restyle();
}

void DialogHeader::setIcon(Icon icon) {
    _tile->icon = icon;
    _tile->update();
}

void DialogHeader::setTitle(const QString &title) {
    _label->setProperty("plainText", title);
    _restyle();
}

void DialogHeader::setTone(std::optional<QColor> tone) {
    _tone = tone;
    _tile->tone = tone;
    _tile->update();
}

QString DialogHeader::title() const { return _label->property("plainText").toString(); }

void DialogHeader::_restyle() {
    const TextTheme &text = AppThemeX::text(this);
    text.titleLarge.withWeight(700).withColor(AppThemeX::colors(this).onSurface).applyTo(_label, title());
    _tile->update();
}
