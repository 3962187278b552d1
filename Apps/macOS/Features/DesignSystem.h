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

#include "Shared/Presentation/TevraAudioAppearance.h"

namespace jorvale::app {

// The windows' palette: the session views' named colours, plus text, accent and destructive tints.
struct Palette {
    static QColor background() { return TevraAudioAppearance::background(); }
    static QColor surface() { return TevraAudioAppearance::surface(); }
    static QColor success() { return TevraAudioAppearance::success(); }
    static QColor secondary() { return TevraAudioAppearance::secondary(); }
    static QColor text() { return TevraAudioAppearance::text(TevraAudioAppearance::applicationScheme()); }
    static QColor destructive() { return QColor(0xff, 0x3b, 0x30); }
    static QColor accent() { return QColor(0x0a, 0x84, 0xff); }
};

// A drawn stand-in for a system symbol image ("lock.shield", "phone", "desktop").
QPixmap symbolPixmap(const QString& name, int size, const QColor& colour);

// Qt's Chinese translations for Qt's own dialogs and buttons (save, confirm), installed once into the
// application; false when they are not installed on the machine.
bool installQtTranslations();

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
