/*
 * Reports a member called off its actor's strand, then aborts the process.
 */
#include "Platform/Foundation/Actor.h"

#include <cstdio>
#include <cstdlib>

namespace jorvale::platform::detail {

void actorOffStrand(const char* where) noexcept {
    std::fprintf(stderr, "Actor: %s called off its strand\n", where ? where : "a strand-bound member");
    // abort() need not flush open streams.
    std::fflush(stderr);
    std::abort();
}

} // namespace jorvale::platform::detail
