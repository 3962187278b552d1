// Jorvale: the receiving application. One instance per user; a second start hands its address (for
// example "jorvale-mac://home" from the desktop file) or "activate" to the first and exits.
//
//   Jorvale [--frameless-menu] [jorvale-mac://home]

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include <QApplication>
#include <QDateTime>
#include <QSocketNotifier>
#include <QStringList>

#include "Apps/macOS/App/AppShell.h"
#include "Apps/macOS/App/MacAppDelegate.h"
#include "Apps/macOS/App/RuntimeWiring.h"
#include "Apps/macOS/App/SingleInstance.h"
#include "Shared/Diagnostics/SpeakerEvidenceExport.h"
#include "Apps/macOS/Diagnostics/DiagnosticLibrary.h"
#include "Apps/macOS/Features/MacDiagnosticLogBrowser.h"
#include "Apps/macOS/Features/MacDiagnosticsSettings.h"
#include "Apps/macOS/Features/MainLoopBridge.h"
#include "Platform/Foundation/Bundle.h"
#include "Shared/Diagnostics/DiagnosticCenter.h"

JORVALE_DEFINE_BUNDLE_IDENTIFIER("com.jorvale.mac");

namespace {

int quitPipe[2] = {-1, -1};

void onQuitSignal(int) {
    const char byte = 'q';
    [[maybe_unused]] ssize_t written = ::write(quitPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char** argv) {
    using namespace jorvale;
    using namespace jorvale::app;

    QString message = "activate";
    bool frameless = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--frameless-menu") == 0) {
            frameless = true;
        } else if (std::strncmp(argv[i], "jorvale-mac:", 12) == 0) {
            message = QString::fromUtf8(argv[i]);
        }
    }

    QApplication application(argc, argv);
    application.setApplicationName("Jorvale");
    application.setQuitOnLastWindowClosed(false);
    if (SingleInstance::handOff(message)) return 0;

    MainLoopBridge bridge;
    const auto now = [] { return static_cast<double>(QDateTime::currentMSecsSinceEpoch()) / 1000.0; };
    DiagnosticLibrary::cleanShareStaging(0, now());
    MacDiagnosticsSettings::setBrowserFactory([](std::function<void()> back) -> QWidget* {
        static const DiagnosticLibrary library = DiagnosticLibrary::shared();
        return new MacDiagnosticLogBrowser(library, std::move(back));
    });
    int status = 0;
    {
        RuntimeWiring wiring = makeRuntimeWiring();
        std::unique_ptr<AppShell> shell;
        MacAppDelegate::Parts parts;
        parts.runtime = wiring.runtime;
        parts.drivers = wiring.drivers;
        parts.service = wiring.service;
        parts.activate = [&shell] {
            if (shell) shell->showMainWindow();
        };
        parts.reply = [](bool terminate) {
            if (terminate) QCoreApplication::quit();
        };
        parts.flush = []() -> asio::awaitable<void> {
            co_await DiagnosticCenter::shared().flush();
            if (SpeakerEvidenceExport::isEnabled()) co_await SpeakerEvidenceExport::shared().flush();
        };
        MacAppDelegate delegate(std::move(parts));
        shell = std::make_unique<AppShell>(delegate, frameless);

        SingleInstance instance;
        if (!instance.listen([&](const QString& text) {
                if (text == "activate") {
                    shell->showMainWindow();
                } else {
                    delegate.openURL(text);
                }
            })) {
            std::fprintf(stderr, "Jorvale: cannot listen on %s\n", SingleInstance::socketPath().toUtf8().constData());
        }

        // SIGTERM and SIGINT quit like the menu's quit item: the service stops first.
        std::unique_ptr<QSocketNotifier> quitNotifier;
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, quitPipe) == 0) {
            quitNotifier = std::make_unique<QSocketNotifier>(quitPipe[0], QSocketNotifier::Read);
            QObject::connect(quitNotifier.get(), &QSocketNotifier::activated, [&delegate] {
                char byte = 0;
                [[maybe_unused]] ssize_t got = ::read(quitPipe[0], &byte, 1);
                delegate.requestQuit();
            });
            struct sigaction action {};
            action.sa_handler = onQuitSignal;
            sigemptyset(&action.sa_mask);
            action.sa_flags = SA_RESTART;
            sigaction(SIGTERM, &action, nullptr);
            sigaction(SIGINT, &action, nullptr);
        }

        shell->showMainWindow();
        if (!shell->usesTray()) shell->showMenuWindow();
        if (message != "activate") delegate.openURL(message);
        delegate.applicationDidFinishLaunching();
        status = application.exec();
        quitNotifier.reset();
        shell.reset();
    }
    // Let the tasks the stores cancelled end before the loop goes.
    MainLoopBridge::pump();
    DiagnosticLibrary::cleanShareStaging(0, now());
    return status;
}
