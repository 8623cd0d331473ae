#pragma once

#include <QString>

namespace velmorand::testsupport {

// A real pacman package in `dir`: a .PKGINFO naming `name` and `version` ("1.4.0-1") and one
// file, in a zstd tar, as pacman -Qp and pacman -U read it. Returns its path, empty on failure.
QString buildPackage(const QString& dir, const QString& name, const QString& version);

}  // namespace velmorand::testsupport
