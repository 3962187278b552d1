/*
 * Builds the main window's content once and from then on only updates it from store states. The
 * session card control turns a state into the card's inputs with the static model() and adds the
 * waveform and the toggle action, which belong to the instance. The screen's render() decides from
 * the connection phase and the pairing code which cards and buttons show, and swaps the settings
 * pane in and out of the stack. Clicks do not change widgets directly, apart from opening and
 * closing help: they send actions to the store, and the resulting state comes back through the
 * binding.
 */
#include "Apps/macOS/Features/MacAudioScreen.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QScrollArea>
#include <QShowEvent>
#include <QVBoxLayout>

#include "Apps/macOS/Features/MacDiagnosticsSettings.h"
#include "Shared/Presentation/TevraAudioHeader.h"
#include "Shared/Diagnostics/StateTraceLogger.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::AudioFeature;
using features::ConnectionFeature;
using features::DiagnosticsFeature;

QString q(const std::string& text) { return QString::fromStdString(text); }

// The record carries both the old and the new value, so the two visibility strings swap places:
// appearing goes from hidden to visible, disappearing from visible to hidden.
void recordWindow(bool appeared) {
    StateTraceLogger::record(StateTraceRecord("mac.window", appeared ? "appeared" : "disappeared",
                                              appeared ? "hidden" : "visible", appeared ? "visible" : "hidden",
                                              StateTraceOutcome::transition, "", StateTraceContext(), {},
                                              StateTraceFrequency::control, std::nullopt));
}

// The main content: writes "mac.window" records as it comes on and leaves the screen.
class MainContent : public QScrollArea {
protected:
    void showEvent(QShowEvent* event) override {
        QScrollArea::showEvent(event);
        // Spontaneous events come from the window system, for example when the window is minimised
        // or restored. They are left out, so a record stands for a show or hide made by the
        // application, including the settings pane taking this widget's place in the stack.
        if (!event->spontaneous()) recordWindow(true);
    }
    void hideEvent(QHideEvent* event) override {
        QScrollArea::hideEvent(event);
        if (!event->spontaneous()) recordWindow(false);
    }
};

// The help sheet: the session views' help page, framed at 330 × 404, with the settings button as its extra.
QDialog* makeHelp(QWidget* parent, std::function<void()> settings) {
    // The dialog is kept for the life of its parent: closing only hides it, and openHelp() shows
    // the same one again.
    auto* dialog = new QDialog(parent);
    dialog->setObjectName("helpSheet");
    dialog->setWindowTitle("使用帮助");
    dialog->setFixedSize(330, 404);
    auto* layout = new QVBoxLayout(dialog);
    layout->setContentsMargins(0, 0, 0, 0);
    // A factory for the help page's extra widget. It captures the dialog pointer and a copy of the
    // callback by value, since it and the click handler may run after this function has returned.
    auto more = [dialog, settings]() -> QWidget* {
        auto* button = new QPushButton("设置与运行记录…");
        button->setObjectName("helpSettings");
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, settings] {
            // Help is hidden before the settings are requested, so the sheet does not stay in
            // front of the pane that replaces the main content.
            dialog->hide();
            settings();
        });
        return button;
    };
    layout->addWidget(new TevraAudioHelp(std::function<void()>([dialog] { dialog->hide(); }), more));
    return dialog;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

MacTevraAudioControl::MacTevraAudioControl(AppStore& store, Layout layout, AudioWaveformMonitor* waveform,
                                           QWidget* parent)
    : QFrame(parent), store_(store), layout_(layout), waveform_(waveform) {
    setObjectName("sessionCardSlot");
    setProperty("layout", layout == Layout::desktop ? "desktop" : "menu");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // This first model has neither waveform nor action; both are added to the models built in the
    // binding below.
    card_ = new TevraAudioSessionCard(model(store_.state(), layout_));
    outer->addWidget(card_);
    // Each state yields a complete new model, so the waveform pointer and the action must be set
    // again every time, or the card would lose them at the next update.
    binding_ = std::make_unique<StoreBinding<AppStore>>(store_, [this](const AppState& state) {
        TevraAudioSessionCard::Model next = model(state, layout_);
        next.waveform = waveform_;
        next.action = [this] { store_.send(AudioAppFeature::Audio{AudioFeature::Toggle{}}); };
        card_->setModel(std::move(next));
    });
}

// The callback writes to card_, so the subscription ends before the child widgets are deleted.
MacTevraAudioControl::~MacTevraAudioControl() { binding_.reset(); }

// Depends on its arguments alone and touches no widget, so it can be called without an instance.
// What needs the instance is left for the caller to fill in.
TevraAudioSessionCard::Model MacTevraAudioControl::model(const AppState& state, Layout layout) {
    const TevraCardBinding binding = tevraCardBinding(state);
    TevraAudioSessionCard::Model m;
    m.control = binding.control;
    m.route = binding.route;
    m.detail = binding.detail;
    m.disabled = binding.disabled;
    m.layout = layout == Layout::desktop ? TevraAudioSessionCard::Layout::desktop : TevraAudioSessionCard::Layout::menu;
    m.errorDetail = binding.errorDetail;
    m.speakerWarning = binding.speakerWarning;
    m.mode = binding.mode;
    m.spectrumVisible = true;
    return m;
}

// ---------------------------------------------------------------------------------------------------------

MacAudioScreen::MacAudioScreen(AppStore& store, DriverStore& driverStore, AudioWaveformMonitor* waveform,
                               QWidget* parent)
    : QWidget(parent), store_(store), driverStore_(driverStore), waveform_(waveform) {
    setObjectName("macAudioScreen");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    stack_ = new QStackedWidget;
    // The widgets must all exist before the binding is made further down, as render() uses them
    // without null checks; settings_ is the one pointer that may be null.
    main_ = buildMainContent();
    stack_->addWidget(main_);
    layout->addWidget(stack_);
    help_ = makeHelp(this, [this] { send(AudioAppFeature::Diagnostics{DiagnosticsFeature::ShowSettings{}}); });
    binding_ = std::make_unique<StoreBinding<AppStore>>(store_, [this](const AppState& s) { render(s); });
}

MacAudioScreen::~MacAudioScreen() { binding_.reset(); }

// Creates the widgets in the order they appear from top to bottom. Cards and buttons that exclude
// each other all sit in the column, and render() shows or hides them.
QWidget* MacAudioScreen::buildMainContent() {
    auto* scroll = new MainContent;
    scroll->setObjectName("mainContent");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    page->setObjectName("mainPage");
    page->setStyleSheet(QString("QWidget#mainPage { background: %1; }").arg(Palette::background().name()));
    auto* centre = new QHBoxLayout(page);
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    column->setContentsMargins(24, 24, 24, 24);
    auto* holder = new QWidget;
    // The content grows with the window up to 660 pixels, after which the extra width becomes
    // margin.
    holder->setMaximumWidth(660);
    holder->setLayout(column);
    centre->addWidget(holder);

    // Header: no peer line and no settings button in the desktop windows.
    column->addWidget(new TevraAudioHeader(tevraFont("title2"), std::nullopt, "Jorvale", std::nullopt,
                                           [this] { openHelp(); }));

    connectionCard_ = new AudioDeviceCard;
    connectionCard_->setObjectName("connectionCard");
    column->addWidget(connectionCard_);

    // Pairing card.
    pairingCard_ = new AudioStatusCard("lock.shield", true);
    pairingCard_->setObjectName("pairingCard");
    pairingCode_ = plainLabel();
    pairingCode_->setObjectName("pairingCode");
    pairingCode_->setWordWrap(false);
    pairingCode_->setAlignment(Qt::AlignCenter);
    QFont code = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    code.setStyleHint(QFont::Monospace);
    code.setPointSize(36);
    code.setWeight(QFont::DemiBold);
    pairingCode_->setFont(code);
    pairingCode_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    pairingCard_->accessory()->addWidget(pairingCode_);
    // Holds the confirm button and the waiting bar, of which render() shows at most one. The
    // minimum height keeps the space from collapsing when the lower of the two is showing.
    auto* group = new QWidget;
    group->setMinimumHeight(46);
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    confirm_ = new AudioPrimaryButton("两端一致，确认配对", false, false);
    confirm_->setObjectName("confirmPairing");
    // Qt maps Qt::CTRL to the Command key on macOS, so the shortcut there is Command-Return.
    confirm_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Return));
    connect(confirm_, &QPushButton::clicked, this,
            [this] { send(AudioAppFeature::Connection{ConnectionFeature::ConfirmPairing{}}); });
    waiting_ = new QProgressBar;
    waiting_->setObjectName("pairingProgress");
    // Equal minimum and maximum make the bar an endless busy indicator with no percentage.
    waiting_->setRange(0, 0);
    waiting_->setTextVisible(false);
    groupLayout->addWidget(confirm_);
    groupLayout->addWidget(waiting_);
    pairingCard_->accessory()->addWidget(group);
    cancelPairing_ = new QPushButton("取消连接");
    cancelPairing_->setObjectName("cancelPairing");
    // Giving up a pairing is the same action as disconnecting; there is no separate cancel action.
    connect(cancelPairing_, &QPushButton::clicked, this,
            [this] { send(AudioAppFeature::Connection{ConnectionFeature::Disconnect{}}); });
    pairingCard_->accessory()->addWidget(cancelPairing_);
    column->addWidget(pairingCard_);

    session_ = new MacTevraAudioControl(store_, MacTevraAudioControl::Layout::desktop, waveform_);
    column->addWidget(session_);

    stopAudio_ = new QPushButton("停止音频");
    stopAudio_->setObjectName("stopAudio");
    connect(stopAudio_, &QPushButton::clicked, this, [this] { send(AudioAppFeature::Audio{AudioFeature::Toggle{}}); });
    column->addWidget(stopAudio_);

    connectionButton_ = new QPushButton;
    connectionButton_->setObjectName("connectionButton");
    connect(connectionButton_, &QPushButton::clicked, this, [this] {
        // The phase is read at the click, not captured when the button is built. The split has to
        // agree with the labels chosen in render(): connecting, reconnecting and ready disconnect,
        // and other phases toggle the service.
        const auto phase = store_.state().connection.phase;
        if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::reconnecting ||
            phase == ConnectionPhase::ready) {
            send(AudioAppFeature::Connection{ConnectionFeature::Disconnect{}});
        } else {
            send(AudioAppFeature::Connection{ConnectionFeature::ToggleService{}});
        }
    });
    column->addWidget(connectionButton_);
    column->addStretch(1);
    scroll->setWidget(page);
    return scroll;
}

void MacAudioScreen::openHelp() {
    help_->show();
    help_->raise();
}

// Picks what goes on top. In a phase that involves a peer whose name is known, the name leads and
// the status is below: a ready connection to "A" gives "A" over "已连接". Otherwise the status leads,
// with the state's own subtitle below it, as when waiting idle with "等待连接".
std::pair<QString, QString> MacAudioScreen::connectionCardTexts(const AppState& state) {
    const auto phase = state.connection.phase;
    QString status;
    // A pending cleanup outranks each phase, so its request shows even when the connection is
    // ready.
    if (state.cleanupRequired) {
        status = "请在 Mac 恢复音频";
    } else {
        switch (phase.value()) {
        case ConnectionPhase::connecting:
        case ConnectionPhase::pairing:
        case ConnectionPhase::waitingForPeer: status = "正在连接"; break;
        case ConnectionPhase::ready: status = "已连接"; break;
        case ConnectionPhase::reconnecting: status = "正在重新连接"; break;
        case ConnectionPhase::releasing: status = "正在断开连接"; break;
        default: status = state.connection.listening ? "等待连接" : "服务已暂停"; break;
        }
    }
    // The name test matters as well: in these phases an empty name falls through to the status as
    // the title instead of leaving a blank line.
    const bool peerPhase = phase == ConnectionPhase::connecting || phase == ConnectionPhase::pairing ||
                           phase == ConnectionPhase::waitingForPeer || phase == ConnectionPhase::ready ||
                           phase == ConnectionPhase::reconnecting;
    if (peerPhase && !state.connection.peerName.empty()) return {q(state.connection.peerName), status};
    return {status, q(state.subtitle())};
}

// Runs for each delivered state and sets each widget's visibility and text afresh, so no step
// relies on what the previous state was. Only the settings pane is handled as a change, by
// comparing the flag with settings_.
void MacAudioScreen::render(const AppState& state) {
    // Settings replace the main content while the store asks for them.
    if (state.diagnostics.showingSettings && !settings_) {
        // Built anew for each visit and only when none exists, so further states arriving while it
        // is open do not replace it.
        settings_ = new MacDiagnosticsSettings(store_, driverStore_);
        stack_->addWidget(settings_);
        stack_->setCurrentWidget(settings_);
        setMinimumSize(520, 420);
    } else if (!state.diagnostics.showingSettings && settings_) {
        // The main content is made current before the pane leaves the stack. Deletion is deferred
        // because the state change may come from a control inside the pane, whose handler is then
        // still running; clearing the pointer marks the pane as gone.
        stack_->setCurrentWidget(main_);
        stack_->removeWidget(settings_);
        settings_->deleteLater();
        settings_ = nullptr;
    }
    // The pane sets a smaller minimum, 520 by 420, so the larger one is restored once it is gone.
    if (!settings_) setMinimumSize(620, 520);

    const auto phase = state.connection.phase;
    const auto [name, subtitle] = connectionCardTexts(state);
    connectionCard_->set(name, subtitle, true, phase == ConnectionPhase::ready);

    const bool waiting = phase == ConnectionPhase::waitingForPeer;
    // Waiting for the peer counts as pairing even with no code left. A code without waiting shows
    // the code and the confirm button; waiting shows the busy bar, plus the code if the state
    // still has one. The session card is hidden in both cases.
    const bool pairing = state.connection.pairingCode.has_value() || waiting;
    pairingCard_->setVisible(pairing);
    session_->setVisible(!pairing);
    pairingCard_->setTexts(q(state.title()), q(state.subtitle()));
    pairingCode_->setText(state.connection.pairingCode ? q(*state.connection.pairingCode) : QString());
    pairingCode_->setVisible(state.connection.pairingCode.has_value());
    confirm_->setVisible(pairing && !waiting);
    // Disabled as well as hidden, so the keyboard shortcut cannot confirm a second time while
    // waiting for the peer.
    confirm_->setEnabled(pairing && !waiting);
    waiting_->setVisible(waiting);
    waiting_->setAccessibleName(q(state.title()));

    // While reconnecting, audio can be stopped without giving up the connection; the button beside
    // it, which cancels, does the latter.
    stopAudio_->setVisible(phase == ConnectionPhase::reconnecting);

    // An empty label means there is nothing to offer, and the button is hidden. That is so while
    // releasing, and whenever the state counts as connected in a phase not named here.
    QString label;
    if (phase == ConnectionPhase::connecting || phase == ConnectionPhase::reconnecting) {
        label = "取消连接";
    } else if (phase == ConnectionPhase::ready) {
        label = "断开连接";
    } else if (!state.connected() && phase != ConnectionPhase::releasing) {
        label = state.connection.listening ? "暂停服务" : "开始等待连接";
    }
    connectionButton_->setText(label);
    connectionButton_->setVisible(!label.isEmpty());
}

} // namespace jorvale::app
