// The log browser against a real diagnostic database, recordings folder and older trace folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "Apps/macOS/Features/MacDiagnosticLogBrowser.h"
#include "Platform/Foundation/ManualClock.h"
#include "Shared/Diagnostics/DiagnosticAudioWriter.h"
#include "Tests/AppWindows/QtTestSupport.h"
#include "Tests/Diagnostics/DiagnosticTestSupport.h"

namespace jorvale::app {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::find;
using testing::settle;

struct BrowserFixture : ::testing::Test {
    jorvale::testing::TemporaryFolder temporary;
    std::unique_ptr<DiagnosticCenter> center;
    std::unique_ptr<LocalDiagnosticLog> legacy;
    std::unique_ptr<MacDiagnosticLogBrowser> browser;
    std::vector<MacDiagnosticLogBrowser::SaveRequest> requests;
    std::optional<fs::path> answer;
    int backs = 0;

    void SetUp() override {
        DiagnosticCenter::Dependencies dependencies;
        dependencies.logs.switches = DiagnosticSwitches::from(true, {});
        dependencies.logs.log = platform::Log("com.jorvale.tests", "StateMachine");
        center = std::make_unique<DiagnosticCenter>(temporary / "LocalDiagnostics", false, 1'000'000'000,
                                                    std::move(dependencies));
        legacy = std::make_unique<LocalDiagnosticLog>(temporary / "Legacy", false, 1'048'576, 24);
    }
    void TearDown() override {
        browser.reset();
        settle();
    }

    void traceSegment() {
        center->logs().submit(jorvale::testing::makeEnvelope(1), true);
        jorvale::testing::runToEnd(center->logs().access([](DiagnosticDatabase*) {}));
    }
    void record(DiagnosticDirection direction, double createdAt, std::uint64_t dropped = 0) {
        platform::ManualWallClock clock(createdAt);
        std::vector<DiagnosticAudioFile> sealed;
        DiagnosticAudioWriter writer(center->audioDirectory(), 1'000'000'000,
                                     {[&](const DiagnosticAudioFile& file) { sealed.push_back(file); },
                                      [](const std::string&) {}, [](const DiagnosticAudioStream&, const std::string&) {}},
                                     clock);
        std::vector<float> samples(48'000, 0.125f);
        writer.append({DiagnosticAudioStream{"CONN", 1, direction}, 48'000, 1, 0, 48'000, dropped, samples.data()});
        writer.finishAll({});
        center->logs().index(sealed.back());
        jorvale::testing::runToEnd(center->logs().access([](DiagnosticDatabase*) {}));
    }

    void open() {
        browser = std::make_unique<MacDiagnosticLogBrowser>(
            DiagnosticLibrary(*center, *legacy), [this] { ++backs; },
            [this](const MacDiagnosticLogBrowser::SaveRequest& request) {
                requests.push_back(request);
                return answer;
            });
        browser->resize(640, 480);
        browser->show();
        ASSERT_TRUE(eventually([&] { return !browser->busy(); }));
        settle();
    }
    QPushButton* button(const char* name) { return find<QPushButton>(browser.get(), name); }
    bool idle() { return eventually([&] { return !browser->busy(); }) && (settle(), true); }
    QMessageBox* notice() { return browser->findChild<QMessageBox*>("diagnosticNotice"); }
};

TEST_F(BrowserFixture, EmptyLibraryShowsThePlaceholder) {
    open();
    EXPECT_EQ(find<QLabel>(browser.get(), "diagnosticEmptyTitle")->text(), "暂无本地日志");
    EXPECT_TRUE(button("beginBatchExport")->isHidden());
    EXPECT_FALSE(button("clearDiagnostics")->isEnabled());
    button("diagnosticBack")->click();
    EXPECT_EQ(backs, 1);
}

TEST_F(BrowserFixture, ListsExportsOneAndPacksASelectionIntoAZIP) {
    traceSegment();
    record(DiagnosticDirection::receive, 1'800'000'100.0);
    record(DiagnosticDirection::send, 1'800'000'200.0);
    open();
    ASSERT_EQ(browser->entries().size(), 3u);
    EXPECT_FALSE(find<QWidget>(browser.get(), "diagnosticLogList")->isHidden());
    testing::screenshot(browser.get(), "log-browser");

    // One entry through its row's export button.
    const auto first = browser->entries().front();
    EXPECT_EQ(MacDiagnosticRow::kindText(first), "发送录音");
    answer = temporary / "one.caf";
    auto* row = browser->findChild<QWidget*>(QString::fromStdString("diagnosticRow." + first.id));
    ASSERT_NE(row, nullptr);
    find<QPushButton>(row, "exportDiagnosticLog")->click();
    ASSERT_TRUE(eventually([&] { return !requests.empty(); }));  // the row's export starts from the loop
    ASSERT_TRUE(idle());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].proposedName.toStdString(), first.filename);
    EXPECT_TRUE(fs::exists(temporary / "one.caf"));
    EXPECT_FALSE(notice() && notice()->isVisible());  // a single export that worked says nothing
    EXPECT_TRUE(browser->entries().front().exported);

    // Selection: none, some (mixed mark), all.
    button("beginBatchExport")->click();
    settle();
    EXPECT_TRUE(browser->selecting());
    EXPECT_EQ(find<QLabel>(browser.get(), "diagnosticSelectionCount")->text(), "已选 0 项");
    EXPECT_FALSE(button("exportZIP")->isEnabled());
    browser->toggle(browser->entries()[1].id);
    EXPECT_EQ(find<DiagnosticCheckmark>(browser.get(), "selectAllMark")->mixed(), true);
    button("selectAllDiagnostics")->click();
    EXPECT_EQ(browser->selected().size(), 3u);
    EXPECT_EQ(find<DiagnosticCheckmark>(browser.get(), "selectAllMark")->checked(), true);

    answer = temporary / "all.zip";
    button("exportZIP")->click();
    ASSERT_TRUE(idle());
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].message, "已选 3 项");
    EXPECT_TRUE(requests[1].proposedName.startsWith("Jorvale日志-"));
    EXPECT_TRUE(fs::exists(temporary / "all.zip"));
    ASSERT_TRUE(eventually([&] { return browser->notice().has_value(); }));
    EXPECT_EQ(browser->notice()->first, "ZIP 已导出");
    EXPECT_EQ(browser->notice()->second, "all.zip");
    find<QPushButton>(notice(), "noticeDone")->click();
    settle();
    EXPECT_FALSE(browser->selecting());
    EXPECT_TRUE(browser->selected().empty());
}

// A selected row is tinted once (its labels are not tinted again on top), its badges keep their natural
// height, and Qt's own dialogs speak Chinese.
TEST_F(BrowserFixture, ASelectedRowIsTintedOnceWithBadgesAtTheirNaturalSize) {
    record(DiagnosticDirection::receive, 1'800'000'100.0, 480);
    open();
    ASSERT_EQ(browser->entries().size(), 1u);
    EXPECT_EQ(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));

    MacDiagnosticRow row(browser->entries().front(), DiagnosticLibrary(*center, *legacy), true, true, [] {}, [] {});
    row.resize(600, 72);
    row.show();
    settle();
    auto* badge = find<QLabel>(&row, "badgeIncomplete");
    ASSERT_NE(badge, nullptr);
    EXPECT_EQ(badge->height(), badge->sizeHint().height()) << "the badge stretches to the row";
    EXPECT_LE(std::abs(badge->geometry().center().y() - row.rect().center().y()), 1);

    const QImage image = row.grab().toImage();
    const qreal scale = image.devicePixelRatio();
    auto pixel = [&](QPoint at) { return image.pixelColor(QPoint(qRound(at.x() * scale), qRound(at.y() * scale))); };
    auto* kind = find<QLabel>(&row, "rowKind");
    ASSERT_NE(kind, nullptr);
    // The label's empty end and the row's margin show the same tint.
    const QPoint besideText = kind->mapTo(&row, QPoint(kind->width() - 3, kind->height() / 2));
    EXPECT_EQ(pixel(besideText), pixel(QPoint(4, row.height() / 2)));
    testing::screenshot(&row, "log-row-selected");
}

TEST_F(BrowserFixture, ACancelledSaveChangesNothingAndAFailedExportSaysSo) {
    traceSegment();
    open();
    ASSERT_EQ(browser->entries().size(), 1u);
    answer.reset();
    browser->exportEntries({browser->entries().front()}, false);
    ASSERT_TRUE(idle());
    EXPECT_FALSE(browser->notice().has_value());
    // A destination inside the diagnostics folder is refused by the library.
    answer = temporary / "LocalDiagnostics" / "inside.ndjson";
    browser->exportEntries({browser->entries().front()}, false);
    ASSERT_TRUE(idle());
    ASSERT_TRUE(eventually([&] { return browser->notice().has_value(); }));
    EXPECT_EQ(browser->notice()->first, "本地日志");
    EXPECT_EQ(browser->notice()->second, "导出失败，请检查记录与保存位置后重试。");
}

TEST_F(BrowserFixture, ClearingAfterTheConfirmationEmptiesTheList) {
    traceSegment();
    record(DiagnosticDirection::receive, 1'800'000'100.0);
    open();
    ASSERT_EQ(browser->entries().size(), 2u);
    button("clearDiagnostics")->click();
    settle();
    auto* confirm = browser->findChild<QMessageBox*>("clearConfirmation");
    ASSERT_NE(confirm, nullptr);
    find<QPushButton>(confirm, "confirmClear")->click();
    ASSERT_TRUE(eventually([&] { return !browser->busy() && browser->entries().empty(); }));
    settle();
    EXPECT_EQ(find<QLabel>(browser.get(), "diagnosticEmptyTitle")->text(), "暂无本地日志");
    EXPECT_FALSE(browser->notice().has_value());
}

// The page can go while its first load is under way (the application quits meanwhile): the load ends
// without touching it (ASan reports a use after free otherwise). The database's queue is held until the page
// is gone, so the load is still under way then however fast the machine runs it.
TEST_F(BrowserFixture, APageDestroyedDuringALoadIsLeftAloneWhenTheLoadEnds) {
    traceSegment();
    record(DiagnosticDirection::receive, 1'800'000'100.0);
    // Let go on every way out of the test, so a failed check does not leave the queue held.
    struct Hold {
        std::promise<void> release;
        bool released = false;
        void letGo() {
            if (!std::exchange(released, true)) release.set_value();
        }
        ~Hold() { letGo(); }
    } hold;
    std::promise<void> held;
    center->logs().queue().post([until = hold.release.get_future().share(), &held] {
        held.set_value();
        until.wait();
    });
    held.get_future().wait();
    browser = std::make_unique<MacDiagnosticLogBrowser>(
        DiagnosticLibrary(*center, *legacy), [] {},
        [](const MacDiagnosticLogBrowser::SaveRequest&) { return std::optional<fs::path>(); });
    browser->show();
    MainLoopBridge::pump();  // the load begins and waits for the library
    ASSERT_TRUE(browser->busy());
    browser.reset();
    hold.letGo();
    // The library's work ends on its queues; their completions come back through the main loop.
    for (int round = 0; round < 5; ++round) {
        settle();
        jorvale::testing::runToEnd(center->logs().access([](DiagnosticDatabase*) {}));
    }
    settle();
}

// A load that fails: over a list still shown the page says so in the notice alert; with nothing shown the
// page shows its failed state and no alert. The older trace folder turned into a plain file makes the
// library's listing fail.
TEST_F(BrowserFixture, AFailedLoadNoticesOnlyOverAShownList) {
    const auto breakLegacyFolder = [&] {
        fs::remove_all(temporary / "Legacy");
        std::ofstream(temporary / "Legacy") << "not a folder";
    };
    traceSegment();
    open();
    ASSERT_EQ(browser->entries().size(), 1u);
    breakLegacyFolder();
    button("refreshDiagnostics")->click();
    ASSERT_TRUE(eventually([&] { return browser->notice().has_value(); }));
    EXPECT_EQ(browser->notice()->first, "本地日志");
    EXPECT_EQ(browser->notice()->second, "读取日志与录音失败，请重试。");
    EXPECT_EQ(browser->entries().size(), 1u);  // the list stays as it was
    find<QPushButton>(notice(), "noticeDone")->click();
    browser.reset();
    settle();

    // A page opened afresh has nothing shown when its first load fails.
    browser = std::make_unique<MacDiagnosticLogBrowser>(
        DiagnosticLibrary(*center, *legacy), [] {},
        [](const MacDiagnosticLogBrowser::SaveRequest&) { return std::optional<fs::path>(); });
    browser->show();
    ASSERT_TRUE(idle());
    EXPECT_TRUE(browser->entries().empty());
    EXPECT_EQ(find<QLabel>(browser.get(), "diagnosticEmptyTitle")->text(), "无法读取本地日志");
    EXPECT_EQ(find<QLabel>(browser.get(), "diagnosticEmptyNote")->text(), "点击顶部的「刷新」重试。");
    EXPECT_FALSE(browser->notice().has_value());
}

TEST(ZipNameTest, PatternIsFixed) {
    const QString name = MacDiagnosticLogBrowser::zipName();
    EXPECT_TRUE(QRegularExpression("^Jorvale日志-\\d{8}-\\d{6}\\.zip$").match(name).hasMatch()) << name.toStdString();
}

} // namespace
} // namespace jorvale::app
