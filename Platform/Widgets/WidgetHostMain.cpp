// jorvale-widget-host: the desktop's widget system for this user. It loads a widget extension, shows its
// entries at their dates in a small window, asks for new timelines when the policy or the application
// asks, and opens the widget's address on a click.
//
//   jorvale-widget-host [--extension PATH] [options]
//     (no mode)                 serve: listen for reload requests and show the widget until SIGTERM/SIGINT
//     --print-configuration     print the extension's configuration as JSON
//     --print-placeholder       print the placeholder entry
//     --print-snapshot [--preview]   print the snapshot entry (the gallery's with --preview)
//     --print-timeline          print the timeline: entries with their accessibility, and the policy
//     --render OUT.png          draw one entry as PNG: --entry N of the timeline (default 0), or
//                               --placeholder, or --preview (the gallery snapshot)
//   options: --dark, --reduce-motion, --scale S (pixels per point, default 2),
//            --events (serve: one JSON line per event on standard output),
//            --render-dir DIR (serve: every entry shown is also written there as entry-NNN.png)
// The default extension is KelvaneMacWidgets.so beside this program.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QApplication>
#include <QDesktopServices>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>
#include <QUrl>
#include <QWidget>

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Foundation/WallClock.h"
#include "Platform/Widgets/WidgetCenter.h"
#include "Platform/Widgets/WidgetExtensionLoader.h"

namespace {

using namespace jorvale::platform;
using Json = nlohmann::json;

// The widget's size in points. At the default scale of 2 a rendered image is 340 by 340 pixels.
constexpr double kWidthPoints = 170;
constexpr double kHeightPoints = 170;
constexpr double kAnimationSeconds = 0.7;
// How long the print and render modes wait for an answer, and how long a silent extension can hold
// back the application's next reload while serving.
constexpr std::chrono::milliseconds kAnswerLimit{10'000};

// The command line's settings. The window and the host keep references to this object, so it must
// outlive them; main() holds it for the whole run.
struct Options {
    std::filesystem::path extension;
    std::string mode = "serve";
    std::filesystem::path output;
    // Empty when --entry was not given, which the render mode reads as entry 0.
    std::optional<int> entry;
    bool placeholder = false;
    bool preview = false;
    bool dark = false;
    bool reduceMotion = false;
    double scale = 2;
    bool events = false;
    std::optional<std::filesystem::path> renderDirectory;
};

// Exits with 2, while failures caught in main() return 1, so a calling script can tell a wrong
// command line from a failed run. Being noreturn, it lets parse() go on without a return after
// each call.
[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "jorvale-widget-host: " << problem << "\n"
              << "usage: jorvale-widget-host [--extension PATH] [--print-configuration | --print-placeholder |\n"
              << "       --print-snapshot [--preview] | --print-timeline | --render OUT.png [--entry N | --placeholder |\n"
              << "       --preview]] [--dark] [--reduce-motion] [--scale S] [--events] [--render-dir DIR]\n";
    std::exit(2);
}

// Reads the arguments from left to right, so with several modes the last one wins. It checks each
// value's form but not whether options fit together: --scale beside --print-timeline is accepted
// and has no effect.
Options parse(int argc, char** argv) {
    Options options;
    std::error_code error;
    // The program's real location comes from /proc, because argv[0] need not hold a directory. If
    // the link cannot be read the path is empty and the default extension becomes a bare file
    // name.
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    options.extension = self.parent_path() / "KelvaneMacWidgets.so";
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        // Takes the next argument and moves i past it, so the loop does not read the value as an
        // option of its own.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--extension") {
            options.extension = value();
        } else if (argument == "--print-configuration" || argument == "--print-placeholder" ||
                   argument == "--print-snapshot" || argument == "--print-timeline") {
            // Dropping the two dashes gives the mode name that main() compares: "--print-timeline"
            // becomes "print-timeline".
            options.mode = argument.substr(2);
        } else if (argument == "--render") {
            options.mode = "render";
            options.output = value();
        } else if (argument == "--entry") {
            try {
                // stoi throws both for text that is no number and for one too large for an int;
                // both end in usage(). A missing value exits inside value() and does not reach the
                // catch.
                options.entry = std::stoi(value());
            } catch (const std::exception&) {
                usage("--entry needs a number");
            }
            if (*options.entry < 0) usage("--entry needs a number of 0 or more");
        } else if (argument == "--placeholder") {
            options.placeholder = true;
        } else if (argument == "--preview") {
            options.preview = true;
        } else if (argument == "--dark") {
            options.dark = true;
        } else if (argument == "--reduce-motion") {
            options.reduceMotion = true;
        } else if (argument == "--scale") {
            try {
                options.scale = std::stod(value());
            } catch (const std::exception&) {
                usage("--scale needs a number");
            }
            // Written as a negation so that NaN, which stod accepts and for which both comparisons
            // are false, is rejected too. The top scale of 8 gives an image of 1360 by 1360
            // pixels.
            if (!(options.scale > 0 && options.scale <= 8)) usage("--scale lies between 0 and 8");
        } else if (argument == "--events") {
            options.events = true;
        } else if (argument == "--render-dir") {
            options.renderDirectory = value();
        } else {
            usage("unknown argument " + argument);
        }
    }
    return options;
}

double now() { return WallClock::system().secondsSince1970(); }

// Content the extension cannot describe gets a null accessibility field, and the entry is still
// printed.
Json entryJSON(const WidgetExtensionLoader& extension, const WidgetEntry& entry) {
    Json object = Json::object();
    object["date"] = entry.date;
    object["accessibility"] = extension.accessibility(entry.content).value_or(Json());
    object["content"] = entry.content;
    return object;
}

// Rebuilds the policy from the parsed timeline, so the output shows what the host will act on: a
// policy it did not understand appears as "never".
Json timelineJSON(const WidgetExtensionLoader& extension, const WidgetTimeline& timeline) {
    Json entries = Json::array();
    for (const WidgetEntry& entry : timeline.entries) entries.push_back(entryJSON(extension, entry));
    Json policy = Json::object();
    if (timeline.reloadAfter) {
        policy["reload"] = "after";
        policy["date"] = *timeline.reloadAfter;
    } else {
        policy["reload"] = "never";
    }
    return Json{{"kind", extension.configuration().kind}, {"entries", entries}, {"policy", policy}};
}

// Draws one entry into a new image, independent of any window. Passing no previous content and a
// progress of 1 gives the settled picture, as the callers here do.
QImage render(const WidgetExtensionLoader& extension, const Json& content, const Json* previous, double progress,
              const Options& options) {
    QImage image(static_cast<int>(kWidthPoints * options.scale), static_cast<int>(kHeightPoints * options.scale),
                 QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, so what the extension leaves unpainted would
    // otherwise show random colours.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    // Lets the extension go on drawing in points: at scale 2 its point (170, 170) lands on pixel
    // (340, 340).
    painter.scale(options.scale, options.scale);
    bool drawn = extension.draw(content, previous, progress, &painter, kWidthPoints, kHeightPoints, options.dark,
                                options.reduceMotion);
    // Ended explicitly so that no painter is active on the image when it is returned.
    painter.end();
    if (!drawn) throw std::runtime_error("the extension cannot draw this entry");
    return image;
}

// The widget on the desktop: a window showing the current entry.
class WidgetWindow : public QWidget {
public:
    // Keeps references to the extension and the options, so both must outlive the window.
    WidgetWindow(const WidgetExtensionLoader& extension, const Options& options)
        : extension_(extension), options_(options) {
        setObjectName("widgetHostWindow");
        setWindowTitle(QString::fromStdString(extension.configuration().displayName));
        setFixedSize(static_cast<int>(kWidthPoints), static_cast<int>(kHeightPoints));
        // About 30 frames a second, or some 21 frames for one animation of 0.7 seconds.
        animation_.setInterval(33);
        QObject::connect(&animation_, &QTimer::timeout, this, [this] {
            // Progress comes from elapsed time and not from counting ticks, so late ticks do not
            // stretch the animation; 0.35 seconds in, it is 0.5. The steady clock keeps a change
            // of the system time from making it jump.
            double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - animationStart_).count();
            progress_ = std::min(1.0, elapsed / kAnimationSeconds);
            // The update below still runs after the stop, and paints the final frame without the
            // previous content.
            if (progress_ >= 1.0) animation_.stop();
            update();
        });
    }

    // Makes `content` the shown entry. Equal content returns early, so a new timeline that says
    // the same thing neither repaints nor animates, and an animation already running goes on
    // undisturbed.
    void display(const Json& content) {
        if (current_ && *current_ == content) return;
        // Saved before current_ is overwritten. If an animation is still running, the new one
        // starts from the content that was coming in, not from the one that was leaving.
        previous_ = current_;
        current_ = content;
        progress_ = 0;
        // The first content has nothing to change from and appears at once, as does any content
        // under reduced motion.
        if (previous_ && !options_.reduceMotion) {
            animationStart_ = std::chrono::steady_clock::now();
            animation_.start();
        } else {
            progress_ = 1;
        }
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!current_) return;
        QPainter painter(this);
        // previous_ keeps its value after an animation ends, so progress_ decides whether it is
        // passed on. At 1 the extension gets null.
        const Json* previous = previous_ && progress_ < 1 ? &*previous_ : nullptr;
        extension_.draw(*current_, previous, progress_, &painter, width(), height(), options_.dark, options_.reduceMotion);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() != Qt::LeftButton) return;
        const std::string& url = extension_.configuration().url;
        // A widget without an address does not react to clicks.
        if (url.empty()) return;
        if (options_.events) {
            std::cout << Json{{"event", "open"}, {"url", url}}.dump() << std::endl;
        }
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
    }

private:
    const WidgetExtensionLoader& extension_;
    const Options& options_;
    std::optional<Json> current_;
    std::optional<Json> previous_;
    double progress_ = 1;
    QTimer animation_;
    std::chrono::steady_clock::time_point animationStart_;
};

// Schedules the entries of the current timeline and its reloads.
class WidgetHost : public QObject {
public:
    // Takes the mutex the answer callback holds, so it waits for an answer that is being queued at
    // that moment. Callbacks that run later see alive as false and leave without touching the
    // host.
    ~WidgetHost() override {
        std::lock_guard lock(liveness_->mutex);
        liveness_->alive = false;
    }

    // Needs a running QApplication, for the window, and a listener that outlives the host, because
    // the notifier watches its descriptor. The order at the end matters to the user: the
    // placeholder is on screen before the first timeline is asked for.
    WidgetHost(const WidgetExtensionLoader& extension, const Options& options, WidgetReloadListener& listener)
        : extension_(extension), options_(options), listener_(listener), window_(extension, options),
          notifier_(listener.descriptor(), QSocketNotifier::Read) {
        entryTimer_.setSingleShot(true);
        reloadTimer_.setSingleShot(true);
        QObject::connect(&entryTimer_, &QTimer::timeout, this, [this] { showCurrent(); });
        QObject::connect(&reloadTimer_, &QTimer::timeout, this, [this] { requestTimeline("policy"); });
        applicationAnswerLimit_.setSingleShot(true);
        QObject::connect(&applicationAnswerLimit_, &QTimer::timeout, this, [this] { endApplicationWait(); });
        QObject::connect(&notifier_, &QSocketNotifier::activated, this, [this] {
            // Every waiting request is taken, and any number of them asks for one timeline.
            bool ours = false;
            // Reads until nothing waits. Requests for other kinds are taken off the socket as
            // well; left there, they would keep the descriptor readable and wake the host again
            // and again.
            while (std::optional<std::string> kind = listener_.receive()) {
                ours |= *kind == extension_.configuration().kind;
            }
            if (ours) reloadForApplication();
        });
        window_.show();
        // The first display shows the placeholder until the first timeline arrives.
        window_.display(extension_.placeholder(now()).content);
        requestTimeline("start");
    }

private:
    // std::endl flushes each line, so a program reading through a pipe sees an event when it
    // happens.
    void emitEvent(const Json& event) {
        if (options_.events) std::cout << event.dump() << std::endl;
    }

    // The application's requests are coalesced: while one waits for its timeline, any number of further
    // requests makes one more when the answer comes (or when the extension has not answered in time).
    void reloadForApplication() {
        // Three requests during one wait set the same flag three times, and endApplicationWait()
        // then sends a single new one. Timelines asked for at the start or by the policy are not
        // counted here and do not hold a request back.
        if (applicationRequest_) {
            applicationAgain_ = true;
            return;
        }
        // Storing the number after the call is early enough even if the extension answers at once:
        // the answer is queued for the event loop, so it is compared with applicationRequest_ only
        // after this function has returned.
        applicationRequest_ = requestTimeline("application");
        applicationAnswerLimit_.start(kAnswerLimit);
    }

    // Reached by the matching answer, readable or not, and by the time limit. The request must be
    // cleared first; otherwise reloadForApplication() would find it still waiting and merely set
    // the flag again.
    void endApplicationWait() {
        applicationRequest_.reset();
        applicationAnswerLimit_.stop();
        if (std::exchange(applicationAgain_, false)) reloadForApplication();
    }

    // Asks the extension for a timeline and returns the request's number, by which the answer is
    // later matched. Several requests may be under way at once, and each answer that arrives is
    // accepted, whichever request it belongs to.
    std::uint64_t requestTimeline(const std::string& reason) {
        const std::uint64_t request = ++requests_;
        emitEvent(Json{{"event", "reload"}, {"reason", reason}});
        // Two guards cover two moments. The shared Liveness is for the extension's thread, and its
        // mutex has to outlast the host; the QPointer is for the main thread, when the queued call
        // finally runs.
        QPointer<QObject> self(this);
        std::shared_ptr<Liveness> liveness = liveness_;
        extension_.timeline([self, this, liveness, request](std::string text) {
            // Answers come on the extension's thread; the host takes them on its own, and an answer that
            // comes after the host has gone is dropped.
            std::lock_guard lock(liveness->mutex);
            if (!liveness->alive) return;
            // Queued with the mutex held, so the host cannot finish its destructor meanwhile.
            // Since serve() destroys the host before the application, qApp still exists here too.
            QMetaObject::invokeMethod(
                qApp,
                [self, this, request, text = std::move(text)] {
                    // The host may have gone between the queuing and this call.
                    if (!self) return;
                    accept(text);
                    // If request 7 is the application's, an answer to the policy's request 6
                    // updates the widget but does not end the wait. An answer that comes after the
                    // time limit finds another number or none, and is likewise just shown.
                    if (applicationRequest_ == request) endApplicationWait();
                },
                Qt::QueuedConnection);
        });
        return request;
    }

    // Makes a new timeline the current one. Unreadable text is reported and changes nothing: the
    // parse throws before the assignment, so the old timeline, its timers and the shown entry
    // carry on.
    void accept(const std::string& text) {
        try {
            timeline_ = WidgetTimeline::parse(text);
        } catch (const std::exception& error) {
            std::cerr << "jorvale-widget-host: " << error.what() << std::endl;
            return;
        }
        emitEvent(Json{{"event", "timeline"}, {"timeline", timelineJSON(extension_, *timeline_)}});
        // The old timeline's reload date no longer counts. Without the stop, a new timeline that
        // says never would still be reloaded at the old date.
        reloadTimer_.stop();
        if (timeline_->reloadAfter) reloadTimer_.start(millisecondsUntil(*timeline_->reloadAfter));
        // The index belongs to the old timeline. Left in place, entry 0 of the new one would pass
        // for already shown.
        shown_.reset();
        showCurrent();
    }

    // Converts a date to a timer interval: 2.5 seconds ahead gives 2500, and a date in the past
    // gives 0, which fires on the next turn of the event loop. The cap of 24 hours is 86,400,000
    // milliseconds, well within an int, where a date a month ahead would overflow.
    static int millisecondsUntil(double date) {
        double milliseconds = std::max(0.0, (date - now()) * 1000.0);
        return static_cast<int>(std::min(milliseconds, 24.0 * 3600 * 1000));
    }

    // Shows the entry due now and sets the timer for the one after it. It works from the clock
    // alone, not from which timer fired, so it may be called at any time, and after a long sleep
    // it goes straight to the latest due entry.
    void showCurrent() {
        if (!timeline_) return;
        double at = now();
        std::size_t index = 0;
        for (std::size_t i = 0; i < timeline_->entries.size(); ++i) {
            // The last entry whose date has come wins. With dates 100, 200 and 300, the time 250
            // picks index 1; the time 50 picks index 0, so something is shown even before the
            // first date.
            if (timeline_->entries[i].date <= at) index = i;
        }
        if (!shown_ || *shown_ != index) {
            shown_ = index;
            const WidgetEntry& entry = timeline_->entries[index];
            window_.display(entry.content);
            Json event{{"event", "show"}, {"index", index}, {"entry", entryJSON(extension_, entry)}};
            if (options_.renderDirectory) {
                // The counter runs through the host's whole life and not per timeline, so images
                // of a later timeline do not overwrite earlier ones.
                std::filesystem::path file = *options_.renderDirectory / ("entry-" + std::to_string(++rendered_) + ".png");
                render(extension_, entry.content, nullptr, 1, options_).save(QString::fromStdString(file.string()), "PNG");
                event["png"] = file.string();
            }
            emitEvent(event);
        }
        // The timer is set again even when the shown entry has not changed. That covers a timer
        // that fired ahead of the entry's date, as one cut at 24 hours does: the wait continues in
        // steps until the date is reached.
        entryTimer_.stop();
        if (index + 1 < timeline_->entries.size()) entryTimer_.start(millisecondsUntil(timeline_->entries[index + 1].date));
    }

    // Shared with the answer callbacks, which may outlive the host.
    struct Liveness {
        std::mutex mutex;
        bool alive = true;
    };

    std::shared_ptr<Liveness> liveness_ = std::make_shared<Liveness>();
    const WidgetExtensionLoader& extension_;
    const Options& options_;
    WidgetReloadListener& listener_;
    WidgetWindow window_;
    QSocketNotifier notifier_;
    QTimer entryTimer_;
    QTimer reloadTimer_;
    QTimer applicationAnswerLimit_;
    // The number of the latest request; the first one is 1.
    std::uint64_t requests_ = 0;
    std::optional<std::uint64_t> applicationRequest_; // the application's request awaiting its answer
    bool applicationAgain_ = false;                   // asked again meanwhile
    std::optional<WidgetTimeline> timeline_;
    // Index into timeline_ of the entry on display, empty until an entry of the current timeline
    // has been shown.
    std::optional<std::size_t> shown_;
    int rendered_ = 0;
};

// Global because a signal handler receives no context of its own. The handler writes to the second
// descriptor, and the event loop watches the first.
int signalPipe[2] = {-1, -1};

// Does no more than write(), one of the few calls allowed in a signal handler; quitting Qt from
// here is not. The byte wakes the event loop, which quits in its own time.
void onSignal(int) {
    char byte = 1;
    // The pipe does not block, so a full one cannot stall the handler. The failed write may be
    // ignored, since the bytes already waiting will wake the loop.
    [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
}

int serve(int argc, char** argv, const WidgetExtensionLoader& extension, const Options& options) {
    // Installing the widget gives it its app groups.
    for (const std::string& group : extension.configuration().groups) {
        if (auto container = Locations::appGroupContainer(group)) FileIO::createPrivateDirectory(*container);
    }
    if (options.renderDirectory) FileIO::createDirectories(*options.renderDirectory);
    // Made before QApplication, so a second host stops on the occupied socket before it opens a
    // connection to the display. Being declared first, it is also destroyed after the host that
    // watches its descriptor.
    WidgetReloadListener listener;
    QApplication application(argc, argv);
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot make the signal pipe");
    ::signal(SIGTERM, onSignal);
    ::signal(SIGINT, onSignal);
    // A signal that came since the handlers were installed is not lost: its byte waits in the pipe
    // until the event loop starts.
    QSocketNotifier signals(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&signals, &QSocketNotifier::activated, &application, [] { QApplication::quit(); });
    int status = 0;
    {
        // The inner block ends the host, with its window and timers, while QApplication and the
        // listener still exist.
        WidgetHost host(extension, options, listener);
        // The socket is bound by now, so a reader may send requests as soon as it sees this line.
        // The "reload" event for the start comes before it, from the host's constructor.
        if (options.events) std::cout << Json{{"event", "listening"}, {"socket", listener.path().string()}}.dump() << std::endl;
        status = QApplication::exec();
    }
    return status;
}

} // namespace

// Runs one mode and turns a failure into a message and the exit status 1. The print modes do
// without a QApplication, so they need no display.
int main(int argc, char** argv) {
    Options options = parse(argc, argv);
    try {
        WidgetExtensionLoader extension(options.extension);
        if (options.mode == "print-configuration") {
            // Parsed again only to indent it; the loader has already made sure that the text is
            // readable.
            std::cout << Json::parse(extension.configurationJSON()).dump(2) << std::endl;
            return 0;
        }
        if (options.mode == "print-placeholder") {
            std::cout << entryJSON(extension, extension.placeholder(now())).dump(2) << std::endl;
            return 0;
        }
        if (options.mode == "print-snapshot") {
            auto entry = extension.awaitSnapshot(options.preview, kAnswerLimit);
            if (!entry) throw std::runtime_error("the extension did not answer");
            std::cout << entryJSON(extension, *entry).dump(2) << std::endl;
            return 0;
        }
        if (options.mode == "print-timeline") {
            auto timeline = extension.awaitTimeline(kAnswerLimit);
            if (!timeline) throw std::runtime_error("the extension did not answer");
            std::cout << timelineJSON(extension, *timeline).dump(2) << std::endl;
            return 0;
        }
        if (options.mode == "render") {
            // Lets rendering work without a display, unless the environment names a platform
            // itself. It has to happen before QApplication is built, which reads the variable.
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
            QApplication application(argc, argv);
            Json content;
            // With several choices given, --placeholder goes before --preview, and --preview
            // before --entry.
            if (options.placeholder) {
                content = extension.placeholder(now()).content;
            } else if (options.preview) {
                auto entry = extension.awaitSnapshot(true, kAnswerLimit);
                if (!entry) throw std::runtime_error("the extension did not answer");
                content = entry->content;
            } else {
                auto timeline = extension.awaitTimeline(kAnswerLimit);
                if (!timeline) throw std::runtime_error("the extension did not answer");
                // parse() has refused negative numbers, so the cast cannot wrap. A timeline of 3
                // entries takes 0 to 2, and 3 is reported as an error.
                std::size_t index = static_cast<std::size_t>(options.entry.value_or(0));
                if (index >= timeline->entries.size()) {
                    throw std::runtime_error("the timeline has " + std::to_string(timeline->entries.size()) + " entries");
                }
                content = timeline->entries[index].content;
            }
            QImage image = render(extension, content, nullptr, 1, options);
            if (!image.save(QString::fromStdString(options.output.string()), "PNG")) {
                throw std::runtime_error("cannot write " + options.output.string());
            }
            return 0;
        }
        return serve(argc, argv, extension, options);
    } catch (const std::exception& error) {
        std::cerr << "jorvale-widget-host: " << error.what() << std::endl;
        return 1;
    }
}
