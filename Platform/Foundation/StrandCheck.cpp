/*
 * Names the member called off its strand on stderr, or a general phrase for null, then aborts.
 */
#include "Platform/Foundation/detail/StrandCheck.h"

#include <cstdio>
#include <cstdlib>

namespace jorvale::platform::detail {

void calledOffStrand(const char* where) noexcept {
    std::fprintf(stderr, "%s called off its strand\n", where ? where : "a strand-bound member");
    std::fflush(stderr);
    std::abort();
}

} // namespace jorvale::platform::detail
