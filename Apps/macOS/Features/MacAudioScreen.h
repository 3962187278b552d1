#pragma once
// The main window's content: header, connection card, pairing card or session card, the connection
// buttons, the help sheet, and the settings and run-record pane in place of all of it while the store asks
// for it. Reads the application store and sends its actions; holds only the help flag.
//
// Main thread only. Both stores must outlive the view.

#include <memory>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QWidget>

#include "Apps/macOS/Features/AppStores.h"
#include "Apps/macOS/Features/DesignSystem.h"

namespace jorvale::app {

class MacDiagnosticsSettings;

// The session card's place in both windows. Until the full session card is put in (setCard), it shows a
// plain status line and the audio toggle ("toggleAudio").
class MacTevraAudioControl : public QFrame {
public:
    enum class Layout { desktop, menu };
    MacTevraAudioControl(AppStore& store, Layout layout, QWidget* parent = nullptr);
    ~MacTevraAudioControl() override;
    // Replaces the stand-in content with the session card.
    void setCard(QWidget* card);
    // The route line of the card: the route's name alone with headphones, else the peer name, a space and it.
    static QString routeText(const AppState& state);

private:
    void render(const AppState& state);
    AppStore& store_;
    QWidget* standIn_;
    QLabel* status_;
    QLabel* route_;
    QLabel* error_;
    QPushButton* toggle_;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

class MacAudioScreen : public QWidget {
public:
    MacAudioScreen(AppStore& store, DriverStore& driverStore, QWidget* parent = nullptr);
    ~MacAudioScreen() override;

    // The connection card's name and subtitle for a state.
    static std::pair<QString, QString> connectionCardTexts(const AppState& state);
    bool showingHelp() const { return help_ && help_->isVisible(); }
    void openHelp();
    QWidget* sessionCardSlot() const { return session_; }

private:
    void render(const AppState& state);
    QWidget* buildMainContent();
    void send(AppAction action) { store_.send(std::move(action)); }

    AppStore& store_;
    DriverStore& driverStore_;
    QStackedWidget* stack_;
    QWidget* main_;
    MacDiagnosticsSettings* settings_ = nullptr;
    AudioDeviceCard* connectionCard_;
    AudioStatusCard* pairingCard_;
    QLabel* pairingCode_;
    AudioPrimaryButton* confirm_;
    QProgressBar* waiting_;
    QPushButton* cancelPairing_;
    MacTevraAudioControl* session_;
    QPushButton* stopAudio_;
    QPushButton* connectionButton_;
    QDialog* help_ = nullptr;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

} // namespace jorvale::app
