#pragma once
// The menu-bar window's content, drawn in the dark scheme: the shared header with the peer line, the session
// card, "打开主窗口" and the actions menu (disconnect, the service toggle, settings, quit). Opening the main window and quitting go
// through the callbacks the application shell gives.
//
// Main thread only. The store must outlive the view.

#include <functional>
#include <memory>

#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QWidget>

#include "Apps/macOS/Features/AppStores.h"
#include "Shared/Pipeline/AudioWaveformMonitor.h"

namespace jorvale {
class TevraAudioHeader;
}

namespace jorvale::app {

class MacTevraAudioControl;

class MacAudioMenu : public QWidget {
public:
    struct Shell {
        // Opens or brings forward the main window and activates the application.
        std::function<void()> openMainWindow;
        // Asks the application to terminate (deferred by the shell while the service stops).
        std::function<void()> quit;
    };
    // `waveform` is the receiving service's monitor for the session card's live spectrum (null: none).
    MacAudioMenu(AppStore& store, Shell shell, AudioWaveformMonitor* waveform = nullptr, QWidget* parent = nullptr);

    MacTevraAudioControl* sessionControl() const { return session_; }
    ~MacAudioMenu() override;

    QMenu* actionsMenu() const { return menu_; }
    // The peer line under the header title, empty when none is shown.
    QString peerLine() const;

private:
    void render(const AppState& state);
    void rebuildMenu(const AppState& state);
    void toggleHelp();
    AppStore& store_;
    Shell shell_;
    TevraAudioHeader* header_;
    QToolButton* more_;
    QMenu* menu_;
    MacTevraAudioControl* session_;
    QWidget* helpPopup_ = nullptr;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

} // namespace jorvale::app
