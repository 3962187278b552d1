#pragma once
// Whether a view can be seen at all, and notice of the window and application changes that may alter
// that: the window shown, hidden, minimised or restored, exposed or covered, and the application
// hidden or shown again.
//
// Main thread only. The observer follows one window at a time; its owner re-attaches it when the view
// moves to another window.

#include <functional>

#include <QObject>
#include <QPointer>
#include <QWindow>

class QWidget;

namespace jorvale::graphics {

// True only when all hold: the view has a window with a native window; the application is not hidden;
// neither the view nor an ancestor is hidden; the window is not minimised; the window is visible;
// the window is exposed (not fully covered).
bool viewIsInVisibleWindow(const QWidget& view);

class WindowVisibilityObserver final : public QObject {
public:
    explicit WindowVisibilityObserver(std::function<void()> changed);
    ~WindowVisibilityObserver() override;

    // Stops observing the previous window; observes the window of `view` now, if any.
    void attach(const QWidget& view);
    void detach();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::function<void()> changed_;
    QPointer<QObject> window_;
    QPointer<QWindow> handle_;
    QMetaObject::Connection applicationConnection_;
};

} // namespace jorvale::graphics
