/*
 * Checks the named colours, the header and the help sheet by building real widgets and looking up
 * their children by object name. Optional constructor arguments decide whether a child exists at
 * all, so each widget is built once sparse and once full. Clicks and keys run callbacks that raise
 * local counters. The object names are part of the contract here: with a renamed child the lookup
 * returns null.
 */
#include "Shared/Presentation/TevraAudioHeader.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include "Shared/Presentation/TevraAssets.h"
#include "Shared/Presentation/TevraAudioAppearance.h"

namespace jorvale {
namespace {

TEST(TevraAppearanceTest, FiveNamedColoursComeFromTheirAssets) {
    // The pairs hold references and not copies, so the colour functions have to return objects
    // that outlive this table.
    const std::pair<const QColor&, const char*> colours[] = {
        {TevraAudioAppearance::background(), "TevraBackground"}, {TevraAudioAppearance::surface(), "TevraSurface"},
        {TevraAudioAppearance::secondary(), "TevraSecondary"},   {TevraAudioAppearance::success(), "TevraSuccess"},
        {TevraAudioAppearance::warning(), "TevraWarning"},
    };
    for (const auto& [colour, asset] : colours) {
        SCOPED_TRACE(asset);
        EXPECT_EQ(colour, tevraColor(asset));
        EXPECT_TRUE(tevraColorAsset(asset, true));
        EXPECT_NE(*tevraColorAsset(asset, true), *tevraColorAsset(asset, false)) << "light and dark variants";
    }
    // Comparing addresses shows that repeated calls hand out one stored colour, which equal values
    // would not prove.
    EXPECT_EQ(&TevraAudioAppearance::surface(), &TevraAudioAppearance::surface()) << "made once";
    // Each member in each scheme is its asset's variant for that scheme.
    using Member = const QColor& (*)(TevraScheme);
    // The Member type picks the form that takes a scheme, so one loop can ask each colour for both
    // variants.
    const std::pair<Member, const char*> members[] = {
        {&TevraAudioAppearance::background, "TevraBackground"}, {&TevraAudioAppearance::surface, "TevraSurface"},
        {&TevraAudioAppearance::secondary, "TevraSecondary"},   {&TevraAudioAppearance::success, "TevraSuccess"},
        {&TevraAudioAppearance::warning, "TevraWarning"},
    };
    for (const auto& [member, asset] : members) {
        SCOPED_TRACE(asset);
        EXPECT_EQ(member(TevraScheme::dark), *tevraColorAsset(asset, true));
        EXPECT_EQ(member(TevraScheme::light), *tevraColorAsset(asset, false));
    }
    // A widget inside one that forces the dark scheme is dark, whatever its own palette says.
    QWidget window;
    // The inner widget gets no scheme of its own; the answer has to come from its parent window.
    QWidget inside(&window);
    TevraAudioAppearance::forceScheme(window, TevraScheme::dark);
    EXPECT_TRUE(TevraAudioAppearance::schemeOf(inside) == TevraScheme::dark);
    EXPECT_TRUE(tevraIsDark(TevraAudioAppearance::palette(TevraScheme::dark)));
    EXPECT_FALSE(tevraIsDark(TevraAudioAppearance::palette(TevraScheme::light)));
    // An unknown name gives an empty result and not some default colour.
    EXPECT_EQ(tevraColorAsset("TevraNothing", false), std::nullopt);
}

TEST(TevraAudioHeaderTest, TitleHelpAndOptionalPeerAndSettings) {
    int helps = 0, settings = 0;
    // The arguments are font, peer text, title, settings action and help action. With the peer and
    // the settings left empty, their widgets are not created, as opposed to being created and
    // hidden.
    TevraAudioHeader bare(tevraFont("title2"), std::nullopt, "Jorvale", std::nullopt, [&] { ++helps; });
    EXPECT_EQ(bare.findChild<QLabel*>("tevraHeaderTitle")->text(), QStringLiteral("Jorvale"));
    EXPECT_TRUE(bare.findChild<QLabel*>("tevraHeaderTitle")->font().bold());
    EXPECT_EQ(bare.findChild<QLabel*>("tevraHeaderPeer"), nullptr);
    EXPECT_EQ(bare.findChild<QToolButton*>("openSettings"), nullptr);
    auto* help = bare.findChild<QPushButton*>("openHelp");
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), QStringLiteral("帮助"));
    // The header is never shown or laid out here, so the minimum size is checked and not the
    // current one.
    EXPECT_GE(help->minimumWidth(), 44);
    EXPECT_GE(help->minimumHeight(), 44);
    help->click();
    EXPECT_EQ(helps, 1);

    // The peer text contains tags on purpose. A QLabel left to detect the format would render them
    // as bold; as plain text they appear as typed.
    TevraAudioHeader full(tevraFont("headline"), std::string("<b>小明</b>的 iPhone 已连接"), "Jorvale",
                          std::function<void()>([&] { ++settings; }), [&] { ++helps; });
    auto* peer = full.findChild<QLabel*>("tevraHeaderPeer");
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->textFormat(), Qt::PlainText) << "peer names are shown as plain text";
    EXPECT_TRUE(peer->wordWrap());
    // Wrapping alone would let a long name push the header taller. The limit is measured with the
    // label's own font, so it follows the font in use.
    EXPECT_LE(peer->maximumHeight(), peer->fontMetrics().lineSpacing() * 2) << "at most two lines";
    auto* gear = full.findChild<QToolButton*>("openSettings");
    ASSERT_NE(gear, nullptr);
    gear->click();
    EXPECT_EQ(settings, 1);
}

TEST(TevraAudioHelpTest, ItemsCloseRowEscapeAndColumnWidth) {
    const auto& items = TevraAudioHelp::items();
    const std::pair<std::string_view, std::string_view> expected[] = {
        {"开启和停止", "点圆钮同时开启麦克风和播放，再点方块一起停止。开启过程中也可以取消。"},
        {"耳机与内建音频", "有耳机时使用系统选定的耳机。没有耳机时，使用 iPhone 或 iPad 的内建麦克风和扬声器。"},
        {"声音去哪儿", "Mac 的声音在 iPhone 或 iPad 上播放。你说的话只传给 Mac，本机不会回放。"},
        {"权限与中断", "如果缺少麦克风权限，到系统设置允许访问。音频中断但设备仍连接时，可以点圆钮重试。"},
    };
    // Stops the test on a wrong count, because the loop below indexes both lists.
    ASSERT_EQ(items.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(items[i].title, expected[i].first);
        EXPECT_EQ(items[i].body, expected[i].second);
    }

    // Without a close action the title row is missing, and a factory that returns null adds no
    // widget after the items.
    TevraAudioHelp plain(std::nullopt, [] { return nullptr; });
    EXPECT_EQ(plain.findChild<QLabel*>("tevraHelpTitle"), nullptr);
    auto itemsShown = plain.findChildren<QWidget*>("tevraHelpItem");
    ASSERT_EQ(itemsShown.size(), 4);
    EXPECT_EQ(itemsShown[0]->findChildren<QLabel*>()[0]->text(), QStringLiteral("开启和停止")) << "starts with the items";

    int closes = 0;
    bool built = false;
    // The factory runs inside the constructor, so built is already true before the sheet is shown.
    // The button it returns becomes a child of the sheet, which then owns it.
    TevraAudioHelp sheet([&] { ++closes; }, [&] {
        built = true;
        auto* more = new QPushButton(QStringLiteral("设置"));
        more->setObjectName("helpMore");
        return more;
    });
    EXPECT_TRUE(built);
    EXPECT_NE(sheet.findChild<QPushButton*>("helpMore"), nullptr);
    EXPECT_EQ(sheet.findChild<QLabel*>("tevraHelpTitle")->text(), QStringLiteral("使用帮助"));
    sheet.findChild<QPushButton*>("tevraHelpDone")->click();
    EXPECT_EQ(closes, 1);

    // 600 is wider than the column's 400 plus its inset, so the width limit is really put to work.
    // A centred column would start near 100; 20 shows that it keeps to the leading edge.
    sheet.resize(600, 500);
    sheet.show();
    // A shortcut normally reacts only in an active window, so the sheet is activated and the
    // events processed before the key is sent.
    sheet.activateWindow();
    QCoreApplication::processEvents();
    EXPECT_LE(sheet.column()->width(), 400) << "the content column is at most 400 wide";
    EXPECT_EQ(sheet.column()->mapTo(&sheet, QPoint(0, 0)).x(), 20) << "on the leading edge inside the 20-point inset";
    ASSERT_NE(sheet.findChild<QShortcut*>(), nullptr);
    // The key goes to the button, so the shortcut has to catch it from a focused child. The
    // counter was 1 from the click and becomes 2.
    QTest::keyClick(sheet.findChild<QPushButton*>("tevraHelpDone"), Qt::Key_Escape);
    EXPECT_EQ(closes, 2) << "Escape runs close";
}

} // namespace
} // namespace jorvale
