// A binary of its own: it defines the link-time bundle identifier the way a deliverable does.
#include "Platform/Foundation/Bundle.h"

#include <gtest/gtest.h>

JORVALE_DEFINE_BUNDLE_IDENTIFIER("com.jorvale.test.link-constant");

namespace jorvale::platform {
namespace {

TEST(BundleLinkConstantTest, TheDeliverablesConstantNamesTheMainBundle) {
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.jorvale.test.link-constant");
    Bundle::registerMainBundleIdentifier("com.jorvale.test.registered");
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.jorvale.test.registered");
    Bundle::registerMainBundleIdentifier("");
    EXPECT_EQ(Bundle::main().bundleIdentifier(), "com.jorvale.test.link-constant");
}

} // namespace
} // namespace jorvale::platform
