#pragma once
// Helpers shared by the security tests: hex conversion, files, the openssl tool and a private temporary folder
// per test.

#include "Tests/Support/Hex.h"
#include "Tests/Support/TemporaryFolder.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace jorvale::testing {

} // namespace jorvale::testing

#include <fstream>
#include <iterator>

namespace jorvale::testing {

inline void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the system's openssl tool with the given arguments (paths quoted by the caller); its exit status.
inline int openssl(const std::string& arguments) {
    std::string command = "/usr/bin/openssl " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str());
}

// SubjectPublicKeyInfo DER of a P-256 key from its 65-byte X9.63 form, for tools that read keys as files.
inline std::vector<std::uint8_t> subjectPublicKeyInfo(const std::vector<std::uint8_t>& x963) {
    auto out = fromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
    out.insert(out.end(), x963.begin(), x963.end());
    return out;
}

} // namespace jorvale::testing
