#pragma once
// The browser of everything kept locally for diagnosis (log segments, recordings, older trace files):
// lists them newest first, exports one entry or a ZIP of a selection through a save dialog, reloads, and
// clears everything after a confirmation. One operation at a time (`busy`), with every control disabled
// meanwhile. Its rows and the selection mark are here too.
//
// Main thread only. The library's operations run on the library's own queues; the browser awaits them in
// tasks on the main executor and resumes there.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <QFrame>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "Apps/macOS/Diagnostics/DiagnosticLibrary.h"

namespace jorvale::app {

// The small square selection mark; `mixed` wins over `checked`.
class DiagnosticCheckmark : public QLabel {
public:
    DiagnosticCheckmark(bool checked, bool mixed, QWidget* parent = nullptr);
    void set(bool checked, bool mixed);
    bool checked() const { return checked_; }
    bool mixed() const { return mixed_; }

private:
    bool checked_ = false;
    bool mixed_ = false;
};

class MacDiagnosticRow : public QFrame {
public:
    MacDiagnosticRow(const DiagnosticLibrary::Entry& entry, DiagnosticLibrary library, bool selecting, bool checked,
                     std::function<void()> toggle, std::function<void()> exportEntry, QWidget* parent = nullptr);
    // "接收录音", "发送录音" or "状态日志".
    static QString kindText(const DiagnosticLibrary::Entry& entry);
    static bool incomplete(const DiagnosticLibrary::Entry& entry);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    DiagnosticLibrary::Entry entry_;
    DiagnosticLibrary library_;
    bool selecting_;
    std::function<void()> toggle_;
};

class MacDiagnosticLogBrowser : public QWidget {
public:
    // Asks where to save: the proposed file name, the allowed extension ("zip", or the entry's) and, for a
    // ZIP, the message; nothing when the user cancelled.
    struct SaveRequest {
        QString proposedName;
        QString extension;
        QString message;
    };
    using SavePanel = std::function<std::optional<std::filesystem::path>(const SaveRequest&)>;

    // `savePanel` defaults to the desktop's save dialog.
    MacDiagnosticLogBrowser(DiagnosticLibrary log, std::function<void()> back, SavePanel savePanel = nullptr,
                            QWidget* parent = nullptr);
    ~MacDiagnosticLogBrowser() override;

    // "Jorvale日志-" + local "yyyyMMdd-HHmmss" + ".zip".
    static QString zipName();

    bool busy() const { return busy_; }
    bool selecting() const { return selecting_; }
    const std::set<std::string>& selected() const { return selected_; }
    const std::vector<DiagnosticLibrary::Entry>& entries() const { return entries_; }
    // The notice shown, if any (its title and text).
    std::optional<std::pair<QString, QString>> notice() const;

    void refresh();
    void clearAll();  // after the confirmation
    void exportEntries(std::vector<DiagnosticLibrary::Entry> list, bool batch);
    void toggle(const std::string& id);

protected:
    void showEvent(QShowEvent* event) override;

private:
    asio::awaitable<void> reload();
    asio::awaitable<void> refreshTask();
    asio::awaitable<void> clearTask();
    asio::awaitable<void> exportTask(std::vector<DiagnosticLibrary::Entry> list, bool batch);
    void showNotice(const QString& text);
    void render();
    void start(std::function<asio::awaitable<void>()> body);

    DiagnosticLibrary log_;
    std::function<void()> back_;
    SavePanel savePanel_;
    std::vector<DiagnosticLibrary::Entry> entries_;
    bool selecting_ = false;
    std::set<std::string> selected_;
    bool busy_ = false;
    bool packing_ = false;
    bool readFailed_ = false;
    std::optional<QString> savedZIP_;
    bool appeared_ = false;

    QPushButton* backButton_;
    QLabel* title_;
    QPushButton* batch_;
    QPushButton* refresh_;
    QPushButton* clear_;
    QPushButton* exportZIP_;
    QWidget* selectionBar_;
    QPushButton* selectAll_;
    DiagnosticCheckmark* selectAllMark_;
    QLabel* selectAllLabel_;
    QLabel* count_;
    QWidget* list_;
    QVBoxLayout* rows_;
    QWidget* empty_;
    QLabel* emptyTitle_;
    QLabel* emptyNote_;
    QWidget* reading_;
    QWidget* packingCard_;
    QMessageBox* noticeBox_ = nullptr;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace jorvale::app
