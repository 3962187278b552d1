#pragma once
// The title row of the main and menu-bar windows, and the help page. They own no state and send
// nothing themselves: their buttons run the closures of the window that shows them. Both draw in the
// scheme of their palette (light or dark) and follow it when it changes. Main thread only.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <QFont>
#include <QWidget>

class QLabel;
class QPushButton;
class QScrollArea;

namespace jorvale {

class TevraAudioHeader final : public QWidget {
public:
    // `size` is the title's font (shown bold); `peer` the optional peer line; `settings` shows the
    // settings button when present; `help` runs from the help button.
    TevraAudioHeader(QFont size, std::optional<std::string> peer, std::string title,
                     std::optional<std::function<void()>> settings, std::function<void()> help, QWidget* parent = nullptr);

    // Replaces the peer line (a window whose peer line follows its state); none hides it.
    void setPeer(const std::optional<std::string>& peer);

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyScheme();
    QLabel* peer_ = nullptr;
    QPushButton* help_ = nullptr;
};

class TevraAudioHelp final : public QWidget {
public:
    struct Item {
        std::string_view title;
        std::string_view body;
    };
    static const std::array<Item, 4>& items();

    // `close` shows the title row with its "完成" button (also run by Escape) when present; `more`
    // builds the extra view appended after the items (none when it returns null).
    TevraAudioHelp(std::optional<std::function<void()>> close, std::function<QWidget*()> more, QWidget* parent = nullptr);

    // One item: the title in the headline font over the body in footnote size, secondary colour.
    static QWidget* helpItem(std::string_view title, std::string_view body);

    QWidget* column() const { return column_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void applyScheme();
    QWidget* column_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

// Fonts of the session views, in the sizes of the platform's text styles.
QFont tevraFont(std::string_view style);

} // namespace jorvale
