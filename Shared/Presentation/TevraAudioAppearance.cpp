#include "Shared/Presentation/TevraAudioAppearance.h"

#include "Shared/Presentation/TevraAssets.h"

namespace jorvale {

const QColor& TevraAudioAppearance::background() {
    static const QColor colour = tevraColor("TevraBackground");
    return colour;
}
const QColor& TevraAudioAppearance::surface() {
    static const QColor colour = tevraColor("TevraSurface");
    return colour;
}
const QColor& TevraAudioAppearance::secondary() {
    static const QColor colour = tevraColor("TevraSecondary");
    return colour;
}
const QColor& TevraAudioAppearance::success() {
    static const QColor colour = tevraColor("TevraSuccess");
    return colour;
}
const QColor& TevraAudioAppearance::warning() {
    static const QColor colour = tevraColor("TevraWarning");
    return colour;
}

} // namespace jorvale
