// The program's entry on Linux: the shell on the GTK + WebKitGTK host.
#include "linux_platform.hpp"
#include "src/vo.hpp"

int main(int argc, char** argv) {
    auto platform = host::linux_host::make_platform(argc, argv);
    return chay_vo(*platform);
}
