#pragma once
// The five named colours of the session views, each made once on first use from its colour asset.
// Main thread only.

#include <QColor>

namespace jorvale {

struct TevraAudioAppearance {
    TevraAudioAppearance() = delete;

    static const QColor& background();  // "TevraBackground": main window scroll view, menu-bar window
    static const QColor& surface();     // "TevraSurface": session card, help page, peer card
    static const QColor& secondary();   // "TevraSecondary": secondary texts
    static const QColor& success();     // "TevraSuccess": status dot while audio runs
    static const QColor& warning();     // "TevraWarning": status dot and warning icon
};

} // namespace jorvale
