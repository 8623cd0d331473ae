#include "ui/fontwarmup.h"

#include <fontconfig/fontconfig.h>

#include <system_error>

namespace velmorand::ui {

FontConfigWarmUp::FontConfigWarmUp() {
    try {
        // FcInit is safe from any thread; whoever calls it first loads the configuration, the
        // other finds it.
        thread_ = std::thread([] { FcInit(); });
    } catch (const std::system_error&) {
        // No thread to spare: Qt reads the configuration itself, as it would anyway.
    }
}

FontConfigWarmUp::~FontConfigWarmUp() {
    wait();
}

void FontConfigWarmUp::wait() {
    if (thread_.joinable()) {
        thread_.join();
    }
}

}  // namespace velmorand::ui
