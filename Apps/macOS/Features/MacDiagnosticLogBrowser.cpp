/*
 * Lists the stored diagnostic records and lets the user export, share, select and clear them.
 * Refreshing, clearing and exporting each set busy_, redraw, and run as a coroutine that ends by
 * clearing busy_ and calling render(), so one such operation runs at a time. render() derives the
 * whole page from the member state and rebuilds the rows, which is why a row's callbacks are
 * posted to the event loop. A coroutine can outlive the page, so it works on its own copy of the
 * library and checks alive_ after each wait before touching members.
 */
#include "Apps/macOS/Features/MacDiagnosticLogBrowser.h"

#include <algorithm>

#include <QDateTime>
#include <QDesktopServices>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QScrollArea>
#include <QShowEvent>
#include <QUrl>

#include "Apps/macOS/Features/DesignSystem.h"
#include "Platform/Foundation/MainExecutor.h"
#include "Platform/Foundation/Task.h"

namespace jorvale::app {
namespace {

using Entry = DiagnosticLibrary::Entry;

QString q(const std::string& text) { return QString::fromStdString(text); }

QLabel* secondaryLabel(const QString& text) {
    auto* label = plainLabel(text);
    label->setStyleSheet(QString("color: %1;").arg(Palette::secondary().name()));
    return label;
}

QLabel* badge(const QString& text, const QColor& colour) {
    auto* label = plainLabel(text);
    label->setWordWrap(false);
    // The given colour serves as a faint fill. HexArgb is needed in the style sheet because plain
    // name() leaves out the alpha and would give a solid block.
    QColor background = colour;
    background.setAlphaF(0.12);
    label->setStyleSheet(QString("background: %1; border-radius: 5px; padding: 3px 6px;").arg(background.name(QColor::HexArgb)));
    // At its natural size: never stretched to the row's height.
    label->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return label;
}

// Takes seconds since the epoch with a fraction and keeps milliseconds, so 1.5 becomes 1500. The
// date follows the system's short format, while the time stays in 24-hour form with seconds so
// that records close together can be told apart.
QString timeText(double createdAt) {
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(createdAt * 1000.0));
    const QLocale locale = QLocale::system();
    return locale.toString(time.date(), QLocale::ShortFormat) + " " + locale.toString(time.time(), "HH:mm:ss");
}

} // namespace

// ---------------------------------------------------------------------------------------------------------

DiagnosticCheckmark::DiagnosticCheckmark(bool checked, bool mixed, QWidget* parent) : QLabel(parent) {
    setFixedSize(18, 18);
    set(checked, mixed);
}

// Mixed wins over checked, both in the property and in the drawing, so a caller may pass both. The
// "mark" property carries the state in a form that can be read without looking at the pixels.
void DiagnosticCheckmark::set(bool checked, bool mixed) {
    checked_ = checked;
    mixed_ = mixed;
    setProperty("mark", mixed ? "mixed" : checked ? "checked" : "empty");
    QPixmap pixmap(18, 18);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that the one-pixel outline of the empty box falls on whole pixels
    // and is not cut off at the edge.
    const QRectF box(0.5, 0.5, 17, 17);
    if (checked || mixed) {
        p.setPen(Qt::NoPen);
        p.setBrush(Palette::accent());
        p.drawRoundedRect(box, 4, 4);
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        if (mixed) {
            p.drawLine(QPointF(5, 9), QPointF(13, 9));
        } else {
            p.drawPolyline(QPolygonF({QPointF(4.5, 9.5), QPointF(7.5, 12.5), QPointF(13.5, 5.5)}));
        }
    } else {
        p.setPen(QPen(Palette::secondary(), 1));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(box, 4, 4);
    }
    setPixmap(pixmap);
}

// ---------------------------------------------------------------------------------------------------------

QString MacDiagnosticRow::kindText(const Entry& entry) {
    if (const auto* file = std::get_if<DiagnosticAudioFile>(&entry.source)) {
        return file->stream.direction == DiagnosticDirection::send ? "发送录音" : "接收录音";
    }
    return "状态日志";
}

// Only recordings can be incomplete: either cut short or with at least one missing frame. For a
// log the pointer is null and the result is false.
bool MacDiagnosticRow::incomplete(const Entry& entry) {
    const auto* file = std::get_if<DiagnosticAudioFile>(&entry.source);
    return file && (file->truncated || file->missingFrames > 0);
}

// Builds one of two forms. While selecting, the row has a checkmark and reacts as a whole to
// clicks; otherwise it has a symbol and its own export and share buttons. The checked state is
// fixed at construction, and a change of selection brings a new row through the browser's
// render().
MacDiagnosticRow::MacDiagnosticRow(const Entry& entry, DiagnosticLibrary library, bool selecting, bool checked,
                                   std::function<void()> toggle, std::function<void()> exportEntry, QWidget* parent)
    : QFrame(parent), entry_(entry), library_(library), selecting_(selecting), toggle_(std::move(toggle)) {
    setObjectName(selecting ? q("selectRecord." + entry.id) : q("diagnosticRow." + entry.id));
    setMinimumHeight(59);
    setToolTip(q(entry.filename));
    if (selecting) {
        setAccessibleName(q(entry.title()) + "，" + q(entry.filename));
        setAccessibleDescription(checked ? "已选择" : "未选择");
        setCursor(Qt::PointingHandCursor);
    }
    QColor tint = Palette::accent();
    tint.setAlphaF(0.1);
    // The row alone gets the background: a selector by class would match its labels (frames too) and tint
    // them a second time.
    setProperty("diagnosticRow", true);
    setStyleSheet(QString("*[diagnosticRow=\"true\"] { background: %1; }")
                      .arg(selecting && checked ? tint.name(QColor::HexArgb) : Palette::surface().name()));
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(20, 6, 20, 6);
    layout->setSpacing(12);
    if (selecting) {
        layout->addWidget(new DiagnosticCheckmark(checked, false));
    } else {
        const auto* file = std::get_if<DiagnosticAudioFile>(&entry.source);
        auto* symbol = plainLabel(!file ? QString::fromUtf8("\xE2\x89\xA1")
                                        : file->stream.direction == DiagnosticDirection::send
                                              ? QString::fromUtf8("\xE2\x86\x97")
                                              : QString::fromUtf8("\xE2\x86\x99"));
        symbol->setObjectName("rowSymbol");
        symbol->setAlignment(Qt::AlignCenter);
        symbol->setFixedSize(32, 32);
        symbol->setStyleSheet(QString("color: %1; background: %2; border-radius: 8px;")
                                  .arg(Palette::accent().name(), tint.name(QColor::HexArgb)));
        layout->addWidget(symbol);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* kind = plainLabel(kindText(entry));
    kind->setObjectName("rowKind");
    QFont f = kind->font();
    f.setWeight(QFont::Medium);
    kind->setFont(f);
    auto* facts = secondaryLabel(timeText(entry.createdAt) + " · " + q(entry.detail()));
    facts->setObjectName("rowFacts");
    texts->addWidget(kind);
    texts->addWidget(facts);
    layout->addLayout(texts, 1);
    if (incomplete(entry)) {
        auto* b = badge("不完整", Palette::destructive());
        b->setObjectName("badgeIncomplete");
        layout->addWidget(b, 0, Qt::AlignVCenter);
    }
    if (entry.exported) {
        auto* b = badge("已导出", Palette::success());
        b->setObjectName("badgeExported");
        layout->addWidget(b, 0, Qt::AlignVCenter);
    }
    if (!selecting) {
        auto* exportButton = new QPushButton("导出…");
        exportButton->setObjectName("exportDiagnosticLog");
        connect(exportButton, &QPushButton::clicked, this, [exportEntry] { exportEntry(); });
        auto* share = new QPushButton("分享");
        share->setObjectName("shareDiagnosticLog");
        // The task gets its own copies of the library and the entry, because the next render() may
        // delete this row while the file is still being staged.
        connect(share, &QPushButton::clicked, this, [this] {
            // A copy in a private staging folder, shown in the file manager for handing on.
            DiagnosticLibrary library = library_;
            Entry entry = entry_;
            platform::Task<void>::start(platform::MainExecutor::executor(), [library, entry]() -> asio::awaitable<void> {
                try {
                    const std::filesystem::path file = co_await library.stageShare(entry);
                    // Opens the folder that holds the staged copy, not the file, which would start
                    // whatever application handles it.
                    QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
                } catch (...) {
                    // The share fails; the row stays as it is.
                }
            });
        });
        layout->addWidget(exportButton);
        layout->addWidget(share);
    }
}

// Acts on release, and only if the pointer is still inside the row, so a press can be called off
// by dragging away. In the other form selecting_ is false and clicks on the row do nothing.
void MacDiagnosticRow::mouseReleaseEvent(QMouseEvent* event) {
    QFrame::mouseReleaseEvent(event);
    if (selecting_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) && toggle_) {
        toggle_();
    }
}

// ---------------------------------------------------------------------------------------------------------

QString MacDiagnosticLogBrowser::zipName() {
    return "Jorvale日志-" + QLocale(QLocale::C).toString(QDateTime::currentDateTime(), "yyyyMMdd-HHmmss") + ".zip";
}

MacDiagnosticLogBrowser::MacDiagnosticLogBrowser(DiagnosticLibrary log, std::function<void()> back,
                                                 SavePanel savePanel, QWidget* parent)
    : QWidget(parent), log_(log), back_(std::move(back)), savePanel_(std::move(savePanel)) {
    setObjectName("diagnosticLogBrowser");
    // Its save and confirmation dialogs are Qt's own.
    installQtTranslations();
    // A caller may supply its own way to choose a destination; otherwise Qt's save dialog is used.
    // Either way std::nullopt means the user cancelled, which exportEntries() treats as no error.
    if (!savePanel_) {
        savePanel_ = [this](const SaveRequest& request) -> std::optional<std::filesystem::path> {
            const QString filter = request.extension.isEmpty() ? QString() : "*." + request.extension;
            const QString path = QFileDialog::getSaveFileName(window(), request.message.isEmpty() ? "导出" : request.message,
                                                              request.proposedName, filter);
            if (path.isEmpty()) return std::nullopt;
            return std::filesystem::path(path.toStdString());
        };
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto* header = new QWidget;
    header->setFixedHeight(64);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(20, 0, 20, 0);
    headerRow->setSpacing(10);
    backButton_ = new QPushButton;
    backButton_->setObjectName("diagnosticBack");
    // One button with two meanings: in selection mode it drops the selection and stays on the
    // page, otherwise it leaves through back_, which may be empty.
    connect(backButton_, &QPushButton::clicked, this, [this] {
        if (selecting_) {
            selected_.clear();
            selecting_ = false;
            render();
        } else if (back_) {
            back_();
        }
    });
    title_ = plainLabel();
    QFont tf = title_->font();
    tf.setPointSize(14);
    tf.setBold(true);
    title_->setFont(tf);
    batch_ = new QPushButton("批量导出…");
    batch_->setObjectName("beginBatchExport");
    connect(batch_, &QPushButton::clicked, this, [this] {
        selecting_ = true;
        render();
    });
    refresh_ = new QPushButton("刷新");
    refresh_->setObjectName("refreshDiagnostics");
    connect(refresh_, &QPushButton::clicked, this, [this] { refresh(); });
    clear_ = new QPushButton("清空日志和录音…");
    clear_->setObjectName("clearDiagnostics");
    // Nothing is deleted until the destructive button is pressed. open() returns at once, so the
    // dialog is allocated on the heap and deletes itself on closing.
    connect(clear_, &QPushButton::clicked, this, [this] {
        auto* confirm = new QMessageBox(QMessageBox::Warning, "清空日志和录音？",
                                        "将删除 App 保留的全部日志和录音。已保存到其他位置的副本会保留。",
                                        QMessageBox::NoButton, this);
        confirm->setObjectName("clearConfirmation");
        confirm->setTextFormat(Qt::PlainText);
        confirm->addButton("取消", QMessageBox::RejectRole);
        QPushButton* wipe = confirm->addButton("清空", QMessageBox::DestructiveRole);
        wipe->setObjectName("confirmClear");
        connect(wipe, &QPushButton::clicked, this, [this] { clearAll(); });
        confirm->setAttribute(Qt::WA_DeleteOnClose);
        confirm->open();
    });
    exportZIP_ = new QPushButton("导出 ZIP…");
    exportZIP_->setObjectName("exportZIP");
    connect(exportZIP_, &QPushButton::clicked, this, [this] {
        // Collected by walking entries_, so the records go into the ZIP in list order and not in
        // the order of their ids in the set.
        std::vector<Entry> list;
        for (const auto& entry : entries_) {
            if (selected_.count(entry.id)) list.push_back(entry);
        }
        exportEntries(std::move(list), true);
    });
    headerRow->addWidget(backButton_);
    headerRow->addWidget(title_);
    headerRow->addStretch(1);
    headerRow->addWidget(batch_);
    headerRow->addWidget(refresh_);
    headerRow->addWidget(clear_);
    headerRow->addWidget(exportZIP_);
    layout->addWidget(header);

    selectionBar_ = new QWidget;
    selectionBar_->setFixedHeight(43);
    auto* bar = new QHBoxLayout(selectionBar_);
    bar->setContentsMargins(20, 0, 20, 0);
    selectAll_ = new QPushButton;
    selectAll_->setObjectName("selectAllDiagnostics");
    selectAll_->setFlat(true);
    auto* selectAllRow = new QHBoxLayout(selectAll_);
    selectAllRow->setContentsMargins(4, 0, 4, 0);
    selectAllRow->setSpacing(12);
    selectAllMark_ = new DiagnosticCheckmark(false, false);
    selectAllMark_->setObjectName("selectAllMark");
    selectAllLabel_ = plainLabel();
    selectAllRow->addWidget(selectAllMark_);
    selectAllRow->addWidget(selectAllLabel_);
    selectAll_->setMinimumWidth(120);
    connect(selectAll_, &QPushButton::clicked, this, [this] {
        // Selects everything unless everything is already selected. With 3 of 5 chosen a click
        // gives 5, and the next click gives 0.
        const bool all = !entries_.empty() && selected_.size() == entries_.size();
        selected_.clear();
        if (!all) {
            for (const auto& entry : entries_) selected_.insert(entry.id);
        }
        render();
    });
    count_ = secondaryLabel("");
    count_->setObjectName("diagnosticSelectionCount");
    bar->addWidget(selectAll_);
    bar->addStretch(1);
    bar->addWidget(count_);
    layout->addWidget(selectionBar_);

    auto* scroll = new QScrollArea;
    scroll->setObjectName("diagnosticLogList");
    scroll->setWidgetResizable(true);
    list_ = new QWidget;
    rows_ = new QVBoxLayout(list_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(1);
    scroll->setWidget(list_);
    layout->addWidget(scroll, 1);

    empty_ = new QWidget;
    // Shares the space below the header with the list; render() shows one or the other. Inside it,
    // either the busy indicator or the title and note appear.
    auto* emptyLayout = new QVBoxLayout(empty_);
    emptyLayout->setSpacing(8);
    emptyLayout->addStretch(1);
    reading_ = new QWidget;
    auto* readingLayout = new QVBoxLayout(reading_);
    auto* readingBar = new QProgressBar;
    readingBar->setRange(0, 0);
    readingBar->setTextVisible(false);
    readingBar->setMaximumWidth(160);
    readingLayout->addWidget(readingBar, 0, Qt::AlignCenter);
    readingLayout->addWidget(secondaryLabel("正在读取本地日志…"), 0, Qt::AlignCenter);
    emptyTitle_ = plainLabel();
    emptyTitle_->setObjectName("diagnosticEmptyTitle");
    emptyTitle_->setAlignment(Qt::AlignCenter);
    emptyNote_ = secondaryLabel("");
    emptyNote_->setObjectName("diagnosticEmptyNote");
    emptyNote_->setAlignment(Qt::AlignCenter);
    emptyLayout->addWidget(reading_);
    emptyLayout->addWidget(emptyTitle_);
    emptyLayout->addWidget(emptyNote_);
    emptyLayout->addStretch(1);
    layout->addWidget(empty_, 1);

    // A child of the page but in no layout, so it floats above the list; render() gives it its
    // size and position.
    packingCard_ = new QFrame(this);
    packingCard_->setObjectName("packingCard");
    packingCard_->setStyleSheet(QString("QFrame#packingCard { background: %1; border-radius: 12px; }")
                                    .arg(Palette::surface().name()));
    auto* packingLayout = new QVBoxLayout(packingCard_);
    packingLayout->setContentsMargins(24, 24, 24, 24);
    auto* packingBar = new QProgressBar;
    packingBar->setRange(0, 0);
    packingBar->setTextVisible(false);
    packingLayout->addWidget(packingBar);
    packingLayout->addWidget(plainLabel("正在打包所选记录…"));
    packingCard_->hide();
    // The button texts and visibilities are set only in render(), so the page needs one pass
    // before it is first shown.
    render();
}

// Turns every weak reference held by running tasks into an expired one, which tells them to stop
// before they touch the page.
MacDiagnosticLogBrowser::~MacDiagnosticLogBrowser() { alive_.reset(); }

void MacDiagnosticLogBrowser::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Reads the records on the first showing only. Later showings keep the list, and the refresh
    // button reads it again.
    if (appeared_) return;
    appeared_ = true;
    refresh();
}

// Gives the title and text of the notice on screen, or nothing when none was made or it has been
// closed.
std::optional<std::pair<QString, QString>> MacDiagnosticLogBrowser::notice() const {
    if (!noticeBox_ || !noticeBox_->isVisible()) return std::nullopt;
    return std::make_pair(noticeBox_->windowTitle(), noticeBox_->text());
}

// Runs a coroutine on the main executor. The check is needed because the page may be destroyed
// between scheduling and the first step; after that, the body has to check for itself following
// each wait.
void MacDiagnosticLogBrowser::start(std::function<asio::awaitable<void>()> body) {
    std::weak_ptr<bool> alive = alive_;
    platform::Task<void>::start(platform::MainExecutor::executor(), [alive, body]() -> asio::awaitable<void> {
        if (!alive.lock()) co_return;
        co_await body();
    });
}

void MacDiagnosticLogBrowser::toggle(const std::string& id) {
    // erase() returns how many ids it removed: 1 means the record was selected and now is not, 0
    // means it was not and must be added.
    if (!selected_.erase(id)) selected_.insert(id);
    render();
}

void MacDiagnosticLogBrowser::refresh() {
    // busy_ is shared with clearing and exporting, so a request made during one of them is
    // dropped, not queued.
    if (busy_) return;
    busy_ = true;
    render();
    start([this]() -> asio::awaitable<void> { co_await refreshTask(); });
}

void MacDiagnosticLogBrowser::clearAll() {
    if (busy_) return;
    busy_ = true;
    render();
    start([this]() -> asio::awaitable<void> { co_await clearTask(); });
}

// Exports a single record or, with batch set, a ZIP of the list. Asking for the destination
// happens here, before the coroutine starts; the writing, the reload and the message happen inside
// it.
void MacDiagnosticLogBrowser::exportEntries(std::vector<Entry> list, bool batch) {
    if (busy_ || list.empty()) return;
    // Set before the dialog opens, because events go on being handled while it is up and a second
    // export could otherwise begin.
    busy_ = true;
    render();
    SaveRequest request;
    // extension() includes the dot and mid(1) removes it: "a.txt" gives ".txt" and then "txt". A
    // name without an extension gives an empty string, and the default dialog then applies no
    // filter.
    request.extension = batch ? "zip" : QString::fromStdString(std::filesystem::path(list.front().filename).extension().string()).mid(1);
    if (batch) request.message = QString("已选 %1 项").arg(list.size());
    request.proposedName = batch ? zipName() : q(list.front().filename);
    const std::optional<std::filesystem::path> location = savePanel_(request);
    // Cancelling has to undo busy_, or the page would stay disabled.
    if (!location) {
        busy_ = false;
        packing_ = false;
        render();
        return;
    }
    // The packing card is for ZIP exports; a single record only disables the page while it is
    // written.
    packing_ = batch;
    render();
    const std::filesystem::path destination = *location;
    // The library calls run on a copy kept by the task, and the page is looked at again only while it lives:
    // it may be destroyed (the application quitting) while a call is under way.
    std::weak_ptr<bool> alive = alive_;
    start([this, alive, library = log_, list = std::move(list), batch, destination]() mutable
              -> asio::awaitable<void> {
        // Has three outcomes: empty when the export threw, false when the file was written but the
        // exported marks were not all updated, and true when both succeeded.
        std::optional<bool> marked;
        try {
            if (batch) {
                auto packing = library.exportZIP(list, destination);
                marked = co_await std::move(packing);
            } else {
                auto writing = library.exportEntry(list.front(), destination);
                marked = co_await std::move(writing);
            }
        } catch (...) {
        }
        // Up to here only captured values were used. From here on members are touched, so the page
        // must still exist.
        if (alive.expired()) co_return;
        if (batch && marked) savedZIP_ = QString::fromStdString(destination.filename().string());
        std::optional<QString> message;
        // Later assignments outrank earlier ones: the ZIP's name, then the failed marks, then the
        // failed reload. A single record exported without trouble leaves the message empty and no
        // notice appears; the reload alone brings the changed row.
        if (marked) {
            if (savedZIP_) message = *savedZIP_;
            if (!*marked) message = "文件已保存，部分记录的导出标记更新失败。";
            bool reloaded = true;
            try {
                co_await reload();
            } catch (...) {
                reloaded = false;
            }
            if (alive.expired()) co_return;
            if (!reloaded) message = "文件已保存，列表刷新失败。";
        } else {
            // The list is read again after a failure too, since the records may have changed
            // meanwhile. An error here is dropped so that the export failure remains the one
            // reported.
            try {
                co_await reload();
            } catch (...) {
            }
            if (alive.expired()) co_return;
            message = "导出失败，请检查记录与保存位置后重试。";
        }
        // Cleared before render(), which enables the page from it, and before the notice, so that
        // the page is usable again once the notice is dismissed.
        busy_ = false;
        packing_ = false;
        render();
        if (message) showNotice(*message);
    });
}

// Callers check that the page still lives after awaiting it.
asio::awaitable<void> MacDiagnosticLogBrowser::reload() {
    std::weak_ptr<bool> alive = alive_;
    const DiagnosticLibrary library = log_;
    auto listing = library.entries();
    std::vector<Entry> list = co_await std::move(listing);
    // Returns quietly if the page has gone; the caller cannot tell this from success, hence its
    // own check.
    if (alive.expired()) co_return;
    entries_ = std::move(list);
    readFailed_ = false;
    // Ids that are no longer listed are dropped from the selection. With 1, 2 and 3 selected and 2
    // gone, 1 and 3 stay selected. render() depends on this when it compares the two sizes to
    // detect that all are selected.
    std::set<std::string> kept;
    for (const auto& entry : entries_) {
        if (selected_.count(entry.id)) kept.insert(entry.id);
    }
    selected_ = std::move(kept);
    // With nothing left to choose, the page leaves selection mode on its own.
    if (entries_.empty()) {
        selected_.clear();
        selecting_ = false;
    }
}

asio::awaitable<void> MacDiagnosticLogBrowser::refreshTask() {
    std::weak_ptr<bool> alive = alive_;
    bool failed = false;
    try {
        co_await reload();
    } catch (...) {
        // Only noted here: members must not be touched before the check below, as the page may
        // have gone during the wait.
        failed = true;
    }
    if (alive.expired()) co_return;
    busy_ = false;
    if (failed) readFailed_ = true;
    render();
    // With an empty list the failure already shows in the middle of the page through readFailed_.
    // A notice is needed only when older records still fill that space.
    if (failed && !entries_.empty()) showNotice("读取日志与录音失败，请重试。");
}

asio::awaitable<void> MacDiagnosticLogBrowser::clearTask() {
    std::weak_ptr<bool> alive = alive_;
    const DiagnosticLibrary library = log_;
    bool failed = false;
    try {
        auto clearing = library.clear();
        co_await std::move(clearing);
        // Checked between the two steps because reload() is a member function and reads the page's
        // state at once.
        if (alive.expired()) co_return;
        co_await reload();
    } catch (...) {
        failed = true;
    }
    if (alive.expired()) co_return;
    // A failed clear may still have removed some records, so the list is read once more to show
    // what is left.
    if (failed) {
        try {
            co_await reload();
        } catch (...) {
        }
        if (alive.expired()) co_return;
    }
    busy_ = false;
    render();
    if (failed) showNotice("未能清空全部日志和录音，请重试。");
}

void MacDiagnosticLogBrowser::showNotice(const QString& text) {
    if (noticeBox_) noticeBox_->deleteLater();
    // savedZIP_ picks the title, so it must be set before this call and reset afterwards;
    // otherwise the next notice would also be titled as a ZIP export.
    noticeBox_ = new QMessageBox(QMessageBox::Information, savedZIP_ ? "ZIP 已导出" : "本地日志", text,
                                 QMessageBox::NoButton, this);
    noticeBox_->setObjectName("diagnosticNotice");
    noticeBox_->setTextFormat(Qt::PlainText);
    QPushButton* done = noticeBox_->addButton("完成", QMessageBox::AcceptRole);
    done->setObjectName("noticeDone");
    connect(done, &QPushButton::clicked, this, [this] {
        // A finished ZIP export ends selection mode when the notice is acknowledged. After a
        // failure savedZIP_ is empty and the selection stays, so the user can try again without
        // choosing the records anew.
        if (savedZIP_) {
            selected_.clear();
            selecting_ = false;
        }
        savedZIP_.reset();
        render();
    });
    noticeBox_->open();
}

// The one place where member state becomes widgets. Code that changes entries_, selected_,
// selecting_, busy_ or packing_ has to call it afterwards, as nothing else updates the page.
void MacDiagnosticLogBrowser::render() {
    const bool any = !entries_.empty();
    setEnabled(!busy_);
    backButton_->setText(selecting_ ? "取消" : "返回");
    title_->setText(selecting_ ? "批量导出" : "本地日志");
    batch_->setVisible(!selecting_ && any);
    refresh_->setVisible(!selecting_);
    clear_->setVisible(!selecting_);
    clear_->setEnabled(any);
    exportZIP_->setVisible(selecting_);
    exportZIP_->setEnabled(!selected_.empty());
    selectionBar_->setVisible(selecting_);
    // Comparing sizes is enough because reload() keeps the selection within the listed ids. With 5
    // entries, 5 selected gives the check, 1 to 4 the dash and 0 the empty box. An empty list
    // never counts as all selected.
    const bool all = any && selected_.size() == entries_.size();
    const bool some = !all && !selected_.empty();
    selectAllMark_->set(all, some);
    selectAllLabel_->setText(all ? "取消全选" : "全选");
    count_->setText(QString("已选 %1 项").arg(selected_.size()));

    // Old rows are deleted on the spot, not later, so no row callback may reach this function
    // while that row is still handling an event. The trailing stretch is also taken out here; its
    // widget() is null, which delete accepts.
    while (QLayoutItem* item = rows_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The callbacks capture the id or the entry by value, so a posted call still works after the
    // row and the old list have been replaced.
    for (const auto& entry : entries_) {
        const std::string id = entry.id;
        auto* row = new MacDiagnosticRow(
            entry, log_, selecting_, selected_.count(id) != 0,
            [this, id] { QMetaObject::invokeMethod(this, [this, id] { toggle(id); }, Qt::QueuedConnection); },
            [this, entry] {
                std::vector<Entry> one{entry};
                // Started from the event loop, not from inside the row that a reload replaces.
                QMetaObject::invokeMethod(this, [this, one] { exportEntries(one, false); }, Qt::QueuedConnection);
            });
        rows_->addWidget(row);
    }
    // Takes up the spare height, so that a few rows stay at the top instead of spreading out.
    rows_->addStretch(1);
    // The list's parent is the scroll area's viewport, and the viewport's parent is the scroll
    // area itself. Hiding that frees the whole space for the empty page.
    list_->parentWidget()->parentWidget()->setVisible(any);
    empty_->setVisible(!any);
    reading_->setVisible(!any && busy_);
    emptyTitle_->setVisible(!any && !busy_);
    emptyNote_->setVisible(!any && !busy_);
    emptyTitle_->setText(readFailed_ ? "无法读取本地日志" : "暂无本地日志");
    emptyNote_->setText(readFailed_ ? "点击顶部的「刷新」重试。" : "新保存的日志和录音会出现在这里。");
    packingCard_->setVisible(packing_);
    if (packing_) {
        // The card has to be sized before it is centred. In a page 800 wide, a card 240 wide goes
        // to x = 280. raise() then puts it above the list.
        packingCard_->adjustSize();
        packingCard_->move((width() - packingCard_->width()) / 2, (height() - packingCard_->height()) / 2);
        packingCard_->raise();
    }
}

} // namespace jorvale::app
