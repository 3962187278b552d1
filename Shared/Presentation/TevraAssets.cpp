/*
 * Looks up named colours in a fixed table and paints named images on demand. A control image's
 * name is split by controlImage() into a prefix, which sets the diameter, and a state suffix,
 * which sets the disc colour in artFor() and the symbol in drawGlyph(). tevraImageSize() uses the
 * same split, so the reported size and the painted size agree. Finished images stay in a cache
 * inside tevraImage() for the life of the process.
 */
#include "Shared/Presentation/TevraAssets.h"

#include <array>
#include <map>

#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>

namespace jorvale {

namespace {

struct ColorAsset {
    std::string_view name;
    QColor light;
    QColor dark;
};

const std::array<ColorAsset, 10>& colorAssets() {
    // Built on the first call and kept, so the returned reference stays valid. The row count is
    // part of the type: change it here and in the return type when adding a colour, since a count
    // above the number of rows leaves entries with an empty name.
    static const std::array<ColorAsset, 10> assets{{
        {"TevraBackground", QColor(242, 243, 247), QColor(24, 25, 28)},
        {"TevraSurface", QColor(255, 255, 255), QColor(38, 40, 45)},
        {"TevraSecondary", QColor(110, 114, 124), QColor(160, 164, 172)},
        {"TevraSuccess", QColor(46, 164, 94), QColor(72, 200, 120)},
        {"TevraWarning", QColor(226, 140, 28), QColor(246, 170, 60)},
        {"TevraWaveQuiet", QColor(190, 195, 205), QColor(88, 92, 102)},
        {"TevraWaveMicrophone", QColor(38, 132, 255), QColor(82, 160, 255)},
        {"TevraWaveSpeaker", QColor(244, 110, 66), QColor(255, 138, 96)},
        {"TevraWaveMint", QColor(72, 210, 170), QColor(96, 226, 186)},
        {"TevraWaveLilac", QColor(164, 132, 246), QColor(184, 156, 255)},
    }};
    return assets;
}

// Disc diameters in points. The smaller two are 0.9 and 0.61 of the first, and drawGlyph() scales
// its symbols by the same factors.
constexpr double kPhone = 116;
constexpr double kMac = 104.4;
constexpr double kMenu = 70.76;

struct ControlArt {
    QColor fill;
    QColor glyph;
};

ControlArt artFor(std::string_view suffix) {
    if (suffix == "Ready" || suffix == "Running") return {QColor(38, 132, 255), Qt::white};
    if (suffix == "Starting") return {QColor(120, 170, 255), Qt::white};
    if (suffix == "Stopping") return {QColor(150, 154, 164), Qt::white};
    if (suffix == "Unavailable") return {QColor(206, 209, 216), QColor(120, 124, 134)};
    if (suffix == "Permission" || suffix == "Retry") return {QColor(226, 140, 28), Qt::white};
    return {QColor(180, 180, 180), Qt::white};
}

void drawGlyph(QPainter& p, std::string_view suffix, double d, const QColor& colour) {
    const double c = d / 2;
    // The offsets below are written for a disc 116 across and multiplied by u, so one set of
    // numbers serves the three diameters. For 104.4, u is 0.9 and the 28-unit square becomes 25.2
    // points wide.
    const double u = d / 116.0;
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    if (suffix == "Ready") {
        QPainterPath triangle;
        triangle.moveTo(c - 12 * u, c - 18 * u);
        triangle.lineTo(c + 20 * u, c);
        triangle.lineTo(c - 12 * u, c + 18 * u);
        triangle.closeSubpath();
        p.drawPath(triangle);
    } else if (suffix == "Running" || suffix == "Stopping") {
        p.drawRoundedRect(QRectF(c - 14 * u, c - 14 * u, 28 * u, 28 * u), 4 * u, 4 * u);
    } else if (suffix == "Starting") {
        for (int i = -1; i <= 1; ++i) p.drawEllipse(QPointF(c + i * 16 * u, c), 5 * u, 5 * u);
    } else if (suffix == "Unavailable") {
        QPen pen(colour, 6 * u, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(c, c), 18 * u, 18 * u);
        p.drawLine(QPointF(c - 13 * u, c + 13 * u), QPointF(c + 13 * u, c - 13 * u));
    } else if (suffix == "Permission") {
        p.drawRoundedRect(QRectF(c - 8 * u, c - 22 * u, 16 * u, 30 * u), 8 * u, 8 * u);
        QPen pen(colour, 4 * u, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Qt measures arcs in sixteenths of a degree, anticlockwise from three o'clock. Starting
        // at 180° and sweeping 180° gives the lower half, whose lowest point, c + 16u, is where
        // the stem below begins.
        p.drawArc(QRectF(c - 14 * u, c - 8 * u, 28 * u, 24 * u), 180 * 16, 180 * 16);
        p.drawLine(QPointF(c, c + 16 * u), QPointF(c, c + 22 * u));
    } else if (suffix == "Retry") {
        QPen pen(colour, 6 * u, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // Sweeps from 60° to 350°, leaving a 70° gap at the upper right; the arrowhead covers the
        // 60° end.
        p.drawArc(QRectF(c - 18 * u, c - 18 * u, 36 * u, 36 * u), 60 * 16, 290 * 16);
        // The head is filled without an outline, otherwise the 6-unit pen would thicken it.
        p.setPen(Qt::NoPen);
        p.setBrush(colour);
        QPainterPath head;
        head.moveTo(c + 6 * u, c - 26 * u);
        head.lineTo(c + 20 * u, c - 17 * u);
        head.lineTo(c + 6 * u, c - 8 * u);
        head.closeSubpath();
        p.drawPath(head);
    }
}

std::optional<std::pair<double, std::string_view>> controlImage(std::string_view name) {
    static constexpr std::array<std::string_view, 7> suffixes{"Ready", "Starting", "Running", "Stopping",
                                                             "Unavailable", "Permission", "Retry"};
    static constexpr std::array<std::pair<std::string_view, double>, 3> prefixes{
        {{"TevraPhone", kPhone}, {"TevraMac", kMac}, {"TevraMenu", kMenu}}};
    for (const auto& [prefix, size] : prefixes) {
        if (!name.starts_with(prefix)) continue;
        const std::string_view suffix = name.substr(prefix.size());
        for (std::string_view known : suffixes) {
            // Returns the matching table entry rather than the piece cut from `name`, so the view
            // refers to a literal and outlives the caller's string. "TevraMacReady" gives 104.4
            // and "Ready"; a known prefix with an unlisted suffix ends as nullopt.
            if (suffix == known) return std::make_pair(size, known);
        }
    }
    return std::nullopt;
}

} // namespace

std::optional<QColor> tevraColorAsset(std::string_view name, bool dark) {
    for (const auto& asset : colorAssets()) {
        if (asset.name == name) return dark ? asset.dark : asset.light;
    }
    return std::nullopt;
}

// Lightness runs from 0 to 255, so the split is at the middle: the table's dark background (24,
// 25, 28) has about 26, the light one about 244.
bool tevraIsDark(const QPalette& palette) { return palette.color(QPalette::Window).lightness() < 128; }

QColor tevraColor(std::string_view name) {
    // The application palette is read only when an application object exists; without one the
    // light variant is used.
    const bool dark = QGuiApplication::instance() ? tevraIsDark(QGuiApplication::palette()) : false;
    return tevraColorAsset(name, dark).value_or(QColor(255, 0, 255));
}

std::optional<QSizeF> tevraImageSize(std::string_view name) {
    if (auto control = controlImage(name)) return QSizeF(control->first, control->first);
    if (name == "TevraHeadset" || name == "TevraBuiltIn") return QSizeF(14, 14);
    return std::nullopt;
}

QImage tevraImage(std::string_view name, double ratio) {
    static std::map<std::pair<std::string, double>, QImage> cache;
    // The artwork uses fixed colours and does not depend on light or dark, so name and ratio are
    // enough to identify an image. Drawing that varies with anything else would need it in this
    // key. Unknown names return before anything is stored.
    const auto key = std::make_pair(std::string(name), ratio);
    if (auto found = cache.find(key); found != cache.end()) return found->second;
    const auto size = tevraImageSize(name);
    if (!size) return {};
    // Rounding up keeps the last partial pixel: 104.4 points at ratio 2 is 208.8, so 209 pixels.
    QImage image(static_cast<int>(std::ceil(size->width() * ratio)), static_cast<int>(std::ceil(size->height() * ratio)),
                 QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so that the drawing below is in points whatever the ratio.
    image.setDevicePixelRatio(ratio);
    // A new QImage holds uninitialised pixels, which would show around the disc.
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (auto control = controlImage(name)) {
        const double d = control->first;
        const ControlArt art = artFor(control->second);
        p.setPen(Qt::NoPen);
        p.setBrush(art.fill);
        p.drawEllipse(QRectF(0, 0, d, d));
        drawGlyph(p, control->second, d, art.glyph);
    } else {
        const QColor colour(120, 124, 134);
        p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        if (name == "TevraHeadset") {
            // Upper half circle ending at y = 7 on both sides, where the two rounded blocks start.
            p.drawArc(QRectF(2, 2, 10, 10), 0, 180 * 16);
            p.setBrush(colour);
            p.drawRoundedRect(QRectF(1.5, 7, 3, 5), 1, 1);
            p.drawRoundedRect(QRectF(9.5, 7, 3, 5), 1, 1);
        } else {
            p.drawRoundedRect(QRectF(3.5, 1, 7, 12), 1.5, 1.5);
            // With the round-capped pen a point comes out as a dot 1.6 across.
            p.drawPoint(QPointF(7, 11));
        }
    }
    // Painting ends before the image is copied into the cache, so the stored and returned images
    // share the finished pixels.
    p.end();
    cache.emplace(key, image);
    return image;
}

} // namespace jorvale
