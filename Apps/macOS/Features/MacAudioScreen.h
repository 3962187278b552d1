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
#include "Shared/Presentation/TevraAudioSessionCard.h"

namespace jorvale::app {

class MacDiagnosticsSettings;

// The session card in both windows, bound to the application store: its inputs come from the state
// (control case, route line, detail, disabled rule, error and speaker lines), its control sends the audio
// toggle. The frame is the card's slot ("sessionCardSlot").
class MacTevraAudioControl : public QFrame {
public:
    enum class Layout { desktop, menu };
    MacTevraAudioControl(AppStore& store, Layout layout, AudioWaveformMonitor* waveform = nullptr,
                         QWidget* parent = nullptr);
    ~MacTevraAudioControl() override;
    TevraAudioSessionCard* card() const { return card_; }
    // The card's inputs for a state.
    static TevraAudioSessionCard::Model model(const AppState& state, Layout layout);

private:
    AppStore& store_;
    Layout layout_;
    AudioWaveformMonitor* waveform_;
    TevraAudioSessionCard* card_;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

class MacAudioScreen : public QWidget {
public:
    // `waveform` is the receiving service's monitor for the session card's live spectrum (null: none).
    MacAudioScreen(AppStore& store, DriverStore& driverStore, AudioWaveformMonitor* waveform = nullptr,
                   QWidget* parent = nullptr);
    ~MacAudioScreen() override;

    // The connection card's name and subtitle for a state.
    static std::pair<QString, QString> connectionCardTexts(const AppState& state);
    bool showingHelp() const { return help_ && help_->isVisible(); }
    void openHelp();
    MacTevraAudioControl* sessionCardSlot() const { return session_; }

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
    AudioWaveformMonitor* waveform_;
    MacTevraAudioControl* session_;
    QPushButton* stopAudio_;
    QPushButton* connectionButton_;
    QDialog* help_ = nullptr;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

} // namespace jorvale::app
