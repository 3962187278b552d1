/*
 * Builds the two top-level windows over the delegate's stores and keeps the menu-bar icon in step
 * with the application state. What the user does leaves through the delegate or its store; state
 * comes back through the binding, which redraws the icon when its symbol changes. The constructor
 * makes the main window, then the menu window, then the tray icon and last the binding, because
 * the binding's callback writes to the menu window and the tray icon. The destructor takes them
 * down in the reverse order.
 */
#include "Apps/macOS/App/AppShell.h"

#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QMenuBar>
#include <QPainter>
#include <QScreen>

#include "Apps/macOS/Features/DesignSystem.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::DiagnosticsFeature;

class MainWindow : public QMainWindow {
public:
    explicit MainWindow(MacAppDelegate& delegate) : delegate_(delegate) {}

protected:
    void closeEvent(QCloseEvent* event) override {
        // Closing the window keeps the application, the service and the menu-bar window running.
        hide();
        // An ignored close event makes QWidget::close() report a refusal, so Qt treats the window
        // as still open although it is hidden.
        event->ignore();
        // The result is dropped: the call only leaves a trace record that the service goes on.
        delegate_.applicationShouldTerminateAfterLastWindowClosed();
    }

private:
    MacAppDelegate& delegate_;
};

class MenuWindow : public QWidget {
public:
    explicit MenuWindow(Qt::WindowFlags flags) : QWidget(nullptr, flags) {}
};

} // namespace

bool AppShell::prepareApplication(QApplication& application) {
    application.setApplicationName("Jorvale");
    application.setQuitOnLastWindowClosed(false);
    return installQtTranslations();
}

QIcon AppShell::symbolIcon(const QString& symbol) {
    QPixmap pixmap(32, 32);
    // A new pixmap holds undefined pixels, so the background is cleared before anything is drawn.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    if (symbol == "waveform") {
        const int heights[] = {8, 18, 26, 14, 22, 10};
        // Bars stand 5 pixels apart, centred on y = 16: the second (i = 1, height 18) is drawn at
        // x = 9 from y = 7 to y = 25.
        for (int i = 0; i < 6; ++i) painter.drawLine(4 + i * 5, 16 - heights[i] / 2, 4 + i * 5, 16 + heights[i] / 2);
    } else {
        painter.setBrush(Qt::white);
        // Matches by prefix, so "mic.fill" gives M and "speaker.wave.2.fill" gives S; "headphones"
        // and any unknown symbol give H.
        const QString letter = symbol.startsWith("mic") ? "M" : symbol.startsWith("speaker") ? "S" : "H";
        painter.drawEllipse(QRect(2, 2, 28, 28));
        // The disc is white, so the letter needs a dark pen to show.
        painter.setPen(Qt::black);
        painter.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, letter);
    }
    return QIcon(pixmap);
}

AppShell::AppShell(MacAppDelegate& delegate, bool forceFrameless) : delegate_(delegate) {
    auto main = std::make_unique<MainWindow>(delegate_);
    main->setObjectName("main");
    main->setWindowTitle("Jorvale");
    screen_ = new MacAudioScreen(delegate_.store(), delegate_.driverStore(), delegate_.waveform());
    // The main window takes ownership here; screen_ only points at its child and is valid as long
    // as main_ is.
    main->setCentralWidget(screen_);
    QMenu* appMenu = main->menuBar()->addMenu("Jorvale");
    QAction* settings = appMenu->addAction("设置与运行记录…");
    settings->setObjectName("settingsCommand");
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // With the window as context object the connection ends with it, so the captured shell is not
    // reached through a destroyed menu.
    QObject::connect(settings, &QAction::triggered, main.get(), [this] {
        delegate_.store().send(AudioAppFeature::Diagnostics{DiagnosticsFeature::ShowSettings{}});
    });
    appMenu->addSeparator();
    QAction* quit = appMenu->addAction("退出 Jorvale");
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    QObject::connect(quit, &QAction::triggered, main.get(), [this] { delegate_.requestQuit(); });
    main->resize(780, 620);
    main_ = std::move(main);

    const bool tray = !forceFrameless && QSystemTrayIcon::isSystemTrayAvailable();
    // A popup closes by itself on a click outside it, which suits a window opened from the tray;
    // the frameless window has no icon to reopen it, so it stays.
    const Qt::WindowFlags flags = tray ? Qt::Popup : (Qt::Window | Qt::FramelessWindowHint);
    menu_ = std::make_unique<MenuWindow>(flags);
    menu_->setObjectName("menuBarWindow");
    menu_->setWindowTitle("Jorvale");
    auto* layout = new QVBoxLayout(menu_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    MacAudioMenu::Shell shell{[this] { showMainWindow(); }, [this] { delegate_.requestQuit(); }};
    menuContent_ = new MacAudioMenu(delegate_.store(), shell, delegate_.waveform());
    layout->addWidget(menuContent_);
    menu_->adjustSize();

    if (tray) {
        tray_ = std::make_unique<QSystemTrayIcon>();
        tray_->setToolTip("Jorvale");
        QObject::connect(tray_.get(), &QSystemTrayIcon::activated, menu_.get(), [this](auto) { showMenuWindow(); });
        tray_->show();
    }

    binding_ = std::make_unique<StoreBinding<AppStore>>(delegate_.store(), [this](const AppState& state) {
        const QString symbol = MacAppDelegate::menuBarSymbol(state);
        // Most state changes leave the symbol alone; returning here spares painting a new icon for
        // each of them.
        if (symbol == symbol_) return;
        symbol_ = symbol;
        menu_->setProperty("symbolName", symbol);
        const QIcon icon = symbolIcon(symbol);
        menu_->setWindowIcon(icon);
        if (tray_) tray_->setIcon(icon);
    });
}

AppShell::~AppShell() {
    // The binding goes first: its callback uses menu_ and tray_, which must not be gone while it
    // can still run.
    binding_.reset();
    tray_.reset();
    menu_.reset();
    main_.reset();
}

void AppShell::replyToQuit(bool terminate) {
    if (terminate) QCoreApplication::exit(0);
}

void AppShell::showMainWindow() {
    main_->show();
    main_->raise();
    main_->activateWindow();
}

void AppShell::showMenuWindow() {
    if (tray_) {
        // Some desktops report no geometry for a tray icon; the pointer's position then stands in
        // for it.
        QPoint at = tray_->geometry().isValid() ? tray_->geometry().bottomLeft() : QCursor::pos();
        menu_->move(at);
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // QRect::right() is left + width - 1: on a 1920 wide area starting at 0, a menu 300 wide
        // lands at x = 1919 - 300 - 12 = 1607.
        menu_->move(area.right() - menu_->width() - 12, area.top() + 12);
    }
    menu_->show();
    menu_->raise();
}

} // namespace jorvale::app
