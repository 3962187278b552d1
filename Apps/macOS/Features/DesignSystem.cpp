/*
 * Builds the shared widgets of the windows: plain labels, drawn symbols, the main button and two
 * kinds of card. The cards make their labels with plainLabel(), their background with cardStyle()
 * and their pictures with symbolPixmap(). Colours are read from Palette and written into style
 * sheets as fixed values, so a widget shows a changed colour only after its style is set again.
 */
#include "Apps/macOS/Features/DesignSystem.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLibraryInfo>
#include <QPainter>
#include <QPainterPath>
#include <QTranslator>

namespace jorvale::app {

// Needs the application object to exist and returns false without it. Repeated calls are harmless,
// as the translator is found again by its object name.
bool installQtTranslations() {
    auto* application = QCoreApplication::instance();
    if (!application) return false;
    // One translator per application, kept by it.
    if (application->findChild<QTranslator*>(QStringLiteral("qtTranslations"))) return true;
    auto* translator = new QTranslator(application);
    translator->setObjectName(QStringLiteral("qtTranslations"));
    if (!translator->load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
        !QCoreApplication::installTranslator(translator)) {
        // A translator left behind would be found by the next call and reported as success;
        // deleting it lets that call try again.
        delete translator;
        return false;
    }
    return true;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Names and messages may contain characters that look like markup; as plain text they are
    // shown as written.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    return label;
}

namespace {
// Cards are styled by a property, so that callers can give them their own object names.
QString cardStyle(int radius) {
    return QString("QFrame[card=\"true\"] { background: %1; border-radius: %2px; }")
        .arg(Palette::surface().name())
        .arg(radius);
}
} // namespace

QPixmap symbolPixmap(const QString& name, int size, const QColor& colour) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Shapes are laid out on a 24 by 24 grid and scaled. At size 48, u is 2, so the pen is 4
    // pixels wide and the tip of the shield, at (12, 22), lands on (24, 44).
    const qreal u = size / 24.0;
    p.setPen(QPen(colour, 2 * u, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    if (name == "lock.shield") {
        QPainterPath shield;
        shield.moveTo(12 * u, 2 * u);
        shield.lineTo(21 * u, 5 * u);
        shield.quadTo(21 * u, 17 * u, 12 * u, 22 * u);
        shield.quadTo(3 * u, 17 * u, 3 * u, 5 * u);
        shield.closeSubpath();
        p.drawPath(shield);
        p.drawRoundedRect(QRectF(8.5 * u, 11 * u, 7 * u, 6 * u), u, u);
        // Angles are in sixteenths of a degree, so this is the upper half of the ellipse. Its
        // middle lies at 7.5 + 3.5 = 11, the top edge of the lock's body, so the shackle meets the
        // body.
        p.drawArc(QRectF(9.5 * u, 7.5 * u, 5 * u, 7 * u), 0, 180 * 16);
    } else if (name == "phone") {
        p.drawRoundedRect(QRectF(7 * u, 2 * u, 10 * u, 20 * u), 2 * u, 2 * u);
        // The round cap turns this single point into a dot as wide as the pen.
        p.drawPoint(QPointF(12 * u, 19 * u));
    } else {
        // Any other name ends up here, so an unknown symbol is drawn as a screen with a stand.
        p.drawRoundedRect(QRectF(2 * u, 4 * u, 20 * u, 13 * u), 2 * u, 2 * u);
        p.drawLine(QPointF(8 * u, 21 * u), QPointF(16 * u, 21 * u));
    }
    return pixmap;
}

AudioPrimaryButton::AudioPrimaryButton(const QString& title, bool destructive, bool disabled, QWidget* parent)
    : QPushButton(title, parent) {
    setMinimumHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    QFont f = font();
    f.setBold(true);
    setFont(f);
    setDestructive(destructive);
    setEnabled(!disabled);
}

// Rewrites the whole style sheet, so it can be called again at any time. Only the enabled
// background depends on the flag; a disabled button looks the same either way.
void AudioPrimaryButton::setDestructive(bool destructive) {
    destructive_ = destructive;
    const QColor tint = destructive ? Palette::destructive() : Palette::accent();
    setStyleSheet(QString("QPushButton { background: %1; color: white; border-radius: 8px; padding: 10px; }"
                          "QPushButton:disabled { background: %2; color: %3; }")
                      .arg(tint.name(), Palette::surface().name(), Palette::secondary().name()));
}

AudioStatusCard::AudioStatusCard(const QString& symbol, bool compact, QWidget* parent) : QFrame(parent) {
    setObjectName("statusCard");
    // Set before the style sheet, whose selector tests this property; Qt does not restyle a widget
    // by itself when a property changes later.
    setProperty("card", true);
    setStyleSheet(cardStyle(24));
    auto* layout = new QVBoxLayout(this);
    const int padding = compact ? 20 : 24;
    layout->setContentsMargins(padding, padding, padding, padding);
    layout->setSpacing(compact ? 12 : 20);
    symbol_ = plainLabel(symbol);
    symbol_->setObjectName("statusSymbol");
    // Setting the pixmap below clears the label's text, so the symbol's name is kept in this
    // property.
    symbol_->setProperty("symbolName", symbol);
    symbol_->setAlignment(Qt::AlignCenter);
    symbol_->setFixedHeight(compact ? 48 : 72);
    symbol_->setPixmap(symbolPixmap(symbol, compact ? 38 : 52, Palette::accent()));
    title_ = plainLabel();
    title_->setObjectName("statusTitle");
    title_->setAlignment(Qt::AlignCenter);
    QFont tf = title_->font();
    tf.setPointSize(tf.pointSize() + 5);
    tf.setBold(true);
    title_->setFont(tf);
    subtitle_ = plainLabel();
    subtitle_->setObjectName("statusSubtitle");
    subtitle_->setAlignment(Qt::AlignCenter);
    subtitle_->setStyleSheet(QString("color: %1;").arg(Palette::secondary().name()));
    busy_ = new QProgressBar;
    // An empty range makes Qt show a moving busy bar instead of a percentage.
    busy_->setRange(0, 0);
    busy_->setTextVisible(false);
    busy_->setAccessibleName("正在处理");
    busy_->setVisible(false);
    accessory_ = new QVBoxLayout;
    accessory_->setSpacing(8);
    // The labels and the bar were made without a parent; adding them to the card's layout makes
    // the card their owner.
    layout->addWidget(symbol_);
    layout->addWidget(title_);
    layout->addWidget(subtitle_);
    layout->addWidget(busy_);
    layout->addLayout(accessory_);
}

void AudioStatusCard::setTexts(const QString& title, const QString& subtitle) {
    title_->setText(title);
    subtitle_->setText(subtitle);
}

void AudioStatusCard::setBusy(bool busy) { busy_->setVisible(busy); }
// isHidden() reflects the flag set by setBusy() even while the card or its window is not shown;
// isVisible() would be false then.
bool AudioStatusCard::busy() const { return !busy_->isHidden(); }

AudioDeviceCard::AudioDeviceCard(QWidget* parent) : QFrame(parent) {
    setObjectName("deviceCard");
    setProperty("card", true);
    setStyleSheet(cardStyle(24));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(24, 12, 24, 12);
    layout->setSpacing(16);
    image_ = new QLabel;
    image_->setFixedSize(24, 24);
    image_->setAlignment(Qt::AlignCenter);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(4);
    name_ = plainLabel();
    name_->setObjectName("deviceName");
    subtitle_ = plainLabel();
    subtitle_->setObjectName("deviceSubtitle");
    texts->addWidget(name_);
    texts->addWidget(subtitle_);
    layout->addWidget(image_);
    // The stretch of 1 gives the texts all the width left beside the fixed 24 pixel image.
    layout->addLayout(texts, 1);
}

// Sets every part that depends on the device, so one card can be reused for another. Connection
// changes only the subtitle's colour; the kind of peer changes the picture and the minimum height.
void AudioDeviceCard::set(const QString& name, const QString& subtitle, bool mobilePeer, bool isConnected) {
    image_->setPixmap(symbolPixmap(mobilePeer ? "phone" : "desktop", 24, Palette::text()));
    setMinimumHeight(mobilePeer ? 70 : 76);
    name_->setText(name);
    name_->setStyleSheet(QString("color: %1;").arg(Palette::text().name()));
    subtitle_->setText(subtitle);
    subtitle_->setStyleSheet(
        QString("color: %1;").arg((isConnected ? Palette::success() : Palette::secondary()).name()));
    // Joins both texts so that assistive software can announce the card as a whole.
    setAccessibleName(name + "，" + subtitle);
}

} // namespace jorvale::app
