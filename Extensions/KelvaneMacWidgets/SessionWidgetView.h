#pragma once
// SessionWidgetView: one timeline entry of the connection widget. From the top, 5 points apart and 5
// points below the top edge: the device figure, the peer's name (when there is a peer) on one line cut
// off with an ellipsis, and the mode picture while active or "音频未开启" while ready. The whole widget is
// one accessibility element (label: the peer's name or "连接状态"; value: the state's description) and
// opens "jorvale-mac://home" when clicked. Main thread; holds no state.

#include <optional>
#include <string>
#include <string_view>

#include <QColor>
#include <QRectF>
#include <QSizeF>

#include "Extensions/KelvaneMacWidgets/SessionWidgetDevice.h"
#include "Extensions/Shared/SessionWidgetSnapshot.h"

class QPainter;

namespace jorvale {

struct SessionWidgetConfiguration {
    static constexpr std::string_view displayName = "连接状态";
    static constexpr std::string_view description = "查看 Jorvale 当前连接的设备和音频模式。";
    static constexpr std::string_view family = "small";
    // The small family's size on the desktop, in points.
    static constexpr double width = 170;
    static constexpr double height = 170;
};

class SessionWidgetView {
public:
    enum class ModeIcon { microphone, speaker, duplex };

    // Where each item sits in a widget of the given size (empty rectangles for items not shown).
    struct Layout {
        QRectF device;
        QRectF name;
        QRectF modeIcon;
        QRectF caption;
    };

    static constexpr double spacing = 5;
    static constexpr double topInset = 5;
    static constexpr double sideInset = 10;
    static constexpr double nameFontPoints = 11;
    static constexpr double captionFontPoints = 10;
    static constexpr double modeLineHeight = 22;
    static constexpr std::string_view readyCaption = "音频未开启";
    static constexpr std::string_view fallbackLabel = "连接状态";

    SessionWidgetView(WidgetScheme scheme, SessionWidgetSnapshot snapshot) : scheme_(scheme), snapshot_(std::move(snapshot)) {}

    std::string stateDescription() const;
    std::optional<ModeIcon> modeIcon() const;
    std::string accessibilityLabel() const;
    std::string accessibilityValue() const { return stateDescription(); }
    static QColor modeColor(WidgetScheme scheme);
    static QColor secondary(WidgetScheme scheme);

    Layout layout(QSizeF size) const;
    // The name as drawn into the name line: whole, or cut off with an ellipsis to fit.
    std::string displayedName(QSizeF size) const;
    void paint(QPainter& painter, QSizeF size, bool reduceMotion, std::optional<SessionWidgetSnapshot::State> previous = std::nullopt,
               double progress = 1) const;

private:
    WidgetScheme scheme_;
    SessionWidgetSnapshot snapshot_;
};

} // namespace jorvale
