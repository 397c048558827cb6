#pragma once

#include <QPixmap>
#include <QString>
#include <QWidget>

class QLabel;

// The logo asset "images/logo_tight.png" of the asset bundle, drawn in a square of size × size.
class AppLogo : public QWidget {
    Q_OBJECT
public:
    explicit AppLogo(double size, QWidget *parent = nullptr);
    QSize sizeHint() const override;
    // The logo image, loaded once per process (null when the asset is missing).
    static const QPixmap &image();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    double _size;
};

// The sidebar's brand mark: the logo, then "Zarnic" in the brand gradient above a muted subtitle.
class AppWordmark : public QWidget {
    Q_OBJECT
public:
    AppWordmark(double logoSize, QString subtitle, QWidget *parent = nullptr);
    void setSubtitle(const QString &subtitle);

private:
    void _restyle();
    QString _subtitle;
    QWidget *_name;
    QLabel *_subtitleLabel;
};
