/*
 * Shows one audio session as a vertical card, redrawn from a model that the creator replaces as a
 * whole. Pure functions turn the control state, layout, mode and warning into sizes, image names,
 * captions and colours; build() creates the widgets once and refresh() fills them from the model.
 * Three clock-driven transitions hold what is animated: applyTransitions() copies their values
 * into the spectrum's geometry and the opacity effects, and the round button reads them back from
 * the card when it paints. Separately, events from the card and its enclosing scroll area update
 * the viewport flag, which together with the model decides whether the spectrum runs.
 */
#include "Shared/Presentation/TevraAudioSessionCard.h"

#include <cmath>

#include <QAbstractButton>
#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QVBoxLayout>

#include "Shared/Presentation/TevraAssets.h"
#include "Shared/Presentation/TevraAudioAppearance.h"
#include "Shared/Presentation/TevraAudioHeader.h"

namespace jorvale {

using graphics::TimingCurve;

namespace {

// Seconds, shared by all three transitions. With the 16 ms frame timer a transition gets about 14
// ticks (220 / 16 = 13.75).
constexpr double kTransition = 0.22;

// The length is passed explicitly, so the view needs no terminating zero.
QString qtext(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
// HexArgb keeps the alpha channel: half-transparent black becomes #80000000, where the default
// name format would drop the transparency.
QString colourStyle(const QColor& colour) { return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)); }

// A wrapping label that asks for the width of its text on one line, so that a row gives it all the width
// there is before it wraps (a wrapping QLabel otherwise asks for a width of its own and wraps at it), and
// that may become as narrow as the row makes it.
class FittingLabel : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override {
        // The hint covers the text's advance, the contents margins, the label's margin on both
        // sides and one spare pixel: text 100 pixels wide without margins asks for 101. The height
        // is then the one the label needs at that width.
        const QMargins margins = contentsMargins();
        const int width = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
        return QSize(width, heightForWidth(width));
    }
    // Four average characters by one line is low enough for the row to squeeze the label below its
    // one-line width, at which point the text wraps.
    QSize minimumSizeHint() const override { return QSize(fontMetrics().averageCharWidth() * 4, fontMetrics().height()); }
};

} // namespace

// MARK: Pure rules

TevraAudioSessionCard::Metrics TevraAudioSessionCard::metrics(Layout layout) {
    // Diameters are derived from 116 and stay fractional here: 104.4 for desktop and 70.76 for the
    // menu. build() and setModel() round them to 104 and 71 for the button, while
    // applyTransitions() scales the unrounded value.
    switch (layout) {
    case Layout::mobile: return {16, 32, 30, 192, 116, "title2"};
    case Layout::desktop: return {16, 23, 24, 176, 116 * 0.9, "title2"};
    case Layout::menu: return {12, 18, 20, 116, 116 * 0.61, "headline"};
    }
    // Reached only by a value outside the enumeration, which gets the desktop sizes.
    return {16, 23, 24, 176, 116 * 0.9, "title2"};
}

TevraAudioSessionCard::ControlAsset TevraAudioSessionCard::controlAsset(TevraSessionControl control, Layout layout) {
    using C = TevraSessionControl;
    // States that look alike share an image: failed and recovery both end in "Retry", so refresh()
    // sees equal asset names between them and starts no cross-fade. States not listed use their
    // raw value as the suffix, so renaming a raw value also changes the image that is looked up.
    std::string suffix;
    switch (control.value()) {
    case C::failed:
    case C::recovery: suffix = "Retry"; break;
    case C::systemUnavailable: suffix = "Unavailable"; break;
    case C::waitingForPermission: suffix = "Starting"; break;
    default: suffix = std::string(control.rawValue()); break;
    }
    switch (layout) {
    case Layout::mobile: return {"TevraPhone" + suffix, 1};
    case Layout::desktop:
        // The test is on the control, not on the suffix. On desktop, starting therefore uses a
        // "TevraMac" image at full scale, while waitingForPermission, which has the suffix
        // "Starting", uses "TevraPhoneStarting" at 0.9.
        if (control == C::ready || control == C::starting || control == C::stopping) return {"TevraMac" + suffix, 1};
        return {"TevraPhone" + suffix, 0.9};
    case Layout::menu:
        if (control == C::ready || control == C::stopping) return {"TevraMenu" + suffix, 1};
        // Phone images are shrunk by the same factor as the menu's diameter in metrics(), 0.61, so
        // they keep their proportion to the button.
        return {"TevraPhone" + suffix, 0.61};
    }
    return {"TevraPhone" + suffix, 1};
}

std::array<TevraAudioSessionCard::WaveformLabel, 2> TevraAudioSessionCard::waveformLabels(AudioUseMode mode) {
    // An unlit label says so in its caption too, not just by its dot: speaker mode gives "麦克风未开启"
    // beside a plain "扬声器".
    auto label = [](std::string name, bool lit) {
        return WaveformLabel{name, lit, lit ? name : name + "未开启", name + (lit ? "已开启" : "未开启")};
    };
    // The order is fixed, microphone then speaker; refresh() and build() rely on it when they pick
    // colours and object names by index. Each label is off only in the other one's exclusive mode,
    // so duplex lights both.
    return {label("麦克风", mode != AudioUseMode::speaker), label("扬声器", mode != AudioUseMode::microphone)};
}

QColor TevraAudioSessionCard::statusColor(TevraSessionControl control, std::optional<SpeakerPlaybackWarning> warning,
                                          TevraScheme scheme) {
    using C = TevraSessionControl;
    // A muted or unstable speaker outranks the control state, so the dot shows the warning colour
    // even while running. waitingForPlayback is left out on purpose of this test and lets the
    // state decide.
    if (warning && (*warning == SpeakerPlaybackWarning::muted || *warning == SpeakerPlaybackWarning::unstable)) {
        return TevraAudioAppearance::warning(scheme);
    }
    switch (control.value()) {
    case C::running: return TevraAudioAppearance::success(scheme);
    case C::permission:
    case C::retry:
    case C::failed:
    case C::recovery: return TevraAudioAppearance::warning(scheme);
    default: return TevraAudioAppearance::secondary(scheme);
    }
}

// MARK: Pieces

class TevraAudioSessionCard::Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) {
        // Matches the 6 by 6 ellipse in paintEvent(); change both together.
        setFixedSize(6, 6);
        setAccessibleName(QString());
    }
    void setColor(QColor colour) {
        colour_ = colour;
        update();
    }
    QColor color() const { return colour_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(colour_);
        p.drawEllipse(QRectF(0, 0, 6, 6));
    }

private:
    QColor colour_;
};

// The round button. It keeps no picture state: each paint asks the card for its model, swap
// progress and opacity, so a change shows up only after update() is called, which
// applyTransitions() does.
class TevraAudioSessionCard::CircularControl final : public QAbstractButton {
public:
    CircularControl(TevraAudioSessionCard& card, QWidget* parent) : QAbstractButton(parent), card_(card) {
        setObjectName("toggleAudio");
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    // Presses count only inside the circle.
    bool hitButton(const QPoint& pos) const override {
        // Compares squared distances from the centre. In a 104 pixel button the radius is 52, so
        // the corner at (0, 0) gives 52² + 52² = 5408 against 2704 and the press is ignored.
        const QPointF c(width() / 2.0, height() / 2.0);
        const double r = std::min(width(), height()) / 2.0;
        const QPointF d = QPointF(pos) - c;
        return d.x() * d.x() + d.y() * d.y() <= r * r;
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const double imageOpacity = card_.imageOpacity();
        // With the session settled in running, the spectrum alone fills the button, so no image is
        // looked up at all.
        if (imageOpacity <= 0) return;
        const double swap = card_.imageSwap_.value(card_.now());
        const ControlAsset asset = controlAsset(card_.model_.control, card_.model_.layout);
        auto drawAsset = [&](const std::string& name, double scale, double opacity) {
            if (opacity <= 0) return;
            const auto size = tevraImageSize(name);
            // An image whose size is not known is skipped, leaving that layer empty.
            if (!size) return;
            // A screen at ratio 1 still gets the double-resolution image, scaled down smoothly.
            // The ratio affects only sharpness, since the target rectangle comes from the logical
            // size.
            const QImage image = tevraImage(name, devicePixelRatioF() > 1 ? devicePixelRatioF() : 2.0);
            const QSizeF shown = *size * scale;
            // Centred in the button, whatever the image's size, so the two images of a cross-fade
            // share a centre.
            const QRectF target((width() - shown.width()) / 2, (height() - shown.height()) / 2, shown.width(), shown.height());
            p.setOpacity(opacity);
            p.drawImage(target, image);
        };
        // The old image goes underneath as the new one comes in: at swap 0.25 and full image
        // opacity they are drawn at 0.75 and 0.25. After the swap ends the old name may remain
        // stored, and the swap test keeps it from being drawn.
        if (swap < 1 && !card_.previousAsset_.empty()) {
            drawAsset(card_.previousAsset_, card_.previousScale_, imageOpacity * (1 - swap));
        }
        drawAsset(asset.name, asset.scale, imageOpacity * (card_.previousAsset_.empty() ? 1.0 : swap));
    }

private:
    TevraAudioSessionCard& card_;
};

// MARK: Card

TevraAudioSessionCard::TevraAudioSessionCard(Model model, Environment environment, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      environment_(std::move(environment)),
      clock_(environment_.clock ? *environment_.clock : graphics::MediaClock::system()) {
    // The timer only prompts repaints; progress is taken from the clock, so late or dropped ticks
    // do not stretch a transition.
    frameTimer_.setInterval(16);
    frameTimer_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&frameTimer_, &QTimer::timeout, this, [this] { applyTransitions(); });
    // The order matters: applyScheme() styles widgets that build() creates, and refresh() colours
    // the dot with the scheme found by applyScheme(). The transitions jump to their end values
    // before refresh(), which gets no previous state, so a card created while running appears at
    // once without animating.
    build();
    applyScheme();
    const bool running = model_.control == TevraSessionControl::running;
    running_.jump(running ? 1 : 0);
    labels_.jump(running ? 1 : 0);
    imageSwap_.jump(1);
    refresh(std::nullopt);
}

// Event filters go with the filtering object; the scroll area may already be on its way out here.
TevraAudioSessionCard::~TevraAudioSessionCard() = default;

double TevraAudioSessionCard::now() const { return clock_.now(); }

QAbstractButton& TevraAudioSessionCard::controlButton() { return *control_; }

// Runs once, from the constructor. The order of addWidget() calls on the stack is the order of the
// lines from top to bottom. Texts and visibility that depend on the model are left to refresh(),
// and colours to applyScheme().
void TevraAudioSessionCard::build() {
    setObjectName("tevraAudioSessionCard");
    setAttribute(Qt::WA_StyledBackground, false);
    const Metrics m = metrics(model_.layout);
    stack_ = new QVBoxLayout(this);
    stack_->setSpacing(0);
    stack_->setContentsMargins(static_cast<int>(m.horizontalInset), static_cast<int>(m.topInset),
                               static_cast<int>(m.horizontalInset), static_cast<int>(m.bottomInset));
    stack_->setAlignment(Qt::AlignHCenter);

    // Status line.
    auto* status = new QWidget(this);
    auto* statusRow = new QHBoxLayout(status);
    statusRow->setContentsMargins(0, 0, 0, 0);
    statusRow->setSpacing(6);
    statusDot_ = new Dot(status);
    statusTitle_ = new QLabel(status);
    statusTitle_->setObjectName("tevraAudioStatus");
    statusTitle_->setFont(tevraFont(m.titleFont));
    statusTitle_->setAlignment(Qt::AlignCenter);
    statusTitle_->setWordWrap(true);
    statusRow->addStretch(1);
    statusRow->addWidget(statusDot_, 0, Qt::AlignVCenter);
    statusRow->addWidget(statusTitle_, 0, Qt::AlignVCenter);
    statusRow->addStretch(1);
    stack_->addWidget(status);

    // Control row.
    controlRow_ = new QWidget(this);
    // The row is taller than the button (176 against 104 on desktop) and fixed, so the lines below
    // do not move as the spectrum grows or shrinks.
    controlRow_->setFixedHeight(static_cast<int>(std::lround(m.controlRowHeight)));
    auto* controlLayout = new QHBoxLayout(controlRow_);
    controlLayout->setContentsMargins(0, 0, 0, 0);
    control_ = new CircularControl(*this, controlRow_);
    const int d = static_cast<int>(std::lround(m.diameter));
    control_->setFixedSize(d, d);
    // The action is looked up at the moment of the click, so a new model brings its own action
    // without reconnecting. An empty action makes the click do nothing.
    QObject::connect(control_, &QAbstractButton::clicked, this, [this] {
        if (model_.action) model_.action();
    });
    controlLayout->addWidget(control_, 0, Qt::AlignCenter);
    // A child of the button that is in no layout: applyTransitions() sets its geometry by hand,
    // which a layout would override.
    spectrum_ = new SessionSpectrum(environment_.spectrum, control_);
    spectrumOpacity_ = new QGraphicsOpacityEffect(spectrum_);
    spectrum_->setGraphicsEffect(spectrumOpacity_);
    stack_->addWidget(controlRow_);

    // Waveform labels.
    labelsRow_ = new QWidget(this);
    labelsRow_->setObjectName("tevraWaveformLabels");
    // A plain QBoxLayout, because eventFilter() switches its direction at run time.
    labelsLayout_ = new QBoxLayout(QBoxLayout::LeftToRight, labelsRow_);
    labelsLayout_->setContentsMargins(0, 0, 0, 10);
    // The same 14 is part of the width that eventFilter() compares with, and is set again there
    // when the labels return to one line.
    labelsLayout_->setSpacing(14);
    labelsLayout_->addStretch(1);
    for (std::size_t i = 0; i < 2; ++i) {
        auto* label = new QWidget(labelsRow_);
        label->setObjectName(i == 0 ? "tevraMicrophoneLabel" : "tevraSpeakerLabel");
        auto* row = new QHBoxLayout(label);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(5);
        labelDots_[i] = new Dot(label);
        labelTexts_[i] = new QLabel(label);
        labelTexts_[i]->setFont(tevraFont("caption"));
        row->addWidget(labelDots_[i], 0, Qt::AlignVCenter);
        row->addWidget(labelTexts_[i], 0, Qt::AlignVCenter);
        // Fixed keeps each dot and caption together at their natural size; the stretches on either
        // side take up the spare width.
        label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        labelWidgets_[i] = label;
        labelsLayout_->addWidget(label, 0, Qt::AlignCenter);
    }
    labelsLayout_->addStretch(1);
    labelsOpacity_ = new QGraphicsOpacityEffect(labelsRow_);
    labelsRow_->setGraphicsEffect(labelsOpacity_);
    // The row's own resize events decide whether the labels sit side by side or stacked.
    labelsRow_->installEventFilter(this);
    stack_->addWidget(labelsRow_);

    // Detail or route.
    detail_ = new QLabel(this);
    detail_->setObjectName("tevraAudioDetail");
    detail_->setFont(tevraFont("footnote"));
    detail_->setAlignment(Qt::AlignCenter);
    detail_->setWordWrap(true);
    // Without this, QLabel guesses the format and would render a text that looks like markup as
    // rich text. The route name and error line are set the same way.
    detail_->setTextFormat(Qt::PlainText);
    stack_->addWidget(detail_);

    routeRow_ = new QWidget(this);
    routeRow_->setObjectName("tevraAudioRoute");
    auto* routeLayout = new QHBoxLayout(routeRow_);
    routeLayout->setContentsMargins(0, 0, 0, 0);
    routeLayout->setSpacing(8);
    routeIcon_ = new QLabel(routeRow_);
    // Peer names reach 120 characters: the name wraps within the card.
    routeName_ = new FittingLabel(routeRow_);
    routeName_->setObjectName("tevraAudioRouteName");
    routeName_->setWordWrap(true);
    routeName_->setTextFormat(Qt::PlainText);
    routeName_->setFont(tevraFont("footnote"));
    routeLayout->addStretch(1);
    routeLayout->addWidget(routeIcon_);
    routeLayout->addWidget(routeName_);
    routeLayout->addStretch(1);
    stack_->addWidget(routeRow_);

    // Error line.
    error_ = new QLabel(this);
    error_->setObjectName("tevraAudioError");
    error_->setTextFormat(Qt::PlainText);
    error_->setFont(tevraFont("footnote"));
    error_->setAlignment(Qt::AlignCenter);
    error_->setWordWrap(true);
    stack_->addWidget(error_);

    // Speaker note.
    noteRow_ = new QWidget(this);
    auto* noteLayout = new QHBoxLayout(noteRow_);
    noteLayout->setContentsMargins(0, 8, 0, 0);
    noteLayout->setSpacing(6);
    noteIcon_ = new QLabel(noteRow_);
    noteIcon_->setObjectName("tevraSpeakerNoteIcon");
    noteIcon_->setText(QStringLiteral("⚠"));
    noteText_ = new FittingLabel(noteRow_);
    noteText_->setObjectName("tevraSpeakerNoteText");
    noteText_->setFont(tevraFont("footnote"));
    noteText_->setWordWrap(true);
    noteText_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    noteLayout->addStretch(1);
    // Aligned to the top so that the icon stays beside the first line when the note wraps.
    noteLayout->addWidget(noteIcon_, 0, Qt::AlignTop);
    noteLayout->addWidget(noteText_, 0, Qt::AlignTop);
    noteLayout->addStretch(1);
    stack_->addWidget(noteRow_);
}

void TevraAudioSessionCard::setModel(Model model) {
    // Both old values must be read before the model is replaced: the control tells refresh() which
    // transition to start, the layout whether sizes need resetting.
    const TevraSessionControl previous = model_.control;
    const Layout previousLayout = model_.layout;
    model_ = std::move(model);
    if (model_.layout != previousLayout) {
        // A different layout gets new insets, fonts and sizes.
        const Metrics m = metrics(model_.layout);
        stack_->setContentsMargins(static_cast<int>(m.horizontalInset), static_cast<int>(m.topInset),
                                   static_cast<int>(m.horizontalInset), static_cast<int>(m.bottomInset));
        statusTitle_->setFont(tevraFont(m.titleFont));
        controlRow_->setFixedHeight(static_cast<int>(std::lround(m.controlRowHeight)));
        const int d = static_cast<int>(std::lround(m.diameter));
        control_->setFixedSize(d, d);
    }
    refresh(previous);
}

bool TevraAudioSessionCard::spectrumShouldRun() const {
    return model_.control == TevraSessionControl::running && model_.spectrumVisible && cardInViewport_;
}

double TevraAudioSessionCard::imageOpacity() const {
    // Once the transition has settled the answer is exactly 0, which lets the button's paint
    // return early. Before that the image and spectrum add up to 1: at 0.3 the spectrum shows at
    // 0.3 and the image at 0.7.
    if (model_.control == TevraSessionControl::running && !running_.running(now())) return 0;
    return 1 - running_.value(now());
}
double TevraAudioSessionCard::spectrumOpacity() const { return running_.value(now()); }
double TevraAudioSessionCard::spectrumScale() const {
    // With reduced motion the spectrum keeps its full size. Otherwise it grows from 0.68: halfway
    // through it is at 0.84.
    if (environment_.reduceMotion) return 1;
    return 0.68 + (1 - 0.68) * running_.value(now());
}
double TevraAudioSessionCard::labelsOpacity() const { return labels_.value(now()); }

// Brings every widget in line with the model. Without a previous state, or with an unchanged one,
// no transition is touched, so a new detail text arriving mid-animation does not restart it.
void TevraAudioSessionCard::refresh(std::optional<TevraSessionControl> previous) {
    using C = TevraSessionControl;
    const Metrics m = metrics(model_.layout);
    const double t = now();

    // Transitions of the overlay and the labels.
    if (previous && *previous != model_.control) {
        const bool wasRunning = *previous == C::running;
        const bool isRunning = model_.control == C::running;
        // Both assets are looked up in the new layout, so the comparison reflects the change of
        // control alone.
        const std::string oldAsset = controlAsset(*previous, model_.layout).name;
        const std::string newAsset = controlAsset(model_.control, model_.layout).name;
        if (environment_.reduceMotion) {
            // Jumping all three and dropping the old image also ends whatever was still in
            // progress.
            running_.jump(isRunning ? 1 : 0);
            labels_.jump(isRunning ? 1 : 0);
            imageSwap_.jump(1);
            previousAsset_.clear();
        } else {
            if (wasRunning != isRunning) {
                running_.animate(isRunning ? 1 : 0, t, kTransition, TimingCurve::easeInEaseOut());
                labels_.animate(isRunning ? 1 : 0, t, kTransition, TimingCurve::easeInEaseOut());
            }
            // Cross-fading is for two different still images. Entering or leaving running is
            // already covered by the fade between image and spectrum, so the other branch drops
            // the old image and completes the swap.
            if (oldAsset != newAsset && !wasRunning && !isRunning) {
                previousAsset_ = oldAsset;
                previousScale_ = controlAsset(*previous, model_.layout).scale;
                // The last swap normally ended at 1, so it must go back to 0 first; animating from
                // 1 to 1 would show no fade.
                imageSwap_.jump(0);
                imageSwap_.animate(1, t, kTransition, TimingCurve::easeInEaseOut());
            } else {
                previousAsset_.clear();
                imageSwap_.jump(1);
            }
        }
    }

    // Status line.
    statusDot_->setColor(statusColor(model_.control, model_.speakerWarning, scheme_));
    statusTitle_->setText(qtext(model_.control.title()));

    // Control.
    control_->setEnabled(!model_.disabled);
    control_->setAccessibleName(qtext(model_.control.action()));
    applyTransitions();  // the spectrum's frame first, so its first frame is drawn at its size
    spectrum_->setEnvironment({environment_.reduceMotion});
    spectrum_->set(model_.waveform, model_.mode, spectrumShouldRun());

    // Labels.
    const auto labels = waveformLabels(model_.mode);
    for (std::size_t i = 0; i < 2; ++i) {
        const QColor lit = i == 0 ? SessionSpectrum::microphoneColor() : SessionSpectrum::speakerColor();
        // The unlit dot takes the palette's placeholder colour at half opacity, unlike the lit
        // ones, which match the spectrum's colours.
        QColor unlit = palette().color(QPalette::PlaceholderText);
        unlit.setAlphaF(0.5f);
        labelDots_[i]->setColor(labels[i].lit ? lit : unlit);
        labelTexts_[i]->setText(QString::fromStdString(labels[i].caption));
        // Hidden from assistive technologies while not running: no name to read.
        labelWidgets_[i]->setAccessibleName(model_.control == C::running
                                                ? QString::fromStdString(labels[i].accessibilityLabel)
                                                : QString());
        labelWidgets_[i]->adjustSize();
    }
    // The row needs only the stacked arrangement's width: a narrower card stacks the labels instead of
    // being held at the side-by-side width.
    labelsRow_->setMinimumWidth(std::max(labelWidgets_[0]->sizeHint().width(), labelWidgets_[1]->sizeHint().width()));

    // Detail or route.
    if (model_.detail) {
        // A detail replaces the route: at most one of the two lines is visible, and neither when
        // there is no detail and the route is absent or the control unavailable.
        detail_->setText(QString::fromStdString(*model_.detail));
        detail_->setVisible(true);
        routeRow_->setVisible(false);
    } else {
        detail_->setVisible(false);
        const bool showRoute = model_.route && model_.control != C::unavailable;
        routeRow_->setVisible(showRoute);
        if (showRoute) {
            const char* icon = model_.route->usesHeadphones() ? "TevraHeadset" : "TevraBuiltIn";
            // The object name follows the icon, so it tells which of the two is shown.
            routeIcon_->setObjectName(icon);
            routeIcon_->setPixmap(QPixmap::fromImage(tevraImage(icon, 2.0)));
            routeName_->setText(QString::fromStdString(model_.route->name()));
            routeRow_->setAccessibleName(QString::fromStdString(model_.route->name()));
        }
    }

    // Error line.
    const bool errorShown =
        (model_.control == C::retry || model_.control == C::failed || model_.control == C::recovery) && model_.errorDetail;
    // In other states an error text in the model is not displayed, and the label keeps its earlier
    // text while hidden.
    error_->setVisible(errorShown);
    if (errorShown) error_->setText(QString::fromStdString(*model_.errorDetail));

    // Speaker note.
    noteRow_->setVisible(model_.speakerWarning.has_value());
    if (model_.speakerWarning) {
        switch (model_.speakerWarning->value()) {
        case SpeakerPlaybackWarning::waitingForPlayback:
            // Waiting is information rather than a warning: no icon, a different object name, and
            // statusColor() leaves the dot alone too.
            noteIcon_->setVisible(false);
            noteText_->setText(QStringLiteral("等待电脑播放"));
            noteRow_->setObjectName("tevraSpeakerWaiting");
            break;
        case SpeakerPlaybackWarning::unstable:
            noteIcon_->setVisible(true);
            noteText_->setText(QStringLiteral("扬声器播放频繁停顿。请检查网络或重新开启音频。"));
            noteRow_->setObjectName("tevraSpeakerWarning");
            break;
        case SpeakerPlaybackWarning::muted:
            noteIcon_->setVisible(true);
            noteText_->setText(QStringLiteral("播放音量为零，请调高本机音量。"));
            noteRow_->setObjectName("tevraSpeakerWarning");
            break;
        }
        // Must follow the switch, since it reads back the text just set.
        noteRow_->setAccessibleName(noteText_->text());
    }
    (void)m;
    applyTransitions();
}

// Recomputes everything from the clock and keeps no progress of its own, so calling it at any
// time, or twice in a row, does no harm.
void TevraAudioSessionCard::applyTransitions() {
    const double t = now();
    const Metrics m = metrics(model_.layout);
    const double scale = spectrumScale();
    // On desktop a scale of 0.68 gives 70.99: a 71 pixel square offset by 17 in the 104 pixel
    // button. At scale 1 the offset of -0.2 rounds to 0 and the square fills the button.
    const double d = m.diameter * scale;
    const QSize box = control_->size();
    spectrum_->setGeometry(QRect(static_cast<int>(std::lround((box.width() - d) / 2)), static_cast<int>(std::lround((box.height() - d) / 2)),
                                 static_cast<int>(std::lround(d)), static_cast<int>(std::lround(d))));
    spectrum_->layoutView();
    spectrumOpacity_->setOpacity(spectrumOpacity());
    labelsOpacity_->setOpacity(labelsOpacity());
    control_->update();
    // The time was read before the values above, so if nothing runs at that time, what was just
    // applied is final, as long as the clock does not go back. The timer thus stops only after the
    // last frame and costs nothing between transitions.
    const bool running = running_.running(t) || labels_.running(t) || imageSwap_.running(t);
    if (running && !frameTimer_.isActive()) frameTimer_.start();
    if (!running && frameTimer_.isActive()) frameTimer_.stop();
}

// MARK: Viewport and layout of the labels

bool TevraAudioSessionCard::event(QEvent* e) {
    const bool handled = QWidget::event(e);
    // Show is included because an ancestor can be put into a scroll area later, without the card
    // itself changing parent.
    if (e->type() == QEvent::ParentChange || e->type() == QEvent::Show) trackScrollArea();
    // Palette changes that stay within the same scheme skip the restyling.
    if (e->type() == QEvent::PaletteChange && TevraAudioAppearance::schemeOf(*this) != scheme_) applyScheme();
    if (e->type() == QEvent::Move || e->type() == QEvent::Resize) updateViewport();
    return handled;
}

void TevraAudioSessionCard::trackScrollArea() {
    QScrollArea* found = nullptr;
    // Walks up to the nearest scroll area; with nested ones, the outer areas are not considered.
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QScrollArea*>(w)) {
            found = area;
            break;
        }
    }
    QWidget* content = found ? found->widget() : nullptr;
    // The content is compared as well, since a scroll area can be given another content widget.
    // Filters come off the old widgets before the pointers move on, and the guarded pointers are
    // null for widgets already destroyed.
    if (found != scrollArea_.data() || content != scrollContent_.data()) {
        if (scrollViewport_) scrollViewport_->removeEventFilter(this);
        if (scrollContent_) scrollContent_->removeEventFilter(this);
        scrollArea_ = found;
        scrollViewport_ = found ? found->viewport() : nullptr;
        scrollContent_ = content;
        if (scrollViewport_) scrollViewport_->installEventFilter(this);
        if (scrollContent_) scrollContent_->installEventFilter(this);
    }
    updateViewport();
}

void TevraAudioSessionCard::updateViewport() {
    // Without a scroll area, or while its viewport still has no size, the card counts as visible,
    // so the spectrum is not held back before the first layout.
    bool inViewport = true;
    if (scrollViewport_) {
        QWidget* viewport = scrollViewport_.data();
        const QRect visible(QPoint(0, 0), viewport->size());
        if (!visible.isEmpty()) {
            const QRect frame(mapTo(viewport, QPoint(0, 0)), size());
            // One shared pixel row is enough. In a viewport 600 high, a card 300 high is visible
            // at y = -299 but not at -300, nor at 600.
            inViewport = frame.intersects(visible);
        }
    }
    // Scrolling sends many moves; the spectrum is told only when the answer changes.
    if (inViewport == cardInViewport_) return;
    cardInViewport_ = inViewport;
    spectrum_->set(model_.waveform, model_.mode, spectrumShouldRun());
}

bool TevraAudioSessionCard::eventFilter(QObject* watched, QEvent* e) {
    if (watched == labelsRow_ && e->type() == QEvent::Resize) {
        // Side by side when both labels fit the row, else one above the other.
        int wanted = labelWidgets_[0]->sizeHint().width() + labelWidgets_[1]->sizeHint().width() + 14;
        const auto direction = labelsRow_->width() >= wanted ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        if (labelsLayout_->direction() != direction) {
            labelsLayout_->setDirection(direction);
            labelsLayout_->setSpacing(direction == QBoxLayout::LeftToRight ? 14 : 4);
        }
    } else if (watched && (watched == scrollViewport_.data() || watched == scrollContent_.data()) &&
               (e->type() == QEvent::Move || e->type() == QEvent::Resize)) {
        // Scrolling moves the content, not the card within it, so the card gets no move event of
        // its own; resizing the viewport likewise changes what is visible.
        updateViewport();
    }
    return QWidget::eventFilter(watched, e);
}

void TevraAudioSessionCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // The card fills its own rounded background, which is why build() turns the styled background
    // off.
    p.setBrush(TevraAudioAppearance::surface(scheme_));
    p.drawRoundedRect(QRectF(rect()), 24, 24);
}

void TevraAudioSessionCard::applyScheme() {
    scheme_ = TevraAudioAppearance::schemeOf(*this);
    const QString secondary = colourStyle(TevraAudioAppearance::secondary(scheme_));
    for (QLabel* label : labelTexts_) label->setStyleSheet(secondary);
    detail_->setStyleSheet(secondary);
    routeName_->setStyleSheet(secondary);
    // A style sheet is replaced as a whole, so the padding has to be repeated with each new
    // colour.
    error_->setStyleSheet(secondary + QStringLiteral(" padding-top: 8px;"));
    noteIcon_->setStyleSheet(colourStyle(TevraAudioAppearance::warning(scheme_)));
    // A palette change does not go through refresh(), so the dot's colour is worked out again
    // here.
    statusDot_->setColor(statusColor(model_.control, model_.speakerWarning, scheme_));
    update();
}

} // namespace jorvale
