#pragma once
// The five named colours of the session views, each variant made once on first use from its colour asset.
// Every colour has a light and a dark variant; a view draws in the scheme a window around it forces on its
// content, otherwise in the scheme of its palette (the desktop's). Main thread only.

#include <QColor>
#include <QPalette>

class QWidget;

namespace jorvale {

enum class TevraScheme { light, dark };

struct TevraAudioAppearance {
    TevraAudioAppearance() = delete;

    // The desktop's scheme: dark when the application palette's window colour is dark.
    static TevraScheme applicationScheme();
    // The scheme a widget is drawn in: the one forced on it or on a widget around it (its popups too),
    // otherwise dark when its palette's window colour is dark.
    static TevraScheme schemeOf(const QWidget& widget);
    // Makes `widget` and everything inside it draw in `scheme`: marks it for schemeOf() and gives it the
    // scheme's palette. Widgets inside that are styled by a style sheet keep the application's palette
    // (Qt does not pass palettes into them), so their owner colours them from schemeOf().
    static void forceScheme(QWidget& widget, TevraScheme scheme);
    // A whole palette in a scheme's colours.
    static QPalette palette(TevraScheme scheme);

    static const QColor& background(TevraScheme scheme);  // "TevraBackground": main window scroll view, menu-bar window
    static const QColor& surface(TevraScheme scheme);     // "TevraSurface": session card, help page, peer card
    static const QColor& secondary(TevraScheme scheme);   // "TevraSecondary": secondary texts
    static const QColor& success(TevraScheme scheme);     // "TevraSuccess": status dot while audio runs
    static const QColor& warning(TevraScheme scheme);     // "TevraWarning": status dot and warning icon
    // Primary text on `background` and `surface`.
    static const QColor& text(TevraScheme scheme);

    // The same colours in the application's scheme at the time of the call.
    static const QColor& background() { return background(applicationScheme()); }
    static const QColor& surface() { return surface(applicationScheme()); }
    static const QColor& secondary() { return secondary(applicationScheme()); }
    static const QColor& success() { return success(applicationScheme()); }
    static const QColor& warning() { return warning(applicationScheme()); }
};

} // namespace jorvale
