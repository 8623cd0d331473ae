#pragma once
// Older name of config/settings.h, kept for the files that still include it.
#include "config/settings.h"
