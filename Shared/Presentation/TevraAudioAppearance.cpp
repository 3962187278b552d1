/*
 * Chooses between the light and dark variant of each session colour and builds whole palettes from
 * them. forceScheme() marks a widget with a dynamic property and gives it a palette; schemeOf()
 * later finds that mark by climbing the parent chain, and falls back to the widget's own palette.
 * The colour functions hold their variants in function statics, so the references they return stay
 * valid, and a scheme change selects the other variant instead of altering one.
 */
#include "Shared/Presentation/TevraAudioAppearance.h"

#include <QGuiApplication>
#include <QVariant>
#include <QWidget>

#include "Shared/Presentation/TevraAssets.h"

namespace jorvale {

namespace {

// Both variants of one colour asset.
struct Variants {
    // A name absent from the asset table becomes magenta in both variants, as in tevraColor().
    explicit Variants(std::string_view asset)
        : light(tevraColorAsset(asset, false).value_or(QColor(255, 0, 255))),
          dark(tevraColorAsset(asset, true).value_or(QColor(255, 0, 255))) {}
    const QColor& in(TevraScheme scheme) const { return scheme == TevraScheme::dark ? dark : light; }
    QColor light;
    QColor dark;
};

} // namespace

const QColor& TevraAudioAppearance::background(TevraScheme scheme) {
    static const Variants colour("TevraBackground");
    return colour.in(scheme);
}
const QColor& TevraAudioAppearance::surface(TevraScheme scheme) {
    static const Variants colour("TevraSurface");
    return colour.in(scheme);
}
const QColor& TevraAudioAppearance::secondary(TevraScheme scheme) {
    static const Variants colour("TevraSecondary");
    return colour.in(scheme);
}
const QColor& TevraAudioAppearance::success(TevraScheme scheme) {
    static const Variants colour("TevraSuccess");
    return colour.in(scheme);
}
const QColor& TevraAudioAppearance::warning(TevraScheme scheme) {
    static const Variants colour("TevraWarning");
    return colour.in(scheme);
}

const QColor& TevraAudioAppearance::text(TevraScheme scheme) {
    static const QColor light(0x1d, 0x1d, 0x1f);
    static const QColor dark(0xf2, 0xf2, 0xf5);
    return scheme == TevraScheme::dark ? dark : light;
}

TevraScheme TevraAudioAppearance::applicationScheme() {
    // Lets the overloads without a scheme work before an application object exists; they then give
    // the light colours.
    if (!QGuiApplication::instance()) return TevraScheme::light;
    return tevraIsDark(QGuiApplication::palette()) ? TevraScheme::dark : TevraScheme::light;
}

namespace {
constexpr const char* kForcedScheme = "tevraForcedScheme";
}

TevraScheme TevraAudioAppearance::schemeOf(const QWidget& widget) {
    // The nearest mark wins, so a widget forced light inside a dark window stays light.
    // parentWidget() also leads from a popup or dialog to its parent, which carries the scheme
    // across windows.
    for (const QWidget* around = &widget; around; around = around->parentWidget()) {
        const QVariant forced = around->property(kForcedScheme);
        // Validity is tested before the value because false is a real setting, forced light, while
        // an unmarked widget yields an invalid QVariant.
        if (forced.isValid()) return forced.toBool() ? TevraScheme::dark : TevraScheme::light;
    }
    return tevraIsDark(widget.palette()) ? TevraScheme::dark : TevraScheme::light;
}

void TevraAudioAppearance::forceScheme(QWidget& widget, TevraScheme scheme) {
    // The mark must be set first: setPalette() delivers PaletteChange during the call, and
    // handlers that ask schemeOf() at that moment would otherwise read the old scheme.
    widget.setProperty(kForcedScheme, scheme == TevraScheme::dark);
    widget.setPalette(palette(scheme));
}

QPalette TevraAudioAppearance::palette(TevraScheme scheme) {
    QPalette palette;
    const QColor& ink = text(scheme);
    // A copy, so the alpha change does not reach the shared colour that secondary() returns.
    QColor disabled = secondary(scheme);
    disabled.setAlphaF(0.6f);
    palette.setColor(QPalette::Window, background(scheme));
    palette.setColor(QPalette::Base, surface(scheme));
    palette.setColor(QPalette::AlternateBase, background(scheme));
    palette.setColor(QPalette::Button, surface(scheme));
    palette.setColor(QPalette::ToolTipBase, surface(scheme));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::ToolTipText,
                                     QPalette::BrightText}) {
        palette.setColor(role, ink);
    }
    palette.setColor(QPalette::PlaceholderText, secondary(scheme));
    // Setting a role without a group writes the active, inactive and disabled groups together, so
    // the disabled colours have to come after the loop above or they would be overwritten.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, disabled);
    }
    palette.setColor(QPalette::Highlight, QColor(0x0a, 0x84, 0xff));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::Link, QColor(0x0a, 0x84, 0xff));
    return palette;
}

} // namespace jorvale
