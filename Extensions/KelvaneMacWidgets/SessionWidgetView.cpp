/*
 * Lays out, words and draws one widget snapshot. The layout method stacks the rectangles from the
 * top down, and paint draws into those same rectangles, so placement is decided in one place. The
 * modeIcon method settles which picture applies, if any, for both of them, and displayedName
 * shortens the name to the width that layout gave it. Nothing is cached: each call works from the
 * snapshot and the size passed in.
 */
#include "Extensions/KelvaneMacWidgets/SessionWidgetView.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>

#include "Extensions/KelvaneMacWidgets/SessionWidgetGlyphs.h"

namespace jorvale {

namespace {

using State = SessionWidgetSnapshot::State;

// One drawing unit is one point, so the size is set in units, not in the screen's points.
QFont systemFont(double points, QFont::Weight weight) {
    QFont font;
    // The cast drops any fraction, so only whole sizes such as the 11 and 10 used here come out
    // exact.
    font.setPixelSize(static_cast<int>(points));
    font.setWeight(weight);
    return font;
}

constexpr double kGlyphHeight = 15; // the 15-point symbol pictograms
constexpr double kDuplexWidth = 31;
constexpr double kDuplexHeight = 20.4;

} // namespace

std::string SessionWidgetView::stateDescription() const {
    switch (snapshot_.state.value()) {
    case State::disconnected: return "未连接";
    case State::reconnecting: return "正在重新连接";
    case State::ready: return "已连接，音频未开启";
    // Active has no text of its own: it leaves this switch so that the audio mode picks the
    // wording below.
    case State::active: break;
    }
    switch (snapshot_.mode.value()) {
    case AudioUseMode::microphone: return "已连接，麦克风";
    case AudioUseMode::speaker: return "已连接，扬声器";
    case AudioUseMode::duplex: break;
    }
    return "已连接，麦克风与扬声器";
}

std::optional<SessionWidgetView::ModeIcon> SessionWidgetView::modeIcon() const {
    // The mode counts only while active; a ready snapshot may still carry duplex, which must not
    // bring up a picture.
    if (snapshot_.state != State::active) return std::nullopt;
    switch (snapshot_.mode.value()) {
    case AudioUseMode::microphone: return ModeIcon::microphone;
    case AudioUseMode::speaker: return ModeIcon::speaker;
    case AudioUseMode::duplex: break;
    }
    return ModeIcon::duplex;
}

std::string SessionWidgetView::accessibilityLabel() const {
    return snapshot_.peer ? snapshot_.peer->name : std::string(fallbackLabel);
}

QColor SessionWidgetView::modeColor(WidgetScheme scheme) {
    // Taken from the device figure's active ink, so the mode picture follows that colour in either
    // scheme.
    return SessionWidgetDevice::ink(State::active, scheme);
}

QColor SessionWidgetView::secondary(WidgetScheme scheme) {
    return scheme == WidgetScheme::light ? QColor::fromRgbF(0.24f, 0.24f, 0.26f, 0.6f) : QColor::fromRgbF(0.92f, 0.92f, 0.96f, 0.6f);
}

SessionWidgetView::Layout SessionWidgetView::layout(QSizeF size) const {
    Layout layout;
    // y is the top of the next free line. Items that are absent don't advance it, so without a
    // peer the picture or caption moves up into the name's place.
    double y = topInset;
    layout.device = QRectF((size.width() - SessionWidgetDevice::canvasWidth) / 2, y, SessionWidgetDevice::canvasWidth,
                           SessionWidgetDevice::canvasHeight);
    y = layout.device.bottom() + spacing;
    if (snapshot_.peer) {
        QFontMetricsF metrics(systemFont(nameFontPoints, QFont::Medium));
        // The height comes from the font's metrics, so measuring must use the same font that paint
        // sets. At a width of 170 the line is 150 wide.
        layout.name = QRectF(sideInset, y, size.width() - 2 * sideInset, metrics.height());
        y = layout.name.bottom() + spacing;
    }
    if (auto icon = modeIcon()) {
        double width = *icon == ModeIcon::duplex ? kDuplexWidth : kGlyphHeight;
        double height = *icon == ModeIcon::duplex ? kDuplexHeight : kGlyphHeight;
        // Centred both across the widget and within a 22-high line, so pictures of different
        // heights share a midline: duplex starts 0.8 below y, the 15-high ones 3.5. In a widget
        // 170 wide, duplex starts at x 69.5.
        layout.modeIcon = QRectF((size.width() - width) / 2, y + (modeLineHeight - height) / 2, width, height);
    } else if (snapshot_.state == State::ready) {
        QFontMetricsF metrics(systemFont(captionFontPoints, QFont::Normal));
        layout.caption = QRectF(sideInset, y, size.width() - 2 * sideInset, metrics.height());
    }
    return layout;
}

std::string SessionWidgetView::displayedName(QSizeF size) const {
    if (!snapshot_.peer) return {};
    // Must match the font used by layout and paint; a different size or weight would cut the name
    // too early or let it overrun its line.
    QFontMetricsF metrics(systemFont(nameFontPoints, QFont::Medium));
    QString elided = metrics.elidedText(QString::fromStdString(snapshot_.peer->name), Qt::ElideRight, layout(size).name.width());
    return elided.toStdString();
}

void SessionWidgetView::paint(QPainter& painter, QSizeF size, bool reduceMotion, std::optional<State> previous,
                              double progress) const {
    // Paired with the restore at the end, so the hints, font and pen set here don't leak into the
    // caller's later drawing.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    painter.fillRect(QRectF(QPointF(0, 0), size), SessionWidgetDevice::background(scheme_));
    Layout at = layout(size);
    // Stays empty without a peer, leaving the device figure to handle an unknown kind.
    std::optional<SessionPeerKind> kind;
    if (snapshot_.peer) kind = snapshot_.peer->kind;
    SessionWidgetDevice(scheme_, reduceMotion, kind, snapshot_.state).paint(painter, at.device.topLeft(), previous, progress);
    if (snapshot_.peer) {
        painter.setFont(systemFont(nameFontPoints, QFont::Medium));
        painter.setPen(secondary(scheme_));
        painter.drawText(at.name, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                         QString::fromStdString(displayedName(size)));
    }
    if (auto icon = modeIcon()) {
        QColor green = modeColor(scheme_);
        switch (*icon) {
        case ModeIcon::microphone: SessionWidgetGlyphs::microphone(painter, at.modeIcon, green); break;
        case ModeIcon::speaker: SessionWidgetGlyphs::speaker(painter, at.modeIcon, green); break;
        case ModeIcon::duplex: SessionWidgetGlyphs::duplex(painter, at.modeIcon, green); break;
        }
    } else if (!at.caption.isEmpty()) {
        painter.setFont(systemFont(captionFontPoints, QFont::Normal));
        painter.setPen(secondary(scheme_));
        painter.drawText(at.caption, Qt::AlignHCenter | Qt::AlignVCenter | Qt::TextSingleLine,
                         QString::fromUtf8(readyCaption.data(), static_cast<int>(readyCaption.size())));
    }
    painter.restore();
}

} // namespace jorvale
