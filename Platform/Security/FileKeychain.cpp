/*
 * Keeps each secret in its own file, whose name is a hash of service and account. Both write paths
 * build a complete, flushed temporary file in the keychain folder and then publish it under the
 * final name: add() by linking, which refuses an existing name, and update() by renaming, which
 * replaces it. Both read calls go through load(), which accepts a file only if its format and
 * stored names match the query. File errors come back as KeychainStatus values mapped from errno,
 * and Item and Wipe clear secret bytes when they go out of scope.
 */
#include "Platform/Security/FileKeychain.h"

#include "Platform/Foundation/FileIO.h"
#include "Platform/Foundation/Locations.h"
#include "Platform/Security/SHA256.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

namespace jorvale::platform {

namespace {

// Item file: magic, version, then four length-prefixed fields (u32 big-endian length, bytes).
constexpr char kMagic[4] = {'J', 'V', 'K', 'C'};
// load() accepts exactly this value, so raising it makes existing items report decode unless the
// reader learns both layouts.
constexpr std::uint8_t kVersion = 1;
// Items hold keys and small records; anything far larger is not one of ours.
constexpr std::size_t kMaximumItemBytes = 1 << 20;

// Codes not listed, such as ELOOP from a symbolic link, become ioError. Callers must pass the
// errno of the failed call, saved before any clean-up can change it.
KeychainStatus statusForErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS: return keychainStatus::writePermission;
    case ENOSPC:
    case EDQUOT: return keychainStatus::diskFull;
    default: return keychainStatus::ioError;
    }
}

// Writes the length with its highest byte first: a field of 300 bytes starts with 0, 0, 1, 44. An
// empty field is four zero bytes.
void appendField(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> field) {
    auto n = static_cast<std::uint32_t>(field.size());
    out.push_back(static_cast<std::uint8_t>(n >> 24));
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
    out.insert(out.end(), field.begin(), field.end());
}

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes one field off the front of `in`, so successive calls walk through the file. The length is
// checked against what remains before it is used, so a truncated file returns false. Widening to
// size_t before shifting keeps a top byte of 128 or more out of an int's sign bit.
bool readField(std::span<const std::uint8_t>& in, std::vector<std::uint8_t>& field) {
    if (in.size() < 4) return false;
    std::size_t n = (std::size_t(in[0]) << 24) | (std::size_t(in[1]) << 16) | (std::size_t(in[2]) << 8) | in[3];
    in = in.subspan(4);
    if (n > in.size()) return false;
    field.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
    in = in.subspan(n);
    return true;
}

// write() may accept only part of the buffer, so the loop goes on from `done`; an interruption by
// a signal is retried. On false, errno still holds the cause for the caller.
bool writeAll(int fd, const std::vector<std::uint8_t>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Flushing the folder makes the new directory entry itself durable, which flushing the file does
// not. It is best effort: the item is already in place, so a failure here is not reported.
void syncFolder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Clears secret bytes before their storage is released.
struct Wipe {
    // Declare the guard after its vector: locals are destroyed in reverse order, so the bytes are
    // cleared while the storage still exists.
    std::vector<std::uint8_t>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

} // namespace

// One item in decoded form, filled by load() or add() and serialised by writeTemporary().
struct FileKeychain::Item {
    std::string service;
    std::string account;
    KeychainAccessibility accessibility = KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    std::vector<std::uint8_t> data;
    ~Item() { OPENSSL_cleanse(data.data(), data.size()); }
};

// These names are written into item files, so changing one makes the items saved under it
// undecodable.
std::string_view keychainAccessibilityName(KeychainAccessibility accessibility) {
    switch (accessibility) {
    case KeychainAccessibility::whenUnlocked: return "whenUnlocked";
    case KeychainAccessibility::afterFirstUnlock: return "afterFirstUnlock";
    case KeychainAccessibility::whenPasscodeSetThisDeviceOnly: return "whenPasscodeSetThisDeviceOnly";
    case KeychainAccessibility::whenUnlockedThisDeviceOnly: return "whenUnlockedThisDeviceOnly";
    case KeychainAccessibility::afterFirstUnlockThisDeviceOnly: return "afterFirstUnlockThisDeviceOnly";
    }
    return "afterFirstUnlockThisDeviceOnly";
}

// Inverts keychainAccessibilityName by trying each value. A new enumerator has to join this list
// too, or items saved with it cannot be loaded.
std::optional<KeychainAccessibility> keychainAccessibilityNamed(std::string_view name) {
    for (auto a : {KeychainAccessibility::whenUnlocked, KeychainAccessibility::afterFirstUnlock,
                   KeychainAccessibility::whenPasscodeSetThisDeviceOnly,
                   KeychainAccessibility::whenUnlockedThisDeviceOnly,
                   KeychainAccessibility::afterFirstUnlockThisDeviceOnly}) {
        if (keychainAccessibilityName(a) == name) return a;
    }
    return std::nullopt;
}

FileKeychain::FileKeychain(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileKeychain::defaultFolder() {
    return Locations::applicationSupportDirectory() / "Jorvale" / "Keychain";
}

std::shared_ptr<Keychain> Keychain::standard() {
    return std::make_shared<FileKeychain>(FileKeychain::defaultFolder());
}

std::filesystem::path FileKeychain::itemPath(const GenericPasswordQuery& query) const {
    // Length-prefixing the service keeps ("ab", "c") and ("a", "bc") apart.
    SHA256 digest;
    // For service "ab" the prefix is 0, 0, 0, 2, 'a', 'b'. The account needs no length because
    // nothing follows it.
    std::vector<std::uint8_t> prefix;
    appendField(prefix, bytesOf(query.service));
    digest.update(prefix);
    digest.update(query.account);
    static const char* hex = "0123456789abcdef";
    std::string name;
    for (std::uint8_t b : digest.finalize()) {
        // Each digest byte gives two digits, high half first: 0xAF becomes "af". The 32 bytes make
        // a 64-character name, free of separators whatever the service and account contain.
        name.push_back(hex[b >> 4]);
        name.push_back(hex[b & 15]);
    }
    return folder_ / (name + ".item");
}

KeychainStatus FileKeychain::prepareFolder() const {
    // Folders created on the way are 0700; the keychain folder itself must be ours alone (a link or another
    // user's folder is refused, a loose mode tightened).
    try {
        FileIO::createPrivateDirectory(folder_);
    } catch (const FileIOError& error) {
        return statusForErrno(error.code().value());
    }
    return keychainStatus::success;
}

KeychainStatus FileKeychain::load(const GenericPasswordQuery& query, Item& item) const {
    // O_NOFOLLOW makes the open fail if the item's name is a symbolic link, so only an entry in
    // the folder itself is read.
    int fd = ::open(itemPath(query).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // A missing folder, or a path component that is not a directory, counts as having no item,
        // so reading works before anything was ever saved.
        return errno == ENOENT || errno == ENOTDIR ? keychainStatus::itemNotFound : statusForErrno(errno);
    }
    std::vector<std::uint8_t> bytes;
    Wipe wipe{bytes};
    std::uint8_t chunk[4096];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved first because close() may overwrite errno.
            int error = errno;
            ::close(fd);
            return statusForErrno(error);
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        // Checking inside the loop bounds memory to one chunk beyond the limit. A file of exactly
        // 1048576 bytes passes, matching the limit in writeTemporary().
        if (bytes.size() > kMaximumItemBytes) {
            ::close(fd);
            return keychainStatus::decode;
        }
    }
    OPENSSL_cleanse(chunk, sizeof chunk);
    ::close(fd);

    std::span<const std::uint8_t> in(bytes);
    // Four magic bytes and one version byte; the size test comes first so that neither comparison
    // reads past a shorter file.
    if (in.size() < 5 || std::memcmp(in.data(), kMagic, 4) != 0 || in[4] != kVersion) {
        return keychainStatus::decode;
    }
    in = in.subspan(5);
    std::vector<std::uint8_t> service, account, accessibility;
    // The fields must be read in the order writeTemporary() appends them, and bytes left over
    // after the fourth make the file invalid.
    if (!readField(in, service) || !readField(in, account) || !readField(in, accessibility) ||
        !readField(in, item.data) || !in.empty()) {
        return keychainStatus::decode;
    }
    item.service.assign(service.begin(), service.end());
    item.account.assign(account.begin(), account.end());
    auto named = keychainAccessibilityNamed(std::string(accessibility.begin(), accessibility.end()));
    // The stored names must equal the query's, so a file copied or renamed to another item's path
    // yields decode instead of the wrong secret.
    if (!named || item.service != query.service || item.account != query.account) {
        return keychainStatus::decode;
    }
    item.accessibility = *named;
    return keychainStatus::success;
}

// Writes the item to a new file in the keychain folder, since rename() and link() work only within
// one file system. On success the caller owns the file and must publish or unlink it; on failure
// nothing is left to clean up.
KeychainStatus FileKeychain::writeTemporary(const Item& item, std::filesystem::path& temporary) const {
    std::vector<std::uint8_t> bytes(kMagic, kMagic + 4);
    Wipe wipe{bytes};
    bytes.push_back(kVersion);
    appendField(bytes, bytesOf(item.service));
    appendField(bytes, bytesOf(item.account));
    appendField(bytes, bytesOf(keychainAccessibilityName(item.accessibility)));
    appendField(bytes, item.data);
    // An item the reader would refuse as not ours is never written: saving it would report success for data
    // that can never be read back.
    if (bytes.size() > kMaximumItemBytes) {
        return keychainStatus::parameter;
    }

    std::string pattern = (folder_ / ".item-XXXXXX").string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) {
        return statusForErrno(errno);
    }
    // mkostemp has replaced the X characters in place, so the real name is known only now. It
    // starts with a dot and lacks ".item", so it cannot collide with an item's path.
    temporary = pattern;
    // The contents are flushed before the file gets its final name; otherwise a crash could leave
    // that name on incomplete data.
    if (::fchmod(fd, 0600) != 0 || !writeAll(fd, bytes) || ::fsync(fd) != 0) {
        int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        return statusForErrno(error);
    }
    // close() can still report a delayed write error, so the file is not published until it
    // succeeds.
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return statusForErrno(error);
    }
    return keychainStatus::success;
}

// Replaces only the data; the accessibility is carried over from the stored item. Loading first
// means a missing item gives itemNotFound rather than being created, and an undecodable one is
// left untouched.
KeychainStatus FileKeychain::update(const GenericPasswordQuery& query, std::span<const std::uint8_t> data) {
    Item item;
    KeychainStatus status = load(query, item);
    if (status != keychainStatus::success) {
        return status;
    }
    if (status = prepareFolder(); status != keychainStatus::success) {
        return status;
    }
    item.data.assign(data.begin(), data.end());
    std::filesystem::path temporary;
    if (status = writeTemporary(item, temporary); status != keychainStatus::success) {
        return status;
    }
    // rename() swaps the file in one step, so a concurrent reader sees the whole old item or the
    // whole new one.
    if (::rename(temporary.c_str(), itemPath(query).c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return statusForErrno(error);
    }
    syncFolder(folder_);
    return keychainStatus::success;
}

// Whether the item exists is decided only by the link at the end, not by an earlier look that
// another process could outdate. A duplicate therefore costs a full temporary write and leaves the
// stored item unchanged.
KeychainStatus FileKeychain::add(const GenericPasswordQuery& query, std::span<const std::uint8_t> data,
                                 KeychainAccessibility accessibility) {
    KeychainStatus status = prepareFolder();
    if (status != keychainStatus::success) {
        return status;
    }
    Item item;
    item.service = query.service;
    item.account = query.account;
    item.accessibility = accessibility;
    item.data.assign(data.begin(), data.end());
    std::filesystem::path temporary;
    if (status = writeTemporary(item, temporary); status != keychainStatus::success) {
        return status;
    }
    // link() never replaces an existing name, so of two concurrent adds exactly one wins.
    int linked = ::link(temporary.c_str(), itemPath(query).c_str());
    // Kept before unlink() can change errno. The temporary name goes in either case; after a
    // successful link the contents live on under the item's name.
    int error = errno;
    ::unlink(temporary.c_str());
    if (linked != 0) {
        return error == EEXIST ? keychainStatus::duplicateItem : statusForErrno(error);
    }
    syncFolder(folder_);
    return keychainStatus::success;
}

KeychainStatus FileKeychain::copyData(const GenericPasswordQuery& query,
                                      std::optional<std::vector<std::uint8_t>>& result) {
    // Cleared first so that a failure never leaves an earlier value behind. An item with empty
    // data gives an empty vector, not nullopt.
    result.reset();
    Item item;
    KeychainStatus status = load(query, item);
    if (status == keychainStatus::success) {
        result = item.data;
    }
    return status;
}

KeychainStatus FileKeychain::copyAccessibility(const GenericPasswordQuery& query,
                                               std::optional<KeychainAccessibility>& result) {
    result.reset();
    Item item;
    // The whole item is read and checked even though only one field is wanted, so this fails in
    // the same cases as copyData().
    KeychainStatus status = load(query, item);
    if (status == keychainStatus::success) {
        result = item.accessibility;
    }
    return status;
}

} // namespace jorvale::platform
