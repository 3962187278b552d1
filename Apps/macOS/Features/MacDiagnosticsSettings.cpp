/*
 * Builds the diagnostics page of the settings: driver states, the log switch, live status lines
 * and a log browser stacked over them. Two stores drive it: a binding passes each store's state to
 * a render function, and buttons send actions back instead of changing the display themselves. The
 * log switch takes a longer path, since a click writes a user default and the observer of that key
 * then informs the diagnostic center. The process-wide browser factory and diagnostic sources are
 * plain hooks: sources must be set before a page is constructed, while the factory is looked up
 * when the browser is opened.
 */
#include "Apps/macOS/Features/MacDiagnosticsSettings.h"

#include <QDesktopServices>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QProgressBar>
#include <QScrollArea>
#include <QShowEvent>

#include "Apps/macOS/Features/DesignSystem.h"
#include "Platform/Foundation/MainExecutor.h"

namespace jorvale::app {
namespace {

using features::AudioAppFeature;
using features::DiagnosticsFeature;
using features::DriverStatusFeature;

QString q(const std::string& text) { return QString::fromStdString(text); }
// The length goes along because a view need not end in a null byte.
QString q(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<int>(text.size())); }

QLabel* secondary(const QString& text) {
    auto* label = plainLabel(text);
    label->setStyleSheet(QString("color: %1;").arg(Palette::secondary().name()));
    return label;
}

// One selectable state line.
QLabel* stateLine(const QString& text) {
    auto* label = plainLabel(text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    label->setContentsMargins(6, 6, 6, 6);
    return label;
}

// A function-local static is built on first use, so the factory can be set at any point of
// startup. While it is empty, showLogs does nothing.
MacDiagnosticsSettings::BrowserFactory& browserFactory() {
    static MacDiagnosticsSettings::BrowserFactory factory;
    return factory;
}
// Not owned. Null selects the shared center, and a center set here must outlive each page built
// with it, because the log switch keeps a reference.
DiagnosticCenter*& centerSource() {
    static DiagnosticCenter* center = nullptr;
    return center;
}
platform::UserDefaults*& defaultsSource() {
    static platform::UserDefaults* defaults = nullptr;
    return defaults;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

DriverStatusPanel::DriverStatusPanel(DriverStore& store, OpenURL openURL, QWidget* parent)
    : QWidget(parent), store_(store), openURL_(std::move(openURL)) {
    setObjectName("driverStatusPanel");
    if (!openURL_) openURL_ = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(12);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* header = new QHBoxLayout;
    auto* title = plainLabel("音频组件");
    QFont f = title->font();
    f.setBold(true);
    title->setFont(f);
    auto* progress = new QProgressBar;
    progress->setObjectName("driverCheckProgress");
    // An equal minimum and maximum turn the bar into a busy indicator without a percentage.
    progress->setRange(0, 0);
    progress->setMaximumWidth(60);
    progress->setTextVisible(false);
    progress->setAccessibleName("正在检查音频组件");
    progress_ = progress;
    recheck_ = new QPushButton("重新检查");
    recheck_->setObjectName("recheckDrivers");
    connect(recheck_, &QPushButton::clicked, this, [this] { store_.send(DriverStatusFeature::Refresh{}); });
    header->addWidget(title);
    header->addStretch(1);
    header->addWidget(progress_);
    header->addWidget(recheck_);
    layout->addLayout(header);
    rows_ = new QVBoxLayout;
    rows_->setSpacing(12);
    layout->addLayout(rows_);
    placeholder_ = secondary("");
    placeholder_->setObjectName("driverPlaceholder");
    layout->addWidget(placeholder_);
    auto* installer = new QPushButton("下载安装包／重新安装");
    installer->setObjectName("openInstaller");
    connect(installer, &QPushButton::clicked, this, [this] {
        const QUrl url(QString::fromLatin1(kInstallerPageURL), QUrl::StrictMode);
        // Anything that fails strict parsing or is not https is dropped, so the click then has no
        // effect.
        if (url.isValid() && url.scheme() == "https") openURL_(url);
    });
    layout->addWidget(installer);
    auto* note = secondary("安装器会请求系统管理员授权。驱动更新后请重启 Mac；检测不会播放声音。");
    layout->addWidget(note);

    // Back to active: check again (the state present when the panel appears does not count).
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        // A hidden panel skips this check; showEvent makes up for it when the panel appears.
        if (state == Qt::ApplicationActive && isVisible()) store_.send(DriverStatusFeature::Refresh{});
    });
    // Bound after the widgets exist, because render uses the progress bar, the button, the rows
    // and the placeholder.
    binding_ = std::make_unique<StoreBinding<DriverStore>>(
        store_, [this](const DriverStatusFeature::State& s) { render(s); });
}

DriverStatusPanel::~DriverStatusPanel() = default;

void DriverStatusPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. Only a show made by the application itself starts a check here.
    if (!event->spontaneous()) store_.send(DriverStatusFeature::Refresh{});
}

// Gives an empty string when no build is installed, which makes render leave the line out. With
// build "12" installed and none loaded, the result is "已安装 12 · 已加载 尚未确认".
QString DriverStatusPanel::buildLine(const AudioDriverStatus& status) {
    if (!status.installedBuild()) return {};
    const QString loaded = status.loadedBuild() ? q(*status.loadedBuild()) : QString("尚未确认");
    return "已安装 " + q(*status.installedBuild()) + " · 已加载 " + loaded;
}

// Rebuilds the driver blocks from scratch on each state, so no pointer to a block or its labels
// may be kept between calls.
void DriverStatusPanel::render(const DriverStatusFeature::State& state) {
    progress_->setVisible(state.checking);
    recheck_->setEnabled(!state.checking);
    // takeAt hands over the layout item but does not delete its widget, so both are deleted here.
    // The loop ends when takeAt returns null on an empty layout.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& driver : state.drivers) {
        auto* block = new QWidget;
        block->setObjectName(QString("driver.") + q(driver.kind().caseName()));
        auto* lines = new QVBoxLayout(block);
        lines->setContentsMargins(0, 0, 0, 0);
        lines->setSpacing(4);
        auto* top = new QHBoxLayout;
        top->addWidget(plainLabel(q(driver.kind().name())));
        top->addStretch(1);
        auto* phase = plainLabel(q(driver.phase().title()));
        phase->setObjectName("driverPhase");
        const bool ready = driver.phase() == AudioDriverStatus::Phase::ready;
        phase->setStyleSheet(QString("color: %1;").arg((ready ? Palette::success() : Palette::secondary()).name()));
        top->addWidget(phase);
        lines->addLayout(top);
        auto* detail = secondary(q(driver.detail()));
        detail->setObjectName("driverDetail");
        lines->addWidget(detail);
        const QString build = buildLine(driver);
        if (!build.isEmpty()) {
            auto* line = secondary(build);
            line->setObjectName("driverBuild");
            lines->addWidget(line);
        }
        rows_->addWidget(block);
    }
    // The placeholder stands in only while there are no drivers: during a first check it reads
    // "正在检查…". A recheck with known drivers keeps their rows and shows just the progress bar.
    placeholder_->setVisible(state.drivers.empty());
    placeholder_->setText(state.checking ? "正在检查…" : "尚未检查音频组件");
}

// ---------------------------------------------------------------------------------------------------------

LocalDiagnosticRecordingToggle::LocalDiagnosticRecordingToggle(const QString& title, DiagnosticCenter& center,
                                                               platform::UserDefaults& defaults, QWidget* parent)
    : QCheckBox(title, parent), center_(center), defaults_(defaults) {
    setObjectName("logModeToggle");
    setChecked(defaults_.boolForKey(DiagnosticCenter::kLogModeKey));
    // The user's click stores the value; only the stored value's change reaches the center (observer).
    connect(this, &QCheckBox::clicked, this, [this](bool checked) {
        try {
            defaults_.setBool(DiagnosticCenter::kLogModeKey, checked);
        } catch (const platform::UserDefaultsError&) {
            // The file could not be written: the center still follows the switch for this run.
            center_.applyLogMode(checked);
        }
    });
    // The observer is delivered through the main executor, so a call may still be waiting when the
    // switch is destroyed. The weak pointer lets such a call notice this before it touches any
    // member.
    std::weak_ptr<bool> alive = alive_;
    observer_ = defaults_.addObserver(platform::MainExecutor::executor(), [this, alive](const std::string& key) {
        if (!alive.lock() || key != DiagnosticCenter::kLogModeKey) return;
        // Reads the current value rather than assuming the one that caused the call. If the key
        // goes on and off before delivery, both calls see off and the center ends up off.
        const bool value = defaults_.boolForKey(DiagnosticCenter::kLogModeKey);
        setChecked(value);
        center_.applyLogMode(value);
    });
}

LocalDiagnosticRecordingToggle::~LocalDiagnosticRecordingToggle() {
    // Cleared before the observer is removed, so a call already queued returns at its first check.
    alive_.reset();
    defaults_.removeObserver(observer_);
}

void LocalDiagnosticRecordingToggle::showEvent(QShowEvent* event) {
    QCheckBox::showEvent(event);
    if (event->spontaneous()) return;
    const bool stored = defaults_.boolForKey(DiagnosticCenter::kLogModeKey);
    // On a mismatch the center wins over the stored value: with true stored and the center off,
    // false is written. The observer then applies the same value to the center again.
    if (stored != center_.enabled()) {
        try {
            defaults_.setBool(DiagnosticCenter::kLogModeKey, center_.enabled());
        } catch (const platform::UserDefaultsError&) {
        }
    }
    // Runs even when the write failed, so the switch shows what the center is really doing.
    setChecked(center_.enabled());
}

// ---------------------------------------------------------------------------------------------------------

void MacDiagnosticsSettings::setBrowserFactory(BrowserFactory factory) { browserFactory() = std::move(factory); }

// Affects only pages constructed afterwards, since the constructor reads both pointers once.
// Passing null for either returns to the shared center or the standard defaults.
void MacDiagnosticsSettings::setDiagnosticSources(DiagnosticCenter* center, platform::UserDefaults* defaults) {
    centerSource() = center;
    defaultsSource() = defaults;
}

MacDiagnosticsSettings::MacDiagnosticsSettings(AppStore& store, DriverStore& driverStore, QWidget* parent)
    : QWidget(parent), store_(store) {
    setObjectName("diagnosticsSettings");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    layers_ = new QStackedWidget;
    outer->addWidget(layers_);

    settingsLayer_ = new QWidget;
    auto* layout = new QVBoxLayout(settingsLayer_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(20, 20, 20, 20);
    auto* title = plainLabel("设置与运行记录");
    QFont f = title->font();
    f.setBold(true);
    f.setPointSize(f.pointSize() + 5);
    title->setFont(f);
    auto* done = new QPushButton("完成");
    done->setObjectName("settingsDone");
    // Only sends the action; the page does not close itself.
    connect(done, &QPushButton::clicked, this,
            [this] { store_.send(AudioAppFeature::Diagnostics{DiagnosticsFeature::DismissSettings{}}); });
    titleRow->addWidget(title);
    titleRow->addStretch(1);
    titleRow->addWidget(done);
    layout->addLayout(titleRow);
    auto* divider = new QFrame;
    divider->setFrameShape(QFrame::HLine);
    layout->addWidget(divider);

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(16);
    column->addWidget(secondary("在 iPhone 或 iPad 上选择这台 Mac，然后核对配对码。双向音频需要安装两个 Jorvale 驱动。"));
    column->addWidget(new DriverStatusPanel(driverStore));

    // Each box gets a QVBoxLayout, and the static casts of box layouts below rely on that.
    // Changing the layout type here would break them.
    auto group = [](const QString& title) {
        auto* box = new QGroupBox(title);
        auto* boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(6, 6, 6, 6);
        return box;
    };
    auto* sound = group("声音详情");
    metrics_ = stateLine("");
    metrics_->setObjectName("metricsLine");
    sound->layout()->addWidget(metrics_);
    column->addWidget(sound);

    auto* local = group("本地日志");
    auto* localLayout = static_cast<QVBoxLayout*>(local->layout());
    localLayout->setSpacing(10);
    DiagnosticCenter& center = centerSource() ? *centerSource() : DiagnosticCenter::shared();
    platform::UserDefaults& defaults = defaultsSource() ? *defaultsSource() : platform::UserDefaults::standard();
    localLayout->addWidget(new LocalDiagnosticRecordingToggle("日志模式", center, defaults));
    localLayout->addWidget(secondary("开启后会保存连接状态与本机收发的音频。资料仅保存在本机，旧记录会自动清理。"));
    auto* openRow = new QHBoxLayout;
    openRow->addStretch(1);
    auto* open = new QPushButton("查看日志与录音…");
    open->setObjectName("openDiagnosticLibrary");
    connect(open, &QPushButton::clicked, this, [this] { showLogs(); });
    openRow->addWidget(open);
    localLayout->addLayout(openRow);
    column->addWidget(local);

    auto* current = group("当前状态");
    detail_ = stateLine("");
    detail_->setObjectName("detailLine");
    current->layout()->addWidget(detail_);
    column->addWidget(current);

    auto* records = group("运行记录");
    // Starts empty; render appends one line per event.
    events_ = static_cast<QVBoxLayout*>(records->layout());
    records->setObjectName("runRecords");
    column->addWidget(records);
    column->addStretch(1);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    layers_->addWidget(settingsLayer_);

    // Comes last because render writes to the metrics, detail and event widgets created above.
    binding_ = std::make_unique<StoreBinding<AppStore>>(store_, [this](const AppState& s) { render(s); });
}

// The binding goes first, so no state can reach render while the other members are being
// destroyed.
MacDiagnosticsSettings::~MacDiagnosticsSettings() { binding_.reset(); }

void MacDiagnosticsSettings::showLogs() {
    // One browser at a time: a second request while one is open is ignored.
    if (browser_ || !browserFactory()) return;
    browser_ = browserFactory()([this] {
        if (!browser_) return;
        QWidget* browser = browser_;
        // Cleared before the layers change, so a repeated call of this callback returns at once
        // and cannot remove the browser twice.
        browser_ = nullptr;
        // Showing this layer again also sends show events to its children, so the drivers are
        // rechecked and the log switch realigns with the center.
        layers_->setCurrentWidget(settingsLayer_);
        layers_->removeWidget(browser);
        // removeWidget does not delete the page. Deletion waits for the event loop because this
        // callback may be running inside one of the browser's own handlers.
        browser->deleteLater();
    });
    // The stack becomes the parent, so a browser still open is destroyed along with the page.
    layers_->addWidget(browser_);
    layers_->setCurrentWidget(browser_);
}

void MacDiagnosticsSettings::render(const AppState& state) {
    metrics_->setText(q(state.diagnostics.metrics));
    detail_->setText(q(state.diagnostics.detail));
    const auto& events = state.diagnostics.events;
    // Lines are identified by position: update in place, add or remove at the end.
    while (eventLines_.size() > events.size()) {
        // Deleting a label also takes it out of the layout. With five lines and three events, the
        // last two go.
        delete eventLines_.back();
        eventLines_.pop_back();
    }
    for (std::size_t i = 0; i < events.size(); ++i) {
        // True only when a line is missing. With two lines and four events, i = 2 and i = 3 each
        // append one, so the index below is always valid.
        if (i == eventLines_.size()) {
            auto* line = stateLine("");
            line->setObjectName(QString("runRecord.%1").arg(i));
            events_->addWidget(line);
            eventLines_.push_back(line);
        }
        eventLines_[i]->setText(q(events[i]));
    }
}

} // namespace jorvale::app
