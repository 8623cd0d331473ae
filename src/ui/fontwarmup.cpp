#include "ui/fontwarmup.h"

#include <fontconfig/fontconfig.h>

namespace velmorand::ui {

// FcInit is safe from any thread; whoever calls it first loads the configuration, the other finds
// it. Without a thread to spare, Qt reads the configuration itself, as it would anyway.
FontConfigWarmUp::FontConfigWarmUp() : worker_({"velmorand-fonts", [] { FcInit(); }, {}}) {}

void FontConfigWarmUp::wait() {
    worker_.join();
}

}  // namespace velmorand::ui
