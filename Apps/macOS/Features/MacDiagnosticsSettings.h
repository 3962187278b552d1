#pragma once
// The settings and run-record pane, its driver status panel and the log-mode toggle.
//
// Main thread only. The stores, the diagnostic center and the user defaults must outlive the views.

#include <functional>
#include <memory>

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QStackedWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include "Apps/macOS/Features/AppStores.h"
#include "Platform/Foundation/UserDefaults.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"

namespace jorvale::app {

// The installer download page: a constant of the application, never built from outside input.
inline constexpr const char* kInstallerPageURL = "https://jorvale.app/download/audio-components";

class DriverStatusPanel : public QWidget {
public:
    using OpenURL = std::function<void(const QUrl&)>;
    // `openURL` defaults to the desktop's handler for web addresses.
    explicit DriverStatusPanel(DriverStore& store, OpenURL openURL = nullptr, QWidget* parent = nullptr);
    ~DriverStatusPanel() override;
    // The build line of one entry, or empty when no installed build is known.
    static QString buildLine(const AudioDriverStatus& status);

protected:
    void showEvent(QShowEvent* event) override;

private:
    void render(const features::DriverStatusFeature::State& state);
    DriverStore& store_;
    OpenURL openURL_;
    QPushButton* recheck_;
    QWidget* progress_;
    QVBoxLayout* rows_;
    QLabel* placeholder_;
    std::unique_ptr<StoreBinding<DriverStore>> binding_;
};

// The "日志模式" switch. It stores the choice under "diagnosticRecordingEnabled" and applies each change to
// the diagnostic center. When it appears and the stored value disagrees with the center (the center is
// what records), the stored value is set to the center's, so the switch never shows off while audio is
// still being recorded.
class LocalDiagnosticRecordingToggle : public QCheckBox {
public:
    LocalDiagnosticRecordingToggle(const QString& title, DiagnosticCenter& center, platform::UserDefaults& defaults,
                                   QWidget* parent = nullptr);
    ~LocalDiagnosticRecordingToggle() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    DiagnosticCenter& center_;
    platform::UserDefaults& defaults_;
    platform::UserDefaults::ObserverID observer_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class MacDiagnosticsSettings : public QWidget {
public:
    // Builds the log browser layer; `back` leaves it.
    using BrowserFactory = std::function<QWidget*(std::function<void()> back)>;

    MacDiagnosticsSettings(AppStore& store, DriverStore& driverStore, QWidget* parent = nullptr);
    ~MacDiagnosticsSettings() override;

    // Where the pane's parts come from; the application sets these once before any pane exists.
    static void setBrowserFactory(BrowserFactory factory);
    static void setDiagnosticSources(DiagnosticCenter* center, platform::UserDefaults* defaults);

    bool showingLogs() const { return browser_ != nullptr; }
    void showLogs();

private:
    void render(const AppState& state);
    AppStore& store_;
    QStackedWidget* layers_;
    QWidget* settingsLayer_;
    QWidget* browser_ = nullptr;
    QLabel* metrics_;
    QLabel* detail_;
    QVBoxLayout* events_;
    std::vector<QLabel*> eventLines_;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

} // namespace jorvale::app
