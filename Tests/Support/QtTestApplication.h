#pragma once
// One QApplication for a Qt test binary, on the offscreen platform unless the environment names one.
// Include in exactly one source file of the binary; widgets made by the tests must be destroyed
// before the test ends, so that none outlives the application.

#include <cstdlib>

#include <QApplication>
#include <gtest/gtest.h>

namespace jorvale::testing {

class QtTestApplication final : public ::testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
        app_ = new QApplication(argc_, argv_);
    }
    void TearDown() override {
        delete app_;
        app_ = nullptr;
    }

private:
    int argc_ = 1;
    char name_[16] = "jorvale-tests";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

inline ::testing::Environment* const kQtTestApplication =
    ::testing::AddGlobalTestEnvironment(new QtTestApplication);

} // namespace jorvale::testing
