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
#include "Shared/Diagnostics/DiagnosticRun.h"

JORVALE_DEFINE_BUNDLE_IDENTIFIER("com.jorvale.mac");
// This program is the application: its stored log mode applies, and its traces go to the diagnostics database.
JORVALE_DEFINE_DIAGNOSTIC_APPLICATION();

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

    // The instance is claimed before anything else starts: of two launches only one holds the lock.
    InstanceLock lock;
    bool claimed = lock.claim();
    QApplication application(argc, argv);
    if (!AppShell::prepareApplication(application)) {
        std::fprintf(stderr, "Jorvale: Qt's Chinese translations are not installed; Qt's own dialogs stay in English\n");
    }
    if (!claimed) {
        // The holder may still be starting (not listening yet) or ending (the lock frees with it).
        for (int attempt = 0; attempt < 100 && !claimed; ++attempt) {
            if (SingleInstance::handOff(message, 250)) return 0;
            claimed = lock.claim();
            if (!claimed) ::usleep(50'000);
        }
        if (!claimed) {
            std::fprintf(stderr, "Jorvale: another instance holds %s and does not answer\n",
                         SingleInstance::lockPath().toUtf8().constData());
            return 1;
        }
    }
    SingleInstance instance;
    if (!instance.listen(lock)) {
        std::fprintf(stderr, "Jorvale: cannot listen on %s\n", SingleInstance::socketPath().toUtf8().constData());
    }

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
        parts.reply = &AppShell::replyToQuit;
        parts.flush = []() -> asio::awaitable<void> {
            co_await DiagnosticCenter::shared().flush();
            if (SpeakerEvidenceExport::isEnabled()) co_await SpeakerEvidenceExport::shared().flush();
        };
        MacAppDelegate delegate(std::move(parts));
        shell = std::make_unique<AppShell>(delegate, frameless);

        instance.setHandler([&](const QString& text) {
            if (text == "activate") {
                shell->showMainWindow();
            } else {
                delegate.openURL(text);
            }
        });
        // A quitting instance takes no hand-offs (a launch meanwhile waits for the lock and starts afresh);
        // a cancelled quit takes them again.
        auto handOffs = std::make_unique<StoreBinding<AppStore>>(delegate.store(), [&](const AppState& state) {
            if (state.lifecycle == AppLifecycle::active) {
                instance.listen(lock);
            } else {
                instance.close();
            }
        });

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
        // The quit has been carried out: a further signal ends the process at once.
        ::signal(SIGTERM, SIG_DFL);
        ::signal(SIGINT, SIG_DFL);
        quitNotifier.reset();
        handOffs.reset();
        instance.setHandler({});
        shell.reset();
    }
    // Let the tasks the stores cancelled end before the loop goes.
    MainLoopBridge::pump();
    DiagnosticLibrary::cleanShareStaging(0, now());
    return status;
}
