/*
 * Feeds TLSIdentity::fromPKCS12 archives from makePKCS12 and checks the certificate and key it
 * yields, or the error it throws for a bad archive or passphrase.
 */
#include "Platform/Network/TLSIdentity.h"

#include <gtest/gtest.h>

#include "Platform/Network/NetworkError.h"
#include "Tests/Network/Support/TLSTestSupport.h"

namespace jorvale::platform {
namespace {

TEST(TLSIdentityTest, APKCS12ArchiveYieldsCertificateAndMatchingKey) {
    auto identity = TLSIdentity::fromPKCS12(testing::makePKCS12("pass phrase"), "pass phrase");
    ASSERT_NE(identity, nullptr);
    EXPECT_NE(identity->certificate(), nullptr);
    EXPECT_NE(identity->privateKey(), nullptr);
    // Compares the key with the certificate's public key; the null checks alone would accept two
    // unrelated halves.
    EXPECT_EQ(X509_check_private_key(identity->certificate(), identity->privateKey()), 1);
}

TEST(TLSIdentityTest, UnreadableArchivesAreRefusedWithIdentityInvalid) {
    std::vector<std::uint8_t> good = testing::makePKCS12("right");
    // The first half still begins like an archive, but its outer length promises bytes that are
    // not there.
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2));
    struct Case {
        const char* name;
        std::vector<std::uint8_t> archive;
        std::string passphrase;
    };
    const std::vector<Case> cases = {
        {"empty", {}, "right"},
        {"garbage", {0x30, 0x03, 0x02, 0x01, 0x00}, "right"},
        {"truncated", truncated, "right"},
        {"wrong passphrase", good, "wrong"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            (void)TLSIdentity::fromPKCS12(c.archive, c.passphrase);
            // Reached only when nothing was thrown. The failure is not fatal, so the remaining
            // cases still run.
            ADD_FAILURE() << "accepted";
        } catch (const NetworkError& error) {
            EXPECT_EQ(error.code(), make_error_code(NetworkErrc::identityInvalid));
        }
    }
}

} // namespace
} // namespace jorvale::platform
