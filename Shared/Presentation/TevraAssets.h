#pragma once
// The asset catalogue of the session views: named colours with light and dark variants, and the named
// images of the round control, the route line and the spectrum. The artwork is ours and drawn in code;
// only the names are fixed.
//
// Main thread only (images are QImage values drawn on demand and cached per name).

#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QSizeF>

namespace jorvale {

// A colour asset in its light or dark variant; nothing for an unknown name.
std::optional<QColor> tevraColorAsset(std::string_view name, bool dark);
// True when the palette's window colour is dark (the dark appearance).
bool tevraIsDark(const QPalette& palette);
// The colour asset for the application's appearance at the time of the call (opaque magenta for an
// unknown name, so a wrong name shows).
QColor tevraColor(std::string_view name);

// The size in points of a named image; nothing for an unknown name.
std::optional<QSizeF> tevraImageSize(std::string_view name);
// The named image at `devicePixelRatio` (null image for an unknown name).
QImage tevraImage(std::string_view name, double devicePixelRatio = 2.0);

} // namespace jorvale
