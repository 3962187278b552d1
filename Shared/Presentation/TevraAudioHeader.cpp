/*
 * Builds the title row and the scrolling help page from Qt widgets and connects their buttons to
 * closures given at construction. Colours are applied through style sheets, which do not follow
 * the palette by themselves, so both classes recompute them in applyScheme(), once at the end of
 * construction and again on a PaletteChange event. The scheme comes from
 * TevraAudioAppearance::schemeOf(), so a scheme forced on a surrounding window is honoured.
 */
#include "Shared/Presentation/TevraAudioHeader.h"

#include <QAction>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

#include "Shared/Presentation/TevraAudioAppearance.h"

namespace jorvale {

namespace {

// Passes the length explicitly because a string_view need not end in a null character.
QString text(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

// Written with alpha, in the #AARRGGBB form that style sheets accept: (110, 114, 124) becomes
// "color: #ff6e727c;".
QString colourStyle(const QColor& colour) { return QStringLiteral("color: %1;").arg(colour.name(QColor::HexArgb)); }

constexpr std::array<TevraAudioHelp::Item, 4> kItems{{
    {"开启和停止", "点圆钮同时开启麦克风和播放，再点方块一起停止。开启过程中也可以取消。"},
    {"耳机与内建音频", "有耳机时使用系统选定的耳机。没有耳机时，使用 iPhone 或 iPad 的内建麦克风和扬声器。"},
    {"声音去哪儿", "Mac 的声音在 iPhone 或 iPad 上播放。你说的话只传给 Mac，本机不会回放。"},
    {"权限与中断", "如果缺少麦克风权限，到系统设置允许访问。音频中断但设备仍连接时，可以点圆钮重试。"},
}};

} // namespace

// Sets size and weight only, leaving the family at the application's default. A style name not
// listed here gets 13 points, regular.
QFont tevraFont(std::string_view style) {
    QFont font;
    if (style == "title2") {
        font.setPointSizeF(17);
        font.setBold(true);
    } else if (style == "headline") {
        font.setPointSizeF(13);
        font.setBold(true);
    } else if (style == "footnote") {
        font.setPointSizeF(10);
    } else if (style == "caption") {
        font.setPointSizeF(10);
    } else {
        font.setPointSizeF(13);
    }
    return font;
}

TevraAudioHeader::TevraAudioHeader(QFont size, std::optional<std::string> peer, std::string title,
                                   std::optional<std::function<void()>> settings, std::function<void()> help,
                                   QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);

    auto* titleLabel = new QLabel(QString::fromStdString(title), this);
    // `size` was passed by value, so making it bold leaves the caller's font as it was.
    size.setBold(true);
    titleLabel->setFont(size);
    titleLabel->setObjectName("tevraHeaderTitle");
    titleLabel->setAccessibleDescription(QStringLiteral("heading"));
    row->addWidget(titleLabel, 0, Qt::AlignVCenter);
    row->addSpacing(8);
    row->addStretch(1);

    if (peer) setPeer(peer);

    help_ = new QPushButton(tr("帮助"), this);
    help_->setObjectName("openHelp");
    help_->setFlat(true);
    help_->setFont(tevraFont("footnote"));
    help_->setMinimumSize(44, 44);
    // An empty `help` is accepted and the click does nothing. With `this` as context, the
    // connection ends when the header is destroyed.
    QObject::connect(help_, &QPushButton::clicked, this, [help = std::move(help)] { if (help) help(); });
    row->addWidget(help_, 0, Qt::AlignVCenter);

    // The optional alone decides whether the button exists. An engaged one must hold a callable
    // function, since the click handler calls it without a check.
    if (settings) {
        auto* settingsButton = new QToolButton(this);
        settingsButton->setObjectName("openSettings");
        settingsButton->setText(QStringLiteral("设置"));
        settingsButton->setAccessibleName(QStringLiteral("设置"));
        settingsButton->setIcon(QIcon::fromTheme(QStringLiteral("preferences-system")));
        settingsButton->setToolButtonStyle(Qt::ToolButtonIconOnly);
        settingsButton->setAutoRaise(true);
        settingsButton->setMinimumSize(44, 44);
        QObject::connect(settingsButton, &QToolButton::clicked, this, [action = std::move(*settings)] { action(); });
        row->addWidget(settingsButton, 0, Qt::AlignVCenter);
    }
    applyScheme();
}

// The label is made when the first peer arrives and is then kept: a later nullopt clears and hides
// it, and the next peer reuses it. Clearing a peer that was never set creates nothing.
void TevraAudioHeader::setPeer(const std::optional<std::string>& peer) {
    if (!peer_ && !peer) return;
    if (!peer_) {
        peer_ = new QLabel(this);
        // Keeps markup-like characters in a peer's name as literal text; a QLabel would otherwise
        // detect and render rich text.
        peer_->setTextFormat(Qt::PlainText);
        peer_->setObjectName("tevraHeaderPeer");
        // The font has to be set before the height limit below, which is taken from its line
        // spacing.
        peer_->setFont(tevraFont("caption"));
        peer_->setWordWrap(true);
        // At most two lines.
        peer_->setMaximumHeight(peer_->fontMetrics().lineSpacing() * 2);
        // The cast relies on the constructor having installed a QHBoxLayout; changing the layout
        // type there means changing it here.
        auto* row = static_cast<QHBoxLayout*>(layout());
        row->insertWidget(row->indexOf(help_), peer_, 0, Qt::AlignVCenter);
        // A new label has no style yet, and no palette event need follow to give it one.
        applyScheme();
    }
    peer_->setText(peer ? QString::fromStdString(*peer) : QString());
    peer_->setVisible(peer.has_value());
}

void TevraAudioHeader::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyScheme();
}

void TevraAudioHeader::applyScheme() {
    const QColor& secondary = TevraAudioAppearance::secondary(TevraAudioAppearance::schemeOf(*this));
    // Both pointers need their checks: a peer given to the constructor brings setPeer() here
    // before help_ exists, and a header without a peer has no label.
    if (peer_) peer_->setStyleSheet(colourStyle(secondary));
    if (help_) help_->setStyleSheet(QStringLiteral("QPushButton { border: none; %1 }").arg(colourStyle(secondary)));
}

const std::array<TevraAudioHelp::Item, 4>& TevraAudioHelp::items() { return kItems; }

QWidget* TevraAudioHelp::helpItem(std::string_view title, std::string_view body) {
    // Returned without a parent, so the caller owns it until it is put into a widget's layout, as
    // the help page does.
    auto* item = new QWidget;
    auto* stack = new QVBoxLayout(item);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(4);
    auto* titleLabel = new QLabel(text(title), item);
    titleLabel->setFont(tevraFont("headline"));
    auto* bodyLabel = new QLabel(text(body), item);
    bodyLabel->setFont(tevraFont("footnote"));
    bodyLabel->setWordWrap(true);
    // This name is how TevraAudioHelp::applyScheme() finds the bodies to recolour; renaming it
    // here alone would leave them in the colour set below.
    bodyLabel->setObjectName("tevraHelpBody");
    // A starting colour from the application's scheme, since the item has no parent yet through
    // which a forced scheme could be found.
    bodyLabel->setStyleSheet(colourStyle(TevraAudioAppearance::secondary()));
    stack->addWidget(titleLabel);
    stack->addWidget(bodyLabel);
    // Joins title and body so that assistive technology can announce the item as one piece.
    item->setAccessibleName(text(title) + QStringLiteral("，") + text(body));
    item->setObjectName("tevraHelpItem");
    return item;
}

TevraAudioHelp::TevraAudioHelp(std::optional<std::function<void()>> close, std::function<QWidget*()> more,
                               QWidget* parent)
    : QWidget(parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(this);
    scroll_ = scroll;
    scroll->setObjectName("tevraHelpScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    outer->addWidget(scroll);

    auto* content = new QWidget;
    auto* contentRow = new QHBoxLayout(content);
    contentRow->setContentsMargins(20, 20, 20, 20);
    column_ = new QWidget(content);
    column_->setObjectName("tevraHelpColumn");
    // Limits line length on wide windows; the column stays at the top left instead of stretching.
    column_->setMaximumWidth(400);
    contentRow->addWidget(column_, 1, Qt::AlignLeft | Qt::AlignTop);
    auto* stack = new QVBoxLayout(column_);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(12);

    if (close) {
        auto* titleRow = new QHBoxLayout;
        auto* title = new QLabel(tr("使用帮助"), column_);
        title->setObjectName("tevraHelpTitle");
        title->setFont(tevraFont("title2"));
        titleRow->addWidget(title);
        titleRow->addStretch(1);
        auto* done = new QPushButton(QStringLiteral("完成"), column_);
        done->setObjectName("tevraHelpDone");
        // Copied rather than moved, because the Escape shortcut below needs the same closure. As
        // with the header's settings, an engaged optional must hold a callable function.
        QObject::connect(done, &QPushButton::clicked, this, [action = *close] { action(); });
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
        // Escape closes the page only while focus is on it or on a widget inside it, leaving the
        // key free elsewhere in the window.
        escape->setContext(Qt::WidgetWithChildrenShortcut);
        QObject::connect(escape, &QShortcut::activated, this, [action = *close] { action(); });
        titleRow->addWidget(done);
        stack->addLayout(titleRow);
    }
    for (const Item& item : kItems) stack->addWidget(helpItem(item.title, item.body));
    if (more) {
        // The builder runs once, during construction, and the layout gives the returned widget to
        // the column, which then owns it.
        if (QWidget* extra = more()) stack->addWidget(extra);
    }
    stack->addStretch(1);
    // Done after the content has its layout and before applyScheme(). Until this call `content`
    // has no parent, so findChildren() on the page would not reach the bodies.
    scroll->setWidget(content);
    applyScheme();
}

void TevraAudioHelp::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) applyScheme();
}

void TevraAudioHelp::applyScheme() {
    const TevraScheme scheme = TevraAudioAppearance::schemeOf(*this);
    // The second selector goes through the viewport to the content widget, so the surface colour
    // also fills the area behind the items. In the dark scheme the colour is #26282d.
    scroll_->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: %1; }")
                               .arg(TevraAudioAppearance::surface(scheme).name()));
    // The search is recursive, so items made with helpItem() inside the extra view are recoloured
    // too.
    for (QLabel* body : findChildren<QLabel*>("tevraHelpBody")) {
        body->setStyleSheet(colourStyle(TevraAudioAppearance::secondary(scheme)));
    }
}

} // namespace jorvale
