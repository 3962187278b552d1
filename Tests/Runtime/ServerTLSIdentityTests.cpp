/*
 * Checks how a server's TLS identity is created, stored and loaded again through
 * ServerTLSIdentity::load. The first load on an empty store writes a JSON bundle with an archive
 * and its passphrase, and later loads must open that bundle and present the same certificate. An
 * item that can't be opened is replaced, while a failure of the store itself must come out as
 * MicError. The tests that need real storage use StoreFixture, a file keychain in its own
 * temporary folder, and the failure test puts a FakeKeychain with a preset status under the same
 * SecureStore.
 */
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/x509.h>

#include "Apps/macOS/Networking/ServerTLSIdentity.h"
#include "Platform/Security/FileKeychain.h"
#include "Shared/Protocol/MicError.h"
#include "Tests/Security/FakeKeychain.h"
#include "Tests/Support/TemporaryFolder.h"

namespace jorvale {
namespace {

const std::string kAccount(SecureStore::serverIdentityAccount);

// Encodes the certificate so that two identities can be compared byte by byte. With a null output
// pointer i2d_X509 allocates the buffer itself, so it has to be released with OPENSSL_free once
// the bytes are copied.
std::vector<std::uint8_t> certificateDER(const platform::TLSIdentity& identity) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(identity.certificate(), &der);
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

std::vector<std::uint8_t> bytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Members are built in the order declared, each from the one before, and destroyed in reverse, so
// the folder outlives the keychain and store that work in it.
struct StoreFixture {
    testing::TemporaryFolder folder;
    std::shared_ptr<platform::FileKeychain> keychain = std::make_shared<platform::FileKeychain>(folder.path() / "kc");
    SecureStore store{keychain};

    // Reads the raw item past ServerTLSIdentity, so a test sees what load really wrote.
    std::optional<std::vector<std::uint8_t>> item() const { return store.read(kAccount); }
};

TEST(ServerTLSIdentity, TheFirstLoadStoresTheIdentityAndLaterLoadsPresentTheSameCertificate) {
    StoreFixture f;
    const auto first = ServerTLSIdentity::load(f.store);
    ASSERT_NE(first, nullptr);
    const auto stored = f.item();
    ASSERT_TRUE(stored.has_value());
    const auto json = nlohmann::json::parse(stored->begin(), stored->end());
    ASSERT_TRUE(json.is_object());
    // A size of two, with both names found by at() below, means that the bundle holds nothing
    // else.
    EXPECT_EQ(json.size(), 2u);
    EXPECT_EQ(json.at("password").get<std::string>().size(), 72u);
    EXPECT_TRUE(json.at("data").is_string());

    // The certificate names the local peer, is self-signed and runs for 3650 days.
    X509* certificate = first->certificate();
    char subject[256] = {};
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
    EXPECT_STREQ(subject, "/CN=Jorvale Local Peer");
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)), 0);
    int days = 0, seconds = 0;
    // The difference is taken between the certificate's own two dates, so the result doesn't
    // depend on the current time.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(certificate), X509_get0_notAfter(certificate)), 1);
    EXPECT_EQ(days, 3650);
    EXPECT_EQ(EVP_PKEY_get_bits(first->privateKey()), 2048);

    const auto second = ServerTLSIdentity::load(f.store);
    EXPECT_EQ(certificateDER(*second), certificateDER(*first));
    EXPECT_EQ(f.item(), stored);  // nothing rewritten
}

TEST(ServerTLSIdentity, AnUnusableStoredItemIsReplacedByANewIdentity) {
    struct Row {
        const char* name;
        // A function rather than a string, so that an item is built inside the loop under its
        // row's trace.
        std::function<std::string()> item;
    };
    // The rows break at different points: parsing the text, the type of a member, decoding the
    // base64, the passphrase and the archive's contents.
    const std::vector<Row> rows = {
        {"notJSON", [] { return std::string("not json at all"); }},
        {"otherShape", [] { return std::string(R"({"data":1,"password":"x"})"); }},
        {"badBase64", [] { return std::string(R"({"data":"@@@","password":"x"})"); }},
        {"wrongPassphrase",
         [] {
             auto bundle = ServerTLSIdentity::generate();
             // The archive stays intact and only the passphrase no longer fits, so JSON and base64
             // both pass and the failure comes when the archive is opened.
             bundle.password = "wrong";
             return bundle.toJSON();
         }},
        {"damagedArchive", [] { return ServerTLSIdentity::Bundle{{1, 2, 3, 4}, "x"}.toJSON(); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StoreFixture f;
        const std::string bad = row.item();
        f.store.save(bytesOf(bad), kAccount);
        const auto identity = ServerTLSIdentity::load(f.store);
        ASSERT_NE(identity, nullptr);
        const auto replaced = f.item();
        ASSERT_TRUE(replaced.has_value());
        EXPECT_NE(*replaced, bytesOf(bad));
        auto bundle = ServerTLSIdentity::Bundle::fromJSON(*replaced);
        ASSERT_TRUE(bundle.has_value());
        // Opening the stored bundle by hand must give the certificate that load returned;
        // otherwise the next load would present a different one.
        EXPECT_EQ(certificateDER(*platform::TLSIdentity::fromPKCS12(bundle->data, bundle->password)),
                  certificateDER(*identity));
    }
}

TEST(ServerTLSIdentity, StoreFailuresPropagateAndNothingIsUsed) {
    {
        SCOPED_TRACE("read fails");
        auto keychain = std::make_shared<testing::FakeKeychain>();
        // A read that is refused is not the same as a missing item. If load took it for one, it
        // would create a new identity over one that may still exist, so the keychain must stay
        // empty here.
        keychain->copyStatus = platform::keychainStatus::interactionNotAllowed;
        SecureStore store(keychain);
        EXPECT_THROW(ServerTLSIdentity::load(store), MicError);
        EXPECT_TRUE(keychain->items.empty());
    }
    {
        SCOPED_TRACE("save fails");
        auto keychain = std::make_shared<testing::FakeKeychain>();
        // The fake is empty, so the lookup reports a missing item and load goes on to save. The
        // failed add must throw instead of returning an identity that would be lost at the next
        // start.
        keychain->addStatus = platform::keychainStatus::diskFull;
        SecureStore store(keychain);
        EXPECT_THROW(ServerTLSIdentity::load(store), MicError);
    }
}

TEST(ServerTLSIdentity, GenerationLeavesNoKeyInTheTemporaryFolder) {
    // The identity is made in memory: the temporary folder holds nothing new afterwards.
    testing::TemporaryFolder tmp;
    // Built before TMPDIR changes, so that the fixture's own folder can't land in the folder that
    // must stay empty.
    StoreFixture f;
    const char* previous = std::getenv("TMPDIR");
    // Copied because setenv may invalidate the pointer that getenv returned.
    const std::string saved = previous ? previous : "";
    setenv("TMPDIR", tmp.path().c_str(), 1);
    ServerTLSIdentity::load(f.store);
    // Restored before the check. A variable that was not set is removed again, since an empty
    // value is not the same as none.
    if (previous) {
        setenv("TMPDIR", saved.c_str(), 1);
    } else {
        unsetenv("TMPDIR");
    }
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

} // namespace
} // namespace jorvale
