#pragma once
// Older name of config/package.h (with pacman's lock, now in config/pkgcommands.h), kept for the
// files that still include it.
#include "config/package.h"
#include "config/pkgcommands.h"
