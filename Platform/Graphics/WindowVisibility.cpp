/*
 * Decides whether a widget can currently be seen, and reports events that may change the answer.
 * The observer filters events on both the top-level widget and its native window and listens to
 * the application state. It passes on no verdict: its callback has to ask again.
 */
#include "Platform/Graphics/WindowVisibility.h"

#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

namespace jorvale::graphics {

bool viewIsInVisibleWindow(const QWidget& view) {
    const QWidget* window = view.window();
    if (!window || !window->isWindow()) return false;
    const QWindow* handle = window->windowHandle();
    if (!handle) return false;
    if (QGuiApplication::applicationState() == Qt::ApplicationHidden) return false;
    // isHidden() tells of a widget's own hiding, so each ancestor up to the window is asked in
    // turn.
    for (const QWidget* w = &view; w; w = w->parentWidget()) {
        if (w->isHidden()) return false;
        if (w == window) break;
    }
    if (window->isMinimized() || (handle->windowStates() & Qt::WindowMinimized)) return false;
    if (!window->isVisible() || !handle->isVisible()) return false;
    return handle->isExposed();
}

// The callback is invoked without a check, so it must not be empty.
WindowVisibilityObserver::WindowVisibilityObserver(std::function<void()> changed) : changed_(std::move(changed)) {
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        applicationConnection_ = QObject::connect(app, &QGuiApplication::applicationStateChanged, this,
                                                  [this](Qt::ApplicationState) { changed_(); });
    }
}

WindowVisibilityObserver::~WindowVisibilityObserver() {
    detach();
    QObject::disconnect(applicationConnection_);
}

void WindowVisibilityObserver::attach(const QWidget& view) {
    detach();
    QWidget* window = view.window();
    if (!window) return;
    window_ = window;
    window->installEventFilter(this);
    // The native window may not exist yet. WinIdChange on the widget reports a later one, and
    // attaching again then puts the filter on it.
    if (QWindow* handle = window->windowHandle()) {
        handle_ = handle;
        handle->installEventFilter(this);
    }
}

void WindowVisibilityObserver::detach() {
    // Both pointers are QPointers, which become null when their object is destroyed, so a window
    // that died first is skipped.
    if (window_) window_->removeEventFilter(this);
    if (handle_) handle_->removeEventFilter(this);
    window_ = nullptr;
    handle_ = nullptr;
}

bool WindowVisibilityObserver::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::WindowStateChange:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Expose:
    case QEvent::WinIdChange:
        // Runs before the watched object handles the event. One change can arrive through both the
        // widget and the native window, so the callback must tolerate repeats.
        changed_();
        break;
    default: break;
    }
    // The event is passed on, not consumed, so the window still receives it.
    return QObject::eventFilter(watched, event);
}

} // namespace jorvale::graphics
