#pragma once
// The desktop windows' common pieces: the full-width primary button, the centred status card with caller
// controls, and the device card with a peer's name and state line. Texts are shown verbatim (plain text,
// never rich text: peer names come from outside).

#include <QColor>
#include <QFrame>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QString>
#include <QVBoxLayout>

namespace jorvale::app {

// The windows' palette.
struct Palette {
    static QColor background() { return QColor(0x1c, 0x1d, 0x21); }
    static QColor surface() { return QColor(0x2a, 0x2c, 0x31); }
    static QColor success() { return QColor(0x34, 0xc7, 0x59); }
    static QColor secondary() { return QColor(0x9a, 0x9c, 0xa3); }
    static QColor text() { return QColor(0xf2, 0xf2, 0xf4); }
    static QColor destructive() { return QColor(0xff, 0x45, 0x3a); }
    static QColor accent() { return QColor(0x0a, 0x84, 0xff); }
};

// A drawn stand-in for a system symbol image ("lock.shield", "phone", "desktop").
QPixmap symbolPixmap(const QString& name, int size, const QColor& colour);

// A label that never interprets its text as markup.
QLabel* plainLabel(const QString& text = {}, QWidget* parent = nullptr);

class AudioPrimaryButton : public QPushButton {
public:
    AudioPrimaryButton(const QString& title, bool destructive, bool disabled, QWidget* parent = nullptr);
    void setDestructive(bool destructive);
    bool destructive() const { return destructive_; }

private:
    bool destructive_ = false;
};

// Symbol, title, subtitle, optional busy indicator, then the caller's accessory widgets.
class AudioStatusCard : public QFrame {
public:
    AudioStatusCard(const QString& symbol, bool compact, QWidget* parent = nullptr);
    void setTexts(const QString& title, const QString& subtitle);
    void setBusy(bool busy);
    QVBoxLayout* accessory() const { return accessory_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    bool busy() const;

private:
    QLabel* symbol_;
    QLabel* title_;
    QLabel* subtitle_;
    QProgressBar* busy_;
    QVBoxLayout* accessory_;
};

class AudioDeviceCard : public QFrame {
public:
    explicit AudioDeviceCard(QWidget* parent = nullptr);
    void set(const QString& name, const QString& subtitle, bool mobilePeer, bool isConnected);
    QLabel* nameLabel() const { return name_; }
    QLabel* subtitleLabel() const { return subtitle_; }

private:
    QLabel* image_;
    QLabel* name_;
    QLabel* subtitle_;
};

} // namespace jorvale::app
