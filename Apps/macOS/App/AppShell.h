#pragma once
// The application's windows: the main window "main" (780 × 620 by default, its minimum from its content,
// a "Jorvale" menu with "设置与运行记录…" on Ctrl+, and quit on Ctrl+Q) and the menu-bar window, shown from
// a tray icon where the desktop has a tray and as a small frameless window otherwise.
//
// Main thread only. The delegate must outlive the shell; the shell must be destroyed before QApplication.

#include <memory>

#include <QApplication>
#include <QIcon>
#include <QMainWindow>
#include <QSystemTrayIcon>

#include "Apps/macOS/App/MacAppDelegate.h"
#include "Apps/macOS/Features/MacAudioMenu.h"
#include "Apps/macOS/Features/MacAudioScreen.h"

namespace jorvale::app {

class AppShell {
public:
    // `forceFrameless` makes the menu-bar window a frameless window even where a tray exists.
    AppShell(MacAppDelegate& delegate, bool forceFrameless = false);
    ~AppShell();

    QMainWindow* mainWindow() const { return main_.get(); }
    QWidget* menuWindow() const { return menu_.get(); }
    MacAudioScreen* screen() const { return screen_; }
    MacAudioMenu* menuContent() const { return menuContent_; }
    bool usesTray() const { return tray_ != nullptr; }
    // The symbol currently shown for the menu-bar item.
    QString menuSymbol() const { return symbol_; }

    void showMainWindow();
    void showMenuWindow();

    static QIcon symbolIcon(const QString& symbol);

    // The launch's set-up of the application object, before any window: its name, a service that outlives
    // its windows, and Qt's Chinese translations for every dialog and standard button Qt draws itself
    // (save, open, confirm). False when the translations are not installed on the machine.
    static bool prepareApplication(QApplication& application);

    // The application's reply to a deferred quit: true ends the event loop whatever windows are open (a
    // quit() would first ask every window to close, and the main window only hides, which cancels it);
    // false keeps it running.
    static void replyToQuit(bool terminate);

private:
    MacAppDelegate& delegate_;
    std::unique_ptr<QMainWindow> main_;
    MacAudioScreen* screen_ = nullptr;
    std::unique_ptr<QWidget> menu_;
    MacAudioMenu* menuContent_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> tray_;
    QString symbol_;
    std::unique_ptr<StoreBinding<AppStore>> binding_;
};

} // namespace jorvale::app
