// Quennet: switches the default output to the virtual speaker for one speaker session under a crash-safe
// lease and puts the previous output back.

#include <string>
#include <vector>

#include "Helpers/Quennet/RouteHelperProgram.h"

int main(int argc, char** argv) {
    jorvale::RouteHelperProgram::prepareProcess();
    jorvale::RouteHelperOptions options;
    options.arguments.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
    return jorvale::RouteHelperProgram::run(options);
}
