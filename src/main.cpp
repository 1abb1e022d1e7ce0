// The program's entry: the shell on the platform the program is linked with.
#include "platform/host.hpp"
#include "src/vo.hpp"

int main(int argc, char** argv) {
    auto platform = host::make_platform(argc, argv);
    return chay_vo(*platform);
}
