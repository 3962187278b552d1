/*
 * Lays out a fixed-size panel as header, session card and footer, and keeps it in step with the
 * application store. State comes in through the store binding, which calls render() for the
 * header's peer line; the session card follows the same store through a binding of its own. The
 * user's choices go out as store actions or through the two Shell callbacks. State changes leave
 * the actions menu alone: it is filled from the current state each time it is about to open. The
 * help popup is created on first use and reused after that.
 */
#include "Apps/macOS/Features/MacAudioMenu.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "Apps/macOS/Features/DesignSystem.h"
#include "Apps/macOS/Features/MacAudioScreen.h"
#include "Shared/Presentation/TevraAudioAppearance.h"
#include "Shared/Presentation/TevraAudioHeader.h"

namespace jorvale::app {
namespace {
using features::AudioAppFeature;
using features::ConnectionFeature;
using features::DiagnosticsFeature;
} // namespace

MacAudioMenu::MacAudioMenu(AppStore& store, Shell shell, AudioWaveformMonitor* waveform, QWidget* parent)
    : QWidget(parent), store_(store), shell_(std::move(shell)) {
    setObjectName("macAudioMenu");
    setFixedSize(320, 420);
    // The menu-bar window is drawn in the dark scheme whatever the desktop's.
    const TevraScheme scheme = TevraScheme::dark;
    TevraAudioAppearance::forceScheme(*this, scheme);
    setAutoFillBackground(true);
    // Everything inside is styled by this sheet, so it carries the scheme's text colour to them.
    setStyleSheet(QString("QWidget#macAudioMenu { background: %1; } QWidget#macAudioMenu, QWidget#macAudioMenu QWidget { color: %2; }")
                      .arg(TevraAudioAppearance::background(scheme).name(), TevraAudioAppearance::text(scheme).name()));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(18, 18, 18, 18);
    layout->setSpacing(12);

    // The shared header: its peer line follows the connection (render()), its help button the popover.
    header_ = new TevraAudioHeader(tevraFont("headline"), std::nullopt, "Jorvale", std::nullopt, [this] { toggleHelp(); });
    header_->setObjectName("menuHeader");
    layout->addWidget(header_);

    session_ = new MacTevraAudioControl(store_, MacTevraAudioControl::Layout::menu, waveform);
    layout->addWidget(session_);
    layout->addStretch(1);

    auto* footer = new QHBoxLayout;
    const QString footerStyle = QString("color: %1; border: none;").arg(TevraAudioAppearance::secondary(scheme).name());
    auto* open = new QPushButton("打开主窗口");
    open->setObjectName("openMainWindow");
    open->setFlat(true);
    open->setFont(tevraFont("footnote"));
    open->setStyleSheet(footerStyle);
    // Either Shell callback may be left empty, so it is tested before each call; a click then does
    // nothing.
    connect(open, &QPushButton::clicked, this, [this] {
        if (shell_.openMainWindow) shell_.openMainWindow();
    });
    more_ = new QToolButton;
    more_->setObjectName("moreActions");
    more_->setText(QString::fromUtf8("\xE2\x8B\xAF"));
    more_->setAccessibleName("更多操作");
    more_->setPopupMode(QToolButton::InstantPopup);
    more_->setFont(tevraFont("footnote"));
    more_->setStyleSheet(footerStyle);
    // The button owns the menu, so both go together. The menu opens as a window of its own, which
    // is why the dark palette is set on it directly.
    menu_ = new QMenu(more_);
    menu_->setObjectName("actionsMenu");
    menu_->setPalette(TevraAudioAppearance::palette(scheme));
    more_->setMenu(menu_);
    footer->addWidget(open);
    footer->addStretch(1);
    footer->addWidget(more_);
    layout->addLayout(footer);

    // Built when it opens: an item's own action changes the state, and the items must outlive that.
    connect(menu_, &QMenu::aboutToShow, this, [this] { rebuildMenu(store_.state()); });
    // Filled once here too, so that actionsMenu() already has its items before the first opening.
    rebuildMenu(store_.state());
    // Made last: render() writes to header_, which has to exist before a state can be delivered.
    binding_ = std::make_unique<StoreBinding<AppStore>>(store_, [this](const AppState& s) { render(s); });
}

// Ends the subscription while the child widgets still exist. Its callback captures this, and the
// children are deleted only later, in the QWidget destructor.
MacAudioMenu::~MacAudioMenu() { binding_.reset(); }

// Reads the text back from the header's own label, so there is no second copy to keep current.
// isHidden() reports whether the label itself was hidden; isVisible() would also be false whenever
// the whole menu window is closed.
QString MacAudioMenu::peerLine() const {
    auto* peer = header_->findChild<QLabel*>("tevraHeaderPeer");
    return peer && !peer->isHidden() ? peer->text() : QString();
}

void MacAudioMenu::toggleHelp() {
    if (!helpPopup_) {
        helpPopup_ = new QWidget(this, Qt::Popup | Qt::FramelessWindowHint);
        helpPopup_->setObjectName("menuHelp");
        // A window of its own: it takes the menu's palette explicitly.
        helpPopup_->setPalette(TevraAudioAppearance::palette(TevraAudioAppearance::schemeOf(*this)));
        helpPopup_->setFixedSize(320, 366);
        auto* l = new QVBoxLayout(helpPopup_);
        l->setContentsMargins(0, 0, 0, 0);
        // The close callback captures the popup pointer alone. The help page that holds the
        // callback is a child of that popup and so cannot outlive it.
        QWidget* popup = helpPopup_;
        l->addWidget(new TevraAudioHelp(std::function<void()>([popup] { popup->hide(); }),
                                        []() -> QWidget* { return nullptr; }));
    }
    if (helpPopup_->isVisible()) {
        helpPopup_->hide();
        return;
    }
    // Attached to the header: centred under it, kept on its screen.
    QPoint at = header_->mapToGlobal(QPoint((header_->width() - helpPopup_->width()) / 2, header_->height()));
    if (QScreen* screen = header_->screen()) {
        const QRect room = screen->availableGeometry();
        // QRect::right() is left + width - 1, hence the + 1. On a screen area from 0 with width
        // 1440, right() is 1439 and the largest x is 1440 - 320 = 1120. The inner max keeps the
        // upper bound from falling below the lower one on an area smaller than the popup, which
        // std::clamp does not allow.
        at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - helpPopup_->width())));
        at.setY(std::clamp(at.y(), room.top(), std::max(room.top(), room.bottom() + 1 - helpPopup_->height())));
    }
    helpPopup_->move(at);
    helpPopup_->show();
}

// The peer line appears in the ready phase alone; while reconnecting it is gone, though the menu
// still offers to disconnect.
void MacAudioMenu::render(const AppState& state) {
    if (state.connection.phase == ConnectionPhase::ready) {
        header_->setPeer(state.connection.peerName + " 已连接");
    } else {
        header_->setPeer(std::nullopt);
    }
}

// clear() deletes the actions the menu owns together with their connections, so repeated openings
// do not pile up items or handlers.
void MacAudioMenu::rebuildMenu(const AppState& state) {
    menu_->clear();
    if (state.connected() || state.connection.phase == ConnectionPhase::reconnecting) {
        QAction* disconnect = menu_->addAction("断开连接");
        disconnect->setObjectName("menuDisconnect");
        connect(disconnect, &QAction::triggered, this,
                [this] { store_.send(AudioAppFeature::Connection{ConnectionFeature::Disconnect{}}); });
    }
    QAction* service = menu_->addAction(state.connection.listening ? "暂停服务" : "开始等待连接");
    service->setObjectName("menuToggleService");
    connect(service, &QAction::triggered, this,
            [this] { store_.send(AudioAppFeature::Connection{ConnectionFeature::ToggleService{}}); });
    QAction* settings = menu_->addAction("设置与运行记录");
    settings->setObjectName("menuSettings");
    // The window is opened first, then the store is asked for the settings;
    // MacAudioScreen::render() swaps its pane in when the state says so.
    connect(settings, &QAction::triggered, this, [this] {
        if (shell_.openMainWindow) shell_.openMainWindow();
        store_.send(AudioAppFeature::Diagnostics{DiagnosticsFeature::ShowSettings{}});
    });
    menu_->addSeparator();
    QAction* quit = menu_->addAction("退出 Jorvale");
    quit->setObjectName("menuQuit");
    connect(quit, &QAction::triggered, this, [this] {
        if (shell_.quit) shell_.quit();
    });
}

} // namespace jorvale::app
