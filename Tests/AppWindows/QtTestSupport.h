#pragma once
// Helpers of the Qt tests: run the Qt loop and the main executor together, find widgets by object name,
// and write screenshots for review under the build folder.

#include <chrono>
#include <filesystem>
#include <string>

#include <QCoreApplication>
#include <QWidget>

#include "Apps/macOS/Features/MainLoopBridge.h"

namespace jorvale::app::testing {

inline void settle(int rounds = 20) {
    for (int i = 0; i < rounds; ++i) {
        QCoreApplication::processEvents();
        MainLoopBridge::pump();
    }
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        settle(1);
    }
    return true;
}

template <typename W>
W* find(QWidget* root, const char* name) {
    return root->findChild<W*>(QString::fromLatin1(name));
}

// A widget counts as shown when it and all its ancestors up to `root` are not hidden.
inline bool shown(QWidget* widget, QWidget* root) {
    for (QWidget* w = widget; w && w != root; w = w->parentWidget()) {
        if (w->isHidden()) return false;
    }
    return widget != nullptr;
}

inline std::filesystem::path screenshot(QWidget* widget, const std::string& name) {
    std::filesystem::path folder(JORVALE_SCREENSHOT_DIR);
    std::filesystem::create_directories(folder);
    const auto path = folder / (name + ".png");
    widget->grab().save(QString::fromStdString(path.string()), "PNG");
    return path;
}

} // namespace jorvale::app::testing
