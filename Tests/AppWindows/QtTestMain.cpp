// The Qt tests' main: an offscreen QApplication (unless the environment names another platform) and an
// isolated home, so that user defaults, diagnostics and sockets of the tests never touch the user's.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <QApplication>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (the build does it to register them) makes no application and no home.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    char home[] = "/tmp/jorvale-qt-tests-XXXXXX";
    const bool madeHome = ::mkdtemp(home) != nullptr;
    if (madeHome) {
        const std::string base(home);
        ::setenv("HOME", home, 1);
        ::setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (base + "/data").c_str(), 1);
        ::setenv("XDG_RUNTIME_DIR", base.c_str(), 1);
    }
    int result = 0;
    {
        QApplication application(argc, argv);
        result = RUN_ALL_TESTS();
    }
    std::error_code ignored;
    if (madeHome) std::filesystem::remove_all(home, ignored);
    return result;
}
